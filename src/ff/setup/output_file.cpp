// SPDX-License-Identifier: GPL-3.0-or-later
// Opening one output file: its format context, its streams from the plan, the checks that follow, the
// constraints its encoders put on their filter graphs, and the file or connection itself.
#include <algorithm>
#include <cstring>

#include "ff/engine.h"
#include "ff/publish_control.h"
#include "ff/setup/output_setup.h"

namespace ff::setup {

namespace {

// The output's duration from -t, or from -to counted from -ss (-t wins when both are given). Returns
// false when -to does not come after -ss: the file is then skipped.
bool settle_duration(FileOptions& o) {
    bool has_stop = o.span.stop != INT64_MAX, has_duration = o.span.duration != INT64_MAX;
    if (has_stop && has_duration) {
        say(AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
        o.span.stop = INT64_MAX;
    } else if (has_stop) {
        int64_t from = o.span.start == AV_NOPTS_VALUE ? 0 : o.span.start;
        if (o.span.stop <= from) {
            say(AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return false;
        }
        o.span.duration = o.span.stop - from;
    }
    return true;
}

bool picture_or_sound(AVMediaType kind) {
    return kind == AVMEDIA_TYPE_VIDEO || kind == AVMEDIA_TYPE_AUDIO;
}

// The output streams of this file, in order.
template <typename Each>
void each_stream(const MuxOutput& of, Each each) {
    auto& all = engine().output_tracks;
    for (auto it = all.begin() + of.first_track; it != all.end(); ++it)
        each(**it);
}

// Encoded streams fed by an input stream need it decoded; pictures and sound pass through a graph of
// their own on the way.
void attach_simple_graphs(const MuxOutput& of) {
    each_stream(of, [](OutputTrack& ost) {
        if (ost.graph_output || ost.source_no < 0 || !ost.encodes)
            return;
        SourceStream& source = *engine().source_streams[ost.source_no];
        source.decoding.wanted_by |= kDecodeForEncoder;
        if (!picture_or_sound(ost.stream->codecpar->codec_type))
            return;
        int ret = make_simple_graph(&source, &ost);
        if (ret >= 0)
            return;
        say(AV_LOG_ERROR, "Error initializing a simple filtergraph between streams %d:%d->%d:%d\n",
            source.file, source.stream->index, ost.file_no, ost.track_no);
        throw Abandon{fatal(ret)};
    });
}

// A zero-terminated list of an encoder's capabilities, copied.
template <typename T, typename Out, typename IsEnd>
void copy_list(const T* list, IsEnd is_end, std::vector<Out>& to) {
    while (list && !is_end(*list))
        to.push_back((Out)*list++);
}

// Sound given to the encoder: the format, rate and layout set on the command line, else any the
// encoder lists. A bare channel count becomes that count's default layout.
void audio_limits(const OutputTrack& ost, GraphOutput& sink) {
    const AVCodecContext* enc = ost.coder.ctx.get();
    const AVCodec* codec = ost.coder.codec;
    bool fixed_format = enc->sample_fmt != AV_SAMPLE_FMT_NONE;
    sink.params.format = fixed_format ? enc->sample_fmt : -1;
    sink.params.sample_rate = enc->sample_rate;
    if (codec && !fixed_format)
        copy_list(
            codec->sample_fmts, [](AVSampleFormat f) { return f == AV_SAMPLE_FMT_NONE; },
            sink.allowed_formats);
    if (codec && !sink.params.sample_rate)
        copy_list(
            codec->supported_samplerates, [](int rate) { return !rate; }, sink.allowed_rates);
    const AVChannelLayout& asked = enc->ch_layout;
    if (!asked.nb_channels) {
        if (codec)
            copy_list(
                codec->ch_layouts, [](const AVChannelLayout& l) { return !l.nb_channels; },
                sink.allowed_layouts);
    } else if (asked.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&sink.params.layout, asked.nb_channels);
    } else {
        av_channel_layout_copy(&sink.params.layout, &asked);
    }
}

// What each encoder fed by a complex graph accepts, told to the graph output that feeds it.
void constrain_graph_outputs(const MuxOutput& of) {
    each_stream(of, [](OutputTrack& ost) {
        if (!ost.graph_output)
            return;
        GraphOutput& sink = *ost.graph_output;
        switch (ost.stream->codecpar->codec_type) {
            case AVMEDIA_TYPE_AUDIO:
                audio_limits(ost, sink);
                break;
            case AVMEDIA_TYPE_VIDEO:
                // the size from -s; the pixel format is settled when the encoder opens
                sink.params.width = ost.coder.ctx->width;
                sink.params.height = ost.coder.ctx->height;
                sink.params.frame_rate = ost.opt.frame_rate;
                sink.params.format = -1;
                break;
            default:
                break;
        }
    });
}

bool is_local_file(const char* url) {
    const char* protocol = avio_find_protocol_name(url);
    return protocol && !strcmp(protocol, "file");
}

// Files are checked before being written over. A muxer with its own output (a device, an image
// sequence) opens nothing here, though a single image is still one file.
void open_target(MuxOutput& of, const char* url) {
    const AVOutputFormat* muxer = of.muxer->oformat;
    bool own_output = muxer->flags & AVFMT_NOFILE;
    bool single_image = own_output && !strcmp(muxer->name, "image2") && !av_filename_number_test(url);
    if (!own_output || single_image)
        must(confirm_output_overwrite(url));
    if (own_output)
        return;
    // a network output connects here, while the options are still being read
    int err =
        avio_open2(&of.muxer->pb, url, AVIO_FLAG_WRITE, &of.muxer->interrupt_callback, &of.muxer_options);
    if (err >= 0)
        return;
    log_file_error(url, err);
    throw Abandon{fatal(err)};
}

MuxOutput& register_file(const FileOptions& o) {
    Engine& e = engine();
    auto* of = new MuxOutput{.first_track = (int)e.output_tracks.size(),
                             .duration_limit = o.span.duration,
                             .start = o.span.start,
                             .size_limit = o.output.size_limit,
                             .shortest = o.output.shortest};
    e.mux_outputs.emplace_back(of);
    av_dict_copy(&of->muxer_options, o.group->dicts.format, 0);
    return *of;
}

// The muxer from -f or from the file name, with the run's interrupt check and control-message hook.
AVFormatContext* make_context(const FileOptions& o, MuxOutput& of, const char* url) {
    const char* muxer = o.format_name.empty() ? nullptr : o.format_name.c_str();
    if (int err = avformat_alloc_output_context2(&of.muxer, nullptr, muxer, url); !of.muxer) {
        log_file_error(url, err);
        throw Abandon{fatal(err)};
    }
    AVFormatContext* oc = of.muxer;
    oc->interrupt_callback = AVIOInterruptCB{io_interrupt_check, nullptr};
    if (AppControlMessageCallback hook = app_control_message_cb.load())
        oc->control_message_cb = hook;
    publish_adopt_output(oc);
    if (o.span.duration != INT64_MAX)
        oc->duration = o.span.duration;
    if (o.bitexact)
        oc->flags |= AVFMT_FLAG_BITEXACT;
    return oc;
}

int open_output_file(FileOptions& o, const char* filename) {
    Engine& e = engine();
    if (!settle_duration(o)) {
        mark_run_failed();  // the other files still open
        return 0;
    }
    MuxOutput& of = register_file(o);
    int file_index = (int)e.mux_outputs.size() - 1;
    AVFormatContext* oc = make_context(o, of, strcmp(filename, "-") ? filename : "pipe:");
    filename = oc->url;

    std::vector<PlannedStream> plan = plan_output_streams(o, oc, filename);
    for (const PlannedStream& entry : plan)
        create_output_stream(o, oc, entry);
    bool needs_streams = !(oc->oformat->flags & AVFMT_NOSTREAMS);
    if (needs_streams && oc->nb_streams == 0) {
        // described for the user, then skipped: the run fails but the other files still open
        av_dump_format(oc, file_index, oc->url, 1);
        say(AV_LOG_ERROR, "Output file #%d does not contain any stream\n", file_index);
        mark_run_failed();
        return 0;
    }
    must(warn_unused_codec_options(o.group->dicts.codec, of.first_track, (int)e.output_tracks.size(), true,
                                   file_index, filename));
    attach_simple_graphs(of);
    constrain_graph_outputs(of);
    open_target(of, filename);

    if (o.output.preload)
        av_dict_set_int(&of.muxer_options, "preload", (int64_t)(o.output.preload * AV_TIME_BASE), 0);
    oc->max_delay = (int)(o.output.max_delay * AV_TIME_BASE);
    apply_file_tags(o, of, of.first_track);
    return 0;
}

}  // namespace

}  // namespace ff::setup

int add_output_file(FileOptions* o, const char* filename) {
    try {
        return ff::setup::open_output_file(*o, filename);
    } catch (const ff::setup::Abandon& failure) {
        return failure.code;
    }
}

namespace ff::setup {
namespace {

// The checks before an output file is written over, throwing once one has refused.
void check_overwrite(const char* filename) {
    Engine& e = engine();
    if (e.overwrite_never && e.overwrite_yes) {
        fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        throw Abandon{fatal()};
    }
    if (!is_local_file(filename))
        return;
    if (!e.overwrite_yes && avio_check(filename, 0) == 0) {
        // ask on the terminal only when keyboard interaction is on and -n was not given
        bool may_ask = e.read_keys && !e.overwrite_never;
        if (!may_ask)
            give_up(AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", filename);
        fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", filename);
        fflush(stderr);
        if (!ask_yes_no())
            give_up(AV_LOG_FATAL, "Not overwriting - exiting\n");
    }
    // Writing over an input being read would destroy it.
    auto& inputs = e.source_files;
    auto same = std::find_if(inputs.begin(), inputs.end(), [&](const auto& in) {
        return !(in->demuxer->iformat->flags & AVFMT_NOFILE) && !strcmp(in->demuxer->url, filename);
    });
    if (same == inputs.end())
        return;
    say(AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", filename, (int)(same - inputs.begin()));
    say(AV_LOG_WARNING, "FFmpeg cannot edit existing files in-place.\n");
    throw Abandon{fatal()};
}

}  // namespace
}  // namespace ff::setup

int confirm_output_overwrite(const char* filename) {
    try {
        ff::setup::check_overwrite(filename);
    } catch (const ff::setup::Abandon& refused) {
        return refused.code;
    }
    return 0;
}
