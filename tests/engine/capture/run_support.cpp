// SPDX-License-Identifier: GPL-3.0-or-later
// Test surroundings of the capture runs.
#include "run_support.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "castora/session/devices.h"

extern char** environ;

ClientLoop& clientLoop() {
    // Allocated with new and never deleted, so it is not destroyed with the other statics at
    // process exit; the first call creates it, and C++ makes that first initialisation
    // thread-safe.
    static ClientLoop* loop = new ClientLoop;
    return *loop;
}

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

// Returns on the first match, so with duplicate inputs the lowest index wins; index is left
// unchanged when nothing matches.
bool selectDevice(const std::vector<CaptureDevice>& devices, std::atomic<int>& index,
                  const std::string& input) {
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].input == input) {
            index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

PreviewWindow::PreviewWindow(int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    // Without a display, display_ stays null and window_ stays 0, so ok() reports false and the
    // destructor does nothing.
    if (!display)
        return;
    display_ = display;
    int screen = DefaultScreen(display);
    window_ = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                  BlackPixel(display, screen), BlackPixel(display, screen));
    XMapWindow(display, window_);
    // XSync makes the server handle the create and map requests before the constructor returns, so
    // the id is known to the X server by the time id() hands it out.
    XSync(display, False);
}

PreviewWindow::~PreviewWindow() {
    if (!display_)
        return;
    auto* display = static_cast<Display*>(display_);
    if (window_)
        XDestroyWindow(display, window_);
    XCloseDisplay(display);
}

namespace {

// Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname
// and closes the socket; returns 0 if binding or reading fails.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// A successful TCP connect on loopback means something listens on the port; start() and stop()
// both poll this, one until it answers and one until it stops.
bool portAnswers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

PrivateRtmpServer::PrivateRtmpServer() {
    // mkdtemp replaces the six X's in place and creates the folder; on failure root_ stays empty
    // and start() refuses to run.
    std::string pattern = (std::filesystem::temp_directory_path() / "castora-rtmp.XXXXXX").string();
    if (mkdtemp(pattern.data()))
        root_ = pattern;
}

PrivateRtmpServer::~PrivateRtmpServer() {
    stop();
    // remove_all with an error_code does not throw, so a failed cleanup cannot throw out of the
    // destructor.
    std::error_code ec;
    if (!root_.empty())
        std::filesystem::remove_all(root_, ec);
}

bool PrivateRtmpServer::start() {
    const char* module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
    if (root_.empty() || !std::filesystem::exists(module)) {
        error_ = "nginx with the RTMP module (libnginx-mod-rtmp) is needed";
        return false;
    }
    if (port_ == 0)
        port_ = freePort();  // a restart listens on the same port again
    std::filesystem::create_directories(root_ + "/logs");
    std::filesystem::create_directories(root_ + "/record");
    // Started by root, nginx would hand its workers to an unprivileged user, and the folders above this
    // one may be private to the runner: the workers stay with the runner, like the master.
    namespace fs = std::filesystem;
    // With the default replace mode, owner_all sets the modes to read, write and execute for the
    // owner only.
    fs::permissions(root_, fs::perms::owner_all);
    fs::permissions(root_ + "/record", fs::perms::owner_all);
    std::string workers;
    // Only when the effective user is root is a "user root GROUP;" line added, with GROUP the name
    // of the effective group, so the workers keep root's identity.
    if (geteuid() == 0)
        if (const group* g = getgrgid(getegid()))
            workers = std::string("user root ") + g->gr_name + ";\n";
    conf_ = root_ + "/nginx.conf";
    std::ofstream(conf_) << "load_module " << module << ";\n"
                         << workers << "daemon on;\npid " << root_ << "/nginx.pid;\n"
                         << "error_log " << root_ << "/logs/error.log info;\n"
                         << "worker_processes 1;\nevents { worker_connections 64; }\n"
                         << "rtmp { server { listen 127.0.0.1:" << port_ << "; chunk_size 4096;\n"
                         << "  drop_idle_publisher 10s;\n"
                         << "  application live { live on; record all; record_path " << root_
                         << "/record; record_unique on; } } }\n";
    // With "daemon on", the launched nginx forks and exits, so success here does not yet mean the
    // port is open; hence the wait below. -e points the error log into root_ before the config is
    // read.
    if (!runQuietly({"nginx", "-p", root_, "-c", conf_, "-e", root_ + "/logs/error.log"})) {
        error_ = "nginx did not start";
        return false;
    }
    // Polls until the port accepts a connection or the limit of 5000 passes; only then is the
    // server counted as running.
    running_ = waitFor([this] { return portAnswers(port_); }, 5000);
    if (!running_)
        error_ = "nginx does not answer on its port";
    return running_;
}

void PrivateRtmpServer::stop() {
    // Does nothing unless start() succeeded, so the destructor's call is harmless after a failed
    // start or an earlier stop.
    if (!running_)
        return;
    // "-s stop" with the same prefix and config signals the master through the pid file under
    // root_. The wait then lets the port close before running_ is cleared, so a following start()
    // can bind port_ again.
    runQuietly({"nginx", "-p", root_, "-c", conf_, "-e", root_ + "/logs/error.log", "-s", "stop"});
    waitFor([this] { return !portAnswers(port_); }, 5000);
    running_ = false;
}

std::string PrivateRtmpServer::recordDir() const {
    return root_ + "/record";
}

std::string PrivateRtmpServer::base() const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live";
}

// The child's stdout goes into a pipe, while stderr is inherited. ok is cleared first and set true
// only when the program was spawned and exited with status 0.
std::string runProgram(const std::vector<std::string>& args, bool* ok) {
    if (ok)
        *ok = false;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the write end becomes stdout and the read end is closed, so the child keeps no
    // reading copy.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0], so "ffprobe" and "nginx" need no full path; argv
    // points into args, which outlives the call.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end before reading; otherwise read would never see end-of-file,
    // since the pipe would still have a writer.
    close(pipeFds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        // Reads until every holder of the child's stdout has closed it, then reaps the child.
        while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    // When spawning failed there is no child to wait for, and ok stays false.
    if (rc != 0)
        return out;
    int status = 0;
    waitpid(pid, &status, 0);
    if (ok)
        *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

bool runQuietly(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to /dev/null rather than a pipe, so a daemonising child that keeps these
    // descriptors open cannot hold up the caller.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Splits on newlines and drops empty lines, so a trailing newline yields no empty entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

}  // namespace

std::vector<std::string> probeStreams(const std::string& path) {
    // With csv=p=0, ffprobe prints only the values, one stream per line, for example
    // "h264,yuv420p,800,450" for a video stream.
    return lines(runProgram({"ffprobe", "-v", "error", "-show_entries",
                             "stream=codec_name,pix_fmt,width,height,sample_rate", "-of", "csv=p=0", path}));
}

// Only the key frames of the first video stream are decoded, so each line is one key frame's
// pts_time in seconds; std::stod throws if a line is not a number.
std::vector<double> probeKeyFrameTimes(const std::string& path) {
    std::vector<double> times;
    for (const auto& line :
         lines(runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                           "-show_entries", "frame=pts_time", "-of", "csv=p=0", path})))
        times.push_back(std::stod(line));
    return times;
}

namespace {

// Restores the read position afterwards, so the caller's position in the file is unchanged.
long fileSize(FILE* f) {
    const long at = std::ftell(f);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, at, SEEK_SET);
    return size;
}

}  // namespace

// Reopens the file on each call and resumes at offset_, which counts only whole tags already read;
// if the file cannot be opened, the last known time is returned.
std::int64_t GrowingFlv::lastMs() {
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f)
        return last_;
    unsigned char h[11];
    std::fseek(f, static_cast<long>(offset_), SEEK_SET);
    // An FLV tag header is 11 bytes: the type, a 24-bit data size in bytes 1 to 3, a 24-bit
    // timestamp in bytes 4 to 6 with its upper 8 bits in byte 7. A 4-byte previous-tag size
    // follows the data.
    while (std::fread(h, 1, 11, f) == 11) {
        const long size = (h[1] << 16) | (h[2] << 8) | h[3];
        // A tag counts only when its data and trailing size are fully on disk; a tag still being
        // written stops the loop and is read again on the next call. For example, a 100-byte tag
        // at offset 13 needs the file to reach 13 + 11 + 100 + 4 = 128 bytes.
        if (std::fseek(f, size + 4, SEEK_CUR) != 0 || std::ftell(f) > fileSize(f))
            break;
        // The maximum is kept, so a tag with an older timestamp that follows a newer one cannot
        // move the result back.
        last_ = std::max<std::int64_t>(last_, (std::int64_t{h[7]} << 24) | (h[4] << 16) | (h[5] << 8) | h[6]);
        // offset_ advances by the whole tag, 115 for a 100-byte body, and the explicit seek keeps
        // the file position in step with offset_.
        offset_ += 11 + size + 4;
        std::fseek(f, static_cast<long>(offset_), SEEK_SET);
    }
    std::fclose(f);
    return last_;
}
