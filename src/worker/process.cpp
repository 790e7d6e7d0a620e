// SPDX-License-Identifier: GPL-3.0-or-later
// Child-process runner, ending processes by executable name, and finding a process's window.
#include "worker/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/log.h"

// The child inherits this process's environment through posix_spawnp in Start.
extern char** environ;

namespace {

// Bytes asked of each read(); a line longer than this arrives in several chunks and onBuffer joins
// them through pendingLine.
constexpr int kReadChunkSize = 30;
// The exit code reported for a program that is still running.
constexpr int kStillActive = 259;
// A program that closed its output is usually exiting: how long to wait for it before ending it.
constexpr int kExitGraceMs = 100;
// How long a program has to end after SIGTERM before it gets SIGKILL.
constexpr int kTerminateBoundMs = 2000;
constexpr const char* kStartFailedPrefix = "Не могу создать процесс: ";

// Shared by all runners; the prefix increment in the constructor numbers them 1, 2, 3… in creation
// order.
std::atomic<std::int32_t> g_processCounter{0};

// The kernel's thread id, never 0 for a live thread, which is what lets Start use 0 as "not yet
// set".
int currentThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What the output's first recognisable error line says to the user.
enum class Report { Quiet, Camera, Custom };
// One row of the error table: a regex, the message it yields and how the match is logged.
struct ErrorPattern {
    const char* pattern;
    const char* message;  // null: the line itself, without a leading bracketed tag
    Report report;
};
// Order matters: Close tries these in order on each line, so the specific patterns win over the
// last catch-all. "Could not run graph" gives the first message; "unable to open" matches only the
// last and yields its own text. Matching is case-sensitive.
constexpr ErrorPattern kErrorPatterns[] = {
    {"Could not run graph|Could not find video",
     "Камера не доступна. Закройте другие приложения, использующие камеру", Report::Camera},
    {".*Could not set video options.*", "Камера не поддерживает заданные параметры", Report::Camera},
    {".*Could not set audio only options.*", "Микрофон не поддерживает заданные параметры", Report::Quiet},
    {".*Error writing trailer.*", "Соединение с сервером прервалось", Report::Quiet},
    {"unable|error|could not", nullptr, Report::Custom},
};

// Compiled once on first use (static local initialisation is thread-safe); index i is the regex of
// kErrorPatterns[i].
const std::vector<std::regex>& errorRegexes() {
    static const std::vector<std::regex> regexes = [] {
        std::vector<std::regex> all;
        for (const auto& p : kErrorPatterns)
            all.emplace_back(p.pattern);
        return all;
    }();
    return regexes;
}

// Splits a command line into arguments without a shell: blanks separate; "..." and '...' group;
// a backslash takes the next character literally, except inside single quotes.
bool splitCommandLine(const std::string& line, std::vector<std::string>& args) {
    args.clear();
    std::string current;
    bool inArgument = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Tested before the backslash rule, so inside single quotes a backslash is kept as an
        // ordinary character.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                current += c;
            continue;
        }
        // A backslash as the very last character has nothing to escape and falls through to be
        // kept literally.
        if (c == '\\' && i + 1 < line.size()) {
            current += line[++i];
            inArgument = true;
            continue;
        }
        // Inside double quotes a backslash was already handled above, so \" adds a quote without
        // ending the group.
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                current += c;
            continue;
        }
        // Marking the argument as started here is what keeps an empty "" as an argument of its
        // own.
        if (c == '"' || c == '\'') {
            quote = c;
            inArgument = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inArgument)
                args.push_back(current);
            current.clear();
            inArgument = false;
            continue;
        }
        current += c;
        inArgument = true;
    }
    // An unbalanced quote rejects the whole line; Start turns this into EINVAL.
    if (quote != 0)
        return false;
    if (inArgument)
        args.push_back(current);
    return !args.empty();
}

// Resets to -1, so the repeated calls from Start's failure path and Close do nothing the second
// time.
void closeFd(int& fd) {
    if (fd < 0)
        return;
    close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::string commandLine_)
    : number(++g_processCounter), commandLine(std::move(commandLine_)) {}

// Close ends the program and joins the reader through stopReader. When the runner is destroyed on
// the reader itself, for example from onExit, the thread cannot join itself and is detached
// instead.
ChildProcess::~ChildProcess() {
    Close("");
    if (!reader.joinable())
        return;
    if (reader.get_id() == std::this_thread::get_id()) {
        reader.detach();
        return;
    }
    reader.join();
}

// The reader is started before the program, so no output is written before someone drains the
// pipe.
bool ChildProcess::Start() {
    WRITE_LOG(LOG_INFO, "Start process#%d %s", number, commandLine.c_str());
    int fds[2];
    // Nothing has been opened or started yet, so there is nothing to undo.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readFd = fds[0];
    writeFd = fds[1];
    wakeFd = eventfd(0, EFD_CLOEXEC);

    // Lives on Start's stack and is captured by reference. The wait loop below keeps Start from
    // returning before the thread has written it.
    std::atomic<int> readerId{0};
    readerRunning = true;
    try {
        reader = std::thread([this, &readerId] {
            readerId = currentThreadId();
            parseOutput();
        });
    } catch (const std::system_error& e) {
        readerRunning = false;
        WRITE_LOG(LOG_ERROR, "thread create fail: %s", e.what());
        closeFd(readFd);
        closeFd(writeFd);
        closeFd(wakeFd);
        return false;
    }
    while (readerId.load() == 0)
        sleepMs(1);
    WRITE_LOG(LOG_INFO, "thread output created with id=%d", readerId.load());

    std::vector<std::string> args;
    // A split failure borrows EINVAL so both failures share one path; posix_spawnp returns its
    // error number instead of setting errno, hence strerror(rc).
    int rc = splitCommandLine(commandLine, args) ? 0 : EINVAL;
    pid_t child = -1;
    if (rc == 0) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdout and stderr both go to the pipe, so the reader sees one interleaved stream.
        posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, writeFd, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own session: no controlling terminal, no terminal signals meant for us.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        rc = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (rc != 0) {
        const std::string reason = strerror(rc);
        WRITE_LOG(LOG_ERROR, "create process fail: %s", reason.c_str());
        // Closing before the write end goes makes this close, not the reader's end of file, decide.
        Close(kStartFailedPrefix + reason);
        return false;
    }
    // The parent's copy of the write end must go, or read() would never return 0 after the program
    // and everything holding its copies has exited.
    closeFd(writeFd);
    pid = child;
    WRITE_LOG(LOG_INFO, "process created with pid=%d", child);
    return true;
}

void ChildProcess::parseOutput() {
    WRITE_LOG(LOG_INFO, "start read stdout#%d, threadid=%d ,bufsize=%d", number, currentThreadId(),
              kReadChunkSize);
    char buffer[kReadChunkSize];
    for (;;) {
        pollfd fds[2] = {{readFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ssize_t n = -1;
        int error = 0;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
        } else if (fds[1].revents == 0) {
            n = read(readFd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file is logged as EPIPE.
            error = n == 0 ? EPIPE : errno;
        }
        // Checked after every wake-up, so a chunk read after Close is dropped instead of being
        // parsed.
        if (isClosed()) {
            WRITE_LOG(LOG_INFO, "process closed, break read stdout");
            break;
        }
        if (n <= 0) {
            WRITE_LOG(LOG_INFO, "ret#%d=%d, %d: %s", number, number, error, strerror(error));
            break;
        }
        onBuffer(buffer, static_cast<int>(n));
    }
    WRITE_LOG(LOG_INFO, "End read stdout#%d, threadid=%d", number, currentThreadId());
    readerRunning = false;
    // This thread then runs the close: the grace wait applies, and stopReader returns at once
    // because this is the reader.
    Close("");
}

// onData gets each raw chunk, '\r' included. output and lines get the text without '\r', split on
// '\n', with the unfinished tail kept in pendingLine. Example: chunks "ab\r\nc" and "d\n" give the
// lines "ab" and "cd".
void ChildProcess::onBuffer(const char* chunk, int length) {
    if (isClosed()) {
        WRITE_LOG(LOG_INFO, "cancel, process closed");
        return;
    }
    if (length <= 0) {
        WRITE_LOG(LOG_INFO, "cancel, read=%d", length);
        return;
    }
    std::string raw(chunk, static_cast<size_t>(length));
    if (onData)
        onData(raw);
    std::string text;
    for (char c : raw) {
        if (c != '\r')
            text += c;
    }
    output += text;
    size_t begin = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        std::string line = pendingLine + text.substr(begin, end - begin);
        pendingLine.clear();
        lines.push_back(line);
        if (onLine)
            onLine(line);
        begin = end + 1;
    }
    pendingLine += text.substr(begin);
}

// The program's exit code, or kStillActive while it runs. With `graceful` it first gives a program
// that closed its output a moment to exit.
int ChildProcess::reapExitCode(bool graceful) {
    if (reaped)
        return exitCode;
    if (pid <= 0)
        return 0;
    for (int waited = 0;; waited += 5) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode;
        }
        // When waitpid fails (no such child), the runner counts as reaped and keeps its stored
        // exitCode.
        if (r < 0) {
            reaped = true;
            return exitCode;
        }
        if (!graceful || waited >= kExitGraceMs)
            return kStillActive;
        sleepMs(5);
    }
}

// Writing 1 to the eventfd wakes a reader blocked in poll even while the program keeps its output
// open; only then can the join finish.
void ChildProcess::stopReader() {
    if (!reader.joinable() || reader.get_id() == std::this_thread::get_id())
        return;
    if (readerRunning)
        WRITE_LOG(LOG_INFO, "wait for thread terminated...");
    const uint64_t one = 1;
    if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
        WRITE_LOG(LOG_ERROR, "wake reader: %s", strerror(errno));
    }
    reader.join();
    WRITE_LOG(LOG_INFO, "thread terminated with code=%d", exitCode);
}

void ChildProcess::Close(const std::string& customError) {
    WRITE_LOG(LOG_INFO, "closing process: %d", number);
    // The exchange lets exactly one caller through; every later call returns at once.
    if (closed.exchange(true) || number <= 0)
        return;

    // A close from the reader means the program closed its output: it is most likely exiting.
    const bool fromReader = reader.joinable() && reader.get_id() == std::this_thread::get_id();
    // The exit code is taken before anything is signalled, so code == kStillActive below means the
    // program was still running at close.
    const int code = reapExitCode(fromReader);
    WRITE_LOG(LOG_INFO, "process close, exitCode=%d", code);
    if (!customError.empty())
        errorText = customError;

    // The reader stops before the collected lines are read.
    stopReader();
    const auto& regexes = errorRegexes();
    // Lines are scanned in order and the first line that matches any pattern decides, replacing
    // any customError.
    for (const auto& line : lines) {
        size_t match = 0;
        while (match < regexes.size() && !std::regex_search(line, regexes[match]))
            ++match;
        if (match == regexes.size())
            continue;
        const ErrorPattern& p = kErrorPatterns[match];
        if (p.report == Report::Camera)
            WRITE_LOG(LOG_ERROR, "error ffplay: %s", line.c_str());
        if (p.report == Report::Custom)
            WRITE_LOG(LOG_ERROR, "custom error: '%s'", line.c_str());
        // The catch-all keeps the line without its leading tag: "[rtmp @ 0x1] Unable to open"
        // gives " Unable to open", leading space included.
        errorText = p.message ? p.message : std::regex_replace(line, std::regex("^\\[[^\\[\\]]+\\]"), "");
        break;
    }

    if (code == kStillActive) {
        WRITE_LOG(LOG_INFO, "terminate process");
        kill(pid, SIGTERM);
        WRITE_LOG(LOG_INFO, "wait for process terminated...");
        // Polls every 10 ms. After 2000 ms (about 200 polls) comes SIGKILL and a blocking wait,
        // and the exit code is recorded as 128 + 9 = 137.
        for (int waited = 0; reapExitCode(false) == kStillActive; waited += 10) {
            if (waited >= kTerminateBoundMs) {
                kill(pid, SIGKILL);
                int status = 0;
                // Retried only when a signal interrupts the wait.
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                reaped = true;
                exitCode = 128 + SIGKILL;
                break;
            }
            sleepMs(10);
        }
        WRITE_LOG(LOG_INFO, "process terminated");
    }
    // Closed only after the reader has stopped, so the reader never polls a closed descriptor.
    closeFd(readFd);
    closeFd(writeFd);
    closeFd(wakeFd);

    // A last line without '\n' reaches onLine here, but it never enters lines, so it is not
    // matched against the error table.
    if (!pendingLine.empty() && onLine)
        onLine(pendingLine);
    if (onExit)
        onExit(errorText);
}

namespace {

// The real user id from /proc/PID/status, -1 when unreadable; and whether the process is a zombie.
bool readStatus(pid_t pid, long& uid, bool& zombie) {
    // The "Uid:" line lists real, effective, saved and filesystem ids; the first number read is
    // the real one. Any 'Z' on the "State:" line counts as a zombie.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in)
        return false;
    uid = -1;
    zombie = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("State:", 0) == 0)
            zombie = line.find('Z') != std::string::npos;
        if (line.rfind("Uid:", 0) == 0)
            std::istringstream(line.substr(4)) >> uid;
    }
    return uid >= 0;
}

// readlink does not terminate the buffer, so the returned length is used. A replaced executable
// reads as "/usr/bin/x (deleted)", which compares as "x". A path without '/' makes rfind return
// npos, and npos + 1 is 0, so the whole string is kept.
bool executableNameIs(pid_t pid, const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        return path.substr(path.rfind('/') + 1) == name;
    }
    // No executable link to read: the kernel's command name, which holds at most 15 characters.
    if (name.size() > 15)
        return false;
    std::ifstream in(dir + "/comm");
    std::string comm;
    return std::getline(in, comm) && comm == name;
}

}  // namespace

int killAllProcs(const std::string& name) {
    WRITE_LOG(LOG_INFO, "start");
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    // The real user id, compared with the real id read from each process's status.
    const long me = static_cast<long>(getuid());
    int count = 0;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long value = strtol(entry->d_name, &end, 10);
        // Skips names that are not wholly numeric ("self", "."), zero and this process itself.
        if (*end != '\0' || value <= 0 || value == getpid())
            continue;
        const pid_t pid = static_cast<pid_t>(value);
        long uid = -1;
        bool zombie = false;
        // Processes of other users are never touched, whatever our privileges.
        if (!readStatus(pid, uid, zombie) || uid != me || zombie)
            continue;
        if (!executableNameIs(pid, name))
            continue;
        // The descriptor pins the process, so the signal cannot reach a new process with a reused id.
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (handle < 0) {
            WRITE_LOG(LOG_ERROR, "can't open process: %d", pid);
            continue;
        }
        // Checked again after the open, since the id may have passed to another program between
        // the first check and pidfd_open.
        if (!executableNameIs(pid, name)) {
            close(handle);
            continue;
        }
        WRITE_LOG(LOG_INFO, "closing proc: pid=%d, hndl=%d", pid, handle);
        // Counts signals sent, not processes confirmed gone; SIGKILL is not waited for.
        if (syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0)
            ++count;
        close(handle);
    }
    closedir(proc);
    return count;
}

namespace {

std::mutex g_xErrorMutex;  // guards the swap of Xlib's process-wide error handler

// Windows can vanish while we look at them; their errors are expected and ignored.
int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

// Reads a 32-bit list property; the caller frees *data with XFree.
unsigned long readListProperty(Display* display, Window window, Atom property, Atom type,
                               unsigned char** data) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    *data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 65536, False, type, &actualType, &format, &count,
                           &after, data) != Success)
        return 0;
    if (actualType != type || format != 32) {
        if (*data)
            XFree(*data);
        *data = nullptr;
        return 0;
    }
    return count;
}

}  // namespace

// The atoms are looked up only if they already exist, so without a window manager publishing
// _NET_CLIENT_LIST and _NET_WM_PID the result is 0.
unsigned long findProcessWindow(pid_t pid) {
    const char* name = getenv("DISPLAY");
    if (!name || !*name)
        return 0;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    // The lock spans the handler swap, the queries and the XSync, so no other thread swaps the
    // process-wide handler while this one's errors are still being delivered.
    std::lock_guard<std::mutex> lock(g_xErrorMutex);
    auto previous = XSetErrorHandler(ignoreXError);
    unsigned long result = 0;
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", True);
    const Atom wmPid = XInternAtom(display, "_NET_WM_PID", True);
    unsigned char* windows = nullptr;
    const unsigned long count =
        (clientList != None && wmPid != None)
            ? readListProperty(display, DefaultRootWindow(display), clientList, XA_WINDOW, &windows)
            : 0;
    // Stops at the first window whose owner pid matches and which is viewable; windows of the
    // process that are not mapped are passed over.
    for (unsigned long i = 0; i < count && result == 0; ++i) {
        // Format-32 properties arrive as an array of long.
        const Window window = reinterpret_cast<unsigned long*>(windows)[i];
        unsigned char* owner = nullptr;
        if (readListProperty(display, window, wmPid, XA_CARDINAL, &owner) >= 1 &&
            static_cast<pid_t>(reinterpret_cast<unsigned long*>(owner)[0]) == pid) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
                result = window;
        }
        if (owner)
            XFree(owner);
    }
    if (windows)
        XFree(windows);
    // Delivers any pending errors from the queries while ignoreXError is still installed, before
    // the previous handler returns.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return result;
}
