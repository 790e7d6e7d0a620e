// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for in-process engine runs: log capture, bounded waits, temporary folders, processes.
#include "engine_run.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

#include "ff/engine.h"

// The process environment handed unchanged to every child that run_command spawns, so a variable
// set or removed in the test process reaches the spawned command.
extern char** environ;

namespace {

// Each libav thread that logs during a run appends here while the test thread reads or clears, so
// every access goes through this mutex.
std::mutex log_mutex;  // guards captured
// Grows across runs until clear_captured_log empties it; run_engine clears it before each run.
std::string captured;

// Drops any message less severe than the current av_log level, then formats the message as one
// line.
void log_callback(void* ptr, int level, const char* fmt, va_list vl) {
    if (level > av_log_get_level())
        return;
    // av_log_format_line2 reads and updates this flag to decide whether the line gets a context
    // prefix, carrying it from one call to the next so a message built over several calls gets one
    // prefix; keeping it per thread stops concurrent threads from resetting each other's state.
    static thread_local int print_prefix = 1;
    // Longer messages are cut at 4095 characters; strnlen keeps the append inside the buffer.
    char line[4096];
    av_log_format_line2(ptr, level, fmt, vl, line, sizeof(line), &print_prefix);
    std::lock_guard<std::mutex> lock(log_mutex);
    captured.append(line, strnlen(line, sizeof(line)));
}

}  // namespace

// Devices are registered only on the first call; the callback and level are set again on every
// call.
void capture_engine_log(int level) {
    static std::once_flag once;
    std::call_once(once, [] { avdevice_register_all(); });
    av_log_set_callback(log_callback);
    av_log_set_level(level);
}

std::string captured_log() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return captured;
}

void clear_captured_log() {
    std::lock_guard<std::mutex> lock(log_mutex);
    captured.clear();
}

EngineRun run_engine(const std::vector<std::string>& args, bool clear_stop_flag) {
    // The engine leaves process signals to its host; a test publishing to a peer that closes must see
    // a write error, not die of SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Passing the level already in force changes nothing but makes sure the capturing callback is
    // installed.
    capture_engine_log(av_log_get_level());
    clear_captured_log();
    // The strings live in owned until ffmpeg_main returns, because argv holds pointers into them;
    // the empty first entry stands where argv[0] would be, so args begin at index 1.
    std::vector<std::string> owned;
    owned.push_back("");
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : owned)
        argv.push_back(s.data());
    // A null entry ends argv as in main; the count passed to ffmpeg_main is owned.size(), which
    // leaves it out.
    argv.push_back(nullptr);
    // With false, the flag keeps whatever value it has, so a stop already requested stays in force
    // for this run.
    if (clear_stop_flag)
        app_exit_requested = 0;
    EngineRun r;
    r.ret = ffmpeg_main((int)owned.size(), argv.data());
    r.status = engine_exit_status();
    r.log = captured_log();
    return r;
}

// After the deadline the condition is tried once more, so a change during the last 10 ms sleep
// still counts; a zero limit gives exactly one check.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

TempDir::TempDir() {
    // TMPDIR is used only when set and non-empty; otherwise the folder goes under /tmp.
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/castora-engine-test.XXXXXX";
    // mkdtemp rewrites the six X characters in place, so it needs a writable, null-terminated copy
    // of the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    path = mkdtemp(buf.data());
}

TempDir::~TempDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it only
// means something when compared with another count taken the same way.
int count_open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

int count_threads() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (readdir(d))
        n++;
    closedir(d);
    // Removes the "." and ".." entries, leaving one entry per thread.
    return n - 2;
}

static std::string slurp_fd(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    // Stops at end of file (0) and also on a read error (-1).
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, n);
    return out;
}

int run_command(const std::vector<std::string>& args, std::string* out, std::string* err) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe))
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets /dev/null as standard input so it never waits on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child closes its copies of the read ends.
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    std::vector<std::string> owned(args);
    std::vector<char*> argv;
    for (std::string& s : owned)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp looks argv[0] up in PATH and returns an error number rather than setting errno.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends before reading: otherwise no end of file arrives when
    // the child exits and slurp_fd blocks forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return -1;
    }
    // stderr is read on a helper thread so that neither pipe can fill up and stall the child
    std::string err_text;
    std::thread err_reader([&] { err_text = slurp_fd(err_pipe[0]); });
    std::string out_text = slurp_fd(out_pipe[0]);
    err_reader.join();
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // Reaps the child only after both pipes are drained.
    waitpid(pid, &status, 0);
    if (out)
        *out = out_text;
    if (err)
        *err = err_text;
    // Killed children are reported the way a shell does: SIGTERM (15) gives 128 + 15 = 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::vector<std::string>& client_publish_options() {
    // Built once on first call; every caller gets the same vector.
    static const std::vector<std::string> options = {"-pix_fmt",
                                                     "yuv420p",
                                                     "-vcodec",
                                                     "libx264",
                                                     "-b:v",
                                                     "1000k",
                                                     "-minrate",
                                                     "500k",
                                                     "-maxrate",
                                                     "1500k",
                                                     "-bufsize",
                                                     "1000k",
                                                     "-force_key_frames",
                                                     "expr:gte(t,n_forced*2)",
                                                     "-preset",
                                                     "veryfast",
                                                     "-acodec",
                                                     "aac",
                                                     "-b:a",
                                                     "128k",
                                                     "-sample_rate",
                                                     "44100",
                                                     "-f",
                                                     "flv",
                                                     "-send_buffer_size",
                                                     "65535"};
    return options;
}

// Example: join_args({{"-i", "a"}, {"-f", "null", "-"}}) gives -i a -f null -.
std::vector<std::string> join_args(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
