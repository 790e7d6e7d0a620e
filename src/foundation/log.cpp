// SPDX-License-Identifier: GPL-3.0-or-later
// The log file: opened and emptied at static initialisation (or by the program once it knows it will
// run), appended to with one write per line.
#include "log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kTempDirBufferSize = 400;
constexpr size_t kMessageBufferSize = 8000;
constexpr const char* kLogFileName = "nvcastora.log";

// The descriptor is replaced only by openLogFile (start-up, tests); writers read it atomically.
std::atomic<int> g_logFd{-1};

std::string buildLogPath() {
    const char* tmp = getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    if (dir.back() != '/')
        dir += '/';
    // A directory that does not fit the 400-byte buffer leaves it empty: the file lands in the cwd.
    if (dir.size() >= kTempDirBufferSize)
        dir.clear();
    return dir + kLogFileName;
}

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

// GCC and clang name a lambda's body "operator()"; the log's readers expect "operator ()".
const char* printedFunctionName(const char* function) {
    if (function && strcmp(function, "operator()") == 0)
        return "operator ()";
    return function ? function : "";
}

constexpr const char* kSecretMask = "*****";
constexpr size_t kShortestSecret = 4;

struct Secrets {
    std::mutex mutex;  // guards list
    std::vector<std::string> list;
};

Secrets& secrets() {
    static Secrets s;
    return s;
}

void maskSecrets(std::string& text) {
    Secrets& s = secrets();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string& secret : s.list) {
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), kSecretMask);
            at += strlen(kSecretMask);
        }
    }
}

// Why the last openLogFile refused its file (an errno value), 0 after a success.
int g_lastRefusal = 0;

std::string absoluteEnv(const char* name) {
    const char* v = getenv(name);
    return v && v[0] == '/' ? v : "";
}

// A folder the log may go to: a real folder owned by us that nobody else can write.
bool ownPrivateFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// ${XDG_CACHE_HOME:-$HOME/.cache}/castora, made with mode 0700 where missing; empty when unusable.
std::string cacheFolder() {
    std::string base = absoluteEnv("XDG_CACHE_HOME");
    if (base.empty()) {
        std::string home = absoluteEnv("HOME");
        if (home.empty()) {
            passwd entry{};
            passwd* found = nullptr;
            char buffer[16384];
            if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
                found->pw_dir[0] == '/')
                home = found->pw_dir;
        }
        if (home.empty())
            return "";
        base = home + "/.cache";
    }
    mkdir(base.c_str(), 0700);
    std::string folder = base + "/castora";
    mkdir(folder.c_str(), 0700);
    return ownPrivateFolder(folder) ? folder : "";
}

std::string& currentLogPath() {
    static std::string path = buildLogPath();
    return path;
}

struct LogOpener {
    LogOpener() {
        if (!logOpenedByProgram())
            openProgramLog();
    }
} g_logOpener;

}  // namespace

__attribute__((weak)) bool logOpenedByProgram() {
    return false;
}

const std::string& logFilePath() {
    return currentLogPath();
}

std::string openProgramLog() {
    const std::string wanted = buildLogPath();
    if (openLogFile(wanted)) {
        currentLogPath() = wanted;
        return wanted;
    }
    const int refusal = g_lastRefusal;
    // A file another instance of ours holds keeps its log; that instance is the one writing there.
    if (refusal == EWOULDBLOCK)
        return "";
    std::vector<std::string> places;
    std::string runtime = absoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty() && ownPrivateFolder(runtime))
        places.push_back(runtime + "/" + kLogFileName);
    if (std::string cache = cacheFolder(); !cache.empty())
        places.push_back(cache + "/" + kLogFileName);
    for (const std::string& place : places) {
        if (place != wanted && openLogFile(place)) {
            currentLogPath() = place;
            WRITE_LOG(LOG_ERROR, "log file '%s' refused (%s); this log is '%s'", wanted.c_str(),
                      strerror(refusal), place.c_str());
            fprintf(stderr, "castora: the log file %s is refused (%s); the log is %s\n", wanted.c_str(),
                    strerror(refusal), place.c_str());
            return place;
        }
    }
    fprintf(stderr, "castora: the log file %s is refused (%s) and no other place was usable: no log\n",
            wanted.c_str(), strerror(refusal));
    return "";
}

void addLogSecret(const std::string& secret) {
    if (secret.size() < kShortestSecret)
        return;
    Secrets& s = secrets();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string& known : s.list) {
        if (known == secret)
            return;
    }
    s.list.push_back(secret);
}

int logHandle() {
    return g_logFd.load(std::memory_order_acquire);
}

bool openLogFile(const std::string& path) {
    // The previous handle goes first so that reopening the same file does not meet our own lock.
    // Only start-up and tests call this, never while other threads log.
    int old = g_logFd.exchange(-1, std::memory_order_acq_rel);
    if (old >= 0)
        close(old);

    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    int refusal = ok ? 0 : errno;
    struct stat st {};
    if (ok) {
        ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
        if (!ok)
            refusal = S_ISREG(st.st_mode) ? EPERM : EINVAL;
    }
    // O_CREAT's mode only applies to a new file: an own file left readable by others is closed to them.
    if (ok && (st.st_mode & 07777) != 0600)
        ok = fchmod(fd, 0600) == 0;
    // Another instance holding the file keeps it: we run on without a log rather than empty theirs.
    if (ok && !(ok = flock(fd, LOCK_EX | LOCK_NB) == 0))
        refusal = EWOULDBLOCK;
    if (ok && !(ok = ftruncate(fd, 0) == 0))
        refusal = errno;
    if (ok)
        refusal = 0;
    else if (refusal == 0)
        refusal = errno ? errno : EPERM;
    g_lastRefusal = refusal;
    if (!ok && fd >= 0) {
        close(fd);
        fd = -1;
    }
    g_logFd.store(fd, std::memory_order_release);
    return ok;
}

bool readLogFromStart(std::string& out) {
    out.clear();
    int fd = logHandle();
    if (fd < 0)
        return false;
    char chunk[1024];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
}

void appendLogLine(const char* line) {
    int fd = logHandle();
    if (fd < 0)
        return;
    std::string data(line);
    data += "\r\n";
    // O_APPEND makes each write land at the end as one piece, so concurrent lines never interleave.
    const char* p = data.data();
    size_t remaining = data.size();
    while (remaining > 0) {
        ssize_t n = write(fd, p, remaining);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        remaining -= static_cast<size_t>(n);
    }
}

void writeLog(const char* sourcePath, int line, const char* function, int level, const char* format, ...) {
    char message[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    long tid = syscall(SYS_gettid);

    char timestamp[80];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(timestamp, sizeof timestamp, "%Y-%m-%d %H:%M:%S", &local);

    std::string text;
    text.reserve(strlen(message) + 128);
    text += timestamp;
    text += ' ';
    text += level == LOG_INFO ? "INFO" : "ERROR";
    text += ' ';
    text += baseName(sourcePath ? sourcePath : "");
    text += '(';
    text += std::to_string(tid);
    text += "):";
    text += std::to_string(line);
    text += ' ';
    text += printedFunctionName(function);
    text += ": ";
    std::string body(message);
    maskSecrets(body);
    text += body;
    text += '\n';
    appendLogLine(text.c_str());
}
