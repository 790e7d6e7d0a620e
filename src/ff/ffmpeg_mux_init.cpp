// Output files: opening them, choosing encoders, creating output streams from -map or automatic
// selection, their filter graphs, metadata, chapters and programs.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

// ---- output files ---------------------------------------------------------------------------------------

static int choose_encoder(OptionsContext* o, AVFormatContext* s, OutputStream* ost) {
    // Fills codec_name from the -c entries that match this stream; a negative result is an option
    // error and goes straight back to the caller.
    std::string codec_name;
    int ret = MATCH_STR(codec_names, "c", s, ost->st, &codec_name);
    if (ret < 0)
        return ret;
    AVMediaType type = ost->st->codecpar->codec_type;
    // Only video, audio and subtitle streams can get an encoder. Every other type (data,
    // attachment, unknown) becomes a stream copy in the else branch, whatever -c says.
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
        if (codec_name.empty()) {
            // With no codec named, the output format's default codec for this media type becomes
            // the stream's codec id. That default is guessed from the format and the URL, and its
            // encoder must be available or the stream fails.
            ost->st->codecpar->codec_id = av_guess_codec(s->oformat, nullptr, s->url, nullptr, type);
            ost->enc = avcodec_find_encoder(ost->st->codecpar->codec_id);
            if (!ost->enc) {
                av_log(nullptr, AV_LOG_FATAL,
                       "Automatic encoder selection failed for output stream #%d:%d. Default encoder for "
                       "format %s "
                       "(codec %s) is probably disabled. Please choose an encoder manually.\n",
                       ost->file_index, ost->index, s->oformat->name,
                       avcodec_get_name(ost->st->codecpar->codec_id));
                return AVERROR_ENCODER_NOT_FOUND;
            }
        } else if (codec_name == "copy") {
            ost->stream_copy = 1;
        } else {
            int err = 0;
            // The named encoder must exist for this media type, or err carries the failure. Its id
            // is copied into codecpar so that the stream parameters describe what will actually be
            // encoded.
            ost->enc = find_codec(codec_name.c_str(), type, 1, &err);
            if (!ost->enc)
                return err;
            ost->st->codecpar->codec_id = ost->enc->id;
        }
        // For the three encodable types, encoding_needed is always the opposite of stream_copy.
        ost->encoding_needed = !ost->stream_copy;
    } else {
        ost->stream_copy = 1;
        ost->encoding_needed = 0;
    }
    return 0;
}

// Applies a -pre preset file to one output stream. Each non-comment "key=value" line becomes an
// encoder option, added beneath the options already given on the command line.
static int load_stream_preset(OptionsContext* o, AVFormatContext* oc, OutputStream* ost) {
    std::string preset;
    int ret = MATCH_STR(presets, "pre", oc, ost->st, &preset);
    // A zero result or an empty name means no preset matched, so this returns 0. A negative result
    // is an option error and is returned as it is.
    if (ret <= 0 || preset.empty())
        return ret < 0 ? ret : 0;
    AVIOContext* s = nullptr;
    std::string filename;
    // The encoder name, or null for a stream copy, goes to the preset lookup together with the
    // preset name. Any failure to open the preset is fatal.
    if (!get_avpreset_file(preset.c_str(), ost->enc ? ost->enc->name : nullptr, &s, &filename)) {
        av_log(nullptr, AV_LOG_FATAL, "Preset %s specified for stream %d:%d, but could not be opened.\n",
               preset.c_str(), ost->file_index, ost->index);
        return fatal();
    }
    // Preset pairs become encoder options of this stream.
    for (std::string l : read_lines(s)) {
        // Blank lines and lines starting with '#' are skipped. Every other line must contain '='.
        if (l.empty() || l[0] == '#')
            continue;
        // The split is at the first '=', so a value may itself contain '='. For example, "g=250"
        // gives key "g" and value "250".
        size_t eq = l.find('=');
        if (eq == std::string::npos) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
            avio_closep(&s);
            return fatal();
        }
        // select_codec_options has already filled encoder_opts, so AV_DICT_DONT_OVERWRITE lets
        // command-line options win over the preset. If the file repeats a key, its first value is
        // the one kept.
        av_dict_set(&ost->encoder_opts, l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(),
                    AV_DICT_DONT_OVERWRITE);
    }
    avio_closep(&s);
    return 0;
}

// Creates the container stream and its OutputStream, picks the encoder and applies the options
// shared by all media types. The typed constructors below call this first and then add their own
// options. On failure it returns null with *err set.
static OutputStream* new_output_stream(OptionsContext* o, AVFormatContext* oc, AVMediaType type,
                                       int source_index, int* err) {
    Engine& e = engine();
    *err = 0;
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
        av_log(nullptr, AV_LOG_FATAL, "Could not alloc stream.\n");
        *err = fatal(AVERROR(ENOMEM));
        return nullptr;
    }
    // idx is the stream's position inside this output file. When the streamid_map option has an
    // entry at that position, the entry becomes the container stream id.
    int idx = (int)oc->nb_streams - 1;
    if (idx < (int)o->streamid_map.size())
        st->id = o->streamid_map[idx];

    auto owned = std::make_unique<OutputStream>();
    OutputStream* ost = owned.get();
    // The file being built must already be the last entry of output_files. open_output pushes it
    // before creating any stream, so this index points to that file.
    ost->file_index = (int)e.output_files.size() - 1;
    ost->index = idx;
    ost->st = st;
    st->codecpar->codec_type = type;
    // The engine's list owns the stream from this point on. A stream that fails in any later step
    // still stays in output_streams.
    e.output_streams.push_back(std::move(owned));

    int ret = choose_encoder(o, oc, ost);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Error selecting an encoder for stream %d:%d\n", ost->file_index,
               ost->index);
        *err = fatal(ret);
        return nullptr;
    }
    // For a stream copy, ost->enc is null, so this yields a context that is not tied to any codec.
    ost->enc_ctx = avcodec_alloc_context3(ost->enc);
    if (!ost->enc_ctx) {
        av_log(nullptr, AV_LOG_ERROR, "Error allocating the encoding context.\n");
        *err = fatal(AVERROR(ENOMEM));
        return nullptr;
    }
    ost->enc_ctx->codec_type = type;
    ost->ref_par = avcodec_parameters_alloc();
    ost->pkt = av_packet_alloc();

    // Codec options whose specifiers match this stream and encoder go into encoder_opts before the
    // preset is loaded. This order is what gives them priority over the preset's values.
    if ((ret = select_codec_options(o->g->codec_opts, ost->enc ? ost->enc->id : AV_CODEC_ID_NONE, oc, st,
                                    ost->enc, &ost->encoder_opts)) < 0) {
        *err = ret;
        return nullptr;
    }
    if ((ret = load_stream_preset(o, oc, ost)) < 0) {
        *err = ret;
        return nullptr;
    }

    if (o->bitexact)
        ost->enc_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

    // -time_base sets the muxer stream's time base. Both parts must be positive and no larger than
    // INT_MAX. For example, "1/90000" is accepted, while "0/1" is rejected.
    std::string tb;
    if ((ret = MATCH_STR(time_bases, "time_base", oc, st, &tb)) < 0) {
        *err = ret;
        return nullptr;
    }
    if (!tb.empty()) {
        AVRational q;
        if (av_parse_ratio(&q, tb.c_str(), INT_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid time base: %s\n", tb.c_str());
            *err = fatal();
            return nullptr;
        }
        st->time_base = q;
    }
    tb.clear();
    // The string is cleared first so that an unmatched -enc_time_base cannot reuse the previous
    // value. Unlike the stream time base, only the denominator is checked here; a zero or negative
    // numerator is kept as given.
    if ((ret = MATCH_STR(enc_time_bases, "enc_time_base", oc, st, &tb)) < 0) {
        *err = ret;
        return nullptr;
    }
    if (!tb.empty()) {
        AVRational q;
        if (av_parse_ratio(&q, tb.c_str(), INT_MAX, 0, nullptr) < 0 || q.den <= 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid time base: %s\n", tb.c_str());
            *err = fatal();
            return nullptr;
        }
        ost->enc_timebase = q;
    }

    // INT64_MAX means no frame limit. It stays in place unless a -frames entry matches this
    // stream.
    ost->max_frames = INT64_MAX;
    if ((ret = MATCH_I64(max_frames, "frames", oc, st, &ost->max_frames)) < 0) {
        *err = ret;
        return nullptr;
    }
    // If any -frames entry has no specifier and this stream is not video, one warning is printed.
    // The break stops it from repeating for further entries.
    for (const SpecifierOpt& so : o->max_frames) {
        if (so.specifier.empty() && type != AVMEDIA_TYPE_VIDEO) {
            av_log(nullptr, AV_LOG_WARNING,
                   "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
            break;
        }
    }
    // -1 is the value kept when no -copypriorss entry matches.
    ost->copy_prior_start = -1;
    if ((ret = MATCH_INT(copy_prior_start, "copypriorss", oc, st, &ost->copy_prior_start)) < 0) {
        *err = ret;
        return nullptr;
    }

    std::string bsfs;
    if ((ret = MATCH_STR(bitstream_filters, "bsf", oc, st, &bsfs)) < 0) {
        *err = ret;
        return nullptr;
    }
    if (!bsfs.empty()) {
        // A comma-separated list of bitstream filters is parsed into one chain in bsf_ctx. When no
        // -bsf matches, bsf_ctx is left untouched.
        ret = av_bsf_list_parse_str(bsfs.c_str(), &ost->bsf_ctx);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs.c_str(),
                   av_err(ret));
            *err = fatal(ret);
            return nullptr;
        }
    }

    std::string tag;
    if ((ret = MATCH_STR(codec_tags, "tag", oc, st, &tag)) < 0) {
        *err = ret;
        return nullptr;
    }
    if (!tag.empty()) {
        char* next = nullptr;
        // The tag is first read as a number (strtol with base 0 takes decimal, 0x-hex or octal).
        // If characters remain, it is taken as a fourcc instead: padded with spaces or cut to 4
        // bytes and read little-endian. For example, "abc" becomes "abc " with 'a' in the low
        // byte.
        uint32_t t = (uint32_t)strtol(tag.c_str(), &next, 0);
        if (*next) {
            tag.resize(4, ' ');
            t = AV_RL32(tag.data());
        }
        // The same tag goes into both the stream parameters and the encoder context, so a stream
        // copy and an encoded stream both carry it.
        st->codecpar->codec_tag = t;
        ost->enc_ctx->codec_tag = t;
    }

    // -1 marks "not given"; any value of 0 or more turns on fixed quality. For example, q=2 gives
    // global_quality 2*FF_QP2LAMBDA, which is 236.
    double qscale = -1;
    if ((ret = MATCH_DBL(qscale, "q", oc, st, &qscale)) < 0) {
        *err = ret;
        return nullptr;
    }
    if (qscale >= 0) {
        ost->enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ost->enc_ctx->global_quality = (int)(FF_QP2LAMBDA * qscale);
    }
    if ((ret = MATCH_STR(disposition, "disposition", oc, st, &ost->disposition)) < 0) {
        *err = ret;
        return nullptr;
    }

    // Muxers that write codec headers once, in the file header, need the encoder to output its
    // global headers separately.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        ost->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    // Each stream gets its own copy of the scaler and resampler options, so the per-stream change
    // just below affects only this stream.
    av_dict_copy(&ost->sws_dict, o->g->sws_dict, 0);
    av_dict_copy(&ost->swr_opts, o->g->swr_opts, 0);
    // Encoders with exactly 24 bits per sample ask the resampler for 24-bit output precision.
    if (ost->enc && av_get_exact_bits_per_sample(ost->enc->id) == 24)
        av_dict_set(&ost->swr_opts, "output_sample_bits", "24", 0);

    ost->source_index = source_index;
    // A stream fed from an input syncs to that input by default; a -map sync spec can replace this
    // later. Clearing discard makes the demuxer deliver the input stream again, and the stream's
    // own discard goes back to the user's setting.
    if (source_index >= 0) {
        InputStream* ist = e.input_streams[source_index].get();
        ost->sync_ist = ist;
        ist->discard = 0;
        ist->st->discard = (AVDiscard)ist->user_set_discard;
    }
    // No packet has been muxed yet, so the last DTS starts as unset.
    ost->last_mux_dts = AV_NOPTS_VALUE;

    // The defaults are 128 queued packets and 50 MiB (52428800 bytes) of queued data, unless
    // -max_muxing_queue_size or -muxing_queue_data_threshold match this stream.
    int mqs = 128;
    if ((ret = MATCH_INT(max_muxing_queue_size, "max_muxing_queue_size", oc, st, &mqs)) < 0) {
        *err = ret;
        return nullptr;
    }
    ost->max_muxing_queue_size = mqs;
    int threshold = 50 * 1024 * 1024;
    if ((ret = MATCH_INT(muxing_queue_data_threshold, "muxing_queue_data_threshold", oc, st, &threshold)) <
        0) {
        *err = ret;
        return nullptr;
    }
    ost->muxing_queue_data_threshold = (size_t)threshold;
    return ost;
}

// Works out the filter description for an encoded stream: the text of a -filter_script file, or
// the -filter string. Giving both is fatal. With neither, the result is "null" for video and
// "anull" otherwise.
static int get_ost_filters(OptionsContext* o, AVFormatContext* oc, OutputStream* ost, std::string* out) {
    std::string script, filters;
    int ret;
    if ((ret = MATCH_STR(filter_scripts, "filter_script", oc, ost->st, &script)) < 0)
        return ret;
    if ((ret = MATCH_STR(filters, "filter", oc, ost->st, &filters)) < 0)
        return ret;
    if (!script.empty() && !filters.empty()) {
        av_log(nullptr, AV_LOG_ERROR, "Both -filter and -filter_script set for output stream #%d:%d.\n",
               ost->file_index, ost->index);
        return fatal();
    }
    if (!script.empty()) {
        int err = 0;
        *out = read_file_text(script.c_str(), &err);
        if (err < 0)
            return fatal(err);
        return 0;
    }
    if (!filters.empty()) {
        *out = filters;
        return 0;
    }
    *out = ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
    return 0;
}

// A stream copy cannot be filtered, so any -filter or -filter_script that matches the stream is
// fatal. The message shows the -filter string when one is set, and the script name otherwise.
static int check_streamcopy_filters(OptionsContext* o, AVFormatContext* oc, OutputStream* ost) {
    std::string script, filters;
    int ret;
    if ((ret = MATCH_STR(filter_scripts, "filter_script", oc, ost->st, &script)) < 0)
        return ret;
    if ((ret = MATCH_STR(filters, "filter", oc, ost->st, &filters)) < 0)
        return ret;
    if (!script.empty() || !filters.empty()) {
        av_log(nullptr, AV_LOG_ERROR,
               "%s '%s' was defined for %s output stream %d:%d but codec copy was selected.\n"
               "Filtering and streamcopy cannot be used together.\n",
               !filters.empty() ? "Filtergraph" : "Filtergraph script",
               !filters.empty() ? filters.c_str() : script.c_str(),
               av_get_media_type_string(ost->st->codecpar->codec_type), ost->file_index, ost->index);
        return fatal();
    }
    return 0;
}

// Reads 64 comma-separated quantizer coefficients into a buffer from av_malloc and hands it to the
// caller, which stores it in the encoder context. Fewer than 64 values is fatal, and text after
// the 64th value is ignored.
static int parse_matrix(const std::string& str, uint16_t** out) {
    auto* m = static_cast<uint16_t*>(av_malloc(sizeof(uint16_t) * 64));
    const char* p = str.c_str();
    for (int i = 0; i < 64; i++) {
        // atoi stops at the comma, so "16,17" gives 16 here. Text that is not numeric gives 0, and
        // the cast to uint16_t wraps values above 65535.
        m[i] = (uint16_t)atoi(p);
        if (i < 63) {
            p = strchr(p, ',');
            // A missing comma before the 64th value reports the index of the last coefficient
            // read. For example, a list of 10 values fails at coeff 9.
            if (!p) {
                av_log(nullptr, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", str.c_str(), i);
                av_free(m);
                return fatal();
            }
            p++;
        }
    }
    *out = m;
    return 0;
}

// The two-pass log PREFIX-N.log (N: the stream's index among all output streams of the run). libx264
// keeps its own statistics and gets the name as its stats file; for other encoders the second pass reads
// the log into the encoder and the first pass writes the encoder's statistics to it.
static int open_pass_log(OutputStream* ost, int do_pass) {
    char name[1024];
    // The stream was added just before this call, so size()-1 is its index. With no prefix, the
    // third stream of the run gets "ffmpeg2pass-2.log".
    snprintf(name, sizeof(name), "%s-%d.log",
             ost->logfile_prefix.empty() ? "ffmpeg2pass" : ost->logfile_prefix.c_str(),
             (int)engine().output_streams.size() - 1);
    if (!strcmp(ost->enc->name, "libx264")) {
        av_dict_set(&ost->encoder_opts, "stats", name, AV_DICT_DONT_OVERWRITE);
        return 0;
    }
    // With pass 2 set, the whole log is read first and duplicated into stats_in, because the local
    // string is freed on return. Any stats_in set earlier is freed before it is replaced.
    if (do_pass & 2) {
        int err = 0;
        std::string log = read_file_text(name, &err);
        if (err < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", name);
            return fatal(err);
        }
        av_freep(&ost->enc_ctx->stats_in);
        if (!(ost->enc_ctx->stats_in = av_strdup(log.c_str())))
            return fatal(AVERROR(ENOMEM));
    }
    // "wb" truncates the file. When do_pass is 3, the old log has already been read above, so the
    // same file can be rewritten during this run.
    if (do_pass & 1) {
        if (!(ost->logfile = fopen(name, "wb"))) {
            int err = errno;
            av_log(nullptr, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", name,
                   strerror(err));
            return fatal(AVERROR(err));
        }
    }
    return 0;
}

// Adds a video output stream, then applies the video options. Encoded streams take size, format,
// matrices, rate control, passes and filters; copied streams take only copyinkf and must have no
// filters.
static OutputStream* new_video_stream(OptionsContext* o, AVFormatContext* oc, int source_index, int* err) {
    Engine& e = engine();
    OutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_VIDEO, source_index, err);
    if (!ost)
        return nullptr;
    AVStream* st = ost->st;
    AVCodecContext* enc = ost->enc_ctx;
    int ret;
// CHECK stores a negative result in *err and returns null from the enclosing constructor. It stays
// defined for the audio and subtitle constructors and is removed after them.
#define CHECK(x)           \
    if ((ret = (x)) < 0) { \
        *err = ret;        \
        return nullptr;    \
    }
    std::string s;
    CHECK(MATCH_STR(frame_rates, "r", oc, st, &s));
    // Rates are parsed by av_parse_video_rate, so both "25" and "30000/1001" are accepted. An
    // unparsable value is fatal.
    if (!s.empty() && av_parse_video_rate(&ost->frame_rate, s.c_str()) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid framerate value: %s\n", s.c_str());
        *err = fatal();
        return nullptr;
    }
    s.clear();
    CHECK(MATCH_STR(max_frame_rates, "fpsmax", oc, st, &s));
    if (!s.empty() && av_parse_video_rate(&ost->max_frame_rate, s.c_str()) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid maximum framerate value: %s\n", s.c_str());
        *err = fatal();
        return nullptr;
    }
    // A nonzero numerator means the rate was set, and -r and -fpsmax cannot both be set on one
    // stream.
    if (ost->frame_rate.num && ost->max_frame_rate.num) {
        av_log(nullptr, AV_LOG_FATAL, "Only one of -fpsmax and -r can be set for a stream.\n");
        *err = fatal();
        return nullptr;
    }
    s.clear();
    // The global sync method is the default. A matching -fps_mode replaces it after a
    // case-insensitive name lookup.
    ost->vsync_method = e.video_sync_method;
    CHECK(MATCH_STR(fps_mode, "fps_mode", oc, st, &s));
    if (!s.empty()) {
        static const struct {
            const char* name;
            int method;
        } modes[] = {{"passthrough", VSYNC_PASSTHROUGH},
                     {"cfr", VSYNC_CFR},
                     {"vfr", VSYNC_VFR},
                     {"drop", VSYNC_DROP},
                     {"auto", VSYNC_AUTO}};
        auto mode = std::find_if(std::begin(modes), std::end(modes),
                                 [&](const auto& m) { return !av_strcasecmp(s.c_str(), m.name); });
        if (mode == std::end(modes)) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", s.c_str(),
                   ost->file_index, ost->index);
            *err = fatal();
            return nullptr;
        }
        ost->vsync_method = mode->method;
    }
    s.clear();
    CHECK(MATCH_STR(frame_aspect_ratios, "aspect", oc, st, &s));
    if (!s.empty()) {
        AVRational q;
        // Each part of the aspect ratio is limited to 255 when converted, so "16:9" is taken
        // exactly and a decimal such as "1.85" is approximated. Both parts must come out positive.
        if (av_parse_ratio(&q, s.c_str(), 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", s.c_str());
            *err = fatal();
            return nullptr;
        }
        ost->frame_aspect_ratio = q;
    }

    if (!ost->stream_copy) {
        s.clear();
        CHECK(MATCH_STR(frame_sizes, "s", oc, st, &s));
        // av_parse_video_size accepts "WxH", such as "1280x720", or a size abbreviation, and
        // writes straight into the encoder context.
        if (!s.empty() && av_parse_video_size(&enc->width, &enc->height, s.c_str()) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid frame size: %s.\n", s.c_str());
            *err = fatal();
            return nullptr;
        }
        enc->bits_per_raw_sample = e.frame_bits_per_raw_sample;
        s.clear();
        CHECK(MATCH_STR(frame_pix_fmts, "pix_fmt", oc, st, &s));
        const char* fmt = s.empty() ? nullptr : s.c_str();
        // A leading '+' sets keep_pix_fmt. "+" alone keeps the format without forcing one, while
        // "+yuv420p" both keeps and forces yuv420p.
        if (fmt && *fmt == '+') {
            ost->keep_pix_fmt = 1;
            if (!*++fmt)
                fmt = nullptr;
        }
        if (fmt && (enc->pix_fmt = av_get_pix_fmt(fmt)) == AV_PIX_FMT_NONE) {
            av_log(nullptr, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", fmt);
            *err = fatal();
            return nullptr;
        }
        // The stream takes the encoder context's sample aspect ratio as it stands at this point.
        st->sample_aspect_ratio = enc->sample_aspect_ratio;
        // The global intra-only setting forces a GOP size of 0.
        if (e.intra_only)
            enc->gop_size = 0;

        s.clear();
        CHECK(MATCH_STR(intra_matrices, "intra_matrix", oc, st, &s));
        if (!s.empty())
            CHECK(parse_matrix(s, &enc->intra_matrix));
        s.clear();
        CHECK(MATCH_STR(chroma_intra_matrices, "chroma_intra_matrix", oc, st, &s));
        if (!s.empty())
            CHECK(parse_matrix(s, &enc->chroma_intra_matrix));
        s.clear();
        CHECK(MATCH_STR(inter_matrices, "inter_matrix", oc, st, &s));
        if (!s.empty())
            CHECK(parse_matrix(s, &enc->inter_matrix));

        s.clear();
        CHECK(MATCH_STR(rc_overrides, "rc_override", oc, st, &s));
        // -rc_override holds "start,end,q" triples separated by '/'. A positive q fixes the
        // qscale; zero or a negative q sets a quality factor of -q/100 instead. For example,
        // "0,99,5/100,199,-80" gives qscale 5, then factor 0.8.
        if (!s.empty()) {
            std::vector<RcOverride> list;
            const char* p = s.c_str();
            while (p && *p) {
                int start, end, q;
                // Every triple must parse as three integers, or the run is fatal. A trailing '/'
                // ends the loop cleanly, because p then points at the terminating zero.
                if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
                    av_log(nullptr, AV_LOG_FATAL, "error parsing rc_override\n");
                    *err = fatal();
                    return nullptr;
                }
                RcOverride r{};
                r.start_frame = start;
                r.end_frame = end;
                if (q > 0) {
                    r.qscale = q;
                    r.quality_factor = 1.0;
                } else {
                    r.qscale = 0;
                    r.quality_factor = -q / 100.0f;
                }
                list.push_back(r);
                p = strchr(p, '/');
                if (p)
                    p++;
            }
            // The parsed entries are copied into an array from av_malloc_array, whose element
            // count is stored in rc_override_count.
            enc->rc_override = static_cast<RcOverride*>(av_malloc_array(list.size(), sizeof(RcOverride)));
            memcpy(enc->rc_override, list.data(), list.size() * sizeof(RcOverride));
            enc->rc_override_count = (int)list.size();
        }

        if (e.do_psnr)
            enc->flags |= AV_CODEC_FLAG_PSNR;

        // -pass is a bit mask: 1 means first pass, 2 means second pass, 3 means both. Each bit
        // sets its codec flag and is appended to the "flags" option, giving "+pass1+pass2" for 3.
        int do_pass = 0;
        CHECK(MATCH_INT(pass, "pass", oc, st, &do_pass));
        if (do_pass) {
            if (do_pass & 1) {
                enc->flags |= AV_CODEC_FLAG_PASS1;
                av_dict_set(&ost->encoder_opts, "flags", "+pass1", AV_DICT_APPEND);
            }
            if (do_pass & 2) {
                enc->flags |= AV_CODEC_FLAG_PASS2;
                av_dict_set(&ost->encoder_opts, "flags", "+pass2", AV_DICT_APPEND);
            }
        }
        // The log prefix has to be read before open_pass_log, which builds the log name from it.
        CHECK(MATCH_STR(passlogfiles, "passlogfile", oc, st, &ost->logfile_prefix));
        if (do_pass)
            CHECK(open_pass_log(ost, do_pass));
        CHECK(MATCH_STR(forced_key_frames, "force_key_frames", oc, st, &ost->forced_keyframes));
        CHECK(MATCH_INT(force_fps, "force_fps", oc, st, &ost->force_fps));
        CHECK(MATCH_INT(top_field_first, "top", oc, st, &ost->top_field_first));
        // Only encoded streams get a filter description; copied streams are checked for filters in
        // the else branch instead.
        CHECK(get_ost_filters(o, oc, ost, &ost->avfilter));
        CHECK(MATCH_INT(autoscale, "autoscale", oc, st, &ost->autoscale));
    } else {
        CHECK(MATCH_INT(copy_initial_nonkeyframes, "copyinkf", oc, st, &ost->copy_initial_nonkeyframes));
        CHECK(check_streamcopy_filters(o, oc, ost));
    }
    return ost;
}

// Adds an audio output stream. Encoded streams take channel count, sample format, rate, apad,
// filters and -map_channel; copied streams must have no filters.
static OutputStream* new_audio_stream(OptionsContext* o, AVFormatContext* oc, int source_index, int* err) {
    Engine& e = engine();
    OutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_AUDIO, source_index, err);
    if (!ost)
        return nullptr;
    AVStream* st = ost->st;
    AVCodecContext* enc = ost->enc_ctx;
    int ret;
    if (!ost->stream_copy) {
        int channels = 0;
        CHECK(MATCH_INT(audio_channels, "ac", oc, st, &channels));
        if (channels > 0) {
            // -ac above zero replaces whatever layout was there with an unordered layout of that
            // many channels. The uninit call releases the old layout first.
            av_channel_layout_uninit(&enc->ch_layout);
            enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
            enc->ch_layout.nb_channels = channels;
        }
        std::string sf;
        CHECK(MATCH_STR(sample_fmts, "sample_fmt", oc, st, &sf));
        if (!sf.empty() && (enc->sample_fmt = av_get_sample_fmt(sf.c_str())) == AV_SAMPLE_FMT_NONE) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid sample format '%s'\n", sf.c_str());
            *err = fatal();
            return nullptr;
        }
        // The sample rate is written straight into the encoder context; 0 stays as "not set" for
        // the filter constraints in open_output.
        CHECK(MATCH_INT(audio_sample_rate, "ar", oc, st, &enc->sample_rate));
        CHECK(MATCH_STR(apad, "apad", oc, st, &ost->apad));
        CHECK(get_ost_filters(o, oc, ost, &ost->avfilter));

        // -map_channel: build a pan filter for this stream. Its layout has one channel per map (a muted
        // map leaves its channel silent); -ac converts after it.
        std::string pan;
        int mapped = 0;
        // An entry applies when its output file and output stream are -1 (meaning any) or match
        // this file and stream. A file_idx of -1 marks a muted channel: it takes an output slot
        // but adds no pan term.
        for (const AudioChannelMap& m : o->audio_channel_maps) {
            if ((m.ofile_idx == -1 || m.ofile_idx == (int)e.output_files.size() - 1) &&
                (m.ostream_idx == -1 || m.ostream_idx == ost->index)) {
                InputStream* ist = source_index >= 0 ? e.input_streams[source_index].get() : nullptr;
                if (!ist && m.file_idx != -1) {
                    // fed from a complex graph: nothing says which input channel this is
                    av_log(nullptr, AV_LOG_ERROR, "Cannot determine input stream for channel mapping %d.%d\n",
                           (int)e.output_files.size() - 1, ost->index);
                    continue;
                }
                // Entries naming a different input file or stream than this stream's source are
                // skipped. They can apply to another output stream of the same file instead.
                if (ist && m.file_idx != -1 &&
                    (ist->file_index != m.file_idx || ist->st->index != m.stream_idx))
                    continue;
                if (m.file_idx != -1)
                    pan += "|c" + std::to_string(mapped) + "=c" + std::to_string(m.channel_idx);
                mapped++;
            }
        }
        if (mapped) {
            // When -ac was not given, the encoder gets one channel per map.
            if (enc->ch_layout.nb_channels == 0) {
                av_channel_layout_uninit(&enc->ch_layout);
                enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
                enc->ch_layout.nb_channels = mapped;
            }
            AVChannelLayout l{};
            // The pan layout is the default layout for the map count. For example, two maps give
            // "stereo", so args becomes "stereo|c0=c1".
            av_channel_layout_default(&l, mapped);
            char buf[128];
            av_channel_layout_describe(&l, buf, sizeof(buf));
            std::string args = buf + pan;
            av_log(nullptr, AV_LOG_INFO, "-map_channel is forwarded to lavfi similarly to -af pan=%s.\n",
                   args.c_str());
            // A stream with no source index is fed by a complex graph, so the pan is stored for
            // later. Otherwise it replaces the pass-through "anull" or goes in front of the user's
            // audio filters.
            if (source_index < 0)
                ost->channel_map_pan = args;  // added after the complex graph's output
            else if (ost->avfilter == "anull")
                ost->avfilter = "pan=" + args;
            else
                ost->avfilter = "pan=" + args + "," + ost->avfilter;
        }
    } else {
        CHECK(check_streamcopy_filters(o, oc, ost));
    }
    return ost;
}

static OutputStream* new_data_stream(OptionsContext* o, AVFormatContext* oc, int source_index, int* err) {
    OutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_DATA, source_index, err);
    // Data streams can only be copied; a data stream set up for encoding is fatal.
    if (ost && !ost->stream_copy) {
        av_log(nullptr, AV_LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n");
        *err = fatal();
        return nullptr;
    }
    return ost;
}

static OutputStream* new_unknown_stream(OptionsContext* o, AVFormatContext* oc, int source_index, int* err) {
    OutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_UNKNOWN, source_index, err);
    // Unknown streams follow the same rule as data streams.
    if (ost && !ost->stream_copy) {
        av_log(nullptr, AV_LOG_FATAL, "Unknown stream encoding not supported yet (only streamcopy)\n");
        *err = fatal();
        return nullptr;
    }
    return ost;
}

static OutputStream* new_attachment_stream(OptionsContext* o, AVFormatContext* oc, int source_index,
                                           int* err) {
    OutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_ATTACHMENT, source_index, err);
    if (ost)
        ost->stream_copy = 1;
    return ost;
}

static OutputStream* new_subtitle_stream(OptionsContext* o, AVFormatContext* oc, int source_index, int* err) {
    OutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_SUBTITLE, source_index, err);
    if (!ost)
        return nullptr;
    int ret;
    // Encoded subtitles take only a frame size from the options. Copied subtitle streams, unlike
    // video and audio, are not checked for filters.
    if (!ost->stream_copy) {
        std::string s;
        CHECK(MATCH_STR(frame_sizes, "s", oc, ost->st, &s));
        if (!s.empty() && av_parse_video_size(&ost->enc_ctx->width, &ost->enc_ctx->height, s.c_str()) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid frame size: %s.\n", s.c_str());
            *err = fatal();
            return nullptr;
        }
    }
    return ost;
}
#undef CHECK

// Binds an output of a complex filter graph to a new video or audio output stream with no input
// source. Stream copy and per-stream filters are rejected, since the graph supplies the frames.
static int init_output_filter(OutputFilter* ofilter, OptionsContext* o, AVFormatContext* oc) {
    Engine& e = engine();
    OutputStream* ost = nullptr;
    int err = 0;
    switch (ofilter->type) {
        case AVMEDIA_TYPE_VIDEO:
            ost = new_video_stream(o, oc, -1, &err);
            break;
        case AVMEDIA_TYPE_AUDIO:
            ost = new_audio_stream(o, oc, -1, &err);
            break;
        default:
            av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters are supported currently.\n");
            return fatal();
    }
    if (!ost)
        return err;
    // The stream and the filter output point at each other. format -1 leaves the filter format
    // open until open_output sets the encoder constraints.
    ost->filter = ofilter;
    ofilter->ost = ost;
    ofilter->format = -1;
    if (ost->stream_copy) {
        av_log(nullptr, AV_LOG_ERROR,
               "Streamcopy requested for output stream %d:%d, which is fed from a complex filtergraph. "
               "Filtering "
               "and streamcopy cannot be used together.\n",
               ost->file_index, ost->index);
        return fatal();
    }
    // Any filter description other than the pass-through default means the user gave -vf, -af or
    // -filter for a graph-fed stream. That conflicts with the graph, so it is fatal.
    if (ost->avfilter != "null" && ost->avfilter != "anull") {
        av_log(nullptr, AV_LOG_ERROR,
               "%s '%s' was specified through the %s option for output stream %d:%d, which is fed from a "
               "complex "
               "filtergraph.\n-%s and -filter_complex cannot be used together for the same stream.\n",
               "Filtergraph", ost->avfilter.c_str(), "-vf/-af/-filter", ost->file_index, ost->index,
               "vf/af/filter");
        return fatal();
    }
    (void)e;
    // avfilter_inout_free nulls out_tmp. Both the unlabeled-output loop and the label lookup in
    // open_output skip outputs whose out_tmp is null, so each graph output can be bound only once.
    avfilter_inout_free(&ofilter->out_tmp);
    return 0;
}

int assert_file_overwrite(const char* filename) {
    Engine& e = engine();
    const char* proto_name = avio_find_protocol_name(filename);
    // Giving both -y and -n is fatal before any file is checked.
    if (e.file_overwrite && e.no_file_overwrite) {
        fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        return fatal();
    }
    if (!e.file_overwrite) {
        // Only local files on the "file" protocol are checked. An existing file without -y leads
        // to a prompt when stdin interaction is allowed and -n is not set; otherwise the run ends.
        if (proto_name && !strcmp(proto_name, "file") && avio_check(filename, 0) == 0) {
            if (e.stdin_interaction && !e.no_file_overwrite) {
                fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", filename);
                fflush(stderr);
                if (!read_yesno()) {
                    av_log(nullptr, AV_LOG_FATAL, "Not overwriting - exiting\n");
                    return fatal();
                }
            } else {
                av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", filename);
                return fatal();
            }
        }
    }
    // This test runs even with -y. An output name that exactly matches the URL of an input opened
    // through a file is fatal, because the input would be overwritten while it is read.
    if (proto_name && !strcmp(proto_name, "file")) {
        for (size_t i = 0; i < e.input_files.size(); i++) {
            InputFile* f = e.input_files[i].get();
            if (f->ctx->iformat->flags & AVFMT_NOFILE)
                continue;
            if (!strcmp(filename, f->ctx->url)) {
                av_log(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", filename, (int)i);
                av_log(nullptr, AV_LOG_WARNING, "FFmpeg cannot edit existing files in-place.\n");
                return fatal();
            }
        }
    }
    return 0;
}

// Parses a metadata specifier: "g" for global, "s[:spec]" for streams, "c[:N]" for a chapter,
// "p[:N]" for a program. An empty specifier means global. For example, "s:a:0" gives stream spec
// "a:0", and "p:1" gives index 1.
static int parse_meta_type(const char* arg, char* type, int* index, const char** stream_spec) {
    if (*arg) {
        *type = *arg;
        switch (*arg) {
            case 'g':
                break;
            case 's':
                // After 's', only the end of the string or ':' is allowed, so "sx" is fatal. A
                // bare "s" gives an empty stream spec.
                if (*(++arg) && *arg != ':') {
                    av_log(nullptr, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", arg);
                    return fatal();
                }
                *stream_spec = *arg == ':' ? arg + 1 : "";
                break;
            case 'c':
            case 'p':
                // Without ':', the index is left as the caller set it (0 in both callers). The
                // number is read with base 0, so it may be negative; callers check the range.
                if (*(++arg) == ':')
                    *index = (int)strtol(++arg, nullptr, 0);
                break;
            default:
                av_log(nullptr, AV_LOG_FATAL, "Invalid metadata type %c.\n", *arg);
                return fatal();
        }
    } else {
        *type = 'g';
    }
    return 0;
}

// Applies each -metadata key=value to the target its specifier picks. An empty value gives a null
// value to av_dict_set, which deletes the key. For example, "title=" removes the title.
static int apply_metadata(OptionsContext* o, AVFormatContext* oc) {
    for (const SpecifierOpt& so : o->metadata) {
        const char* val = strchr(so.str.c_str(), '=');
        if (!val) {
            av_log(nullptr, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", so.str.c_str());
            return fatal();
        }
        // The key is everything before the first '=', so the value may contain '='.
        std::string key(so.str.c_str(), val - so.str.c_str());
        val++;
        char type = 'g';
        int index = 0;
        const char* stream_spec = nullptr;
        int ret = parse_meta_type(so.specifier.c_str(), &type, &index, &stream_spec);
        if (ret < 0)
            return ret;
        const char* v = *val ? val : nullptr;
        if (type == 's') {
            for (unsigned j = 0; j < oc->nb_streams; j++) {
                int m = match_stream_specifier(oc, oc->streams[j], stream_spec);
                if (m < 0)
                    return fatal(m);
                if (m > 0)
                    av_dict_set(&oc->streams[j]->metadata, key.c_str(), v, 0);
            }
        } else if (type == 'g') {
            av_dict_set(&oc->metadata, key.c_str(), v, 0);
        } else if (type == 'c') {
            // Chapter and program indexes must refer to ones already on the output context; an
            // out-of-range index is fatal.
            if (index < 0 || index >= (int)oc->nb_chapters) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid %s index %d in metadata specifier.\n", "chapter",
                       index);
                return fatal();
            }
            av_dict_set(&oc->chapters[index]->metadata, key.c_str(), v, 0);
        } else if (type == 'p') {
            if (index < 0 || index >= (int)oc->nb_programs) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid %s index %d in metadata specifier.\n", "program",
                       index);
                return fatal();
            }
            av_dict_set(&oc->programs[index]->metadata, key.c_str(), v, 0);
        }
    }
    return 0;
}

// Handles one -map_metadata entry, copying one input dictionary into the matching output
// dictionaries. Every kind the entry touches is marked manual, which turns off the automatic copy
// that open_output would otherwise do for that kind.
static int copy_metadata(const std::string& outspec, const std::string& inspec, AVFormatContext* oc,
                         AVFormatContext* ic, OptionsContext* o) {
    char type_in = 'g', type_out = 'g';
    const char* istream_spec = nullptr;
    const char* ostream_spec = nullptr;
    int idx_in = 0, idx_out = 0;
    int ret;
    if ((ret = parse_meta_type(inspec.c_str(), &type_in, &idx_in, &istream_spec)) < 0)
        return ret;
    if ((ret = parse_meta_type(outspec.c_str(), &type_out, &idx_out, &ostream_spec)) < 0)
        return ret;
    if (!ic) {
        // A negative input index strips what the output specifier names; without one, every kind.
        bool all = outspec.empty();
        o->metadata_global_manual |= all || type_out == 'g';
        o->metadata_streams_manual |= all || type_out == 's';
        o->metadata_chapters_manual |= all || type_out == 'c';
        return 0;
    }
    // Both sides count, so "-map_metadata:s 0:g" marks streams and global metadata as manual.
    if (type_in == 'g' || type_out == 'g')
        o->metadata_global_manual = 1;
    if (type_in == 's' || type_out == 's')
        o->metadata_streams_manual = 1;
    if (type_in == 'c' || type_out == 'c')
        o->metadata_chapters_manual = 1;
    // A chapter or program that does not exist (on the output side: not yet, as chapters are copied and
    // programs made after the maps) ends the run rather than dropping the map.
    auto meta_of = [](AVFormatContext* ctx, char type, int idx, AVDictionary*** meta) -> int {
        *meta = nullptr;
        if (type == 'g') {
            *meta = &ctx->metadata;
        } else if (type == 'c' || type == 'p') {
            int count = type == 'c' ? (int)ctx->nb_chapters : (int)ctx->nb_programs;
            if (idx < 0 || idx >= count) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
                       type == 'c' ? "chapter" : "program", idx);
                return fatal();
            }
            *meta = type == 'c' ? &ctx->chapters[idx]->metadata : &ctx->programs[idx]->metadata;
        }
        return 0;
    };
    AVDictionary** meta_in = nullptr;
    // On the input side, only the first stream that matches the spec is used. If no stream
    // matches, the run ends.
    if (type_in == 's') {
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            int m = match_stream_specifier(ic, ic->streams[i], istream_spec);
            if (m < 0)
                return fatal(m);
            if (m > 0) {
                meta_in = &ic->streams[i]->metadata;
                break;
            }
        }
        if (!meta_in) {
            av_log(nullptr, AV_LOG_FATAL, "Stream specifier %s does not match  any streams.\n", istream_spec);
            return fatal();
        }
    } else if ((ret = meta_of(ic, type_in, idx_in, &meta_in)) < 0) {
        return ret;
    }
    AVDictionary** meta_out = nullptr;
    // For an output stream spec, the target dictionaries are found per stream in the loop below,
    // so meta_of is not called for them.
    if (type_out != 's' && (ret = meta_of(oc, type_out, idx_out, &meta_out)) < 0)
        return ret;
    if (!meta_in)
        return 0;
    if (type_out == 's') {
        for (unsigned i = 0; i < oc->nb_streams; i++) {
            int m = match_stream_specifier(oc, oc->streams[i], ostream_spec);
            if (m < 0)
                return fatal(m);
            if (m > 0)
                av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE);
        }
    } else if (meta_out) {
        av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
    }
    return 0;
}

static int copy_chapters(InputFile* ifile, OutputFile* ofile, AVFormatContext* os, int copy_metadata_flag) {
    AVFormatContext* is = ifile->ctx;
    // When no start time is set, the shift is 0 (ts_offset is not used then). Otherwise it is
    // start minus the input's ts_offset, kept in AV_TIME_BASE units.
    int64_t ts_off =
        av_rescale_q(ofile->start_time == AV_NOPTS_VALUE ? 0 : ofile->start_time - ifile->ts_offset,
                     AV_TIME_BASE_Q, AV_TIME_BASE_Q);
    for (unsigned i = 0; i < is->nb_chapters; i++) {
        AVChapter* in_ch = is->chapters[i];
        int64_t start = av_rescale_q(ts_off, AV_TIME_BASE_Q, in_ch->time_base);
        int64_t rt = ofile->recording_time == INT64_MAX
                         ? INT64_MAX
                         : av_rescale_q(ofile->recording_time, AV_TIME_BASE_Q, in_ch->time_base);
        // Chapters that end before the new start are dropped. The first chapter that starts after
        // start plus the recording time ends the scan, so any chapters after it are skipped too.
        if (in_ch->end < start)
            continue;
        if (rt != INT64_MAX && in_ch->start > rt + start)
            break;
        auto* out_ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!out_ch)
            return AVERROR(ENOMEM);
        out_ch->id = in_ch->id;
        out_ch->time_base = in_ch->time_base;
        // Start times before the cut are clamped to 0. End times are limited to the recording time
        // when one is set.
        out_ch->start = FFMAX(0, in_ch->start - start);
        out_ch->end = rt != INT64_MAX ? FFMIN(rt, in_ch->end - start) : in_ch->end - start;
        if (copy_metadata_flag)
            av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
        // The chapter array grows one entry at a time. If growing fails, the new chapter and its
        // metadata are freed and the array is left unchanged.
        auto** chapters =
            static_cast<AVChapter**>(av_realloc_array(os->chapters, os->nb_chapters + 1, sizeof(AVChapter*)));
        if (!chapters) {
            av_dict_free(&out_ch->metadata);
            av_free(out_ch);
            return AVERROR(ENOMEM);
        }
        os->chapters = chapters;
        os->chapters[os->nb_chapters++] = out_ch;
    }
    return 0;
}

// Builds one output file from the options gathered for it. The steps run in order: time limits,
// the format context, graph outputs and streams, attachments, filter setup, opening the output,
// and finally metadata, chapters and programs. Stream creation relies on the file already being
// registered in output_files.
int open_output(OptionsContext* o, const char* filename) {
    Engine& e = engine();
    // -t wins over -to: the stop time is dropped with a warning.
    if (o->stop_time != INT64_MAX && o->recording_time != INT64_MAX) {
        o->stop_time = INT64_MAX;
        av_log(nullptr, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    }
    // -to becomes a duration measured from -ss. For example, -ss 5 -to 20 gives a recording time
    // of 15 s (15000000 in AV_TIME_BASE units).
    if (o->stop_time != INT64_MAX && o->recording_time == INT64_MAX) {
        int64_t start = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
        // A stop time at or before the start marks the run failed and returns 0 before anything is
        // registered, so option parsing continues with the next file.
        if (o->stop_time <= start) {
            // The file is skipped; parsing goes on.
            av_log(nullptr, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            mark_run_failed();
            return 0;
        }
        o->recording_time = o->stop_time - start;
    }

    auto of_owned = std::make_unique<OutputFile>();
    OutputFile* of = of_owned.get();
    // ost_index is where this file's streams begin in output_streams. Every later loop here scans
    // from it to the end of that list.
    of->ost_index = (int)e.output_streams.size();
    of->recording_time = o->recording_time;
    of->start_time = o->start_time;
    of->limit_filesize = o->limit_filesize;
    of->shortest = o->shortest;
    av_dict_copy(&of->opts, o->g->format_opts, 0);
    // The file is registered before any stream is made, because new_output_stream takes its file
    // index from the size of this list.
    e.output_files.push_back(std::move(of_owned));
    int file_index = (int)e.output_files.size() - 1;

    // "-" means the standard output, through the pipe protocol.
    if (!strcmp(filename, "-"))
        filename = "pipe:";

    AVFormatContext* oc = nullptr;
    // -f picks the muxer by name; without it, the muxer is guessed from the file name.
    int err = avformat_alloc_output_context2(&oc, nullptr, o->format.empty() ? nullptr : o->format.c_str(),
                                             filename);
    if (!oc) {
        print_error(filename, err);
        return fatal(err);
    }
    of->ctx = oc;
    // The recording time, when set, is passed on as the context's duration.
    if (o->recording_time != INT64_MAX)
        oc->duration = o->recording_time;
    oc->interrupt_callback.callback = io_interrupt_check;
    oc->interrupt_callback.opaque = nullptr;
    // A control-message callback is installed only when one has been registered.
    if (AppControlMessageCallback cb = app_control_message_cb.load())
        oc->control_message_cb = cb;

    int format_flags = 0;
    const AVDictionaryEntry* fl = av_dict_get(o->g->format_opts, "fflags", nullptr, 0);
    // The "fflags" string from the format options is evaluated against the context's own option
    // definition to get its bit values. If that option cannot be found, the run fails.
    if (fl) {
        const AVOption* opt = av_opt_find(oc, "fflags", nullptr, 0, 0);
        if (!opt)
            return fatal();
        av_opt_eval_flags(oc, opt, fl->value, &format_flags);
    }
    if (o->bitexact) {
        format_flags |= AVFMT_FLAG_BITEXACT;
        oc->flags |= AVFMT_FLAG_BITEXACT;
    }

    // Unlabeled outputs of complex graphs go to the first output file.
    for (auto& fg : e.filtergraphs) {
        for (OutputFilter* ofilter : fg->outputs) {
            if (!ofilter->out_tmp || ofilter->out_tmp->name)
                continue;
            switch (ofilter->type) {
                case AVMEDIA_TYPE_VIDEO:
                    // An unlabeled graph output turns off automatic selection of its media type
                    // for this file, so the graph's output takes that stream slot.
                    o->video_disable = 1;
                    break;
                case AVMEDIA_TYPE_AUDIO:
                    o->audio_disable = 1;
                    break;
                case AVMEDIA_TYPE_SUBTITLE:
                    o->subtitle_disable = 1;
                    break;
                default:
                    break;
            }
            int ret = init_output_filter(ofilter, o, oc);
            if (ret < 0)
                return ret;
        }
    }

    // Without -map, at most one video stream, one audio stream and one subtitle stream are chosen,
    // plus every data stream whose codec fits. With -map, each enabled map entry creates a stream.
    if (o->stream_maps.empty()) {
        // video: the largest picture, preferring streams that delivered packets and default streams
        if (!o->video_disable &&
            av_guess_codec(oc->oformat, nullptr, filename, nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
            int64_t area = 0;
            int idx = -1;
            // The format is asked about its default video codec. When the answer is the APIC tag,
            // only attached pictures can be chosen.
            int qcr = avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
            for (size_t i = 0; i < e.input_streams.size(); i++) {
                InputStream* ist = e.input_streams[i].get();
                if (ist->user_set_discard == AVDISCARD_ALL)
                    continue;
                if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
                    continue;
                // Score = width*height, plus 100000000 if the stream has delivered packets, plus
                // 5000000 if it is a default stream. For example, a 1920x1080 default stream that
                // has delivered packets scores 107073600, which beats any stream with no packets.
                int64_t score = (int64_t)ist->st->codecpar->width * ist->st->codecpar->height +
                                100000000 * !!(ist->st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                                5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
                // Unless the format asks for attached pictures, an attached picture scores 1, so
                // it is picked only when no other video stream scores higher.
                if (qcr != MKTAG('A', 'P', 'I', 'C') && (ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                    score = 1;
                if (score > area) {
                    if (qcr == MKTAG('A', 'P', 'I', 'C') &&
                        !(ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                        continue;
                    area = score;
                    idx = (int)i;
                }
            }
            // A stream is added only if some candidate scored above 0.
            if (idx >= 0 && !new_video_stream(o, oc, idx, &err))
                return err;
        }
        // audio: the most channels, with the same preferences
        if (!o->audio_disable &&
            av_guess_codec(oc->oformat, nullptr, filename, nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE) {
            int best = 0, idx = -1;
            for (size_t i = 0; i < e.input_streams.size(); i++) {
                InputStream* ist = e.input_streams[i].get();
                if (ist->user_set_discard == AVDISCARD_ALL)
                    continue;
                if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                    continue;
                // a stream without channels counts only once it has delivered packets
                if (!ist->st->codecpar->ch_layout.nb_channels &&
                    !(ist->st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS))
                    continue;
                // The audio score is the channel count plus the same two bonuses. For example, 6
                // channels with packets and the default flag give 105000006.
                int score = ist->st->codecpar->ch_layout.nb_channels +
                            100000000 * !!(ist->st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                            5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
                if (score > best) {
                    best = score;
                    idx = (int)i;
                }
            }
            if (idx >= 0 && !new_audio_stream(o, oc, idx, &err))
                return err;
        }
        // subtitles: the first one the output can take
        std::string sub_codec = match_per_type(o->codec_names, "s");
        // Subtitles are picked only when the format has a subtitle encoder available or -scodec
        // was given. Unlike video and audio, discarded inputs are not skipped here.
        if (!o->subtitle_disable &&
            (avcodec_find_encoder(oc->oformat->subtitle_codec) || !sub_codec.empty())) {
            for (size_t i = 0; i < e.input_streams.size(); i++) {
                InputStream* ist = e.input_streams[i].get();
                if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
                    continue;
                const AVCodecDescriptor* input_desc = avcodec_descriptor_get(ist->st->codecpar->codec_id);
                const AVCodecDescriptor* output_desc = avcodec_descriptor_get(oc->oformat->subtitle_codec);
                const AVCodec* input_codec = avcodec_find_decoder(ist->st->codecpar->codec_id);
                const AVCodec* output_codec = avcodec_find_encoder(oc->oformat->subtitle_codec);
                // A named -scodec takes the first subtitle input. Otherwise the input must be
                // decodable and of the same kind (text or bitmap) as the format's default subtitle
                // codec.
                if (!sub_codec.empty() || (input_codec && output_codec && input_desc && output_desc &&
                                           (((input_desc->props & AV_CODEC_PROP_TEXT_SUB) &&
                                             (output_desc->props & AV_CODEC_PROP_TEXT_SUB)) ||
                                            ((input_desc->props & AV_CODEC_PROP_BITMAP_SUB) &&
                                             (output_desc->props & AV_CODEC_PROP_BITMAP_SUB))))) {
                    if (!new_subtitle_stream(o, oc, (int)i, &err))
                        return err;
                    break;
                }
            }
        }
        // data: streams of the format's data codec
        std::string data_codec = match_per_type(o->codec_names, "d");
        if (!o->data_disable) {
            AVCodecID codec_id = av_guess_codec(oc->oformat, nullptr, filename, nullptr, AVMEDIA_TYPE_DATA);
            for (size_t i = 0; i < e.input_streams.size(); i++) {
                InputStream* ist = e.input_streams[i].get();
                if (ist->user_set_discard == AVDISCARD_ALL)
                    continue;
                // Every data stream whose codec id matches the format's guessed data codec is
                // added, or any data stream when -dcodec was given. Nothing is added when the
                // format has no data codec.
                if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
                    (!data_codec.empty() || ist->st->codecpar->codec_id == codec_id) &&
                    codec_id != AV_CODEC_ID_NONE)
                    if (!new_data_stream(o, oc, (int)i, &err))
                        return err;
            }
        }
    } else {
        for (const StreamMap& map : o->stream_maps) {
            if (map.disabled)
                continue;
            // A labeled map binds the first graph output with that label. Outputs already bound
            // have a null out_tmp, so they cannot be found again.
            if (!map.linklabel.empty()) {
                OutputFilter* found = nullptr;
                for (auto& fg : e.filtergraphs) {
                    for (OutputFilter* ofilter : fg->outputs) {
                        if (ofilter->out_tmp && ofilter->out_tmp->name &&
                            map.linklabel == ofilter->out_tmp->name) {
                            found = ofilter;
                            break;
                        }
                    }
                    if (found)
                        break;
                }
                if (!found) {
                    av_log(nullptr, AV_LOG_FATAL,
                           "Output with label '%s' does not exist in any defined filter graph, or was "
                           "already used "
                           "elsewhere.\n",
                           map.linklabel.c_str());
                    return fatal();
                }
                int ret = init_output_filter(found, o, oc);
                if (ret < 0)
                    return ret;
                continue;
            }
            // The global input stream index is the input file's first stream index plus the
            // stream's index inside that file.
            int src_idx = e.input_files[map.file_index]->ist_index + map.stream_index;
            InputStream* ist = e.input_streams[src_idx].get();
            AVMediaType type = ist->st->codecpar->codec_type;
            if (e.ignore_unknown_streams && type == AVMEDIA_TYPE_UNKNOWN)
                continue;
            // The -vn, -an, -sn and -dn options drop explicitly mapped streams of their type as
            // well.
            if ((o->subtitle_disable && type == AVMEDIA_TYPE_SUBTITLE) ||
                (o->video_disable && type == AVMEDIA_TYPE_VIDEO) ||
                (o->audio_disable && type == AVMEDIA_TYPE_AUDIO) ||
                (o->data_disable && type == AVMEDIA_TYPE_DATA))
                continue;
            OutputStream* ost = nullptr;
            switch (type) {
                case AVMEDIA_TYPE_VIDEO:
                    ost = new_video_stream(o, oc, src_idx, &err);
                    break;
                case AVMEDIA_TYPE_AUDIO:
                    ost = new_audio_stream(o, oc, src_idx, &err);
                    break;
                case AVMEDIA_TYPE_SUBTITLE:
                    ost = new_subtitle_stream(o, oc, src_idx, &err);
                    break;
                case AVMEDIA_TYPE_DATA:
                    ost = new_data_stream(o, oc, src_idx, &err);
                    break;
                case AVMEDIA_TYPE_ATTACHMENT:
                    ost = new_attachment_stream(o, oc, src_idx, &err);
                    break;
                default:
                    // Unsupported types are copied with -copy_unknown. With -ignore_unknown they
                    // are skipped with a warning; otherwise the run ends.
                    if (e.copy_unknown_streams) {
                        ost = new_unknown_stream(o, oc, src_idx, &err);
                        break;
                    }
                    av_log(nullptr, e.ignore_unknown_streams ? AV_LOG_WARNING : AV_LOG_FATAL,
                           "Cannot map stream #%d:%d - unsupported type.\n", map.file_index,
                           map.stream_index);
                    if (!e.ignore_unknown_streams) {
                        av_log(nullptr, AV_LOG_FATAL,
                               "If you want unsupported types ignored instead of failing, please use the "
                               "-ignore_unknown option\nIf you want them copied, please use -copy_unknown\n");
                        return fatal();
                    }
                    continue;
            }
            if (!ost)
                return err;
            // The map's sync stream replaces the default set in new_output_stream, which was the
            // source stream.
            int sync_idx = e.input_files[map.sync_file_index]->ist_index + map.sync_stream_index;
            ost->sync_ist = e.input_streams[sync_idx].get();
        }
    }

    // attachments
    for (const std::string& path : o->attachments) {
        AVIOContext* pb = nullptr;
        // Each -attach file is opened for reading through the output's interrupt callback. Its
        // size must be known and above 0.
        int ret = avio_open2(&pb, path.c_str(), AVIO_FLAG_READ, &oc->interrupt_callback, nullptr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Could not open attachment file %s.\n", path.c_str());
            return fatal(ret);
        }
        int64_t len = avio_size(pb);
        if (len <= 0) {
            av_log(nullptr, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", path.c_str());
            avio_closep(&pb);
            return fatal();
        }
        OutputStream* ost = new_attachment_stream(o, oc, -1, &err);
        if (!ost) {
            avio_closep(&pb);
            return err;
        }
        // The whole file becomes the stream's extradata, followed by zeroed padding bytes.
        auto* data = static_cast<uint8_t*>(av_malloc(len + AV_INPUT_BUFFER_PADDING_SIZE));
        avio_read(pb, data, (int)len);
        memset(data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        ost->st->codecpar->extradata = data;
        ost->st->codecpar->extradata_size = (int)len;
        ost->attachment_filename = path;
        ost->finished = ENCODER_FINISHED | MUXER_FINISHED;  // no packets: the data goes with the header
        // The "filename" tag is the part after the last '/', so "fonts/a.ttf" gives "a.ttf". An
        // existing tag is kept.
        const char* p = strrchr(path.c_str(), '/');
        av_dict_set(&ost->st->metadata, "filename", (p && *p) ? p + 1 : path.c_str(), AV_DICT_DONT_OVERWRITE);
        avio_closep(&pb);
    }

    // A file with no streams, when its format needs streams, is skipped: the run is marked failed
    // and 0 is returned.
    if (!oc->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
        av_dump_format(oc, file_index, oc->url, 1);
        av_log(nullptr, AV_LOG_ERROR, "Output file #%d does not contain any stream\n", file_index);
        mark_run_failed();
        return 0;
    }

    // Codec options that no stream of this file used are checked here. Only this file's range of
    // output streams is passed in.
    int ret = check_unused_codec_options(o->g->codec_opts, of->ost_index, (int)e.output_streams.size(), true,
                                         file_index, filename);
    if (ret < 0)
        return ret;

    // Encoded audio and video streams get a simple filter graph from their source stream.
    for (size_t i = of->ost_index; i < e.output_streams.size(); i++) {
        OutputStream* ost = e.output_streams[i].get();
        // Graph-fed streams, copied streams and streams with no source are skipped. Each remaining
        // stream's input must be decoded, while only video and audio get a simple graph.
        if (ost->filter || !ost->encoding_needed || ost->source_index < 0)
            continue;
        InputStream* ist = e.input_streams[ost->source_index].get();
        ist->decoding_needed |= DECODING_FOR_OST;
        AVMediaType type = ost->st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
            ret = init_simple_filtergraph(ist, ost);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Error initializing a simple filtergraph between streams %d:%d->%d:%d\n",
                       ist->file_index, ist->st->index, ost->file_index, ost->index);
                return fatal(ret);
            }
        }
    }

    // Filter output constraints from the encoders.
    for (size_t i = of->ost_index; i < e.output_streams.size(); i++) {
        OutputStream* ost = e.output_streams[i].get();
        OutputFilter* f = ost->filter;
        if (!f)
            continue;
        AVCodecContext* enc = ost->enc_ctx;
        switch (ost->st->codecpar->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                // For video, the filter output takes the stream's frame rate and the encoder size;
                // a size of 0 leaves the dimension open. The pixel format is left open at -1.
                f->frame_rate = ost->frame_rate;
                f->format = -1;
                f->width = enc->width;
                f->height = enc->height;
                break;
            case AVMEDIA_TYPE_AUDIO:
                // An audio sample format set by the user is forced. Otherwise the encoder's
                // supported formats, if it lists any, become the allowed set.
                f->format = enc->sample_fmt != AV_SAMPLE_FMT_NONE ? enc->sample_fmt : -1;
                if (f->format < 0 && ost->enc && ost->enc->sample_fmts) {
                    for (const AVSampleFormat* p = ost->enc->sample_fmts; *p != AV_SAMPLE_FMT_NONE; p++)
                        f->formats.push_back(*p);
                }
                // A rate of 0 means unset, and the encoder's supported rates are offered instead;
                // that list ends at a 0 entry.
                f->sample_rate = enc->sample_rate;
                if (!f->sample_rate && ost->enc && ost->enc->supported_samplerates) {
                    for (const int* p = ost->enc->supported_samplerates; *p; p++)
                        f->sample_rates.push_back(*p);
                }
                // For example, -ac 6 with no layout gives the default 6-channel layout, 5.1.
                if (enc->ch_layout.nb_channels) {
                    // A channel count without a layout gets the default layout for that count.
                    if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                        av_channel_layout_default(&f->ch_layout, enc->ch_layout.nb_channels);
                    else
                        av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
                } else if (ost->enc && ost->enc->ch_layouts) {
                    // The encoder's layout list ends at an entry with zero channels.
                    for (const AVChannelLayout* p = ost->enc->ch_layouts; p->nb_channels; p++)
                        f->ch_layouts.push_back(*p);
                }
                break;
            default:
                break;
        }
    }

    // Formats that do their own I/O are not opened here. An image2 output whose name has no
    // frame-number pattern still goes through the overwrite check, because every frame is written
    // to that one name.
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        if ((ret = assert_file_overwrite(filename)) < 0)
            return ret;
        // For a network URL the connection is made here.
        if ((err = avio_open2(&oc->pb, filename, AVIO_FLAG_WRITE, &oc->interrupt_callback, &of->opts)) < 0) {
            print_error(filename, err);
            return fatal(err);
        }
    } else if (!strcmp(oc->oformat->name, "image2") && !av_filename_number_test(filename)) {
        if ((ret = assert_file_overwrite(filename)) < 0)
            return ret;
    }

    // Both values are converted from seconds to microseconds: 0.5 s of preload becomes 500000, and
    // a 0.7 s max delay becomes 700000.
    if (o->mux_preload)
        av_dict_set_int(&of->opts, "preload", (int64_t)(o->mux_preload * AV_TIME_BASE), 0);
    oc->max_delay = (int)(o->mux_max_delay * AV_TIME_BASE);

    // metadata and chapters
    for (const SpecifierOpt& so : o->metadata_map) {
        char* p = nullptr;
        int in_file_index = (int)strtol(so.str.c_str(), &p, 0);
        // Indexes past the last input are fatal. A negative index passes a null input context,
        // which only marks kinds as manual.
        if (in_file_index >= (int)e.input_files.size()) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n",
                   in_file_index);
            return fatal();
        }
        if ((ret = copy_metadata(so.specifier, *p ? p + 1 : p, oc,
                                 in_file_index >= 0 ? e.input_files[in_file_index]->ctx : nullptr, o)) < 0)
            return ret;
    }
    // INT_MAX means automatic: the first input that has chapters is used, or none (-1). Any other
    // index past the last input is fatal.
    if (o->chapters_input_file >= (int)e.input_files.size()) {
        if (o->chapters_input_file == INT_MAX) {
            o->chapters_input_file = -1;
            for (size_t i = 0; i < e.input_files.size(); i++) {
                if (e.input_files[i]->ctx->nb_chapters) {
                    o->chapters_input_file = (int)i;
                    break;
                }
            }
        } else {
            av_log(nullptr, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n",
                   o->chapters_input_file);
            return fatal();
        }
    }
    if (o->chapters_input_file >= 0)
        copy_chapters(e.input_files[o->chapters_input_file].get(), of, oc, !o->metadata_chapters_manual);

    // Unless mapped manually, the global metadata comes from the first input without replacing
    // keys already set. "duration" is dropped when -t limits the length, and the creation and
    // producer tags are always removed.
    if (!o->metadata_global_manual && !e.input_files.empty()) {
        av_dict_copy(&oc->metadata, e.input_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
        if (of->recording_time != INT64_MAX)
            av_dict_set(&oc->metadata, "duration", nullptr, 0);
        av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
        av_dict_set(&oc->metadata, "company_name", nullptr, 0);
        av_dict_set(&oc->metadata, "product_name", nullptr, 0);
        av_dict_set(&oc->metadata, "product_version", nullptr, 0);
    }
    // Each stream with a source gets that source's metadata unless stream metadata was mapped
    // manually. Encoded streams drop "encoder", and drop "handler_name" too when -force_key_frames
    // is "source".
    if (!o->metadata_streams_manual) {
        for (size_t i = of->ost_index; i < e.output_streams.size(); i++) {
            OutputStream* ost = e.output_streams[i].get();
            if (ost->source_index < 0)
                continue;
            InputStream* ist = e.input_streams[ost->source_index].get();
            av_dict_copy(&ost->st->metadata, ist->st->metadata, AV_DICT_DONT_OVERWRITE);
            if (!ost->stream_copy) {
                av_dict_set(&ost->st->metadata, "encoder", nullptr, 0);
                if (ost->forced_keyframes == "source")
                    av_dict_set(&ost->st->metadata, "handler_name", nullptr, 0);
            }
        }
    }

    // -program title=...:program_num=...:st=N:st=M
    for (const SpecifierOpt& so : o->program) {
        // Program ids start at the current program count plus 1 unless program_num is given. For
        // example, "title=Main:program_num=5:st=0:st=1" makes program 5 with streams 0 and 1.
        int progid = (int)(oc->nb_programs + 1);
        std::string title;
        std::vector<int> streams;
        size_t pos = 0;
        const std::string& spec = so.str;
        // Segments are split at ':' and the loop stops after the last one. Empty segments such as
        // "::" are skipped, while an unknown key is fatal.
        while (pos <= spec.size()) {
            size_t end = spec.find(':', pos);
            std::string kv = spec.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            size_t eq = kv.find('=');
            std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
            if (key == "program_num")
                progid = atoi(value.c_str());
            else if (key == "title")
                title = value;
            else if (key == "st")
                streams.push_back(atoi(value.c_str()));
            else if (!key.empty()) {
                av_log(nullptr, AV_LOG_FATAL, "Unknown program key %s.\n", key.c_str());
                return fatal();
            }
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        AVProgram* program = av_new_program(oc, progid);
        if (!program)
            return fatal(AVERROR(ENOMEM));
        if (!title.empty())
            av_dict_set(&program->metadata, "title", title.c_str(), 0);
        for (int st : streams) {
            // Stream indexes refer to this file's output streams. They are checked after the
            // program is created, and an out-of-range index is fatal.
            if (st < 0 || st >= (int)oc->nb_streams) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid stream index %d in program\n", st);
                return fatal();
            }
            av_program_add_stream_index(oc, progid, st);
        }
    }

    // -metadata is applied last, so its values override any metadata copied earlier, and chapter
    // and program targets exist by this point.
    if ((ret = apply_metadata(o, oc)) < 0)
        return ret;
    return 0;
}
