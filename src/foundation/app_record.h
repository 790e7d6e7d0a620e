// SPDX-License-Identifier: GPL-3.0-or-later
// The run-wide settings record: service location and credentials, publication key, chosen devices.
#pragma once

#include <map>
#include <mutex>
#include <string>

struct AppConfig {
    std::string host;  // service web host, may carry ":port"
    std::string userAgent = "windows app";
    std::string extraHeaders;
    std::string pubKey;
    std::string cam;  // UTF-8 device names
    std::string mic;
    int width = 640;  // preferred capture width in pixels
    int height = 480;
    int spare = 20;  // kept for the record's shape; nothing reads it
    bool reconnect = true;  // a broadcast reconnects after a network fault; settings key "reconnect"

    // Service settings that come from the environment at start-up.
    std::string apiUser;      // HTTP Basic credentials of the service's API
    std::string apiPassword;  // never logged
    std::string caFile;       // extra CA bundle to trust; empty = system CAs only
};

// The one record. Text fields change under appConfigMutex: writers use updateAppConfig, readers on
// other threads take copyAppConfig. The window thread may read fields it alone writes directly.
extern AppConfig appConfig;
extern std::mutex appConfigMutex;

AppConfig copyAppConfig();

template <typename F>
void updateAppConfig(F&& change) {
    std::lock_guard<std::mutex> lock(appConfigMutex);
    change(appConfig);
}

// Environment variables of the service settings and their defaults.
constexpr const char* kEnvHost = "CASTORA_HOST";
constexpr const char* kEnvApiUser = "CASTORA_API_USER";
constexpr const char* kEnvApiPassword = "CASTORA_API_PASSWORD";
constexpr const char* kEnvCaFile = "CASTORA_CA_FILE";
constexpr const char* kDefaultHost = "localhost";

// Start-up values: width 800, height 0, the X-Requested-With header, the service settings from the
// environment (defaults: host "localhost", empty credentials, system CAs), empty cam and mic.
void initAppConfig();

// Copies "pubKey", "cam" and "mic" from the loaded settings map into the record when present, and
// "reconnect" ("0", "false", "off" or "no" turn reconnecting off; anything else leaves it on).
void applySettingsToAppConfig(const std::map<std::string, std::string>& settings);
