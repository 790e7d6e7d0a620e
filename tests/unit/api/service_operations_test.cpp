// SPDX-License-Identifier: GPL-3.0-or-later
// The service operations and the request channel against castora-demo-service over real HTTPS on
// loopback (started by scripts/services/demo-service.sh), and the demo service's own start-up checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "api/service_operations.h"
#include "castora/service_flows.h"
#include "foundation/app_record.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "recorder.h"

namespace {

namespace fs = std::filesystem;

// An unset variable reads as empty, and SetUp takes that to mean the demo service is not running.
std::string env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// Binary mode keeps CR and non-ASCII bytes unchanged, so a stored report can be compared byte for
// byte.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DemoService : public ::testing::Test {
protected:
    void SetUp() override {
        // All six variables must be set. A failed ASSERT returns from SetUp, and gtest then skips
        // the test body; dir_ is still empty at that point, so TearDown returns at once.
        for (const char* name : {"CASTORA_HOST", "CASTORA_CA_FILE", "CASTORA_API_USER",
                                 "CASTORA_API_PASSWORD", "CASTORA_DEMO_KEYS", "CASTORA_DEMO_REPORTS_DIR"}) {
            ASSERT_FALSE(env(name).empty()) << "castora-demo-service is not running: " << name
                                            << " is not set (scripts/services/demo-service.sh starts it)";
        }
        // Only the first whitespace-separated key in the list is used as the valid key.
        std::istringstream keys(env("CASTORA_DEMO_KEYS"));
        keys >> validKey_;
        reportsDir_ = env("CASTORA_DEMO_REPORTS_DIR");

        // mkdtemp replaces XXXXXX in place, so pattern then names the new folder. The working
        // directory moves into it, so relative paths resolve there and whatever is written there
        // goes when TearDown removes the folder.
        std::string pattern = (fs::temp_directory_path() / "castora-api-service.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        oldCwd_ = fs::current_path();
        fs::current_path(dir_);
        ASSERT_TRUE(openLogFile(dir_ + "/nvcastora.log"));
        // The shared config is reset to defaults before initAppConfig, so no value set by an
        // earlier test carries over.
        updateAppConfig([](AppConfig& c) { c = AppConfig{}; });
        initAppConfig();
        // The recorder is cleared last, so the events list holds only calls made by this test.
        recorder::clear();
    }

    void TearDown() override {
        if (dir_.empty())
            return;
        // The old working directory is restored first, so the process no longer sits in the folder
        // that is about to be deleted.
        fs::current_path(oldCwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static std::string log() {
        std::string text;
        readLogFromStart(text);
        return text;
    }

    // The request thread logs its last line after the last callback; wait for it before reading.
    static bool waitForLog(const std::string& needle) {
        // 600 tries 50 ms apart wait about 30 s, the same as the recorder's default limit.
        for (int i = 0; i < 600; ++i) {
            if (log().find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The stored report whose content is `text` (other tests may upload at the same time).
    bool reportStored(const std::string& text) const {
        // Reports are matched by content, so reports that other uploads store in the same folder
        // at the same time do not disturb the check.
        for (const auto& entry : fs::directory_iterator(reportsDir_)) {
            if (readFile(entry.path()) == text)
                return true;
        }
        return false;
    }

    std::string validKey_;
    std::string reportsDir_;
    std::string dir_;
    fs::path oldCwd_;
};

TEST_F(DemoService, AValidKeyStartsPublishingToTheAnswersAddressAndNeverReachesTheLog) {
    // With the valid key in the config, the publish request runs; waiting for its final log line
    // makes sure every UI call is already recorded.
    updateAppConfig([&](AppConfig& c) { c.pubKey = validKey_; });
    sendPublish();
    ASSERT_TRUE(waitForLog("json parsed end")) << log();

    std::vector<std::string> events = recorder::events();
    // Exactly four calls are expected: loading shown, running set and then cleared, and last
    // capture with the address from the answer.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "showLoading(1)");
    EXPECT_EQ(events[1], "setRunning(1)");
    EXPECT_EQ(events[2], "setRunning(0)");
    std::string base = env("CASTORA_DEMO_RTMP_BASE");
    if (!base.empty()) {
        EXPECT_EQ(events[3], "capture(" + base + "/" + validKey_ + ")");
    } else {
        EXPECT_EQ(events[3].rfind("capture(rtmp://", 0), 0u) << events[3];
        EXPECT_NE(events[3].find("/" + validKey_ + ")"), std::string::npos) << events[3];
    }
    std::string text = log();
    // Neither the key nor the API password may appear anywhere in the log, while the masked form
    // "key=*****&" must be there.
    EXPECT_EQ(text.find(validKey_), std::string::npos) << text;
    EXPECT_EQ(text.find(env("CASTORA_API_PASSWORD")), std::string::npos) << text;
    EXPECT_NE(text.find("Api: key=*****&"), std::string::npos) << text;
    EXPECT_NE(text.find("response with code=200"), std::string::npos) << text;

    // Later lines about the address (the engine's errors, the worker's argument vector) stay masked too.
    std::string address = events[3].substr(8, events[3].size() - 9);
    WRITE_LOG(LOG_ERROR, "(16): %s: Connection refused", address.c_str());
    text = log();
    EXPECT_EQ(text.find(validKey_), std::string::npos) << text;
    EXPECT_NE(text.find("/*****: Connection refused"), std::string::npos) << text;
}

TEST_F(DemoService, ARefusedKeyIsShownAndEmptiedWhileTheSettingsFileKeepsIt) {
    // Before the request, both the settings file and the in-memory config hold the key that will
    // be refused.
    SettingsMap saved{{"pubKey", "wrong12345"}};
    ASSERT_TRUE(configuration(saved));
    updateAppConfig([](AppConfig& c) { c.pubKey = "wrong12345"; });
    sendPublish();
    // The test waits for the warning and then for the request thread's last log line before it
    // compares the full sequence of calls.
    ASSERT_TRUE(recorder::waitFor("showWarning(Неверный ключ публикации)"));
    ASSERT_TRUE(waitForLog("json parsed end"));

    // On a refusal, running is cleared twice, then loading is hidden, and only then is the warning
    // shown.
    EXPECT_EQ(recorder::events(),
              (std::vector<std::string>{"showLoading(1)", "setRunning(1)", "setRunning(0)", "setRunning(0)",
                                        "showLoading(0)", "showWarning(Неверный ключ публикации)"}));
    // The refusal empties only the in-memory key; reading the settings file again still gives the
    // saved key.
    EXPECT_EQ(copyAppConfig().pubKey, "");
    SettingsMap loaded;
    ASSERT_TRUE(configuration(loaded));
    EXPECT_EQ(loaded["pubKey"], "wrong12345");
    EXPECT_NE(log().find("api error: Неверный ключ публикации"), std::string::npos);
}

TEST_F(DemoService, AReportCarriesTheWholeLogAsItWasBeforeItsOwnLine) {
    // More than the 7999 bytes one log message may hold, with bytes a form encoding must protect.
    WRITE_LOG(LOG_INFO, "tricky: a&b=c+d%%20e f\nnext line ключ €");
    // Twelve fillers of 900 bytes each, plus the tricky line, push the log past 8000 bytes.
    for (int i = 0; i < 12; ++i)
        WRITE_LOG(LOG_INFO, "filler %d %s", i, std::string(900, 'x').c_str());
    std::string before;
    ASSERT_TRUE(readLogFromStart(before));
    // This guarantees the log is longer than one log message can hold, so a stored report equal to
    // it was not cut.
    ASSERT_GT(before.size(), 8000u);

    sendReport();
    ASSERT_TRUE(recorder::waitFor("showWarning(Спасибо!)"));
    EXPECT_EQ(recorder::events(),
              (std::vector<std::string>{"showLoading(1)", "showLoading(0)", "showWarning(Спасибо!)"}));
    // The stored report must equal, byte for byte, the log as it was read before sendReport.
    EXPECT_TRUE(reportStored(before)) << "no report in " << reportsDir_ << " equals the log that was read";

    // The log's own REPORT line follows the read, its message cut at 7999 bytes.
    ASSERT_TRUE(waitForLog("json parsed end"));
    std::string after = log();
    // The log only grows: its first before.size() bytes must be unchanged.
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    // The search starts at the end of the old text, so it finds the line written by this report.
    size_t line = after.find("sendReport: ", before.size());
    ASSERT_NE(line, std::string::npos);
    // The expected message is "REPORT \n" followed by the old log, cut to 7999 bytes. 12 is the
    // length of "sendReport: ", and the 3 bytes right after the cut message must be "\n\r\n".
    std::string message = ("REPORT \n" + before).substr(0, 7999);
    EXPECT_EQ(after.substr(line + 12, message.size() + 3), message + "\n\r\n");
}

TEST_F(DemoService, FormValuesArriveIntactAtTheServicesFormDecoder) {
    // The value mixes form metacharacters, a malformed percent escape, CR/LF, a tab, multibyte
    // UTF-8 and 9000 filler bytes, so any byte that is lost or changed shows up in the stored
    // file.
    const std::string value =
        "a&b=c+d%25%zz 100% \"q\" 'x' <t>\nline two\r\nтабуляция\tи ключ € 😀 ~!*()/?#[]@$,;:" +
        std::string(9000, 'z');
    // The Api is used directly here: its callbacks append to a local vector, and waitForEnd is
    // called before that vector is read.
    Api api(copyAppConfig());
    std::vector<std::string> events;
    api.onEnd = [&](int32_t status) { events.push_back("end(" + std::to_string(status) + ")"); };
    api.onError = [&](std::wstring text) { events.push_back("error(" + wideToUtf8(text) + ")"); };
    api.onSuccess = [&](Api::Desc) { events.push_back("success"); };
    api.request(kReportPath, {{kReportFieldName, value}, {"other", "x=y&z"}});
    api.waitForEnd();
    // A successful request reports end(200) before success.
    EXPECT_EQ(events, (std::vector<std::string>{"end(200)", "success"}));
    EXPECT_TRUE(reportStored(value)) << "the report was not stored byte for byte";
}

TEST_F(DemoService, WrongCredentialsEndInTheHttpErrorPath) {
    struct Case {
        const char* name;
        std::string user, password;
    } cases[] = {
        {"wrong password", env("CASTORA_API_USER"), env("CASTORA_API_PASSWORD") + "x"},
        {"no credentials", "", ""},
    };
    // Each case makes its own Api with the valid key but bad credentials, and both cases expect
    // status 401.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config = copyAppConfig();
        config.apiUser = c.user;
        config.apiPassword = c.password;
        config.pubKey = validKey_;
        Api api(config);
        std::vector<std::string> events;
        api.onEnd = [&](int32_t status) { events.push_back("end(" + std::to_string(status) + ")"); };
        api.onError = [&](std::wstring text) { events.push_back("error(" + wideToUtf8(text) + ")"); };
        api.onSuccess = [&](Api::Desc) { events.push_back("success"); };
        api.request(kPublishPath, {{kKeyFieldName, validKey_}});
        api.waitForEnd();
        // On an HTTP error, the end callback runs twice with the status, and then the error
        // callback runs with the generic HTTP error text.
        EXPECT_EQ(events, (std::vector<std::string>{"end(401)", "end(401)", "error(Ошибка HTTP запроса)"}));
    }
    // The status mismatch is logged, and finding it once is enough to cover the cases.
    EXPECT_NE(log().find("response status: 401 <> 200 "), std::string::npos);
}

// Both requests start before either one is waited for, so they overlap, and each must still reach
// its own final event.
TEST_F(DemoService, AKeyCheckAndAReportRunAtTheSameTime) {
    updateAppConfig([&](AppConfig& c) { c.pubKey = validKey_; });
    sendPublish();
    sendReport();
    EXPECT_TRUE(recorder::waitFor("showWarning(Спасибо!)"));
    EXPECT_TRUE(recorder::waitForPrefix("capture(rtmp://")) << "the key check did not reach capture()";
}

TEST(ServicePages, OpenOnTheServiceHostInTheBrowser) {
    // This is not a fixture test: it sets the host and clears the recorder itself, and it sends no
    // request.
    updateAppConfig([](AppConfig& c) { c.host = "service.example:8443"; });
    recorder::clear();
    openServicePage(kKeyPagePath);
    openServicePage(kHomePagePath);
    EXPECT_EQ(recorder::events(),
              (std::vector<std::string>{"openExternalUrl(https://service.example:8443/start)",
                                        "openExternalUrl(https://service.example:8443)"}));
}

// Runs the demo service with `arguments` and returns its exit status; its output goes to `output`.
int runDemoService(const std::string& environment, const std::string& arguments, std::string& output) {
    // The binary path is quoted. The leading variable assignments apply only to this command, and
    // 2>&1 sends error output into the same pipe.
    std::string command = environment + " '" CASTORA_DEMO_SERVICE "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buf[4096];
    size_t n;
    // Reading continues until end of file, which comes once the service closes its output.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        output.append(buf, n);
    int status = pclose(pipe);
    // The result is -1 both when popen fails and when the process did not exit normally, e.g. when
    // a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DemoServiceStart, RefusesToStartWithoutCertificateOrCredentials) {
    std::string dir = (fs::temp_directory_path() / "castora-demo-start.XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // One key goes into the list, and an empty PEM file is made that the second case uses as both
    // certificate and key.
    std::ofstream(dir + "/keys.txt") << "castor0001\n";
    std::ofstream(dir + "/empty.pem");
    // These arguments are appended to every case, so the cases differ only in certificate,
    // credentials or option.
    const std::string common = " --keys " + dir + "/keys.txt --reports " + dir + "/reports --port 1";
    struct Case {
        const char* name;
        std::string environment, arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        {"missing certificate", "CASTORA_API_USER=u CASTORA_API_PASSWORD=p",
         "--cert " + dir + "/none.pem --key " + dir + "/none.key" + common, 3, "cannot read certificate"},
        {"empty certificate", "CASTORA_API_USER=u CASTORA_API_PASSWORD=p",
         "--cert " + dir + "/empty.pem --key " + dir + "/empty.pem" + common, 3, "cannot read certificate"},
        {"no credentials", "CASTORA_API_USER= CASTORA_API_PASSWORD=",
         "--cert " + dir + "/none.pem --key " + dir + "/none.key" + common, 2, "no API credentials"},
        {"unknown option", "CASTORA_API_USER=u CASTORA_API_PASSWORD=p", "--password secret" + common, 2,
         "unknown option --password"},
    };
    // Expected exit codes are 3 for certificate problems and 2 for missing credentials or an
    // unknown option; the output is printed on failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        EXPECT_EQ(runDemoService(c.environment, c.arguments, output), c.exitCode) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    fs::remove_all(dir, ec);
}

}  // namespace
