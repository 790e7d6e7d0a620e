// SPDX-License-Identifier: GPL-3.0-or-later
// One run of the engine as an object: how it is cancelled, what it remembers from earlier runs of the
// process, and how it ended. ffmpeg_main builds one per call; engine_exit and the I/O interrupt callback
// reach the active one.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "ff/run_report.h"

// The stop requests of a run. The words are written from outside (the client's worker, a test, the
// tool's "end the program" path); the run only reads them, except that a fatal error raises the stop.
class CancelHandle {
public:
    CancelHandle(std::atomic<int>& stop, std::atomic<int>& force) : stop_(stop), force_(force) {}

    // Ends the transcode loop at its next check. Any thread.
    bool stop_requested() const { return stop_.load() || force_.load(); }
    // Also makes every blocking open, read and write return. Any thread.
    bool forced() const { return force_.load() != 0; }
    void request_stop() { stop_ = 1; }

private:
    std::atomic<int>& stop_;
    std::atomic<int>& force_;
};

// What one run hands to the next in the same process.
struct RunCarryover {
    ProgressMemory progress;
    // A transcode has been started in this process: from then on a signal interrupts blocking I/O only
    // after the second one, and a failed run says "Conversion failed!". Read by I/O threads.
    std::atomic<int> init_complete{0};
    int last_status = 0;             // the stand-alone command's exit status after the last run
};

// How a run ended, as the exit status sees it. Set from whichever thread met the failure.
struct RunOutcome {
    std::atomic<bool> failed{false};                  // an error the stand-alone tool ends with status 1
    std::atomic<bool> informational{false};           // an informational option asked for the end
    std::atomic<bool> decode_errors_exceeded{false};  // -max_error_rate passed: status 69
};

class Run {
public:
    Run(RunCarryover& carry, CancelHandle cancel) : carry_(carry), cancel_(cancel) {}

    // The whole run on the calling thread: reset, options and files, transcode, cleanup.
    int execute(int argc, char** argv);

    CancelHandle& cancel() { return cancel_; }
    RunCarryover& carry() { return carry_; }
    RunOutcome& outcome() { return outcome_; }
    int status() const;

private:
    // Opening failed, or there was nothing to transcode: the run ends with result 0.
    int end_without_transcode(bool failed);
    void check_decode_error_rate(int& result);

    RunCarryover& carry_;
    CancelHandle cancel_;
    RunOutcome outcome_;
};

// The run in progress on the engine thread, or null between runs.
Run* active_run();

// Exit status of a run whose decoding errors passed -max_error_rate (the stock command's status).
inline constexpr int kExitDecodingErrors = 69;

// Ends the active run as failed (engine_exit(1)) and gives back err for the caller to return.
int fatal(int err = AVERROR(EINVAL));
// The active run counts as failed, without stopping it.
void mark_run_failed();
// The libav I/O interrupt callback of every context the run opens; opaque is the input file for its own
// demuxer, else null.
int io_interrupt_check(void* opaque);

struct AVFormatContext;
// Closes an output file's I/O; outputs without a file (devices, null) have none.
void close_output_io(AVFormatContext* ctx);
