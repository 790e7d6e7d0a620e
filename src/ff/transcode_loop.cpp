// The transcode of one run; see transcode_loop.h. The loop is pull-driven: each pass picks the output
// stream that has muxed the least, and reads the one input that can bring it forward.
#include "ff/transcode_loop.h"

#include <cerrno>
#include <cstdio>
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
int64_t muxed_position(const OutputStream& ost) {
    if (ost.last_mux_dts == AV_NOPTS_VALUE)
        return INT64_MIN;
    return av_rescale_q(ost.last_mux_dts, ost.st->time_base, AV_TIME_BASE_Q);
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

    int open_everything(std::string& error) {
        adopt_sources_of_single_input_graphs();
        for (auto& file : e_.input_files) {
            if (file->readrate <= 0)
                continue;
            for (int i = 0; i < file->nb_streams; i++)
                e_.input_streams[file->ist_index + i]->start = av_gettime_relative();
        }
        for (auto& ist : e_.input_streams) {
            int ret = init_input_stream(ist.get(), &error);
            if (ret < 0) {
                for (auto& ost : e_.output_streams)
                    avcodec_close(ost->enc_ctx);
                return ret;
            }
        }
        // Streams fed by a graph start at their first filtered frame; the others start now.
        for (auto& ost : e_.output_streams) {
            if (ost->filter)
                continue;
            int ret = init_output_stream_wrapper(ost.get(), nullptr, 0);
            if (ret < 0)
                return ret;
        }
        discard_unused_programs();
        for (size_t i = 0; i < e_.output_files.size(); i++) {
            OutputFile& of = *e_.output_files[i];
            if (!(of.ctx->oformat->flags & AVFMT_NOSTREAMS) || of.ctx->nb_streams)
                continue;
            int ret = check_init_output_file(&of, static_cast<int>(i));
            if (ret < 0)
                return ret;
        }
        return 0;
    }

    // A complex graph with a single input: its outputs count as coming from that input's stream.
    void adopt_sources_of_single_input_graphs() {
        for (auto& graph : e_.filtergraphs) {
            if (graph->inputs.size() != 1)
                continue;
            const InputStream* source = graph->inputs[0]->ist;
            for (OutputFilter* out : graph->outputs) {
                if (!out->ost || out->ost->source_index >= 0)
                    continue;
                for (int k = static_cast<int>(e_.input_streams.size()) - 1; k >= 0; k--) {
                    if (e_.input_streams[k].get() == source) {
                        out->ost->source_index = k;
                        break;
                    }
                }
            }
        }
    }

    // A program none of whose streams is used is not demuxed at all.
    void discard_unused_programs() {
        for (auto& file : e_.input_files) {
            for (unsigned p = 0; p < file->ctx->nb_programs; p++) {
                AVProgram* program = file->ctx->programs[p];
                bool used = false;
                for (unsigned k = 0; k < program->nb_stream_indexes && !used; k++)
                    used = !e_.input_streams[file->ist_index + program->stream_index[k]]->discard;
                program->discard = used ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
            }
        }
    }

    // ---- loop ---------------------------------------------------------------------------------------

    int loop() {
        if (e_.stdin_interaction)
            av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");
        timer_start_ = av_gettime_relative();
        int ret = init_input_threads();
        if (ret < 0)
            return ret;

        while (!received_signals().last.load()) {
            if (run_.cancel().stop_requested()) {
                av_log(nullptr, AV_LOG_INFO, "ffmpeg got exit code from app, break transcode\n");
                break;
            }
            const int64_t now = av_gettime_relative();
            if (e_.stdin_interaction && !poll_keyboard(e_))
                break;
            if (!any_output_wants_data()) {
                av_log(nullptr, AV_LOG_VERBOSE, "No more output streams to write to, finishing.\n");
                break;
            }
            ret = feed_next_output();
            if (ret < 0 && ret != AVERROR_EOF) {
                // A fatal error has raised the stop: the check at the top says so and ends the loop.
                if (run_.cancel().stop_requested())
                    continue;
                av_log(nullptr, AV_LOG_ERROR, "Error while filtering: %s\n", av_err(ret));
                run_.outcome().failed = true;
                break;
            }
            report_progress(run_.carry().progress, false, timer_start_, now);
        }
        return 0;
    }

    // Streams at their file's size or frame limit take no more; reaching the frame limit closes every
    // stream of the file.
    bool any_output_wants_data() {
        for (auto& ost : e_.output_streams) {
            OutputFile& of = *e_.output_files[ost->file_index];
            if (ost->finished)
                continue;
            if (of.ctx->pb && static_cast<uint64_t>(avio_tell(of.ctx->pb)) >= of.limit_filesize)
                continue;
            if (ost->frame_number >= ost->max_frames) {
                for (unsigned i = 0; i < of.ctx->nb_streams; i++)
                    close_output_stream(e_.output_streams[of.ost_index + i].get());
                continue;
            }
            return true;
        }
        return false;
    }

    // A stream not yet started whose inputs can still deliver goes first; otherwise the open stream
    // furthest behind, unless that one is waiting for an input with nothing yet.
    OutputStream* next_output() {
        OutputStream* behind = nullptr;
        int64_t behind_at = INT64_MAX;
        for (auto& entry : e_.output_streams) {
            OutputStream& ost = *entry;
            if (ost.last_mux_dts == AV_NOPTS_VALUE)
                trace_no_position(ost);
            const bool startable = !(ost.initialized || ost.inputs_done || ost.finished);
            if (startable)
                return &ost;
            const int64_t at = muxed_position(ost);
            if (ost.finished || at >= behind_at)
                continue;
            behind_at = at;
            behind = ost.unavailable ? nullptr : &ost;
        }
        return behind;
    }

    static void trace_no_position(const OutputStream& ost) {
        av_log(
            nullptr, AV_LOG_DEBUG,
            "cur_dts is invalid st:%d (%d) [init:%d i_done:%d finish:%d] (this is harmless if it occurs once "
            "at the start per stream)\n",
            ost.st->index, ost.st->id, ost.initialized, ost.inputs_done, ost.finished);
    }

    int feed_next_output() {
        OutputStream* ost = next_output();
        if (!ost) {
            if (!got_eagain()) {
                av_log(nullptr, AV_LOG_VERBOSE, "No more inputs to read from, finishing.\n");
                return AVERROR_EOF;
            }
            reset_eagain();
            av_usleep(kIdleSleepUs);
            return 0;
        }

        FilterGraph* graph = ost->filter ? ost->filter->graph : nullptr;
        if (graph && !graph->graph && ifilter_has_all_input_formats(graph)) {
            int ret = configure_filtergraph(graph);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Error reinitializing filters!\n");
                return ret;
            }
        }

        InputStream* source = nullptr;
        if (graph && graph->graph) {
            // an audio output starts as soon as its graph is configured
            if (av_buffersink_get_type(ost->filter->filter) == AVMEDIA_TYPE_AUDIO &&
                init_output_stream_wrapper(ost, nullptr, 1) < 0)
                return 0;
            int ret = pull_from_graph(*graph, &source);
            if (ret < 0)
                return ret;
            if (!source)
                return 0;
        } else if (graph) {
            source = first_graph_input_without_frames(*graph);
            if (!source) {
                ost->inputs_done = 1;
                return 0;
            }
        } else if (ost->source_index >= 0) {
            source = e_.input_streams[ost->source_index].get();
        } else {
            // nothing feeds it (an attachment is written with the header)
            ost->inputs_done = 1;
            ost->finished = ENCODER_FINISHED | MUXER_FINISHED;
            return 0;
        }
        return read_for(*ost, *source);
    }

    // Asks the graph for its oldest pending frame. When it needs input, *source becomes the graph input
    // that has failed the most requests; when none of them can deliver now, the graph's outputs wait.
    int pull_from_graph(FilterGraph& graph, InputStream** source) {
        int ret = avfilter_graph_request_oldest(graph.graph);
        if (ret >= 0)
            return reap_filters(0);
        if (ret == AVERROR_EOF) {
            ret = reap_filters(1);
            for (OutputFilter* out : graph.outputs)
                close_output_stream(out->ost);
            return ret;
        }
        if (ret != AVERROR(EAGAIN))
            return ret;
        unsigned most_failed = 0;
        for (InputFilter* in : graph.inputs) {
            const InputFile& file = *e_.input_files[in->ist->file_index];
            if (file.eagain || file.eof_reached)
                continue;
            unsigned failed = av_buffersrc_get_nb_failed_requests(in->filter);
            if (failed > most_failed) {
                most_failed = failed;
                *source = in->ist;
            }
        }
        if (!*source) {
            for (OutputFilter* out : graph.outputs)
                out->ost->unavailable = 1;
        }
        return 0;
    }

    // Before a graph is configured it needs a first frame on every input.
    InputStream* first_graph_input_without_frames(const FilterGraph& graph) {
        for (InputFilter* in : graph.inputs) {
            if (!in->ist->got_output && !e_.input_files[in->ist->file_index]->eof_reached)
                return in->ist;
        }
        return nullptr;
    }

    int read_for(OutputStream& ost, const InputStream& source) {
        int ret = process_input(source.file_index);
        if (ret == AVERROR(EAGAIN)) {
            if (e_.input_files[source.file_index]->eagain)
                ost.unavailable = 1;
            return 0;
        }
        if (ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        return reap_filters(0);
    }

    // ---- end ----------------------------------------------------------------------------------------

    // Flushes, trailers, the last report and the -abort_on checks. False when the run ends right there.
    bool finish() {
        free_input_threads();
        drain_unfinished_decoders();
        flush_encoders();
        av_log(nullptr, AV_LOG_QUIET, "%s", "");  // gives the terminal back its line

        if (!write_trailers())
            return false;
        report_progress(run_.carry().progress, true, timer_start_, av_gettime_relative());
        if (!passes_abort_checks())
            return false;

        for (auto& ist : e_.input_streams) {
            if (ist->decoding_needed)
                avcodec_close(ist->dec_ctx);
        }
        hw_device_free_all();
        return true;
    }

    // Inputs cut short (a stop, a limit) still give their decoders' last frames to the outputs.
    void drain_unfinished_decoders() {
        for (auto& ist : e_.input_streams) {
            const bool ended = e_.input_files[ist->file_index]->eof_reached;
            if (!ended)
                process_input_packet(ist.get(), nullptr, 0);
        }
    }

    bool write_trailers() {
        for (size_t i = 0; i < e_.output_files.size(); i++) {
            AVFormatContext* ctx = e_.output_files[i]->ctx;
            if (!e_.output_files[i]->header_written) {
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
            if (e_.exit_on_error)
                return false;
        }
        return true;
    }

    bool passes_abort_checks() {
        uint64_t packets = 0;
        for (auto& ost : e_.output_streams) {
            if (ost->encoding_needed)
                av_freep(&ost->enc_ctx->stats_in);
            packets += ost->packets_written;
            if (!ost->packets_written && (e_.abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM)) {
                av_log(nullptr, AV_LOG_FATAL, "Empty output on stream %d.\n", ost->index);
                run_.outcome().failed = true;
                return false;
            }
        }
        if (!packets && (e_.abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT)) {
            av_log(nullptr, AV_LOG_FATAL, "Empty output\n");
            run_.outcome().failed = true;
            return false;
        }
        return true;
    }

    // What every way out of the transcode releases, also after a failed start.
    void release_run_leftovers() {
        free_input_threads();
        for (auto& ost : e_.output_streams) {
            close_pass_log(*ost);
            std::vector<int64_t>().swap(ost->forced_kf_pts);
            for (AVDictionary** options : {&ost->encoder_opts, &ost->sws_dict, &ost->swr_opts})
                av_dict_free(options);
        }
    }

    static void close_pass_log(OutputStream& ost) {
        FILE* log = std::exchange(ost.logfile, nullptr);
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
