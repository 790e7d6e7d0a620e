// Video, audio and subtitle output stream settings: rates, sizes, formats, rate control, two-pass logs,
// filters and -map_channel.
#include <cerrno>
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "ff/setup/stream_kinds.h"

namespace ff::setup {

namespace {

struct FpsModeName {
    const char* name;
    int method;
};
constexpr FpsModeName kFpsModes[] = {{"passthrough", VSYNC_PASSTHROUGH},
                                     {"cfr", VSYNC_CFR},
                                     {"vfr", VSYNC_VFR},
                                     {"drop", VSYNC_DROP},
                                     {"auto", VSYNC_AUTO}};

AVRational video_rate(const std::optional<std::string>& text, const char* what) {
    AVRational rate{0, 0};
    if (text && !text->empty() && av_parse_video_rate(&rate, text->c_str()) < 0)
        give_up(AV_LOG_FATAL, "Invalid %s value: %s\n", what, text->c_str());
    return rate;
}

// -filter / -filter_script (or -vf, -af); an encoded stream without either passes its frames unchanged.
std::string filter_description(OptionsContext& o, OutputStream& ost, const StreamOptionView& view) {
    std::optional<std::string> script = view.text(o.filter_scripts, "filter_script");
    std::optional<std::string> inline_graph = view.text(o.filters, "filter");
    bool has_script = script && !script->empty(), has_graph = inline_graph && !inline_graph->empty();
    if (has_script && has_graph)
        give_up(AV_LOG_ERROR, "Both -filter and -filter_script set for output stream #%d:%d.\n",
                ost.file_index, ost.index);
    if (has_script) {
        int err = 0;
        std::string text = read_file_text(script->c_str(), &err);
        if (err < 0)
            throw Abandon{fatal(err)};
        return text;
    }
    if (has_graph)
        return *inline_graph;
    return ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
}

// Stream copy passes packets through: a filter for the stream cannot apply.
void refuse_filters_on_copy(OptionsContext& o, OutputStream& ost, const StreamOptionView& view) {
    std::optional<std::string> script = view.text(o.filter_scripts, "filter_script");
    std::optional<std::string> inline_graph = view.text(o.filters, "filter");
    bool has_graph = inline_graph && !inline_graph->empty();
    if (!has_graph && !(script && !script->empty()))
        return;
    give_up(AV_LOG_ERROR,
            "%s '%s' was defined for %s output stream %d:%d but codec copy was selected.\n"
            "Filtering and streamcopy cannot be used together.\n",
            has_graph ? "Filtergraph" : "Filtergraph script",
            has_graph ? inline_graph->c_str() : script->c_str(),
            av_get_media_type_string(ost.st->codecpar->codec_type), ost.file_index, ost.index);
}

uint16_t* matrix_option(const std::optional<std::string>& text) {
    if (!text || text->empty())
        return nullptr;
    auto* m = static_cast<uint16_t*>(av_malloc(sizeof(uint16_t) * 64));
    if (!m)
        throw Abandon{fatal(AVERROR(ENOMEM))};
    int missing = parse_matrix_coefficients(*text, m);
    if (missing >= 0) {
        av_free(m);
        give_up(AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text->c_str(), missing);
    }
    return m;
}

// Two-pass statistics in PREFIX-N.log, N counting the run's output streams. libx264 keeps its own file;
// other encoders read it back in the second pass and have it written in the first.
void open_pass_log(OutputStream& ost, int pass) {
    std::string log = (ost.logfile_prefix.empty() ? std::string("ffmpeg2pass") : ost.logfile_prefix) + "-" +
                      std::to_string(engine().output_streams.size() - 1) + ".log";
    if (!strcmp(ost.enc->name, "libx264")) {
        av_dict_set(&ost.encoder_opts, "stats", log.c_str(), AV_DICT_DONT_OVERWRITE);
        return;
    }
    if (pass & 2) {
        int err = 0;
        std::string stats = read_file_text(log.c_str(), &err);
        if (err < 0) {
            say(AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", log.c_str());
            throw Abandon{fatal(err)};
        }
        av_freep(&ost.enc_ctx->stats_in);
        ost.enc_ctx->stats_in = av_strdup(stats.c_str());
        if (!ost.enc_ctx->stats_in)
            throw Abandon{fatal(AVERROR(ENOMEM))};
    }
    if (pass & 1) {
        ost.logfile = fopen(log.c_str(), "wb");
        if (!ost.logfile) {
            int err = errno;
            say(AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", log.c_str(),
                strerror(err));
            throw Abandon{fatal(AVERROR(err))};
        }
    }
}

void configure_video_encoding(OptionsContext& o, OutputStream& ost, const StreamOptionView& view) {
    Engine& e = engine();
    AVCodecContext* enc = ost.enc_ctx;
    if (auto size = view.text(o.frame_sizes, "s"); size && !size->empty()) {
        if (av_parse_video_size(&enc->width, &enc->height, size->c_str()) < 0)
            give_up(AV_LOG_FATAL, "Invalid frame size: %s.\n", size->c_str());
    }
    enc->bits_per_raw_sample = e.frame_bits_per_raw_sample;
    // "+fmt" (or "+" alone) keeps the filter graph from converting to another format.
    std::string pix = view.text(o.frame_pix_fmts, "pix_fmt").value_or(std::string());
    if (!pix.empty() && pix.front() == '+') {
        ost.keep_pix_fmt = 1;
        pix.erase(0, 1);
    }
    if (!pix.empty()) {
        enc->pix_fmt = av_get_pix_fmt(pix.c_str());
        if (enc->pix_fmt == AV_PIX_FMT_NONE)
            give_up(AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", pix.c_str());
    }
    ost.st->sample_aspect_ratio = enc->sample_aspect_ratio;
    if (e.intra_only)
        enc->gop_size = 0;
    enc->intra_matrix = matrix_option(view.text(o.intra_matrices, "intra_matrix"));
    enc->chroma_intra_matrix = matrix_option(view.text(o.chroma_intra_matrices, "chroma_intra_matrix"));
    enc->inter_matrix = matrix_option(view.text(o.inter_matrices, "inter_matrix"));

    if (auto overrides = view.text(o.rc_overrides, "rc_override"); overrides && !overrides->empty()) {
        std::vector<RcOverride> list;
        if (!parse_rate_overrides(*overrides, &list))
            give_up(AV_LOG_FATAL, "error parsing rc_override\n");
        enc->rc_override = static_cast<RcOverride*>(av_malloc_array(list.size(), sizeof(RcOverride)));
        if (!enc->rc_override)
            throw Abandon{fatal(AVERROR(ENOMEM))};
        std::copy(list.begin(), list.end(), enc->rc_override);
        enc->rc_override_count = (int)list.size();
    }
    if (e.do_psnr)
        enc->flags |= AV_CODEC_FLAG_PSNR;

    int pass = view.integer(o.pass, "pass").value_or(0);
    for (auto [bit, flag, text] :
         {std::tuple{1, AV_CODEC_FLAG_PASS1, "+pass1"}, std::tuple{2, AV_CODEC_FLAG_PASS2, "+pass2"}}) {
        if (pass & bit) {
            enc->flags |= flag;
            av_dict_set(&ost.encoder_opts, "flags", text, AV_DICT_APPEND);
        }
    }
    ost.logfile_prefix = view.text(o.passlogfiles, "passlogfile").value_or(std::string());
    if (pass)
        open_pass_log(ost, pass);
    ost.forced_keyframes = view.text(o.forced_key_frames, "force_key_frames").value_or(std::string());
    ost.force_fps = view.integer(o.force_fps, "force_fps").value_or(0);
    ost.top_field_first = view.integer(o.top_field_first, "top").value_or(-1);
    ost.avfilter = filter_description(o, ost, view);
    ost.autoscale = view.integer(o.autoscale, "autoscale").value_or(1);
}

// -map_channel entries for this output stream, as the argument of a pan filter: the layout of one
// channel per entry, then "|cN=cM" for each entry naming an input channel (a muted one adds none).
std::string channel_map_pan(OptionsContext& o, OutputStream& ost, int* mapped) {
    Engine& e = engine();
    int this_file = (int)e.output_files.size() - 1;
    const InputStream* source = ost.source_index >= 0 ? e.input_streams[ost.source_index].get() : nullptr;
    std::string routes;
    *mapped = 0;
    for (const AudioChannelMap& m : o.audio_channel_maps) {
        if ((m.ofile_idx != -1 && m.ofile_idx != this_file) ||
            (m.ostream_idx != -1 && m.ostream_idx != ost.index))
            continue;
        bool muted = m.file_idx == -1;
        if (!source && !muted) {
            // a complex graph's output: no input channel can be named
            say(AV_LOG_ERROR, "Cannot determine input stream for channel mapping %d.%d\n", this_file,
                ost.index);
            continue;
        }
        if (source && !muted && (source->file_index != m.file_idx || source->st->index != m.stream_idx))
            continue;
        if (!muted)
            routes += "|c" + std::to_string(*mapped) + "=c" + std::to_string(m.channel_idx);
        ++*mapped;
    }
    if (!*mapped)
        return {};
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, *mapped);
    char name[128];
    av_channel_layout_describe(&layout, name, sizeof(name));
    return name + routes;
}

}  // namespace

bool parse_rate_overrides(const std::string& text, std::vector<RcOverride>* out) {
    size_t pos = 0;
    while (pos < text.size()) {
        int start = 0, end = 0, q = 0;
        if (sscanf(text.c_str() + pos, "%d,%d,%d", &start, &end, &q) != 3)
            return false;
        RcOverride r{};
        r.start_frame = start;
        r.end_frame = end;
        r.qscale = q > 0 ? q : 0;
        r.quality_factor = q > 0 ? 1.0f : -q / 100.0f;
        out->push_back(r);
        size_t slash = text.find('/', pos);
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return true;
}

int parse_matrix_coefficients(const std::string& text, uint16_t out[64]) {
    size_t pos = 0;
    for (int i = 0; i < 64; i++) {
        out[i] = (uint16_t)atoi(text.c_str() + pos);
        if (i == 63)
            break;
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            return i;
        pos = comma + 1;
    }
    return -1;
}

void configure_video(OptionsContext& o, AVFormatContext* oc, OutputStream& ost,
                     const StreamOptionView& view) {
    (void)oc;
    ost.frame_rate = video_rate(view.text(o.frame_rates, "r"), "framerate");
    ost.max_frame_rate = video_rate(view.text(o.max_frame_rates, "fpsmax"), "maximum framerate");
    if (ost.frame_rate.num && ost.max_frame_rate.num)
        give_up(AV_LOG_FATAL, "Only one of -fpsmax and -r can be set for a stream.\n");
    ost.vsync_method = engine().video_sync_method;
    if (auto mode = view.text(o.fps_mode, "fps_mode"); mode && !mode->empty()) {
        auto known = std::find_if(std::begin(kFpsModes), std::end(kFpsModes), [&](const FpsModeName& m) {
            return !av_strcasecmp(mode->c_str(), m.name);
        });
        if (known == std::end(kFpsModes))
            give_up(AV_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", mode->c_str(),
                    ost.file_index, ost.index);
        ost.vsync_method = known->method;
    }
    if (auto aspect = view.text(o.frame_aspect_ratios, "aspect"); aspect && !aspect->empty()) {
        AVRational q{0, 0};
        if (av_parse_ratio(&q, aspect->c_str(), 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0)
            give_up(AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect->c_str());
        ost.frame_aspect_ratio = q;
    }
    if (ost.stream_copy) {
        ost.copy_initial_nonkeyframes = view.integer(o.copy_initial_nonkeyframes, "copyinkf").value_or(0);
        refuse_filters_on_copy(o, ost, view);
        return;
    }
    configure_video_encoding(o, ost, view);
}

void configure_audio(OptionsContext& o, OutputStream& ost, const StreamOptionView& view) {
    if (ost.stream_copy) {
        refuse_filters_on_copy(o, ost, view);
        return;
    }
    AVCodecContext* enc = ost.enc_ctx;
    auto set_channel_count = [enc](int n) {
        av_channel_layout_uninit(&enc->ch_layout);
        enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        enc->ch_layout.nb_channels = n;
    };
    if (int channels = view.integer(o.audio_channels, "ac").value_or(0); channels > 0)
        set_channel_count(channels);
    if (auto fmt = view.text(o.sample_fmts, "sample_fmt"); fmt && !fmt->empty()) {
        enc->sample_fmt = av_get_sample_fmt(fmt->c_str());
        if (enc->sample_fmt == AV_SAMPLE_FMT_NONE)
            give_up(AV_LOG_FATAL, "Invalid sample format '%s'\n", fmt->c_str());
    }
    if (auto rate = view.integer(o.audio_sample_rate, "ar"))
        enc->sample_rate = *rate;
    ost.apad = view.text(o.apad, "apad").value_or(std::string());
    ost.avfilter = filter_description(o, ost, view);

    int mapped = 0;
    std::string pan = channel_map_pan(o, ost, &mapped);
    if (!mapped)
        return;
    if (!enc->ch_layout.nb_channels)
        set_channel_count(mapped);
    say(AV_LOG_INFO, "-map_channel is forwarded to lavfi similarly to -af pan=%s.\n", pan.c_str());
    if (ost.source_index < 0)
        ost.channel_map_pan = pan;  // put after the complex graph's output when it is configured
    else
        ost.avfilter = "pan=" + pan + (ost.avfilter == "anull" ? "" : "," + ost.avfilter);
}

void configure_subtitle(OptionsContext& o, OutputStream& ost, const StreamOptionView& view) {
    if (ost.stream_copy)
        return;
    if (auto size = view.text(o.frame_sizes, "s"); size && !size->empty()) {
        if (av_parse_video_size(&ost.enc_ctx->width, &ost.enc_ctx->height, size->c_str()) < 0)
            give_up(AV_LOG_FATAL, "Invalid frame size: %s.\n", size->c_str());
    }
}

}  // namespace ff::setup
