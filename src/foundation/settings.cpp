// Loading and saving the settings file.
#include "settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "log.h"
#include "settings_location.h"

SettingsMap settingsMap;

namespace {

bool loadSettings(SettingsMap& settings) {
    std::ifstream in(settingsFilePath(), std::ios::binary);
    if (!in)
        return true;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        settings.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t remaining = data.size();
    while (remaining > 0) {
        ssize_t n = write(fd, p, remaining);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        remaining -= static_cast<size_t>(n);
    }
    return true;
}

bool saveSettings(const SettingsMap& settings) {
    // The file holds the publication key: readable by its owner only.
    const std::string path = settingsFilePath();
    int fd = prepareSettingsFolder() ? open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    // One writer at a time; a second writer's save fails as a failed open.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        fd = -1;
        errno = err;
    }
    if (fd < 0) {
        WRITE_LOG(LOG_ERROR, "config file err: '%d'", errno);
        return false;
    }
    std::string content;
    for (const auto& [key, value] : settings) {
        content += key;
        content += '=';
        content += value;
        content += "\r\n";
    }
    bool ok = writeAll(fd, content) && ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

}  // namespace

bool configuration(SettingsMap& settings) {
    if (settings.empty())
        return loadSettings(settings);
    return saveSettings(settings);
}
