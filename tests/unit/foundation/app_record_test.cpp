// SPDX-License-Identifier: GPL-3.0-or-later
// The application record: start-up values, service settings from the environment, copies.
#include "foundation/app_record.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// SetUp unsets the four service variables and resets the global appConfig; TearDown repeats it, so
// no test passes environment or record values on to the next.
class AppRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {kEnvHost, kEnvApiUser, kEnvApiPassword, kEnvCaFile})
            unsetenv(name);
        appConfig = AppConfig{};
    }
    void TearDown() override { SetUp(); }
};

// Before initAppConfig the record holds its default-constructed 640 by 480; after initAppConfig
// and an empty set of settings it holds 800 wide and 0 high, with the host, agent and headers
// filled in.
TEST_F(AppRecordTest, StartUpValuesWithoutSettingsOrEnvironment) {
    EXPECT_EQ(appConfig.width, 640);
    EXPECT_EQ(appConfig.height, 480);
    initAppConfig();
    applySettingsToAppConfig({});
    AppConfig c = copyAppConfig();
    EXPECT_EQ(c.host, "localhost");
    EXPECT_EQ(c.userAgent, "windows app");
    EXPECT_EQ(c.extraHeaders, "X-Requested-With: XMLHttpRequest\r\n");
    EXPECT_EQ(c.width, 800);
    EXPECT_EQ(c.height, 0);
    EXPECT_EQ(c.spare, 20);
    EXPECT_TRUE(c.pubKey.empty() && c.cam.empty() && c.mic.empty());
    EXPECT_TRUE(c.apiUser.empty() && c.apiPassword.empty() && c.caFile.empty());
}

// No settings are applied here: initAppConfig alone reads the host, API user, password and CA file
// from the environment.
TEST_F(AppRecordTest, ServiceSettingsComeFromTheEnvironment) {
    setenv(kEnvHost, "service.test:8443", 1);
    setenv(kEnvApiUser, "user", 1);
    setenv(kEnvApiPassword, "secret", 1);
    setenv(kEnvCaFile, "/etc/castora/ca.pem", 1);
    initAppConfig();
    AppConfig c = copyAppConfig();
    EXPECT_EQ(c.host, "service.test:8443");
    EXPECT_EQ(c.apiUser, "user");
    EXPECT_EQ(c.apiPassword, "secret");
    EXPECT_EQ(c.caFile, "/etc/castora/ca.pem");
}

// before is a copy taken before updateAppConfig, so it keeps "old-key" while the shared record
// moves to "new-key"; "mic", absent from the settings, stays empty.
TEST_F(AppRecordTest, SettingsFillKeyAndDevicesAndACopyKeepsTheOldKey) {
    initAppConfig();
    applySettingsToAppConfig({{"pubKey", "old-key"}, {"cam", "Cam"}, {"other", "x"}});
    AppConfig before = copyAppConfig();
    updateAppConfig([](AppConfig& c) { c.pubKey = "new-key"; });
    EXPECT_EQ(before.pubKey, "old-key");
    EXPECT_EQ(before.cam, "Cam");
    EXPECT_EQ(before.mic, "");
    EXPECT_EQ(copyAppConfig().pubKey, "new-key");
}

// "0", "off", "false" and "no" turn reconnecting off; "1" and "on" leave it on.
TEST_F(AppRecordTest, ReconnectingIsOnUnlessTheSettingsTurnItOff) {
    struct {
        const char* value;
        bool reconnect;
    } cases[] = {{"0", false}, {"off", false}, {"false", false}, {"no", false}, {"1", true}, {"on", true}};
    for (const auto& c : cases) {
        // Re-initialised for each case so the default, true, is checked again before each value is
        // applied.
        initAppConfig();
        EXPECT_TRUE(copyAppConfig().reconnect) << "the default";
        applySettingsToAppConfig({{"reconnect", c.value}});
        EXPECT_EQ(copyAppConfig().reconnect, c.reconnect) << c.value;
    }
}

}  // namespace
