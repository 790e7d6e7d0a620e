// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's entry: ffmpeg_main runs one transcode as a Run, from the argument vector to the release of
// everything it opened, and the process-wide words through which a host stops a run.
#include "ff/engine.h"

#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <iterator>
#include <utility>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ff/console.h"
#include "ff/ffmpeg.h"
#include "ff/run.h"
#include "ff/run_benchmark.h"
#include "ff/transcode_loop.h"

std::atomic<int> app_exit_requested{0};
std::atomic<int> app_force_stop_requested{0};
std::atomic<AppControlMessageCallback> app_control_message_cb{nullptr};
std::atomic<bool> engine_owns_process_signals{false};

namespace {

// The stand-alone tool's exit status after a signal ended the run.
constexpr int kStatusSignal = 255;

Engine the_engine;
RunCarryover carryover;
std::atomic<Run*> running{nullptr};

// Every run answers to the same two words; the I/O interrupt callback reads them between runs as well.
CancelHandle process_cancel() {
    return CancelHandle(app_exit_requested, app_force_stop_requested);
}

// The run tables in the order they can go: graphs point at streams, an output file's I/O closes before
// its streams and encoders go, inputs close once their reader threads have ended. Entries a forced stop
// left half made are skipped.
void drop_run_tables(Engine& e) {
    e.filter_networks.clear();
    std::for_each(e.mux_outputs.begin(), e.mux_outputs.end(), [](const auto& out) {
        if (out != nullptr)
            close_output_io(out->muxer);
    });
    e.mux_outputs.clear();
    e.output_tracks.clear();
    free_input_threads();  // before the files whose packets the reader threads fill
    e.input_files.clear();
    e.input_streams.clear();
}

// Counters that belong to one run start again from zero; everything else carries over.
void reset_run_counters(Engine& e) {
    e.fatal_errors = 0;
    e.drop_frames = e.dup_frames = 0;
    e.dup_warning = 1000;  // the first "More than N frames duplicated" threshold
    for (auto& tally : e.decode_error_stat)
        tally = 0;
    carryover.progress.qp_counts.fill(0);
    auto& signals = received_signals();
    signals.last = 0;
    signals.count = 0;
}

void close_vstats_file(Engine& e) {
    FILE* file = std::exchange(e.vstats_file, nullptr);
    if (file && fclose(file) != 0)
        av_log(nullptr, AV_LOG_ERROR, "Error closing vstats file, loss of information possible: %s\n",
               av_err(AVERROR(errno)));
}

}  // namespace

// A command line that names no output: after a listing that is the whole run; otherwise say what is
// missing (and with no input either, where to find help). Returns whether the run failed.
static bool without_outputs_is_error(const Engine& e) {
    if (!e.input_files.empty())
        av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
    else
        av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", "ffmpeg");
    return true;
}

Engine& engine() {
    return the_engine;
}

Run* active_run() {
    return running.load();
}

// ---- ways a run ends ------------------------------------------------------------------------------------

void mark_run_failed() {
    if (Run* run = active_run())
        run->outcome().failed = true;
}

int fatal(int err) {
    engine_exit(1);
    return err;
}

// The tool would end the process here; the engine raises the stop and lets the caller return.
void engine_exit(int ret) {
    const bool failure = ret != 0;
    if (failure)
        ++engine().fatal_errors;
    Run* const run = active_run();
    if (run == nullptr) {
        app_exit_requested = 1;  // between runs: the next one sees the stop
        return;
    }
    auto& outcome = run->outcome();
    (failure ? outcome.failed : outcome.informational) = true;
    run->cancel().request_stop();
}

int engine_exit_status() {
    return carryover.last_status;
}

// Any thread that does I/O for the run (demuxing threads, protocol threads).
int io_interrupt_check(void* opaque) {
    const auto* input = static_cast<const InputFile*>(opaque);
    const bool reader_told_to_stop = input != nullptr && input->thread_stop.load();
    const bool signalled_after_setup = received_signals().count.load() > carryover.init_complete.load();
    return process_cancel().forced() || reader_told_to_stop || signalled_after_setup ? 1 : 0;
}

// ---- the run --------------------------------------------------------------------------------------------

int Run::status() const {
    if (received_signals().last.load())
        return kStatusSignal;
    if (outcome_.failed)
        return 1;
    return outcome_.decode_errors_exceeded ? kExitDecodingErrors : 0;
}

int Run::end_without_transcode(bool failed) {
    if (failed)
        outcome_.failed = true;
    engine_cleanup(0);
    return 0;
}

// A run that decoded with too many errors has written its files but does not count as a success.
void Run::check_decode_error_rate(int& result) {
    if (result < 0)
        return;
    const auto& [decoded, broken] = engine().decode_error_stat;
    if (!outcome_.failed)
        av_log(nullptr, AV_LOG_DEBUG,
               "%" PRIu64 " frames successfully decoded, %" PRIu64 " decoding errors\n", decoded, broken);
    // -max_error_rate is a share of all decode attempts
    const double tolerated = engine().max_error_rate * static_cast<double>(decoded + broken);
    if (!(static_cast<double>(broken) > tolerated))
        return;
    outcome_.decode_errors_exceeded = true;
    result = kExitDecodingErrors;
}

int Run::execute(int argc, char** argv) {
    Engine& e = engine();
    drop_run_tables(e);
    reset_run_counters(e);
    setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_log_options(argc, argv, engine_options);

    if (parse_engine_options(argc, argv) < 0)
        return end_without_transcode(true);  // the stage has logged what failed
    if (e.mux_outputs.empty())
        return end_without_transcode(!outcome_.informational && without_outputs_is_error(e));
    // an SDP is printed only while every output of the process has been RTP
    for (const auto& out : e.mux_outputs)
        e.want_sdp = e.want_sdp && std::string_view(out->muxer->oformat->name) == "rtp";

    int code = run_transcode(*this);
    outcome_.failed = outcome_.failed || code < 0;
    check_decode_error_rate(code);
    engine_cleanup(code);
    return code;
}

int ffmpeg_main(int argc, char** argv) {
    Run run(carryover, process_cancel());
    // the run is reachable from engine_exit and the log paths exactly while it executes
    struct Active {
        explicit Active(Run* r) { running = r; }
        ~Active() { running = nullptr; }
    } active(&run);
    const int returned = run.execute(argc, argv);
    carryover.last_status = run.status();
    return returned;
}

// Also called by the worker after a run it had to stop by force: everything is looked up afresh and
// what the run already released is skipped.
void engine_cleanup(int ret) {
    Engine& e = engine();
    if (e.do_benchmark)
        log_peak_memory();
    drop_run_tables(e);
    close_vstats_file(e);
    free_option_dicts();
    hw_device_free_all();  // a run that failed before transcoding may hold devices too

    const int signal = received_signals().last.load();
    Run* run = active_run();
    const bool failed = ret != 0 || (run != nullptr && run->outcome().failed);
    if (signal != 0)
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n", signal);
    else if (failed && carryover.init_complete.load())
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    // The process runs the engine many times: the run's freed heap goes back to the system.
    malloc_trim(0);
}
