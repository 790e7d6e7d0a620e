// SPDX-License-Identifier: GPL-3.0-or-later
// Input and output chains around a parsed filter graph: buffer sources and sinks, and the filters the
// command line asks for implicitly (rotation, deinterlacing, trimming, scaling, formats, pan, padding).
#include "ff/filter_chains.h"

#include <cmath>
#include <memory>

extern "C" {
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "ff/ffmpeg.h"
#include "ff/filter_formats.h"

namespace castora::ff {

namespace {

// Formats printf-style into a 512-byte buffer and returns it as a string. snprintf always
// terminates the buffer, so longer text is cut to 511 characters.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char text[512];
    snprintf(text, sizeof text, fmt, args...);
    return text;
}

// "key=value" pairs of a dictionary, each preceded by `lead`.
std::string dictionary_pairs(const AVDictionary* dict, const char* lead) {
    std::string out;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // continues from it. A null or empty dictionary yields "". For example, {flags: lanczos} with
    // lead ":" gives ":flags=lanczos".
    for (const AVDictionaryEntry* t = nullptr; (t = av_dict_get(dict, "", t, AV_DICT_IGNORE_SUFFIX));) {
        out += lead;
        out += t->key;
        out += '=';
        out += t->value;
    }
    return out;
}

// Looks up the media type of a parsed open pad in its filter's input pad array at pad_idx.
AVMediaType input_pad_type(const AVFilterInOut& pad) {
    return avfilter_pad_get_type(pad.filter_ctx->input_pads, pad.pad_idx);
}

AVMediaType output_pad_type(const AVFilterInOut& pad) {
    return avfilter_pad_get_type(pad.filter_ctx->output_pads, pad.pad_idx);
}

// Where the input file's -ss lands in the stream's time line: 0, or under -copyts the file's own
// start (and the container's, unless -start_at_zero).
int64_t input_trim_start(const SourceFile& file) {
    // Without an -ss, or with accurate seeking off, there is no trim start: AV_NOPTS_VALUE makes
    // append_trim skip the start limit.
    const Engine& e = engine();
    if (file.window.start == AV_NOPTS_VALUE || !file.window.accurate_seek)
        return AV_NOPTS_VALUE;
    // Without -copyts the timestamps are shifted so that the seek point becomes 0.
    if (!e.keep_timestamps)
        return 0;
    int64_t start = file.window.start;
    // For example, -ss 2000000 µs with a container start_time of 500000 gives 2500000.
    if (!e.shift_to_zero && file.demuxer->start_time != AV_NOPTS_VALUE)
        start += file.demuxer->start_time;
    return start;
}

// Filters that undo the rotation stored with the stream.
int append_rotation(ChainEnd& end, SourceStream& ist) {
    // The side data pointer is null when the stream carries no display matrix; it goes to
    // rotation_degrees as is.
    auto* matrix =
        reinterpret_cast<int32_t*>(av_stream_get_side_data(ist.stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    double degrees = rotation_degrees(matrix);
    // There is a tolerance of one degree either way, so 89.6 counts as 90 and gets a transpose.
    auto near = [degrees](double target) { return std::fabs(degrees - target) < 1.0; };
    if (near(90))
        return end.append("transpose", "transpose", "clock");
    if (near(270))
        return end.append("transpose", "transpose", "cclock");
    // A half turn is a horizontal flip followed by a vertical flip. If the first append fails, its
    // error is returned and vflip is never added.
    if (near(180)) {
        int ret = end.append("hflip", "hflip", nullptr);
        return ret < 0 ? ret : end.append("vflip", "vflip", nullptr);
    }
    // Any other angle more than one degree from zero uses the generic rotate filter with an
    // expression in radians. For example, 45 gives "45.000000*PI/180".
    if (std::fabs(degrees) > 1.0)
        return end.append("rotate", "rotate", format("%f*PI/180", degrees).c_str());
    // Angles within one degree of zero add no filter.
    return 0;
}

// Builds the buffer source from the known frame parameters, then links after it rotation,
// deinterlacing and the input trim, in that order, and ends in the parsed pad.
int build_video_input(FilterNetwork& fg, GraphInput& input, AVFilterInOut& pad) {
    Engine& e = engine();
    SourceStream& ist = *input.feeder;
    SourceFile& file = *e.source_files[ist.file];
    AVMediaType kind = ist.decoding.ctx()->codec_type;
    if (kind == AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot connect video filter to audio input\n");
        return AVERROR(EINVAL);
    }
    // A subtitle stream feeds a video pad through attach_canvas, which must succeed before the
    // source is made.
    if (kind == AVMEDIA_TYPE_SUBTITLE) {
        if (int ret = attach_canvas(ist, input); ret < 0)
            return ret;
    }

    // A forced rate sets the time base to its inverse. For example, 25/1 gives time_base 1/25 and
    // frame_rate 25/1. Otherwise the stream's time base and the guessed rate are used.
    AVRational time_base = ist.settings.forced_rate.num ? av_inv_q(ist.settings.forced_rate) : ist.stream->time_base;
    AVRational rate = ist.settings.forced_rate.num ? ist.settings.forced_rate : av_guess_frame_rate(file.demuxer.get(), ist.stream, nullptr);
    // A sample aspect ratio with a zero denominator is passed as 0/1.
    AVRational aspect =
        input.known.sample_aspect_ratio.den ? input.known.sample_aspect_ratio : AVRational{0, 1};
    std::string args =
        format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", input.known.width,
               input.known.height, input.known.format, time_base.num, time_base.den, aspect.num, aspect.den);
    // frame_rate is left out when the rate is unknown (zero numerator or denominator).
    if (rate.num && rate.den)
        args += format(":frame_rate=%d/%d", rate.num, rate.den);

    std::string name = format("graph %d input from stream %d:%d", fg.number, ist.file, ist.stream->index);
    // The filter is allocated but not yet initialised, because hardware parameters have to be set
    // before avfilter_init_str.
    input.source = avfilter_graph_alloc_filter(fg.built, avfilter_get_by_name("buffer"), name.c_str());
    if (!input.source)
        return AVERROR(ENOMEM);
    // With hardware frames, only the frames context is handed over. A format of AV_PIX_FMT_NONE
    // leaves the pix_fmt from args in place, and the parameter struct is freed with av_free on
    // every return.
    if (input.known.hw_frames) {
        std::unique_ptr<AVBufferSrcParameters, decltype(&av_free)> hw(av_buffersrc_parameters_alloc(),
                                                                      &av_free);
        if (!hw)
            return AVERROR(ENOMEM);
        hw->format = AV_PIX_FMT_NONE;
        hw->hw_frames_ctx = input.known.hw_frames;
        if (int ret = av_buffersrc_parameters_set(input.source, hw.get()); ret < 0)
            return ret;
    }
    if (int ret = avfilter_init_str(input.source, args.c_str()); ret < 0)
        return ret;

    // The chain starts at output 0 of the buffer source.
    ChainEnd end(fg.built, input.source, 0);
    if (ist.settings.autorotate) {
        if (int ret = append_rotation(end, ist); ret < 0)
            return ret;
    }
    // Global deinterlacing adds yadif with empty arguments, that is, its defaults.
    if (e.deinterlace_all) {
        std::string yadif = format("deinterlace_in_%d_%d", ist.file, ist.stream->index);
        if (int ret = end.append("yadif", yadif, ""); ret < 0)
            return ret;
    }
    std::string trim = format("trim_in_%d_%d", ist.file, ist.stream->index);
    // Nothing is appended when the file has neither a usable -ss start nor a length limit.
    if (int ret = end.append_trim(true, input_trim_start(file), file.window.length, trim); ret < 0)
        return ret;
    return end.close_into(pad.filter_ctx, pad.pad_idx);
}

// Builds the abuffer source, then the filters for deprecated -async and -vol, then the input
// atrim, and links the chain into the parsed pad.
int build_audio_input(FilterNetwork& fg, GraphInput& input, AVFilterInOut& pad) {
    Engine& e = engine();
    SourceStream& ist = *input.feeder;
    SourceFile& file = *e.source_files[ist.file];
    if (ist.decoding.ctx()->codec_type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot connect audio filter to non audio input\n");
        return AVERROR(EINVAL);
    }
    // The time base is one sample. For example, 48000 Hz gives
    // time_base=1/48000:sample_rate=48000.
    std::string args =
        format("time_base=1/%d:sample_rate=%d:sample_fmt=%s", input.known.sample_rate,
               input.known.sample_rate, av_get_sample_fmt_name(AVSampleFormat(input.known.format)));
    // An unspecified channel order only knows its channel count; any other order is passed as a
    // layout.
    if (input.known.layout.order == AV_CHANNEL_ORDER_UNSPEC)
        args += format(":channels=%d", input.known.layout.nb_channels);
    else
        args += ":channel_layout=" + channel_layout_arg(input.known.layout);

    std::string name = format("graph_%d_in_%d_%d", fg.number, ist.file, ist.stream->index);
    // create_filter allocates and initialises in one step, since an audio source needs no
    // parameters set before init.
    if (int ret = avfilter_graph_create_filter(&input.source, avfilter_get_by_name("abuffer"), name.c_str(),
                                               args.c_str(), nullptr, fg.built);
        ret < 0)
        return ret;

    ChainEnd end(fg.built, input.source, 0);
    // Deprecated global options that live on as filters; each says which filter it became.
    auto forwarded = [&](const char* option, const char* filter, const std::string& filter_args) {
        // Each forwarded option logs its -af equivalent. The instance name carries the graph
        // number, the filter and the stream, so it is unique per graph and input.
        av_log(nullptr, AV_LOG_INFO, "%s is forwarded to lavfi similarly to -af %s=%s.\n", option, filter,
               filter_args.c_str());
        std::string instance =
            format("graph_%d_%s_in_%d_%d", fg.number, filter, ist.file, ist.stream->index);
        return end.append(filter, instance, filter_args.c_str());
    };
    // A positive -async becomes aresample with async set to that value.
    if (e.audio_sync_mode > 0) {
        std::string resample = format("async=%d", e.audio_sync_mode);
        // min_hard_comp is only written when the drift limit differs from 0.1.
        if (e.resample_drift_limit != 0.1f)
            resample += format(":min_hard_comp=%f", e.resample_drift_limit);
        // first_pts=0 is added only while fg.was_built is false.
        if (!fg.was_built)
            resample += ":first_pts=0";
        if (int ret = forwarded("-async", "aresample", resample); ret < 0)
            return ret;
    }
    // 256 is unit volume. For example, -vol 512 becomes volume=2.000000, after a deprecation
    // warning.
    if (e.volume_scale != 256) {
        av_log(nullptr, AV_LOG_WARNING, "-vol has been deprecated. Use the volume audio filter instead.\n");
        if (int ret = forwarded("-vol", "volume", format("%f", e.volume_scale / 256.)); ret < 0)
            return ret;
    }
    std::string trim = format("trim for input stream %d:%d", ist.file, ist.stream->index);
    // atrim takes the same input start and length as the video trim.
    if (int ret = end.append_trim(false, input_trim_start(file), file.window.length, trim); ret < 0)
        return ret;
    return end.close_into(pad.filter_ctx, pad.pad_idx);
}

// The pixel formats the encoder is to get, or empty for any; may switch the graph's automatic
// conversion off (a -pix_fmt with '+': the format is taken as it comes).
std::string video_output_formats(FilterNetwork& fg, GraphOutput& output) {
    OutputTrack& ost = *output.track;
    // The encoder's "strict" option is applied to the codec context first, because
    // strict_std_compliance (read below) decides whether the relaxed JPEG list applies.
    if (const AVDictionaryEntry* strict = av_dict_get(ost.coder.options, "strict", nullptr, 0))
        av_opt_set(ost.coder.ctx.get(), "strict", strict->value, 0);
    AVPixelFormat requested = ost.coder.ctx->pix_fmt;
    // With keep_pix_fmt, automatic conversion for the whole graph is switched off, and the
    // requested format (or none) is passed as it comes.
    if (ost.opt.keep_pix_fmt) {
        avfilter_graph_set_auto_convert(fg.built, AVFILTER_AUTO_CONVERT_NONE);
        return requested == AV_PIX_FMT_NONE ? "" : av_get_pix_fmt_name(requested);
    }
    // A format already fixed in the output parameters takes precedence over every encoder list.
    if (output.params.format >= 0)  // chosen at the first configuration: the encoder keeps it
        return av_get_pix_fmt_name(AVPixelFormat(output.params.format));
    int strict = ost.coder.ctx->strict_std_compliance;
    // Without a -pix_fmt, every format the encoder lists is allowed; an encoder that lists none
    // gives "", so no format filter is added.
    if (requested == AV_PIX_FMT_NONE)
        return pixel_format_names(encoder_pixel_formats(ost.coder.codec, strict));
    // A request the encoder does not take is replaced by the closest format it does take, with a
    // warning.
    PixelFormatPick pick = pick_pixel_format(ost.coder.codec, strict, requested);
    if (pick.substituted)
        av_log(nullptr, AV_LOG_WARNING,
               "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
               av_get_pix_fmt_name(requested), ost.coder.codec->name, av_get_pix_fmt_name(pick.format));
    return av_get_pix_fmt_name(pick.format);
}

int build_video_output(FilterNetwork& fg, GraphOutput& output, AVFilterInOut& pad) {
    OutputTrack& ost = *output.track;
    const MuxOutput& file = *engine().mux_outputs[ost.file_no];
    std::string sink = format("out_%d_%d", ost.file_no, ost.track_no);
    if (int ret = avfilter_graph_create_filter(&output.sink, avfilter_get_by_name("buffersink"), sink.c_str(),
                                               nullptr, nullptr, fg.built);
        ret < 0)
        return ret;

    ChainEnd end(fg.built, pad.filter_ctx, pad.pad_idx);
    // Scaling needs a size and autoscale. For example, width 1280, height 0 and scale option
    // flags=bicubic give "1280:0:flags=bicubic".
    if ((output.params.width || output.params.height) && ost.opt.autoscale) {
        std::string size = format("%d:%d", output.params.width, output.params.height) +
                           dictionary_pairs(ost.coder.scale_options, ":");
        std::string scaler = format("scaler_out_%d_%d", ost.file_no, ost.track_no);
        if (int ret = end.append("scale", scaler, size.c_str()); ret < 0)
            return ret;
    }
    // This call may also turn the graph's automatic conversion off.
    std::string formats = video_output_formats(fg, output);
    if (!formats.empty()) {
        if (int ret = end.append("format", "format", formats.c_str()); ret < 0)
            return ret;
    }
    std::string trim = format("trim_out_%d_%d", ost.file_no, ost.track_no);
    // The output trim uses the output file's start and duration limit.
    if (int ret = end.append_trim(true, file.start, file.duration_limit, trim); ret < 0)
        return ret;
    return end.close_into(output.sink, 0);
}

// Reports whether any stream of the output file, in any position, is video.
bool file_has_video(const MuxOutput& file) {
    for (unsigned i = 0; i < file.muxer->nb_streams; i++) {
        if (file.muxer->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            return true;
    }
    return false;
}

int build_audio_output(FilterNetwork& fg, GraphOutput& output, AVFilterInOut& pad) {
    OutputTrack& ost = *output.track;
    const MuxOutput& file = *engine().mux_outputs[ost.file_no];
    std::string sink = format("out_%d_%d", ost.file_no, ost.track_no);
    if (int ret = avfilter_graph_create_filter(&output.sink, avfilter_get_by_name("abuffersink"),
                                               sink.c_str(), nullptr, nullptr, fg.built);
        ret < 0)
        return ret;
    // all_channel_counts lets the sink accept frames with any number of channels.
    if (int ret = av_opt_set_int(output.sink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN); ret < 0)
        return ret;

    ChainEnd end(fg.built, pad.filter_ctx, pad.pad_idx);
    // A -filter pan string adds pan right after the parsed pad.
    if (!ost.opt.pan.empty()) {
        std::string pan = format("pan_out_%d_%d", ost.file_no, ost.track_no);
        if (int ret = end.append("pan", pan, ost.opt.pan.c_str()); ret < 0)
            return ret;
    }

    // Fixed values from the output parameters are taken before the allowed lists in aformat_args;
    // an empty result adds no aformat.
    AudioConstraints wanted;
    wanted.fixed_format = output.params.format;
    wanted.formats = output.allowed_formats;
    wanted.fixed_rate = output.params.sample_rate;
    wanted.rates = output.allowed_rates;
    wanted.fixed_layout = &output.params.layout;
    wanted.layouts = &output.allowed_layouts;
    std::string formats = aformat_args(wanted);
    if (!formats.empty()) {
        std::string name = format("format_out_%d_%d", ost.file_no, ost.track_no);
        if (int ret = end.append("aformat", name, formats.c_str()); ret < 0)
            return ret;
    }
    // Padding only matters where -shortest ends the file with its video.
    if (!ost.opt.apad.empty() && file.shortest && file_has_video(file)) {
        av_log(nullptr, AV_LOG_INFO, "-apad is forwarded to lavfi similarly to -af apad=%s.\n",
               ost.opt.apad.c_str());
        std::string name = format("graph_%d_apad_out_%d_%d", fg.number, ost.file_no, ost.track_no);
        if (int ret = end.append("apad", name, ost.opt.apad.c_str()); ret < 0)
            return ret;
    }
    std::string trim = format("trim for output stream %d:%d", ost.file_no, ost.track_no);
    if (int ret = end.append_trim(false, file.start, file.duration_limit, trim); ret < 0)
        return ret;
    return end.close_into(output.sink, 0);
}

}  // namespace

// Links the current end pad to input 0 of next. On failure the end stays where it was; on success
// it moves to next's output 0.
int ChainEnd::extend_to(AVFilterContext* next) {
    if (int linked = avfilter_link(filter_, pad_, next, 0); linked < 0)
        return linked;
    filter_ = next;
    pad_ = 0;
    return 0;
}

// The new filter belongs to graph_. Its result is linked only if creation succeeds.
int ChainEnd::append(const char* filter, const std::string& instance, const char* args) {
    AVFilterContext* made = nullptr;
    const AVFilter* type = avfilter_get_by_name(filter);
    if (int created = avfilter_graph_create_filter(&made, type, instance.c_str(), args, nullptr, graph_);
        created < 0)
        return created;
    return extend_to(made);
}

int ChainEnd::append_trim(bool video, int64_t start, int64_t duration, const std::string& instance) {
    // the limits set, in the order the filter takes them
    struct Limit {
        const char* option;
        int64_t value;
        bool set;
    };
    // Duration is set before start. INT64_MAX marks an unset duration and AV_NOPTS_VALUE an unset
    // start. For example, -t 5 s alone sets only durationi=5000000.
    const Limit limits[] = {{"durationi", duration, duration != INT64_MAX},
                            {"starti", start, start != AV_NOPTS_VALUE}};
    if (!limits[0].set && !limits[1].set)
        return 0;
    const char* name = video ? "trim" : "atrim";
    const AVFilter* type = avfilter_get_by_name(name);
    // A build without trim or atrim cannot honour the limits, so it fails here instead of ignoring
    // them.
    if (type == nullptr) {
        av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
        return AVERROR_FILTER_NOT_FOUND;
    }
    // The options are set as integers on the allocated filter, and only then is it initialised
    // with no string arguments.
    AVFilterContext* made = avfilter_graph_alloc_filter(graph_, type, instance.c_str());
    if (made == nullptr)
        return AVERROR(ENOMEM);
    for (const Limit& limit : limits) {
        if (!limit.set)
            continue;
        if (int applied = av_opt_set_int(made, limit.option, limit.value, AV_OPT_SEARCH_CHILDREN);
            applied < 0) {
            av_log(made, AV_LOG_ERROR, "Error configuring the %s filter", name);
            return applied;
        }
    }
    if (int ready = avfilter_init_str(made, nullptr); ready < 0)
        return ready;
    return extend_to(made);
}

// Links the end into the given pad. The end itself does not move, so nothing should be appended
// afterwards.
int ChainEnd::close_into(AVFilterContext* filter, int pad) {
    return avfilter_link(filter_, pad_, filter, pad);
}

// Fails before any filter is made if the stream has no decoder. Pads that are neither video nor
// audio get EINVAL.
int build_input_chain(FilterNetwork& fg, GraphInput& input, AVFilterInOut& pad) {
    SourceStream& ist = *input.feeder;
    if (!ist.decoding.codec) {
        av_log(nullptr, AV_LOG_ERROR, "No decoder for stream #%d:%d, filtering impossible\n", ist.file,
               ist.stream->index);
        return AVERROR_DECODER_NOT_FOUND;
    }
    switch (input_pad_type(pad)) {
        case AVMEDIA_TYPE_VIDEO:
            return build_video_input(fg, input, pad);
        case AVMEDIA_TYPE_AUDIO:
            return build_audio_input(fg, input, pad);
        default:
            return AVERROR(EINVAL);
    }
}

int build_output_chain(FilterNetwork& fg, GraphOutput& output, AVFilterInOut& pad) {
    // An output with no track has no encoder to serve, and is fatal.
    if (!output.track) {
        av_log(nullptr, AV_LOG_FATAL, "Filter %s has an unconnected output\n", output.label.c_str());
        return fatal();
    }
    switch (output_pad_type(pad)) {
        case AVMEDIA_TYPE_VIDEO:
            return build_video_output(fg, output, pad);
        case AVMEDIA_TYPE_AUDIO:
            return build_audio_output(fg, output, pad);
        default:
            return AVERROR(EINVAL);
    }
}

}  // namespace castora::ff
