// SPDX-License-Identifier: GPL-3.0-or-later
// Where the settings file lives.
#include "settings_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "settings.h"

namespace {

// The place every later settingsFilePath() and prepareSettingsFolder() call uses; it stays at the
// current directory until setSettingsPlace() changes it.
SettingsPlace place = SettingsPlace::CurrentDirectory;

// Only a value starting with '/' counts, so an unset, empty or relative variable gives "" and the
// caller falls back as if it were unset.
std::string absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? v : "";
}

std::string homeFolder() {
    std::string home = absoluteEnv("HOME");
    if (!home.empty())
        return home;
    // sysconf() may return -1 when there is no limit, so the buffer then falls back to 16384
    // bytes; a password entry whose home is not absolute yields "".
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "";
}

// mkdir -p with mode 0700 for every folder it makes; folders that exist keep their mode.
bool makeFolders(const std::string& path) {
    // The search starts after index 0 so the leading '/' does not produce an empty prefix. For
    // "/home/u/.config/castora" it tries "/home", "/home/u", "/home/u/.config" and then the whole
    // path once find() returns npos.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        // The explicit chmod restores any bits the umask removed from 0700. An existing folder
        // gives EEXIST, and its mode is left alone.
        if (mkdir(prefix.c_str(), 0700) == 0) {
            chmod(prefix.c_str(), 0700);  // the umask can only have taken bits away
        } else if (errno != EEXIST) {
            return false;
        }
        if (end == std::string::npos)
            break;
    }
    // EEXIST does not say the entry is a folder. A plain file at the last component gets past the
    // loop and is caught here with ENOTDIR.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

// lstat() does not follow links, so any entry with the file's name in the current directory
// counts, even a link or a folder. openOwnSettings() refuses those later.
SettingsPlace settingsPlaceForStart(bool userConfigAsked) {
    struct stat st {};
    if (!userConfigAsked && lstat(kSettingsFileName, &st) == 0)
        return SettingsPlace::CurrentDirectory;
    return SettingsPlace::UserConfig;
}

void setSettingsPlace(SettingsPlace p) {
    place = p;
}

SettingsPlace settingsPlace() {
    return place;
}

std::string userSettingsFolder() {
    std::string base = absoluteEnv("XDG_CONFIG_HOME");
    if (base.empty()) {
        std::string home = homeFolder();
        if (home.empty())
            return "";
        base = home + "/.config";
    }
    // Trailing slashes are stripped, but a lone "/" is kept. "/x//" becomes "/x/castora", and "/"
    // becomes "/castora".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/castora";
}

std::string settingsFilePath() {
    if (place == SettingsPlace::CurrentDirectory)
        return kSettingsFileName;
    std::string folder = userSettingsFolder();
    // An empty path means no home folder is known; the caller's open of "" then fails.
    return folder.empty() ? std::string() : folder + "/" + kSettingsFileName;
}

bool prepareSettingsFolder() {
    if (place == SettingsPlace::CurrentDirectory)
        return true;
    std::string folder = userSettingsFolder();
    if (folder.empty()) {
        errno = ENOENT;
        return false;
    }
    return makeFolders(folder);
}
