// SPDX-License-Identifier: GPL-3.0-or-later
// The embedded engine's entry and its process-wide controls. One engine per process, one run at a time.
#pragma once

#include <atomic>
#include <cstddef>

struct AVFormatContext;

// Runs one transcode with the tool's argument syntax on the calling thread; argv[0] is not parsed
// and argv[argc] is null. Returns 0, or the negative error code with which initialisation failed.
int ffmpeg_main(int argc, char** argv);

// 1 asks the running transcode to stop at its next loop check. The client clears it before a run.
extern std::atomic<int> app_exit_requested;

// Forced stop: also makes every blocking open, read and write of the run return (the interrupt
// callback answers "interrupt"). Raised by the worker when a cooperative stop timed out; cleared by
// the worker before it starts the next run.
extern std::atomic<int> app_force_stop_requested;

// True only in the stand-alone command: a run then installs the tool's SIGINT/SIGTERM/SIGXCPU handlers
// and ignores SIGPIPE. Embedded in the client the process's signals belong to the client, so a run
// leaves them alone. Set before the first run.
extern std::atomic<bool> engine_owns_process_signals;

// The client's handler of device-to-application messages, copied into every output context.
using AppControlMessageCallback = int (*)(AVFormatContext* s, int type, void* data, size_t data_size);
extern std::atomic<AppControlMessageCallback> app_control_message_cb;

// Releases everything a run holds. ffmpeg_main calls it at the end of every run.
void engine_cleanup(int ret);

// The tool's "end the program" call: raises app_exit_requested and returns.
void engine_exit(int ret);

// The exit status the stand-alone tool would end with after the last run: 0, 1 after a failure (an
// engine_exit with a non-zero code, a failed initialisation or a file that could not be opened), 255
// after a signal.
int engine_exit_status();
