// SPDX-License-Identifier: GPL-3.0-or-later
// The application record and its start-up values.
#include "app_record.h"

#include <cstdlib>

AppConfig appConfig;
std::mutex appConfigMutex;

// The copy is taken under the lock, so a reader on another thread gets every field from one
// consistent state.
AppConfig copyAppConfig() {
    std::lock_guard<std::mutex> lock(appConfigMutex);
    return appConfig;
}

namespace {
std::string envOr(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v ? v : fallback;
}
}  // namespace

void initAppConfig() {
    updateAppConfig([](AppConfig& c) {
        c.host = envOr(kEnvHost, kDefaultHost);
        // A variable that is set but empty also falls back to the default host.
        if (c.host.empty())
            c.host = kDefaultHost;
        c.apiUser = envOr(kEnvApiUser, "");
        c.apiPassword = envOr(kEnvApiPassword, "");
        c.caFile = envOr(kEnvCaFile, "");
        c.extraHeaders += "X-Requested-With: XMLHttpRequest\r\n";
        c.width = 800;
        c.height = 0;
        c.cam.clear();
        c.mic.clear();
        // Reconnecting starts on, and only a "reconnect" setting applied by
        // applySettingsToAppConfig turns it off.
        c.reconnect = true;
    });
}

void applySettingsToAppConfig(const std::map<std::string, std::string>& settings) {
    // Keys missing from the map leave their fields as they are.
    updateAppConfig([&](AppConfig& c) {
        if (auto it = settings.find("pubKey"); it != settings.end())
            c.pubKey = it->second;
        if (auto it = settings.find("cam"); it != settings.end())
            c.cam = it->second;
        if (auto it = settings.find("mic"); it != settings.end())
            c.mic = it->second;
        if (auto it = settings.find("reconnect"); it != settings.end()) {
            const std::string& v = it->second;
            // The comparison is case-sensitive: "0" turns reconnecting off, while "False" or "OFF"
            // leave it on.
            c.reconnect = !(v == "0" || v == "false" || v == "off" || v == "no");
        }
    });
}
