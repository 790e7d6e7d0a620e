// SPDX-License-Identifier: GPL-3.0-or-later
// In-process runs of the engine for tests: argument vectors, the run's log captured from av_log.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

struct EngineRun {
    int ret = 0;      // what ffmpeg_main returned
    int status = 0;   // engine_exit_status() after the run
    std::string log;  // every message of the run, in order
};

// Installs the capturing log callback (once) at the given level.
void capture_engine_log(int level);
// The log captured since the last clear.
std::string captured_log();
void clear_captured_log();

// Runs ffmpeg_main on the calling thread with app_exit_requested cleared first.
EngineRun run_engine(const std::vector<std::string>& args, bool clear_stop_flag = true);

// The client's publishing options, from the pixel format to the FLV muxer's socket buffer: they stand
// between the inputs and the RTMP address in every publishing vector.
const std::vector<std::string>& client_publish_options();

// The concatenation of argument lists, in order.
std::vector<std::string> join_args(std::initializer_list<std::vector<std::string>> parts);

// Polls cond every 10 ms until it holds or the limit passes; returns whether it held.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A fresh temporary folder, removed by the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
int count_open_fds();
int count_threads();
// Runs a shell-free command (argv[0] is looked up in PATH), returns its exit code and standard output.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr);
