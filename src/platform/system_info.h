// SPDX-License-Identifier: GPL-3.0-or-later
// Facts about the machine for the start-up log line, read from /proc, uname and /etc/os-release.
#pragma once

#include <string>

namespace platform {

struct MachineInfo {
    std::string arch = "none";     // "x86", "amd64", "arm", "arm64", "ia64", or "none"
    std::string cpuName = "none";  // the first "model name" of /proc/cpuinfo
    int cores = 0;                 // logical processors online
    std::string osName = "unknown";
    long long memTotalMb = 0;  // whole megabytes, truncated
    long long memAvailableMb = 0;
};

MachineInfo readMachineInfo();

// The pieces, on the texts of the files, for tests.
std::string archName(const std::string& unameMachine);
std::string cpuModelName(const std::string& cpuinfo);
std::string osPrettyName(const std::string& osRelease);
// MemTotal and MemAvailable in whole megabytes; false when either is missing.
bool memoryMegabytes(const std::string& meminfo, long long& totalMb, long long& availableMb);

}  // namespace platform
