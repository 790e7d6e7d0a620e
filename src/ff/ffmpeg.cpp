// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's entry: ffmpeg_main runs one transcode as a Run, from the argument vector to the release of
// everything it opened, and the process-wide words through which a host stops a run.
#include "ff/engine.h"

#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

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
// The first "More than N frames duplicated" warning comes at this count.
constexpr uint64_t kFirstDupWarning = 1000;

Engine the_engine;
RunCarryover carryover;
std::atomic<Run*> running{nullptr};

// The run in progress is published for engine_exit and the log paths for exactly as long as it executes.
class Publication {
public:
    explicit Publication(Run& run) { running.store(&run); }
    ~Publication() { running.store(nullptr); }
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;
};

// Every run answers to the same two words; the I/O interrupt callback reads them between runs as well.
CancelHandle process_cancel() {
    return {app_exit_requested, app_force_stop_requested};
}

// Empties the run tables, users before what they use: graphs point at streams; an output's I/O is closed
// before its streams and encoders go; inputs go once their reader threads have ended. Entries a forced
// stop left half made are skipped.
void release_run_tables(Engine& e) {
    e.filter_networks.clear();
    for (const auto& output : e.mux_outputs)
        if (output)
            close_output_io(output->muxer);
    e.mux_outputs.clear();
    e.output_tracks.clear();
    stop_readers();  // the readers fill packets from the files
    e.source_files.clear();
    e.source_streams.clear();
}

// What counts for one run starts again at zero; everything else is carried over.
void zero_run_counters(Engine& e) {
    e.fatal_tally = 0;
    e.frames_duplicated = 0;
    e.frames_dropped = 0;
    e.dup_warn_at = kFirstDupWarning;
    std::fill(std::begin(e.decode_tally), std::end(e.decode_tally), 0);
    carryover.progress.qp_counts.fill(0);
    received_signals().forget();
}

void close_vstats(Engine& e) {
    FILE* const file = std::exchange(e.vstats_out, nullptr);
    if (file == nullptr || fclose(file) == 0)
        return;
    av_log(nullptr, AV_LOG_ERROR, "Error closing vstats file, loss of information possible: %s\n",
           av_err(AVERROR(errno)));
}

// A command line without outputs. After a listing that was the whole job; otherwise the user hears what
// is missing, or with no input either, where help is. Returns whether the run failed.
bool report_missing_output(const Engine& e) {
    if (e.source_files.empty())
        av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", "ffmpeg");
    else
        av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
    return true;
}

// An SDP is printed only while every output of the process has been RTP.
void update_sdp_wish(Engine& e) {
    const bool all_rtp = std::all_of(e.mux_outputs.begin(), e.mux_outputs.end(), [](const auto& output) {
        return std::string_view(output->muxer->oformat->name) == "rtp";
    });
    e.sdp_pending = e.sdp_pending && all_rtp;
}

// -max_error_rate is a share of all decoder calls; passing it is judged on more errors than tolerated.
bool too_many_decode_errors(uint64_t decoded, uint64_t broken, float max_rate) {
    const auto calls = static_cast<double>(decoded + broken);
    return static_cast<double>(broken) > max_rate * calls;
}

}  // namespace

Engine& engine() {
    return the_engine;
}

Run* active_run() {
    return running.load();
}

// ---- ways a run ends ------------------------------------------------------------------------------------

void mark_run_failed() {
    Run* const run = active_run();
    if (run != nullptr)
        run->outcome().failed = true;
}

int fatal(int err) {
    engine_exit(1);
    return err;
}

// Where the tool would end the process, the engine notes why and raises the stop; the caller returns.
void engine_exit(int ret) {
    if (ret != 0)
        ++engine().fatal_tally;
    Run* const run = active_run();
    if (run == nullptr) {
        app_exit_requested = 1;  // between runs: the next one sees the stop
        return;
    }
    RunOutcome& outcome = run->outcome();
    if (ret != 0)
        outcome.failed = true;
    else
        outcome.informational = true;
    run->cancel().request_stop();
}

int engine_exit_status() {
    return carryover.last_status;
}

// Any thread that does I/O for the run (demuxing threads, protocol threads). The opaque is the input file
// for its own demuxer, else null.
int io_interrupt_check(void* opaque) {
    if (process_cancel().forced())
        return 1;
    const auto* source = static_cast<const SourceFile*>(opaque);
    if (source != nullptr && source->stop_reading.load())
        return 1;
    return received_signals().count() > carryover.init_complete.load() ? 1 : 0;
}

// ---- the run --------------------------------------------------------------------------------------------

int Run::status() const {
    if (received_signals().last() != 0)
        return kStatusSignal;
    if (outcome_.failed)
        return 1;
    if (outcome_.decode_errors_exceeded)
        return kExitDecodingErrors;
    return 0;
}

int Run::end_without_transcode(bool failed) {
    outcome_.failed = outcome_.failed || failed;
    engine_cleanup(0);
    return 0;
}

// A run that decoded with too many errors has written its files but does not count as a success.
void Run::check_decode_error_rate(int& result) {
    if (result < 0)
        return;
    const Engine& e = engine();
    const uint64_t decoded = e.decode_tally[0];
    const uint64_t broken = e.decode_tally[1];
    if (!outcome_.failed)
        av_log(nullptr, AV_LOG_DEBUG,
               "%" PRIu64 " frames successfully decoded, %" PRIu64 " decoding errors\n", decoded, broken);
    if (too_many_decode_errors(decoded, broken, e.error_rate_limit)) {
        outcome_.decode_errors_exceeded = true;
        result = kExitDecodingErrors;
    }
}

int Run::execute(int argc, char** argv) {
    Engine& e = engine();
    release_run_tables(e);
    zero_run_counters(e);
    setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_log_options(argc, argv, engine_option_rows());

    const bool options_failed = read_command_line(argc, argv) < 0;  // the parser has said why
    if (options_failed || e.mux_outputs.empty()) {
        const bool failed = options_failed || (!outcome_.informational && report_missing_output(e));
        return end_without_transcode(failed);
    }
    update_sdp_wish(e);

    int result = run_transcode(*this);
    if (result < 0)
        outcome_.failed = true;
    check_decode_error_rate(result);
    engine_cleanup(result);
    return result;
}

int ffmpeg_main(int argc, char** argv) {
    Run run(carryover, process_cancel());
    int result = 0;
    {
        const Publication published(run);
        result = run.execute(argc, argv);
    }
    carryover.last_status = run.status();
    return result;
}

// Also called by the worker after a run it had to stop by force: everything is looked up afresh and
// what the run already released is skipped.
void engine_cleanup(int ret) {
    Engine& e = engine();
    if (e.bench_run)
        log_peak_memory();
    release_run_tables(e);
    close_vstats(e);
    drop_routed_dicts();
    e.hw_devices.clear();  // a run that failed before transcoding may hold devices too

    Run* const run = active_run();
    const bool failed = ret != 0 || (run != nullptr && run->outcome().failed);
    if (const int signal = received_signals().last(); signal != 0)
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n", signal);
    else if (failed && carryover.init_complete.load())
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    // The process runs the engine many times: the run's freed heap goes back to the system.
    malloc_trim(0);
}
