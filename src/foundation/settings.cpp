// SPDX-License-Identifier: GPL-3.0-or-later
// Loading and saving the settings file. The file may sit in a folder other users can write to, and it
// holds the publication key: only a regular file of our own is read, and a save replaces it whole
// through a temporary file beside it, so a failed save leaves the previous content as it was.
#include "settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "log.h"
#include "settings_location.h"

SettingsMap settingsMap;

namespace {

constexpr mode_t kOwnerOnly = 0600;

std::string refusedFolder;

std::string folderOf(const std::string& path);

// Why `folder` (made absolute in `absolute`) cannot keep a secret: another user owns it (root may), or others
// can write it, so they could swap the file or plant one under its name; empty when it is safe. Folders above
// it may be writable by others only when they are sticky (like /tmp), where nobody can move our entries.
std::string folderRisk(const std::string& folder, std::string& absolute) {
    std::string path = folder;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return "";  // the open itself reports what is wrong
        path = path.empty() || path == "." ? std::string(cwd) : std::string(cwd) + "/" + path;
    }
    const std::string settingsFolder = path;
    absolute = path;
    for (;;) {
        const bool itself = path == settingsFolder;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            if (st.st_uid != geteuid() && st.st_uid != 0)
                return "'" + path + "' belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            if (othersWrite && (itself || !(st.st_mode & S_ISVTX))) {
                char mode[8];
                snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
                return "'" + path + "' is writable by other users (mode " + mode + ")";
            }
        }
        if (path == "/")
            return "";
        path = folderOf(path);
    }
}

// Checks the folder of the settings file before it is read or written; logs and remembers a refusal.
bool settingsFolderSafe(const std::string& file) {
    std::string absolute;
    std::string risk = folderRisk(folderOf(file), absolute);
    if (risk.empty()) {
        refusedFolder.clear();
        return true;
    }
    refusedFolder = absolute;
    WRITE_LOG(LOG_ERROR, "config folder refused: %s; the settings are not read from it or written to it",
              risk.c_str());
    errno = EPERM;
    return false;
}

// Keeps errno across the calls that clean up after a failure.
void closeKeepingErrno(int fd) {
    int err = errno;
    close(fd);
    errno = err;
}

// The failed save's log line; errno stays for the caller, which shows the system's text for it.
bool saveFailed() {
    int err = errno;
    WRITE_LOG(LOG_ERROR, "config file err: '%d'", err);
    errno = err;
    return false;
}

// Opens the settings file at `path` if it is ours: a regular file (a link is not followed) owned by the
// effective user. Its mode is set to owner-only. Returns -1 with errno ENOENT when nothing is there,
// ELOOP for a link, EPERM for a file of another user, EISDIR or EINVAL for anything but a file.
int openOwnSettings(const char* path, int flags) {
    // O_NONBLOCK: a planted FIFO must not hold the open.
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    int refused = 0;
    if (fstat(fd, &st) != 0)
        refused = errno;
    else if (!S_ISREG(st.st_mode))
        refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (st.st_uid != geteuid())
        refused = EPERM;
    if (refused) {
        close(fd);
        errno = refused;
        return -1;
    }
    if ((st.st_mode & 07777) != kOwnerOnly) {
        if (fchmod(fd, kOwnerOnly) == 0)
            WRITE_LOG(LOG_INFO, "config file mode %03o set to %03o", st.st_mode & 07777, kOwnerOnly);
        else
            WRITE_LOG(LOG_ERROR, "config file mode %03o could not be set: '%d'", st.st_mode & 07777, errno);
    }
    return fd;
}

bool readAll(int fd, std::string& out) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(chunk, static_cast<size_t>(n));
    }
}

void parseSettings(const std::string& text, SettingsMap& settings) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        settings.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
}

bool loadSettings(SettingsMap& settings) {
    if (!settingsFolderSafe(settingsFilePath()))
        return false;
    int fd = openOwnSettings(settingsFilePath().c_str(), O_RDONLY);
    if (fd < 0) {
        // Someone else's file or a link planted at our path is not read: we run on with defaults.
        if (errno != ENOENT)
            WRITE_LOG(LOG_ERROR, "config file refused: '%d'", errno);
        return true;
    }
    std::string text;
    readAll(fd, text);
    close(fd);
    parseSettings(text, settings);
    return true;
}

bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t remaining = data.size();
    while (remaining > 0) {
        ssize_t n = write(fd, p, remaining);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        remaining -= static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `content` to a new owner-only file beside `path`, flushes it to the disk and renames it over
// `path`. On failure the temporary file is removed and errno tells why.
bool replaceFile(const std::string& path, const std::string& content) {
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, kOwnerOnly) == 0 && writeAll(fd, content) && fsync(fd) == 0;
    if (!ok) {
        closeKeepingErrno(fd);
        unlink(temporary.c_str());
        return false;
    }
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temporary.c_str());
        errno = err;
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int folder = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

bool saveSettings(const SettingsMap& settings) {
    const std::string path = settingsFilePath();
    if (!settingsFolderSafe(path))
        return false;
    if (!prepareSettingsFolder())
        return saveFailed();
    // The file now at the path must be ours; holding its lock keeps a second writer out meanwhile.
    int current = openOwnSettings(path.c_str(), O_RDONLY);
    if (current < 0 && errno != ENOENT)
        return saveFailed();
    if (current >= 0 && flock(current, LOCK_EX | LOCK_NB) != 0) {
        closeKeepingErrno(current);
        return saveFailed();
    }
    std::string content;
    for (const auto& [key, value] : settings) {
        content += key;
        content += '=';
        content += value;
        content += "\r\n";
    }
    bool ok = replaceFile(path, content) || saveFailed();
    if (current >= 0)
        closeKeepingErrno(current);
    return ok;
}

}  // namespace

std::string refusedSettingsFolder() {
    return refusedFolder;
}

bool configuration(SettingsMap& settings) {
    if (settings.empty())
        return loadSettings(settings);
    return saveSettings(settings);
}
