// SPDX-License-Identifier: GPL-3.0-or-later
// Video, audio and subtitle output stream settings: rates, sizes, formats, rate control, two-pass logs,
// filters and -map_channel.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "ff/setup/stream_kinds.h"

namespace ff::setup {

namespace {

// -fps_mode NAME as a frame-rate mode; -2 for a name it does not know.
int fps_mode_named(const char* name) {
    static const std::pair<const char*, int> modes[] = {{"passthrough", kFpsModePassthrough},
                                                        {"cfr", kFpsModeCfr},
                                                        {"vfr", kFpsModeVfr},
                                                        {"drop", kFpsModeDrop},
                                                        {"auto", kFpsModeAuto}};
    for (const auto& [text, mode] : modes) {
        if (!av_strcasecmp(name, text))
            return mode;
    }
    return -2;
}

// Absent or empty text leaves the rate at {0, 0}, and callers read a zero numerator as "not set";
// otherwise text such as "25" parses to 25/1, and any parse failure ends the run.
AVRational video_rate(const std::optional<std::string>& text, const char* what) {
    AVRational rate{0, 0};
    if (text && !text->empty() && av_parse_video_rate(&rate, text->c_str()) < 0)
        give_up(AV_LOG_FATAL, "Invalid %s value: %s\n", what, text->c_str());
    return rate;
}

// The stream's -filter (-vf, -af) and -filter_script values; empty when not given.
struct FilterChoice {
    // Both fields go through value_or(""), so an option that was not given and one given as an
    // empty string both read as empty, and both functions below treat empty as absent.
    std::string graph, script;
    FilterChoice(FileOptions& o, const StreamOptionView& view)
        : graph(view.text(o.by_stream.filter, "filter").value_or("")),
          script(view.text(o.by_stream.filter_file, "filter_script").value_or("")) {}
};

// The graph description an encoded stream's frames pass through; unchanged frames without either.
std::string filter_description(FileOptions& o, OutputTrack& ost, const StreamOptionView& view) {
    // A script takes the place of an inline graph, and giving both is an error; the script's whole
    // text becomes the graph description.
    FilterChoice choice(o, view);
    if (!choice.script.empty()) {
        if (!choice.graph.empty())
            give_up(AV_LOG_ERROR, "Both -filter and -filter_script set for output stream #%d:%d.\n",
                    ost.file_no, ost.track_no);
        int err = 0;
        std::string text = read_file_text(choice.script.c_str(), &err);
        if (err < 0)
            throw Abandon{fatal(err)};
        return text;
    }
    if (!choice.graph.empty())
        return choice.graph;
    // With neither option, the pass-through "null" or "anull" filter is used; configure_audio
    // compares against "anull" later to decide whether a pan prefix replaces the chain or goes in
    // front of it.
    return ost.stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
}

// Stream copy passes packets through: a filter for the stream cannot apply.
void refuse_filters_on_copy(FileOptions& o, OutputTrack& ost, const StreamOptionView& view) {
    FilterChoice choice(o, view);
    // When both are set, the message names the inline graph.
    bool inline_graph = !choice.graph.empty();
    if (!inline_graph && choice.script.empty())
        return;
    give_up(AV_LOG_ERROR,
            "%s '%s' was defined for %s output stream %d:%d but codec copy was selected.\n"
            "Filtering and streamcopy cannot be used together.\n",
            inline_graph ? "Filtergraph" : "Filtergraph script",
            (inline_graph ? choice.graph : choice.script).c_str(),
            av_get_media_type_string(ost.stream->codecpar->codec_type), ost.file_no, ost.track_no);
}

// Returns nullptr when no matrix is given, else a 64-entry av_malloc array that passes to the
// caller on success and is freed here only on a syntax error.
uint16_t* matrix_option(const std::optional<std::string>& text) {
    if (!text || text->empty())
        return nullptr;
    auto* m = static_cast<uint16_t*>(av_malloc(sizeof(uint16_t) * 64));
    if (!m)
        throw Abandon{fatal(AVERROR(ENOMEM))};
    // -1 means all 64 values were read; any other value is the index the parser stopped at, e.g.
    // "16,16" stops at 1.
    int missing = parse_matrix_coefficients(*text, m);
    if (missing >= 0) {
        av_free(m);
        give_up(AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text->c_str(), missing);
    }
    return m;
}

// Two-pass statistics live in PREFIX-N.log, N counting the run's output streams so far. libx264 keeps
// the file itself; for other encoders the second pass loads it and the first pass has it written.
void open_pass_log(OutputTrack& ost, int pass) {
    // The log number is output_tracks.size() - 1, so the current track must already be appended:
    // with no prefix, the third track writes ffmpeg2pass-2.log; snprintf truncates names past 1023
    // characters.
    const std::string& prefix = ost.coder.pass_log_prefix;
    char name[1024];
    snprintf(name, sizeof name, "%s-%zu.log", prefix.empty() ? "ffmpeg2pass" : prefix.c_str(),
             engine().output_tracks.size() - 1);
    bool x264 = !strcmp(ost.coder.codec->name, "libx264");
    if (x264) {
        // AV_DICT_DONT_OVERWRITE lets a stats option the user gave explicitly win over the derived
        // name.
        av_dict_set(&ost.coder.options, "stats", name, AV_DICT_DONT_OVERWRITE);
        return;
    }
    // Bit 2 loads the statistics and bit 1 opens the file for writing, so pass 3 does both on the
    // same name.
    bool reads = pass & 2, writes = pass & 1;
    if (reads) {
        int err = 0;
        std::string stats = read_file_text(name, &err);
        if (err < 0) {
            say(AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", name);
            throw Abandon{fatal(err)};
        }
        // The text is copied into av_malloc memory because stats_in is released with av_free, just
        // as the previous value is on the next line.
        char* copy = av_strdup(stats.c_str());
        if (!copy)
            throw Abandon{fatal(AVERROR(ENOMEM))};
        av_free(ost.coder.ctx->stats_in);
        ost.coder.ctx->stats_in = copy;
    }
    if (writes && !(ost.coder.pass_log = fopen(name, "wb"))) {
        // errno is saved first because the log call that follows may change it.
        int err = errno;
        say(AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", name, strerror(err));
        throw Abandon{fatal(AVERROR(err))};
    }
}

void configure_video_encoding(FileOptions& o, OutputTrack& ost, const StreamOptionView& view) {
    Engine& e = engine();
    AVCodecContext* enc = ost.coder.ctx.get();
    if (auto size = view.text(o.by_stream.frame_size, "s"); size && !size->empty()) {
        if (av_parse_video_size(&enc->width, &enc->height, size->c_str()) < 0)
            give_up(AV_LOG_FATAL, "Invalid frame size: %s.\n", size->c_str());
    }
    enc->bits_per_raw_sample = e.raw_sample_bits;
    // "+fmt" (or "+" alone) keeps the filter graph from converting to another format.
    std::string pix = view.text(o.by_stream.pixel_format, "pix_fmt").value_or(std::string());
    // "+yuv420p" sets keep_pix_fmt and requests yuv420p; "+" alone sets only keep_pix_fmt and
    // leaves the encoder's format untouched.
    if (!pix.empty() && pix.front() == '+') {
        ost.opt.keep_pix_fmt = 1;
        pix.erase(0, 1);
    }
    if (!pix.empty()) {
        enc->pix_fmt = av_get_pix_fmt(pix.c_str());
        if (enc->pix_fmt == AV_PIX_FMT_NONE)
            give_up(AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", pix.c_str());
    }
    ost.stream->sample_aspect_ratio = enc->sample_aspect_ratio;
    // A gop size of 0 makes every frame intra.
    if (e.all_intra)
        enc->gop_size = 0;
    enc->intra_matrix = matrix_option(view.text(o.by_stream.intra_matrix, "intra_matrix"));
    enc->chroma_intra_matrix =
        matrix_option(view.text(o.by_stream.chroma_intra_matrix, "chroma_intra_matrix"));
    enc->inter_matrix = matrix_option(view.text(o.by_stream.inter_matrix, "inter_matrix"));

    if (auto overrides = view.text(o.by_stream.rate_overrides, "rc_override");
        overrides && !overrides->empty()) {
        // Example: "0,99,5/100,199,-50" yields frames 0–99 at quantiser 5 and frames 100–199 at
        // quality factor 0.5.
        std::vector<RcOverride> ranges;
        if (!parse_rate_overrides(*overrides, &ranges))
            give_up(AV_LOG_FATAL, "error parsing rc_override\n");
        // the codec context frees the array with av_free
        void* copy = av_memdup(ranges.data(), ranges.size() * sizeof(RcOverride));
        if (!copy && !ranges.empty())
            throw Abandon{fatal(AVERROR(ENOMEM))};
        enc->rc_override = static_cast<RcOverride*>(copy);
        enc->rc_override_count = (int)ranges.size();
    }
    if (e.report_psnr)
        enc->flags |= AV_CODEC_FLAG_PSNR;

    // Each set bit adds the codec flag and appends "+passN" to the flags option, so pass 3 enables
    // both passes.
    int pass = view.integer(o.by_stream.pass_number, "pass").value_or(0);
    for (auto [bit, flag, text] :
         {std::tuple{1, AV_CODEC_FLAG_PASS1, "+pass1"}, std::tuple{2, AV_CODEC_FLAG_PASS2, "+pass2"}}) {
        if (pass & bit) {
            enc->flags |= flag;
            av_dict_set(&ost.coder.options, "flags", text, AV_DICT_APPEND);
        }
    }
    // The prefix must be stored before open_pass_log, which reads it from the track.
    ost.coder.pass_log_prefix = view.text(o.by_stream.pass_log, "passlogfile").value_or(std::string());
    if (pass)
        open_pass_log(ost, pass);
    ost.opt.forced_keyframes = view.text(o.by_stream.forced_keys, "force_key_frames").value_or(std::string());
    ost.opt.force_fps = view.integer(o.by_stream.exact_rate, "force_fps").value_or(0);
    ost.opt.top_field_first = view.integer(o.by_stream.field_order, "top").value_or(-1);
    // filter_description ends the run when both -filter and -filter_script are set.
    ost.opt.filters = filter_description(o, ost, view);
    ost.opt.autoscale = view.integer(o.by_stream.autoscale, "autoscale").value_or(1);
}

// The -map_channel entries aimed at this output stream, as pan filter arguments: one output channel per
// entry (the default layout of that many), taken from the named input channel or left silent.
std::string channel_map_pan(FileOptions& o, OutputTrack& ost, int* mapped) {
    Engine& e = engine();
    // The output file being set up is the last one in mux_outputs; a -1 file or stream in a pick
    // matches any.
    int file = (int)e.mux_outputs.size() - 1;
    // A negative source_no means the stream is fed by a complex graph rather than an input stream.
    const SourceStream* source = ost.source_no < 0 ? nullptr : e.source_streams[ost.source_no].get();
    auto aimed_here = [&](const ChannelPick& m) {
        return (m.to.file == -1 || m.to.file == file) && (m.to.stream == -1 || m.to.stream == ost.track_no);
    };
    std::vector<const ChannelPick*> channels;
    for (const ChannelPick& m : o.output.channel_picks) {
        if (!aimed_here(m))
            continue;
        // A pick with file -1 names no input channel and yields a silent output channel; picks
        // from another input stream are skipped.
        bool silent = m.from.file == -1;
        if (!silent && !source) {
            // a complex graph's output has no input channels to name
            say(AV_LOG_ERROR, "Cannot determine input stream for channel mapping %d.%d\n", file,
                ost.track_no);
            continue;
        }
        if (silent || (source->file == m.from.file && source->stream->index == m.from.stream))
            channels.push_back(&m);
    }
    *mapped = (int)channels.size();
    if (channels.empty())
        return {};
    AVChannelLayout layout{};
    // Example: one pick of input channel 1 plus one silent pick gives the two-channel default
    // layout, "stereo", and args "stereo|c0=c1"; c1 stays unassigned, so it is silent.
    av_channel_layout_default(&layout, *mapped);
    char layout_name[128];
    av_channel_layout_describe(&layout, layout_name, sizeof layout_name);
    std::string args = layout_name;
    for (size_t out = 0; out < channels.size(); out++) {
        if (channels[out]->from.file != -1)
            args += "|c" + std::to_string(out) + "=c" + std::to_string(channels[out]->channel);
    }
    return args;
}

}  // namespace

bool parse_rate_overrides(const std::string& text, std::vector<RcOverride>* out) {
    // Entries are separated by '/'; text after the third number in an entry is ignored, and a
    // trailing '/' ends the loop on the empty remainder.
    for (const char* entry = text.c_str(); *entry;) {
        int first = 0, last = 0, q = 0;
        // An entry without three integers rejects the whole list, and entries parsed before it
        // stay in out.
        if (sscanf(entry, "%d,%d,%d", &first, &last, &q) != 3)
            return false;
        // a positive value is a quantiser; zero or less a quality factor of -q percent
        out->push_back(RcOverride{.start_frame = first,
                                  .end_frame = last,
                                  .qscale = std::max(q, 0),
                                  .quality_factor = q > 0 ? 1.0f : -q / 100.0f});
        const char* slash = strchr(entry, '/');
        if (!slash)
            break;
        entry = slash + 1;
    }
    return true;
}

int parse_matrix_coefficients(const std::string& text, uint16_t out[64]) {
    size_t pos = 0;
    for (int i = 0; i < 64; i++) {
        // atoi stops at the comma, so each value is read in place; a non-numeric field becomes 0.
        out[i] = (uint16_t)atoi(text.c_str() + pos);
        // The 64th value needs no comma after it, and anything past it is ignored.
        if (i == 63)
            break;
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            return i;
        pos = comma + 1;
    }
    return -1;
}

void configure_video(FileOptions& o, AVFormatContext* oc, OutputTrack& ost, const StreamOptionView& view) {
    (void)oc;
    // Both rates start as {0, 0} when absent, so a nonzero numerator on both means both were
    // given.
    ost.opt.frame_rate = video_rate(view.text(o.by_stream.frame_rate, "r"), "framerate");
    ost.opt.max_frame_rate = video_rate(view.text(o.by_stream.max_frame_rate, "fpsmax"), "maximum framerate");
    if (ost.opt.frame_rate.num && ost.opt.max_frame_rate.num)
        give_up(AV_LOG_FATAL, "Only one of -fpsmax and -r can be set for a stream.\n");
    // The global -fps_mode is the default, and a per-stream value replaces it.
    ost.opt.fps_mode = engine().global_fps_mode;
    if (auto mode = view.text(o.by_stream.fps_mode, "fps_mode"); mode && !mode->empty()) {
        int method = fps_mode_named(mode->c_str());
        if (method == -2)
            give_up(AV_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", mode->c_str(),
                    ost.file_no, ost.track_no);
        ost.opt.fps_mode = method;
    }
    if (auto aspect = view.text(o.by_stream.aspect, "aspect"); aspect && !aspect->empty()) {
        AVRational q{0, 0};
        // Ratios are limited to 255, so "16:9" gives 16/9; zero or negative parts are rejected.
        if (av_parse_ratio(&q, aspect->c_str(), 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0)
            give_up(AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect->c_str());
        ost.opt.aspect = q;
    }
    // For stream copy, only copyinkf is read and filters are refused; encoder settings are
    // skipped.
    if (ost.copies) {
        ost.opt.copy_initial_nonkeyframes = view.integer(o.by_stream.copy_leading_nonkey, "copyinkf").value_or(0);
        refuse_filters_on_copy(o, ost, view);
        return;
    }
    configure_video_encoding(o, ost, view);
}

void configure_audio(FileOptions& o, OutputTrack& ost, const StreamOptionView& view) {
    if (ost.copies) {
        refuse_filters_on_copy(o, ost, view);
        return;
    }
    AVCodecContext* enc = ost.coder.ctx.get();
    // The old layout is uninitialised first, and the new one gives only a count, with the channel
    // order left unspecified.
    auto set_channel_count = [enc](int n) {
        av_channel_layout_uninit(&enc->ch_layout);
        enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        enc->ch_layout.nb_channels = n;
    };
    // Only a positive -ac value takes effect.
    if (int channels = view.integer(o.by_stream.channels, "ac").value_or(0); channels > 0)
        set_channel_count(channels);
    if (auto fmt = view.text(o.by_stream.sample_format, "sample_fmt"); fmt && !fmt->empty()) {
        enc->sample_fmt = av_get_sample_fmt(fmt->c_str());
        if (enc->sample_fmt == AV_SAMPLE_FMT_NONE)
            give_up(AV_LOG_FATAL, "Invalid sample format '%s'\n", fmt->c_str());
    }
    if (auto rate = view.integer(o.by_stream.sample_rate, "ar"))
        enc->sample_rate = *rate;
    ost.opt.apad = view.text(o.by_stream.pad_audio, "apad").value_or(std::string());
    ost.opt.filters = filter_description(o, ost, view);

    int mapped = 0;
    std::string pan = channel_map_pan(o, ost, &mapped);
    if (!mapped)
        return;
    // The mapped count becomes the channel count only when neither -ac nor an earlier setting gave
    // one.
    if (!enc->ch_layout.nb_channels)
        set_channel_count(mapped);
    say(AV_LOG_INFO, "-map_channel is forwarded to lavfi similarly to -af pan=%s.\n", pan.c_str());
    // Example: with filters "volume=2", the chain becomes "pan=stereo|c0=c1,volume=2"; with
    // "anull", it is the pan alone.
    if (ost.source_no < 0)
        ost.opt.pan = pan;  // put after the complex graph's output when it is configured
    else
        ost.opt.filters = "pan=" + pan + (ost.opt.filters == "anull" ? "" : "," + ost.opt.filters);
}

void configure_subtitle(FileOptions& o, OutputTrack& ost, const StreamOptionView& view) {
    // Copied subtitles take no settings here; encoded ones may get a canvas size from -s.
    if (ost.copies)
        return;
    if (auto size = view.text(o.by_stream.frame_size, "s"); size && !size->empty()) {
        if (av_parse_video_size(&ost.coder.ctx->width, &ost.coder.ctx->height, size->c_str()) < 0)
            give_up(AV_LOG_FATAL, "Invalid frame size: %s.\n", size->c_str());
    }
}

}  // namespace ff::setup
