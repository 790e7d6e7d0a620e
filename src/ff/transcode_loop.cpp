// SPDX-License-Identifier: GPL-3.0-or-later
// The transcode of one run; see transcode_loop.h. The loop is pull-driven: each pass picks the output
// stream that has muxed the least, and reads the one input that can bring it forward.
#include "ff/transcode_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/time.h>
}

#include "ff/console.h"
#include "ff/ffmpeg.h"
#include "ff/run.h"
#include "ff/stream_mapping.h"

namespace {

// How long a pass waits when every input that could move said "nothing yet".
constexpr unsigned kIdleSleepUs = 10000;

// Where the stream has got to in the output, in microseconds; a stream that has muxed nothing yet
// sorts before every other.
int64_t muxed_position(const OutputTrack& ost) {
    if (ost.last_mux_dts == AV_NOPTS_VALUE)
        return INT64_MIN;
    return av_rescale_q(ost.last_mux_dts, ost.stream->time_base, AV_TIME_BASE_Q);
}

class TranscodeLoop {
public:
    explicit TranscodeLoop(Run& run) : run_(run), e_(engine()) {}

    int execute() {
        int ret = start();
        if (ret >= 0)
            ret = loop();
        if (ret < 0) {
            release_run_leftovers();
            return ret;
        }
        if (!finish())
            return 0;  // an -xerror trailer failure or an -abort_on condition: cleanup releases the rest
        release_run_leftovers();
        return 0;
    }

private:
    // ---- start --------------------------------------------------------------------------------------

    int start() {
        std::string error;
        int ret = open_everything(error);
        log_stream_mapping(e_);
        if (ret) {
            av_log(nullptr, AV_LOG_ERROR, "%s\n", error.c_str());
            return ret;
        }
        run_.carry().init_complete = 1;
        return 0;
    }

    // The start in its order; the first step that fails ends it, with its text in `error`.
    int open_everything(std::string& error) {
        adopt_sources_of_single_input_graphs();
        start_pacing_clocks();
        int ret = open_decoders(error);
        if (ret >= 0)
            ret = start_unfiltered_outputs();
        if (ret < 0)
            return ret;
        discard_unused_programs();
        return write_headers_of_streamless_outputs();
    }

    // -re and -readrate inputs are paced from now on.
    void start_pacing_clocks() {
        const int64_t now = av_gettime_relative();
        for (auto& file : e_.source_files) {
            if (file->read_rate <= 0)
                continue;
            auto first = e_.source_streams.begin() + file->first_stream;
            for (auto it = first; it != first + file->stream_count; ++it)
                (*it)->read_start = now;
        }
    }

    int open_decoders(std::string& error) {
        for (auto& ist : e_.source_streams) {
            const int opened = open_stream_decoder(ist.get(), &error);
            if (opened >= 0)
                continue;
            // encoders a stream copy opened so far go with the failed start
            for (auto& ost : e_.output_tracks)
                avcodec_close(ost->coder.ctx.get());
            return opened;
        }
        return 0;
    }

    // Streams fed by a graph start at their first filtered frame; the others (copies, subtitles, data,
    // attachments) start now.
    int start_unfiltered_outputs() {
        for (auto& ost : e_.output_tracks) {
            const int started = ost->graph_output ? 0 : ensure_track_ready(ost.get(), nullptr, 0);
            if (started < 0)
                return started;
        }
        return 0;
    }

    // A format that carries no streams and was given none has nothing to wait for: its header goes now.
    int write_headers_of_streamless_outputs() {
        int index = 0;
        for (auto& file : e_.mux_outputs) {
            const bool streamless =
                (file->muxer->oformat->flags & AVFMT_NOSTREAMS) && file->muxer->nb_streams == 0;
            const int written = streamless ? write_header_when_ready(file.get(), index) : 0;
            if (written < 0)
                return written;
            index++;
        }
        return 0;
    }

    // A complex graph with a single input: its outputs count as coming from that input's stream.
    void adopt_sources_of_single_input_graphs() {
        for (auto& graph : e_.filter_networks) {
            if (graph->inputs.size() != 1)
                continue;
            const int source = index_of(graph->inputs[0]->feeder);
            for (auto& out : graph->outputs) {
                if (out->track && out->track->source_no < 0)
                    out->track->source_no = source;
            }
        }
    }

    int index_of(const SourceStream* ist) const {
        const auto& all = e_.source_streams;
        auto found =
            std::find_if(all.begin(), all.end(), [ist](const auto& entry) { return entry.get() == ist; });
        return found == all.end() ? -1 : static_cast<int>(found - all.begin());
    }

    // A program none of whose streams is used is not demuxed at all.
    void discard_unused_programs() {
        for (auto& file : e_.source_files) {
            const SourceFile& f = *file;
            auto used = [&](unsigned stream) { return !e_.source_streams[f.first_stream + stream]->unused; };
            for (AVProgram* program : std::span(f.demuxer->programs, f.demuxer->nb_programs)) {
                std::span<unsigned> streams(program->stream_index, program->nb_stream_indexes);
                program->discard =
                    std::any_of(streams.begin(), streams.end(), used) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
            }
        }
    }

    // ---- loop ---------------------------------------------------------------------------------------

    // Why the loop ended; each end logs its own line.
    enum class LoopEnd { Running, Signalled, Stopped, QuitKey, OutputsDone, StepFailed };

    int loop() {
        if (e_.read_keys)
            av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");
        timer_start_ = av_gettime_relative();
        int ret = start_readers();
        if (ret < 0)
            return ret;
        LoopEnd end = LoopEnd::Running;
        while (end == LoopEnd::Running)
            end = one_pass();
        return 0;
    }

    // The stop checks in their order, then one feeding step and a progress report.
    LoopEnd one_pass() {
        if (received_signals().last())
            return LoopEnd::Signalled;
        if (run_.cancel().stop_requested()) {
            av_log(nullptr, AV_LOG_INFO, "ffmpeg got exit code from app, break transcode\n");
            return LoopEnd::Stopped;
        }
        const int64_t now = av_gettime_relative();
        if (e_.read_keys && !poll_keyboard(e_))
            return LoopEnd::QuitKey;
        if (!any_output_wants_data()) {
            av_log(nullptr, AV_LOG_VERBOSE, "No more output streams to write to, finishing.\n");
            return LoopEnd::OutputsDone;
        }
        const int fed = feed_next_output();
        const bool failed = fed < 0 && fed != AVERROR_EOF;
        // After a fatal error the stop is already raised: the next pass ends the loop with its line.
        if (failed && !run_.cancel().stop_requested()) {
            av_log(nullptr, AV_LOG_ERROR, "Error while filtering: %s\n", av_err(fed));
            run_.outcome().failed = true;
            return LoopEnd::StepFailed;
        }
        if (!failed)
            report_progress(run_.carry().progress, false, timer_start_, now);
        return LoopEnd::Running;
    }

    // Streams at their file's size or frame limit take no more; reaching the frame limit closes every
    // stream of the file.
    bool any_output_wants_data() {
        for (auto& ost : e_.output_tracks) {
            MuxOutput& of = *e_.mux_outputs[ost->file_no];
            if (ost->ended)
                continue;
            if (of.muxer->pb && static_cast<uint64_t>(avio_tell(of.muxer->pb)) >= of.size_limit)
                continue;
            if (ost->coder.frames_sent >= ost->opt.max_frames) {
                for (unsigned i = 0; i < of.muxer->nb_streams; i++)
                    close_track(e_.output_tracks[of.first_track + i].get());
                continue;
            }
            return true;
        }
        return false;
    }

    // A stream not yet started whose inputs can still deliver goes first; otherwise the open stream
    // furthest behind, unless that one is waiting for an input with nothing yet.
    OutputTrack* next_output() {
        OutputTrack* behind = nullptr;
        int64_t behind_at = INT64_MAX;
        for (auto& entry : e_.output_tracks) {
            OutputTrack& ost = *entry;
            if (ost.last_mux_dts == AV_NOPTS_VALUE)
                trace_no_position(ost);
            const bool startable = !(ost.ready || ost.inputs_ended || ost.ended);
            if (startable)
                return &ost;
            const int64_t at = muxed_position(ost);
            if (ost.ended || at >= behind_at)
                continue;
            behind_at = at;
            behind = ost.unavailable ? nullptr : &ost;
        }
        return behind;
    }

    static void trace_no_position(const OutputTrack& ost) {
        av_log(
            nullptr, AV_LOG_DEBUG,
            "cur_dts is invalid st:%d (%d) [init:%d i_done:%d finish:%d] (this is harmless if it occurs once "
            "at the start per stream)\n",
            ost.stream->index, ost.stream->id, ost.ready, ost.inputs_ended, ost.ended);
    }

    // What feeding a chosen stream comes to.
    struct Feed {
        enum Kind { ReadSource, Handled, NothingToRead, Retire } kind = Handled;
        SourceStream* source = nullptr;
        int result = 0;  // for Handled
    };

    int feed_next_output() {
        OutputTrack* ost = next_output();
        if (!ost)
            return wait_or_end();
        const Feed feed = plan_feed(*ost);
        switch (feed.kind) {
            case Feed::ReadSource:
                return read_for(*ost, *feed.source);
            case Feed::NothingToRead:
                ost->inputs_ended = 1;
                return 0;
            case Feed::Retire:
                ost->inputs_ended = 1;
                ost->ended = kTrackEncoderDone | kTrackMuxerDone;
                return 0;
            case Feed::Handled:
                break;
        }
        return feed.result;
    }

    // No stream can be fed: either some input had nothing yet (wait a moment and try all again), or
    // every input is exhausted.
    int wait_or_end() {
        if (any_input_waiting()) {
            clear_input_waits();
            av_usleep(kIdleSleepUs);
            return 0;
        }
        av_log(nullptr, AV_LOG_VERBOSE, "No more inputs to read from, finishing.\n");
        return AVERROR_EOF;
    }

    // Where the chosen stream's next data comes from: its graph (configured on the way once every
    // graph input knows its format), the graph input still waiting for a first frame, or its source.
    Feed plan_feed(OutputTrack& ost) {
        Feed feed;
        if (!ost.graph_output) {
            if (ost.source_no < 0) {
                feed.kind = Feed::Retire;  // nothing feeds it (an attachment goes with the header)
                return feed;
            }
            feed.kind = Feed::ReadSource;
            feed.source = e_.source_streams[ost.source_no].get();
            return feed;
        }
        FilterNetwork& graph = *ost.graph_output->network;
        if (!graph.built && graph_inputs_known(&graph)) {
            feed.result = rebuild_graph(&graph);
            if (feed.result < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Error reinitializing filters!\n");
                return feed;
            }
        }
        if (!graph.built) {
            feed.source = first_graph_input_without_frames(graph);
            feed.kind = feed.source ? Feed::ReadSource : Feed::NothingToRead;
            return feed;
        }
        // an audio output starts as soon as its graph is configured
        const bool audio = av_buffersink_get_type(ost.graph_output->sink) == AVMEDIA_TYPE_AUDIO;
        if (audio && ensure_track_ready(&ost, nullptr, 1) < 0)
            return feed;
        feed.result = pull_from_graph(graph, &feed.source);
        if (feed.result >= 0 && feed.source) {
            feed.kind = Feed::ReadSource;
        } else if (feed.result > 0) {
            feed.result = 0;
        }
        return feed;
    }

    // Asks the graph for its oldest pending frame. At the graph's end its outputs are flushed and closed;
    // when it needs input, *source is the input to read, if one can deliver now.
    int pull_from_graph(FilterNetwork& graph, SourceStream** source) {
        const int asked = avfilter_graph_request_oldest(graph.built);
        if (asked == AVERROR(EAGAIN)) {
            *source = most_starved_input(graph);
            if (!*source)
                mark_outputs_waiting(graph);
            return 0;
        }
        if (asked == AVERROR_EOF) {
            const int flushed = drain_graph_outputs(1);
            for (auto& out : graph.outputs)
                close_track(out->track);
            return flushed;
        }
        return asked < 0 ? asked : drain_graph_outputs(0);
    }

    // The graph input whose buffer has turned away the most requests, among inputs that can deliver.
    SourceStream* most_starved_input(const FilterNetwork& graph) const {
        SourceStream* starved = nullptr;
        unsigned most = 0;
        for (const auto& in : graph.inputs) {
            const SourceFile& file = *e_.source_files[in->feeder->file];
            const bool can_deliver = !file.waiting && !file.ended;
            const unsigned refused = can_deliver ? av_buffersrc_get_nb_failed_requests(in->source) : 0;
            if (refused > most) {
                most = refused;
                starved = in->feeder;
            }
        }
        return starved;
    }

    static void mark_outputs_waiting(FilterNetwork& graph) {
        for (auto& out : graph.outputs)
            out->track->unavailable = 1;
    }

    // Before a graph is configured it needs a first frame on every input.
    SourceStream* first_graph_input_without_frames(const FilterNetwork& graph) {
        for (const auto& in : graph.inputs) {
            if (!in->feeder->decoding.produced && !e_.source_files[in->feeder->file]->ended)
                return in->feeder;
        }
        return nullptr;
    }

    int read_for(OutputTrack& ost, const SourceStream& source) {
        int ret = step_input_file(source.file);
        if (ret == AVERROR(EAGAIN)) {
            if (e_.source_files[source.file]->waiting)
                ost.unavailable = 1;
            return 0;
        }
        if (ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        return drain_graph_outputs(0);
    }

    // ---- end ----------------------------------------------------------------------------------------

    // Flushes, trailers, the last report and the -abort_on checks. False when the run ends right there.
    bool finish() {
        stop_readers();
        drain_unfinished_decoders();
        drain_all_encoders();
        av_log(nullptr, AV_LOG_QUIET, "%s", "");  // gives the terminal back its line

        if (!write_trailers())
            return false;
        report_progress(run_.carry().progress, true, timer_start_, av_gettime_relative());
        if (!passes_abort_checks())
            return false;

        for (auto& ist : e_.source_streams) {
            if (ist->decoding.wanted_by)
                avcodec_close(ist->decoding.ctx());
        }
        e_.hw_devices.clear();
        return true;
    }

    // Inputs cut short (a stop, a limit) still give their decoders' last frames to the outputs.
    void drain_unfinished_decoders() {
        for (auto& ist : e_.source_streams) {
            const bool ended = e_.source_files[ist->file]->ended;
            if (!ended)
                handle_input_packet(ist.get(), nullptr, 0);
        }
    }

    bool write_trailers() {
        for (size_t i = 0; i < e_.mux_outputs.size(); i++) {
            AVFormatContext* ctx = e_.mux_outputs[i]->muxer;
            if (!e_.mux_outputs[i]->header_written) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Nothing was written into output file %d (%s), because at least one of its streams "
                       "received no packets.\n",
                       static_cast<int>(i), ctx->url);
                continue;
            }
            int ret = av_write_trailer(ctx);
            if (ret >= 0)
                continue;
            av_log(nullptr, AV_LOG_ERROR, "Error writing trailer of %s: %s\n", ctx->url, av_err(ret));
            run_.outcome().failed = true;
            if (e_.stop_on_error)
                return false;
        }
        return true;
    }

    // -abort_on: a stream, or the whole run, that wrote no packet ends the run here.
    bool passes_abort_checks() {
        for (auto& ost : e_.output_tracks) {
            if (ost->encodes)
                av_freep(&ost->coder.ctx->stats_in);
        }
        const auto& streams = e_.output_tracks;
        auto silent = std::find_if(streams.begin(), streams.end(),
                                   [](const auto& ost) { return !ost->totals.packets; });
        if (silent != streams.end() && (e_.abort_conditions & kAbortOnEmptyOutputStream)) {
            av_log(nullptr, AV_LOG_FATAL, "Empty output on stream %d.\n", (*silent)->track_no);
            run_.outcome().failed = true;
            return false;
        }
        const bool wrote_any = std::any_of(streams.begin(), streams.end(),
                                           [](const auto& ost) { return ost->totals.packets > 0; });
        if (!wrote_any && (e_.abort_conditions & kAbortOnEmptyOutput)) {
            av_log(nullptr, AV_LOG_FATAL, "Empty output\n");
            run_.outcome().failed = true;
            return false;
        }
        return true;
    }

    // What every way out of the transcode releases, also after a failed start.
    void release_run_leftovers() {
        stop_readers();
        for (auto& ost : e_.output_tracks) {
            close_pass_log(*ost);
            for (AVDictionary** options :
                 {&ost->coder.options, &ost->coder.scale_options, &ost->coder.resample_options})
                av_dict_free(options);
        }
    }

    static void close_pass_log(OutputTrack& ost) {
        FILE* log = std::exchange(ost.coder.pass_log, nullptr);
        if (log && fclose(log) != 0)
            av_log(nullptr, AV_LOG_ERROR, "Error closing logfile, loss of information possible: %s\n",
                   av_err(AVERROR(errno)));
    }

    Run& run_;
    Engine& e_;
    int64_t timer_start_ = 0;
};

}  // namespace

int run_transcode(Run& run) {
    return TranscodeLoop(run).execute();
}
