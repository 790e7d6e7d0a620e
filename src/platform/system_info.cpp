// SPDX-License-Identifier: GPL-3.0-or-later
// Machine facts for the start-up log line.
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform {

namespace {
// A missing or unreadable file yields empty text, which the parsers below treat as "field not
// found".
std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    // Example: "  abc \n" gives "abc".
    return s.substr(b, e - b + 1);
}

// The value of the first "key<spaces>:" line, or empty.
bool fieldValue(const std::string& text, const std::string& key, char separator, std::string& value) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t sep = line.find(separator);
        // The key is trimmed before comparing, so "model name\t: X" matches the key "model name".
        // Only the first separator splits the line; later ones stay in the value.
        if (sep == std::string::npos || trim(line.substr(0, sep)) != key)
            continue;
        value = trim(line.substr(sep + 1));
        return true;
    }
    return false;
}

long long kilobytesToMegabytes(const std::string& value) {
    // atoll reads the leading digits and stops at the unit. "16384000 kB" gives 16384000, which
    // becomes 16000 megabytes; any fraction is dropped.
    long long kb = std::atoll(value.c_str());
    return static_cast<long long>(static_cast<double>(kb) / 1024.0);
}
}  // namespace

std::string archName(const std::string& m) {
    if (m == "x86_64" || m == "amd64")
        return "amd64";
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686")
        return "x86";
    if (m == "aarch64" || m == "arm64")
        return "arm64";
    // Checked after "arm64", so "armv7l" becomes "arm" while "arm64" keeps its own name.
    if (m.rfind("arm", 0) == 0)
        return "arm";
    if (m == "ia64")
        return "ia64";
    return "none";
}

std::string cpuModelName(const std::string& cpuinfo) {
    std::string value;
    if (!fieldValue(cpuinfo, "model name", ':', value) || value.empty())
        return "none";
    return value;
}

std::string osPrettyName(const std::string& osRelease) {
    std::string value;
    if (!fieldValue(osRelease, "PRETTY_NAME", '=', value) || value.empty())
        return "unknown";
    // Matching quotes are stripped: PRETTY_NAME="My OS" gives My OS. A value of just "" leaves an
    // empty string, which reports "unknown".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value.empty() ? "unknown" : value;
}

bool memoryMegabytes(const std::string& meminfo, long long& totalMb, long long& availableMb) {
    std::string total, available;
    if (!fieldValue(meminfo, "MemTotal", ':', total) || !fieldValue(meminfo, "MemAvailable", ':', available))
        return false;
    totalMb = kilobytesToMegabytes(total);
    availableMb = kilobytesToMegabytes(available);
    return true;
}

MachineInfo readMachineInfo() {
    MachineInfo info;
    struct utsname u;
    if (uname(&u) == 0)
        info.arch = archName(u.machine);
    info.cpuName = cpuModelName(readFile("/proc/cpuinfo"));
    // If sysconf fails or reports 0, the count falls back to 1.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    info.cores = n > 0 ? static_cast<int>(n) : 1;
    info.osName = osPrettyName(readFile("/etc/os-release"));
    // On failure both memory fields keep their defaults of 0.
    memoryMegabytes(readFile("/proc/meminfo"), info.memTotalMb, info.memAvailableMb);
    return info;
}

}  // namespace platform
