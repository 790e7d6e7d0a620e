// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's option table and its handlers, per-stream option lookup, codec lookup by name, and the
// whole command line: global options, input files, complex filter graphs, output files.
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

void print_error(const char* filename, int err) {
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, av_err(err));
}

// Last value of a per-stream option whose specifier names exactly the media type ("v", "a", ...).
std::string match_per_type(const std::vector<SpecifierOpt>& list, const char* mediatype) {
    std::string out;
    for (const SpecifierOpt& so : list) {
        if (so.specifier == mediatype)
            out = so.str;
    }
    return out;
}

std::string get_specified_str(OptionsContext* o, const std::vector<SpecifierOpt>& list, AVFormatContext* s,
                              AVStream* st, const char* name) {
    std::string out;
    match_per_stream<std::string>(list, s, st, name, &SpecifierOpt::str, &out);
    (void)o;
    return out;
}

const AVCodec* find_codec(const char* name, AVMediaType type, int encoder, int* err) {
    const char* codec_string = encoder ? "encoder" : "decoder";
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    const AVCodecDescriptor* desc;
    if (!codec && (desc = avcodec_descriptor_get_by_name(name))) {
        codec = encoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
        if (codec)
            av_log(nullptr, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", codec_string, codec->name,
                   desc->name);
    }
    if (!codec) {
        av_log(nullptr, AV_LOG_FATAL, "Unknown %s '%s'\n", codec_string, name);
        *err = fatal();
        return nullptr;
    }
    if (codec->type != type && (encoder || !engine().recast_media)) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid %s type '%s'\n", codec_string, name);
        *err = fatal();
        return nullptr;
    }
    *err = 0;
    return codec;
}

// Codec options that no stream of the file used: a warning, or fatal when the option cannot apply here.
int check_unused_codec_options(AVDictionary* codec_opts, int first_stream, int last_stream, bool output,
                               int file_index, const char* url) {
    Engine& e = engine();
    AVDictionary* unused = nullptr;
    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_get(codec_opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = t->key;
        size_t colon = key.find(':');
        if (colon != std::string::npos)
            key.resize(colon);
        if (!av_dict_get(unused, key.c_str(), nullptr, 0))
            av_dict_set(&unused, key.c_str(), t->value, 0);
    }
    for (int i = first_stream; i < last_stream; i++) {
        AVDictionary* used = output ? e.output_tracks[i]->coder.options : e.input_streams[i]->decoder_opts;
        t = nullptr;
        while ((t = av_dict_get(used, "", t, AV_DICT_IGNORE_SUFFIX)))
            av_dict_set(&unused, t->key, nullptr, 0);
    }
    const AVClass* cc = avcodec_get_class();
    const AVClass* fc = avformat_get_class();
    int ret = 0;
    t = nullptr;
    while ((t = av_dict_get(unused, "", t, AV_DICT_IGNORE_SUFFIX))) {
        const AVOption* option =
            av_opt_find(&cc, t->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        const AVOption* foption =
            av_opt_find(&fc, t->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        if (!option || foption)
            continue;
        int needed = output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
        if (!(option->flags & needed)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Codec AVOption %s (%s) specified for %s file #%d (%s) is not a%s option.\n", t->key,
                   option->help ? option->help : "", output ? "output" : "input", file_index, url,
                   output ? "n encoding" : " decoding");
            ret = fatal();
            break;
        }
        av_log(
            nullptr, AV_LOG_WARNING,
            "Codec AVOption %s (%s) specified for %s file #%d (%s) has not been used for any stream. The "
            "most "
            "likely reason is either wrong type (e.g. a video option with no video streams) or that it is a "
            "private option of some %s which was not actually used for any stream.\n",
            t->key, option->help ? option->help : "", output ? "output" : "input", file_index, url,
            output ? "encoder" : "decoder");
    }
    av_dict_free(&unused);
    return ret;
}

// ---- option handlers ----------------------------------------------------------------------------------

static int opt_map(OptionsContext* o, const char*, const char* arg) {
    return add_stream_map(o, arg);
}

static int opt_attach(OptionsContext* o, const char*, const char* arg) {
    o->attachments.emplace_back(arg);
    return 0;
}

static int opt_map_channel(OptionsContext* o, const char*, const char* arg) {
    Engine& e = engine();
    AudioChannelMap m;
    // "-1[:ofile.ostream]" maps a muted channel; "file.stream.channel[:ofile.ostream]" an input channel.
    // Without a complete output part the map applies to every audio stream of the output file. A '?'
    // keeps a map whose channel the input does not have.
    int channel = 0;
    int n = sscanf(arg, "%d:%d.%d", &channel, &m.ofile_idx, &m.ostream_idx);
    if ((n == 1 || n == 3) && channel == -1) {
        if (n == 1)
            m.ofile_idx = m.ostream_idx = -1;
        o->audio_channel_maps.push_back(m);
        return 0;
    }
    m.ofile_idx = m.ostream_idx = -1;
    n = sscanf(arg, "%d.%d.%d:%d.%d", &m.file_idx, &m.stream_idx, &m.channel_idx, &m.ofile_idx,
               &m.ostream_idx);
    if (n != 3 && n != 5) {
        av_log(nullptr, AV_LOG_FATAL,
               "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n");
        return fatal();
    }
    if (n == 3)
        m.ofile_idx = m.ostream_idx = -1;
    bool allow_unused = strchr(arg, '?') != nullptr;
    if (m.file_idx < 0 || m.file_idx >= (int)e.input_files.size()) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid input file index: %d\n", m.file_idx);
        return fatal();
    }
    InputFile* f = e.input_files[m.file_idx].get();
    if (m.stream_idx < 0 || m.stream_idx >= f->nb_streams) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid input file stream index #%d.%d\n", m.file_idx,
               m.stream_idx);
        return fatal();
    }
    AVStream* st = f->ctx->streams[m.stream_idx];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: stream #%d.%d is not an audio stream.\n", m.file_idx,
               m.stream_idx);
        return fatal();
    }
    if (m.channel_idx < 0 || m.channel_idx >= st->codecpar->ch_layout.nb_channels) {
        av_log(nullptr, allow_unused ? AV_LOG_VERBOSE : AV_LOG_FATAL,
               "mapchan: invalid audio channel #%d.%d.%d\n", m.file_idx, m.stream_idx, m.channel_idx);
        if (!allow_unused) {
            av_log(nullptr, AV_LOG_FATAL, "To ignore this, add a trailing '?' to the map_channel.\n");
            return fatal();
        }
    }
    o->audio_channel_maps.push_back(m);
    return 0;
}

static int opt_recording_timestamp(OptionsContext* o, const char* opt, const char* arg) {
    int64_t t = 0;
    int ret = parse_time(opt, arg, 0, &t);
    if (ret < 0)
        return ret;
    time_t secs = t / 1000000;
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[128];
    strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &tm);
    return parse_option(o, "metadata", buf, engine_options);
}

static int opt_data_frames(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "frames:d", arg, engine_options);
}
static int opt_video_frames(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "frames:v", arg, engine_options);
}
static int opt_audio_frames(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "frames:a", arg, engine_options);
}
static int opt_video_codec(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "codec:v", arg, engine_options);
}
static int opt_audio_codec(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "codec:a", arg, engine_options);
}
static int opt_subtitle_codec(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "codec:s", arg, engine_options);
}
static int opt_data_codec(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "codec:d", arg, engine_options);
}
static int opt_video_filters(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "filter:v", arg, engine_options);
}
static int opt_audio_filters(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "filter:a", arg, engine_options);
}
static int opt_audio_qscale(OptionsContext* o, const char*, const char* arg) {
    return parse_option(o, "q:a", arg, engine_options);
}

// "-vtag" -> "-tag:v", "-absf" -> "-bsf:a", ...
static int opt_old2new(OptionsContext* o, const char* opt, const char* arg) {
    std::string s = std::string(opt + 1) + ":" + opt[0];
    return parse_option(o, s.c_str(), arg, engine_options);
}

static int opt_bitrate(OptionsContext* o, const char* opt, const char* arg) {
    if (!strcmp(opt, "ab")) {
        av_dict_set(&o->g->codec_opts, "b:a", arg, 0);
        return 0;
    }
    if (!strcmp(opt, "b")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        av_dict_set(&o->g->codec_opts, "b:v", arg, 0);
        return 0;
    }
    av_dict_set(&o->g->codec_opts, opt, arg, 0);
    return 0;
}

static int opt_qscale(OptionsContext* o, const char* opt, const char* arg) {
    if (!strcmp(opt, "qscale")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return parse_option(o, "q:v", arg, engine_options);
    }
    std::string s = std::string("q") + (opt + 6);
    return parse_option(o, s.c_str(), arg, engine_options);
}

static int opt_profile(OptionsContext* o, const char* opt, const char* arg) {
    if (!strcmp(opt, "profile")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        av_dict_set(&o->g->codec_opts, "profile:v", arg, 0);
        return 0;
    }
    av_dict_set(&o->g->codec_opts, opt, arg, 0);
    return 0;
}

static int opt_channel_layout(OptionsContext* o, const char* opt, const char* arg) {
    AVChannelLayout layout{};
    if (av_channel_layout_from_string(&layout, arg) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown channel layout: %s\n", arg);
        return fatal(AVERROR(EINVAL));
    }
    std::string key = std::string("ch_layout") + (strchr(opt, ':') ? strchr(opt, ':') : "");
    av_dict_set(&o->g->codec_opts, key.c_str(), arg, 0);
    std::string ac = std::string("ac") + (strchr(opt, ':') ? strchr(opt, ':') : "");
    std::string n = std::to_string(layout.nb_channels);
    av_channel_layout_uninit(&layout);
    return parse_option(o, ac.c_str(), n.c_str(), engine_options);
}

static int opt_sameq(OptionsContext*, const char* opt, const char*) {
    av_log(nullptr, AV_LOG_ERROR,
           "Option '%s' was removed. If you are looking for an option to preserve the quality (which is not "
           "what "
           "-%s was for), use -qscale 0 or an equivalent quality factor option.\n",
           opt, opt);
    return AVERROR(EINVAL);
}

// The old names of the capture devices' "channel" and "standard": options of the input file that follows,
// which fails to open if its demuxer has no such option.
static int opt_video_channel(OptionsContext* o, const char*, const char* arg) {
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -channel.\n");
    return av_dict_set(&o->g->format_opts, "channel", arg, 0);
}

static int opt_video_standard(OptionsContext* o, const char*, const char* arg) {
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -standard.\n");
    return av_dict_set(&o->g->format_opts, "standard", arg, 0);
}

static int opt_vsync(OptionsContext*, const char* opt, const char* arg) {
    Engine& e = engine();
    av_log(nullptr, AV_LOG_WARNING, "-vsync is deprecated. Use -fps_mode\n");
    if (!av_strcasecmp(arg, "cfr"))
        e.video_sync_method = kFpsModeCfr;
    else if (!av_strcasecmp(arg, "vfr"))
        e.video_sync_method = kFpsModeVfr;
    else if (!av_strcasecmp(arg, "passthrough"))
        e.video_sync_method = kFpsModePassthrough;
    else if (!av_strcasecmp(arg, "drop"))
        e.video_sync_method = kFpsModeDrop;
    else {
        // "auto" has no name here: only -fps_mode takes it
        double d = 0;
        int ret = parse_number(opt, arg, KIND_INT, kFpsModeAuto, kFpsModeVfr, &d);
        if (ret < 0)
            return ret;
        e.video_sync_method = (int)d;
        av_log(
            nullptr, AV_LOG_WARNING,
            "Passing a number to -vsync is deprecated, use a string argument as described in the manual.\n");
    }
    return 0;
}

static int opt_stats_period(OptionsContext*, const char* opt, const char* arg) {
    int64_t period = 0;
    int ret = parse_time(opt, arg, 1, &period);
    if (ret < 0)
        return ret;
    if (period <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", arg);
        return AVERROR(EINVAL);
    }
    engine().stats_period = period;
    av_log(nullptr, AV_LOG_INFO, "ffmpeg stats and -progress period set to %s.\n", arg);
    return 0;
}

// The flags are read as an AVOption of a nameless class, so values, '+'/'-' and the error lines are
// the libraries' own.
static int opt_abort_on(OptionsContext*, const char*, const char* arg) {
    static const AVOption opts[] = {
        value_option("abort_on", AV_OPT_TYPE_FLAGS, 0, (double)INT64_MIN, (double)INT64_MAX, "flags"),
        value_option("empty_output", AV_OPT_TYPE_CONST, ABORT_ON_FLAG_EMPTY_OUTPUT, 0, 0, "flags"),
        value_option("empty_output_stream", AV_OPT_TYPE_CONST, ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM, 0, 0,
                     "flags"),
        {},
    };
    static const AVClass cls = value_class("", opts);
    const AVClass* pclass = &cls;
    return av_opt_eval_flags(&pclass, opts, arg, &engine().abort_on_flags);
}

static int opt_progress(OptionsContext*, const char*, const char* arg) {
    Engine& e = engine();
    if (!strcmp(arg, "-"))
        arg = "pipe:";
    if (e.progress_avio)
        avio_closep(&e.progress_avio);
    AVIOInterruptCB cb = {io_interrupt_check, nullptr};
    int ret = avio_open2(&e.progress_avio, arg, AVIO_FLAG_WRITE, &cb, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", arg, av_err(ret));
        return ret;
    }
    return 0;
}

static int opt_filter_complex(OptionsContext*, const char*, const char* arg) {
    Engine& e = engine();
    auto fg = std::make_unique<FilterNetwork>();
    fg->number = (int)e.filter_networks.size();
    fg->description = arg;
    e.filter_networks.push_back(std::move(fg));
    return 0;
}

static int opt_filter_complex_script(OptionsContext* o, const char* opt, const char* arg) {
    int err = 0;
    std::string text = read_file_text(arg, &err);
    if (err < 0)
        return err;
    return opt_filter_complex(o, opt, text.c_str());
}

static int opt_vstats_file(OptionsContext*, const char*, const char* arg) {
    engine().vstats_filename = arg;
    return 0;
}

static int opt_vstats(OptionsContext* o, const char* opt, const char*) {
    time_t today2 = time(nullptr);
    struct tm today;
    localtime_r(&today2, &today);
    char filename[40];
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", today.tm_hour, today.tm_min,
             today.tm_sec);
    return opt_vstats_file(o, opt, filename);
}

static int opt_sdp_file(OptionsContext*, const char*, const char* arg) {
    engine().sdp_filename = arg;
    return 0;
}

static int opt_streamid(OptionsContext* o, const char* opt, const char* arg) {
    std::string s(arg);
    size_t colon = s.find(':');
    if (colon == std::string::npos) {
        av_log(nullptr, AV_LOG_FATAL,
               "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg, opt);
        return fatal();
    }
    double idx = 0, val = 0;
    int ret = parse_number(opt, s.substr(0, colon).c_str(), KIND_INT, 0, 1000000, &idx);
    if (ret < 0)
        return ret;
    ret = parse_number(opt, s.substr(colon + 1).c_str(), KIND_INT, 0, INT_MAX, &val);
    if (ret < 0)
        return ret;
    if ((size_t)idx >= o->streamid_map.size())
        o->streamid_map.resize((size_t)idx + 1, 0);
    o->streamid_map[(size_t)idx] = (int)val;
    return 0;
}

static int opt_timecode(OptionsContext* o, const char*, const char* arg) {
    std::string tc = std::string("timecode=") + arg;
    int ret = parse_option(o, "metadata:g", tc.c_str(), engine_options);
    if (ret >= 0)
        av_dict_set(&o->g->codec_opts, "gop_timecode", arg, 0);
    return ret;
}

static int opt_init_hw_device(OptionsContext*, const char*, const char* arg) {
    if (!strcmp(arg, "list")) {
        AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
        printf("Supported hardware device types:\n");
        while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
            printf("%s\n", av_hwdevice_get_type_name(type));
        printf("\n");
        engine_exit(0);
        return 0;
    }
    return hw_device_init_from_string(arg, nullptr);
}

// Shortcuts for a device of one type made from a DRM node or X11 display (QSV: on a VAAPI child device);
// like -init_hw_device, the device is unnamed and serves the filters as the last device made.
static int opt_vaapi_device(OptionsContext*, const char*, const char* arg) {
    return hw_device_init_from_string((std::string("vaapi:") + arg).c_str(), nullptr);
}

static int opt_qsv_device(OptionsContext*, const char*, const char* arg) {
    return hw_device_init_from_string((std::string("qsv:hw_any,child_device=") + arg).c_str(), nullptr);
}

static int opt_filter_hw_device(OptionsContext*, const char*, const char* arg) {
    return hw_device_set_for_filters(arg);
}

// Presets: "key=value" lines applied as options of the stream's group.
// The system's preset folder of the FFmpeg tools.
static const char kPresetDataDir[] = "/usr/share/ffmpeg";

// Looks for "CODEC-NAME.EXT", then "NAME.EXT", in the environment's folder, the user's folder and the
// system's folder, in that order.
static int find_preset(const char* env_dir, const char* home_sub, const char* ext, const char* preset_name,
                       const char* codec_name, AVIOContext** s, std::string* filename) {
    const char* home = getenv("HOME");
    std::string bases[3] = {getenv(env_dir) ? getenv(env_dir) : "", home ? std::string(home) + home_sub : "",
                            kPresetDataDir};
    for (const std::string& base : bases) {
        if (base.empty())
            continue;
        std::vector<std::string> names;
        if (codec_name)
            names.push_back(base + "/" + codec_name + "-" + preset_name + ext);
        names.push_back(base + "/" + preset_name + ext);
        for (const std::string& name : names) {
            if (avio_open2(s, name.c_str(), AVIO_FLAG_READ, nullptr, nullptr) >= 0) {
                *filename = name;
                return 1;
            }
        }
    }
    return 0;
}

// -vpre, -apre, -spre, -fpre: ".ffpreset" files (or the named file)
int get_preset_file(const char* preset_name, int is_path, const char* codec_name, AVIOContext** s,
                    std::string* filename) {
    if (is_path) {
        *filename = preset_name;
        return avio_open2(s, preset_name, AVIO_FLAG_READ, nullptr, nullptr) >= 0;
    }
    return find_preset("FFMPEG_DATADIR", "/.ffmpeg", ".ffpreset", preset_name, codec_name, s, filename);
}

// -pre: ".avpreset" files
int get_avpreset_file(const char* preset_name, const char* codec_name, AVIOContext** s,
                      std::string* filename) {
    return find_preset("AVCONV_DATADIR", "/.avconv", ".avpreset", preset_name, codec_name, s, filename);
}

std::vector<std::string> read_lines(AVIOContext* s) {
    std::string text;
    unsigned char buf[4096];
    int n;
    while ((n = avio_read(s, buf, sizeof(buf))) > 0)
        text.append(reinterpret_cast<char*>(buf), n);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string l = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        while (!l.empty() && l.back() == '\r')
            l.pop_back();
        lines.push_back(l);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return lines;
}

static int read_preset_lines(AVIOContext* s, const std::string& filename, OptionsContext* o,
                             bool for_handler) {
    for (std::string l : read_lines(s)) {
        size_t a = l.find_first_not_of(" \t");
        if (a == std::string::npos || l[a] == '#')
            continue;
        l = l.substr(a);
        size_t eq = l.find('=');
        if (eq == std::string::npos) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename.c_str(), l.c_str());
            return fatal();
        }
        std::string key = l.substr(0, eq), value = l.substr(eq + 1);
        av_log(nullptr, AV_LOG_DEBUG, "ffpreset[%s]: set '%s' = '%s'\n", filename.c_str(), key.c_str(),
               value.c_str());
        int ret;
        if (for_handler && (key == "acodec" || key == "vcodec" || key == "scodec" || key == "dcodec")) {
            std::string opt = std::string("codec:") + key[0];
            ret = parse_option(o, opt.c_str(), value.c_str(), engine_options);
        } else {
            ret = route_unknown_option(key.c_str(), value.c_str());
            if (ret >= 0) {
                // route_unknown_option fills the dictionaries of the group being split; move the pair into
                // this group
                OptionDicts& d = option_dicts();
                av_dict_copy(&o->g->codec_opts, d.codec_opts, 0);
                av_dict_copy(&o->g->format_opts, d.format_opts, 0);
                av_dict_free(&d.codec_opts);
                av_dict_free(&d.format_opts);
            }
        }
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n",
                   filename.c_str(), l.c_str(), key.c_str(), value.c_str());
            return fatal();
        }
    }
    return 0;
}

static int opt_preset(OptionsContext* o, const char* opt, const char* arg) {
    const char* codec_name = nullptr;
    std::string t;
    if (opt[0] == 'a')
        t = match_per_type(o->codec_names, "a");
    else if (opt[0] == 'v')
        t = match_per_type(o->codec_names, "v");
    else if (opt[0] == 's')
        t = match_per_type(o->codec_names, "s");
    if (!t.empty())
        codec_name = t.c_str();
    AVIOContext* s = nullptr;
    std::string filename;
    if (!get_preset_file(arg, opt[0] == 'f', codec_name, &s, &filename)) {
        if (!strncmp(arg, "libvpx-", 7)) {
            av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        } else {
            av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
        }
        return fatal();
    }
    int ret = read_preset_lines(s, filename, o, true);
    avio_closep(&s);
    return ret;
}

static int opt_target(OptionsContext* o, const char* opt, const char* arg) {
    Engine& e = engine();
    enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
    static const char* const frame_rates[] = {"25", "30000/1001", "24000/1001"};
    std::string a(arg);
    if (a.rfind("pal-", 0) == 0) {
        norm = PAL;
        a.erase(0, 4);
    } else if (a.rfind("ntsc-", 0) == 0) {
        norm = NTSC;
        a.erase(0, 5);
    } else if (a.rfind("film-", 0) == 0) {
        norm = FILM;
        a.erase(0, 5);
    } else {
        // Guess the norm from the input frame rates.
        for (auto& f : e.input_files) {
            for (unsigned j = 0; j < f->ctx->nb_streams; j++) {
                AVStream* st = f->ctx->streams[j];
                if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
                    continue;
                int64_t fr = st->time_base.den * 1000LL / (st->time_base.num ? st->time_base.num : 1);
                if (fr == 25000) {
                    norm = PAL;
                    break;
                }
                if (fr == 29970 || fr == 23976) {
                    norm = NTSC;
                    break;
                }
            }
            if (norm != UNKNOWN)
                break;
        }
        if (norm != UNKNOWN)
            av_log(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", norm == PAL ? "PAL" : "NTSC");
    }
    if (norm == UNKNOWN) {
        av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
        av_log(nullptr, AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
        av_log(nullptr, AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
        return fatal();
    }
    struct Pair {
        const char* k;
        const char* v;
    };
    auto apply = [&](std::initializer_list<Pair> opts) -> int {
        for (const Pair& p : opts) {
            int ret = find_option(engine_options, p.k)->name
                          ? parse_option(o, p.k, p.v, engine_options)
                          : (av_dict_set(&o->g->codec_opts, p.k, p.v, 0), 0);
            if (ret < 0)
                return ret;
        }
        return 0;
    };
    const char* rate = frame_rates[norm];
    const char* size_vcd = norm == PAL ? "352x288" : "352x240";
    const char* size_dvd = norm == PAL ? "720x576" : "720x480";
    const char* gop15 = norm == PAL ? "15" : "18";
    if (a == "vcd") {
        int ret = apply({{"vcodec", "mpeg1video"},
                         {"acodec", "mp2"},
                         {"f", "vcd"},
                         {"s", size_vcd},
                         {"r", rate},
                         {"b:v", "1150000"},
                         {"maxrate:v", "1150000"},
                         {"minrate:v", "1150000"},
                         {"bufsize:v", "327680"},
                         {"b:a", "224000"},
                         {"ar", "44100"},
                         {"ac", "2"}});
        if (ret < 0)
            return ret;
        av_dict_set(&o->g->codec_opts, "g", gop15, 0);
        av_dict_set(&o->g->format_opts, "packetsize", "2324", 0);
        av_dict_set(&o->g->format_opts, "muxrate", "1411200", 0);
        o->mux_preload = (36000 + 3 * 1200) / 90000.0f;
    } else if (a == "svcd") {
        int ret = apply({{"vcodec", "mpeg2video"},
                         {"acodec", "mp2"},
                         {"f", "svcd"},
                         {"s", norm == PAL ? "480x576" : "480x480"},
                         {"r", rate},
                         {"pix_fmt", "yuv420p"},
                         {"b:v", "2040000"},
                         {"maxrate:v", "2516000"},
                         {"minrate:v", "0"},
                         {"bufsize:v", "1835008"},
                         {"scan_offset", "1"},
                         {"b:a", "224000"},
                         {"ar", "44100"}});
        if (ret < 0)
            return ret;
        av_dict_set(&o->g->codec_opts, "g", gop15, 0);
        av_dict_set(&o->g->format_opts, "packetsize", "2324", 0);
    } else if (a == "dvd") {
        int ret = apply({{"vcodec", "mpeg2video"},
                         {"acodec", "ac3"},
                         {"f", "dvd"},
                         {"s", size_dvd},
                         {"r", rate},
                         {"pix_fmt", "yuv420p"},
                         {"b:v", "6000000"},
                         {"maxrate:v", "9000000"},
                         {"minrate:v", "0"},
                         {"bufsize:v", "1835008"},
                         {"b:a", "448000"},
                         {"ar", "48000"}});
        if (ret < 0)
            return ret;
        av_dict_set(&o->g->codec_opts, "g", gop15, 0);
        av_dict_set(&o->g->format_opts, "packetsize", "2048", 0);
        av_dict_set(&o->g->format_opts, "muxrate", "10080000", 0);
    } else if (a.rfind("dv", 0) == 0) {
        int ret = apply({{"f", "dv"},
                         {"s", size_dvd},
                         {"pix_fmt", a == "dv50" ? "yuv422p" : (norm == PAL ? "yuv420p" : "yuv411p")},
                         {"r", rate},
                         {"ar", "48000"},
                         {"ac", "2"}});
        if (ret < 0)
            return ret;
    } else {
        av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", arg);
        return AVERROR(EINVAL);
    }
    (void)opt;
    av_dict_copy(&o->g->codec_opts, option_dicts().codec_opts, AV_DICT_DONT_OVERWRITE);
    av_dict_copy(&o->g->format_opts, option_dicts().format_opts, AV_DICT_DONT_OVERWRITE);
    return 0;
}

// ---- the option table ---------------------------------------------------------------------------------

#define FIELD(f) [](OptionsContext* o) -> void* { return &o->f; }
#define GLOBAL(name, flags, var, help, argname) \
    { name, flags, (void*)&engine().var, nullptr, nullptr, help, argname }
#define FILEOPT(name, flags, f, help, argname) \
    { name, flags, nullptr, FIELD(f), nullptr, help, argname }
#define FUNC(name, flags, fn, help, argname) \
    { name, flags, nullptr, nullptr, fn, help, argname }

#define INFO(name, fn, help, argname) FUNC(name, INFO_EXIT, fn, help, argname)
#define IO (FOR_INPUT | FOR_OUTPUT)

static std::vector<OptionDef> build_options() {
    return {
        // informational options
        INFO("L", show_license, "show license", nullptr),
        INFO("h", show_help, "show help", "topic"),
        INFO("?", show_help, "show help", "topic"),
        INFO("help", show_help, "show help", "topic"),
        INFO("-help", show_help, "show help", "topic"),
        INFO("version", show_version, "show version", nullptr),
        FUNC("buildconf", INFO_EXIT, show_buildconf, "show build configuration", nullptr),
        FUNC("formats", INFO_EXIT, show_formats, "show available formats", nullptr),
        FUNC("muxers", INFO_EXIT, show_muxers, "show available muxers", nullptr),
        FUNC("demuxers", INFO_EXIT, show_demuxers, "show available demuxers", nullptr),
        FUNC("devices", INFO_EXIT, show_devices, "show available devices", nullptr),
        FUNC("codecs", INFO_EXIT, show_codecs, "show available codecs", nullptr),
        FUNC("decoders", INFO_EXIT, show_decoders, "show available decoders", nullptr),
        FUNC("encoders", INFO_EXIT, show_encoders, "show available encoders", nullptr),
        FUNC("bsfs", INFO_EXIT, show_bsfs, "show available bit stream filters", nullptr),
        FUNC("protocols", INFO_EXIT, show_protocols, "show available protocols", nullptr),
        FUNC("filters", INFO_EXIT, show_filters, "show available filters", nullptr),
        FUNC("pix_fmts", INFO_EXIT, show_pix_fmts, "show available pixel formats", nullptr),
        FUNC("layouts", INFO_EXIT, show_layouts, "show standard channel layouts", nullptr),
        FUNC("sample_fmts", INFO_EXIT, show_sample_fmts, "show available audio sample formats", nullptr),
        FUNC("dispositions", INFO_EXIT, show_dispositions, "show available stream dispositions", nullptr),
        FUNC("colors", INFO_EXIT, show_colors, "show available color names", nullptr),
        FUNC("loglevel", TAKES_ARG, opt_loglevel, "set logging level", "loglevel"),
        FUNC("v", TAKES_ARG, opt_loglevel, "set logging level", "loglevel"),
        FUNC("report", 0, opt_report, "generate a report", nullptr),
        FUNC("max_alloc", TAKES_ARG, opt_max_alloc, "set maximum size of a single allocated block", "bytes"),
        FUNC("cpuflags", TAKES_ARG | LIST_EXPERT, opt_cpuflags, "force specific cpu flags", "flags"),
        FUNC("cpucount", TAKES_ARG | LIST_EXPERT, opt_cpucount, "force specific cpu count", "count"),
        GLOBAL("hide_banner", KIND_BOOL | LIST_EXPERT, hide_banner, "do not show program banner",
               "hide_banner"),
        FUNC("sources", INFO_EXIT | TAKES_ARG, show_sources, "list sources of the input device", "device"),
        FUNC("sinks", INFO_EXIT | TAKES_ARG, show_sinks, "list sinks of the output device", "device"),

        // main options
        FILEOPT("f", TAKES_ARG | KIND_STRING | IN_FILE_RECORD | IO, format, "force format", "fmt"),
        GLOBAL("y", KIND_BOOL, file_overwrite, "overwrite output files", nullptr),
        GLOBAL("n", KIND_BOOL, no_file_overwrite, "never overwrite output files", nullptr),
        GLOBAL("ignore_unknown", KIND_BOOL, ignore_unknown_streams, "Ignore unknown stream types", nullptr),
        GLOBAL("copy_unknown", KIND_BOOL | LIST_EXPERT, copy_unknown_streams, "Copy unknown stream types",
               nullptr),
        FILEOPT("c", TAKES_ARG | KIND_STRING | PER_STREAM | IO, codec_names, "codec name", "codec"),
        FILEOPT("codec", TAKES_ARG | KIND_STRING | PER_STREAM | IO, codec_names, "codec name", "codec"),
        FILEOPT("pre", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT, presets, "preset name", "preset"),
        FUNC("map", TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_map, "set input stream mapping",
             "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
        FUNC("map_channel", TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_map_channel,
             "map an audio channel from one stream to another", "file.stream.channel[:syncfile.syncstream]"),
        FILEOPT("map_metadata", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT, metadata_map,
                "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"),
        FILEOPT("map_chapters", TAKES_ARG | KIND_INT | LIST_EXPERT | IN_FILE_RECORD | FOR_OUTPUT,
                chapters_input_file, "set chapters mapping", "input_file_index"),
        FILEOPT("t", TAKES_ARG | KIND_TIME | IN_FILE_RECORD | IO, recording_time,
                "record or transcode \"duration\" seconds of audio/video", "duration"),
        FILEOPT("to", TAKES_ARG | KIND_TIME | IN_FILE_RECORD | IO, stop_time, "record or transcode stop time",
                "time_stop"),
        FILEOPT("fs", TAKES_ARG | KIND_INT64 | IN_FILE_RECORD | FOR_OUTPUT, limit_filesize,
                "set the limit file size in bytes", "limit_size"),
        FILEOPT("ss", TAKES_ARG | KIND_TIME | IN_FILE_RECORD | IO, start_time, "set the start time offset",
                "time_off"),
        FILEOPT("sseof", TAKES_ARG | KIND_TIME | IN_FILE_RECORD | FOR_INPUT, start_time_eof,
                "set the start time offset relative to EOF", "time_off"),
        FILEOPT("seek_timestamp", TAKES_ARG | KIND_INT | IN_FILE_RECORD | FOR_INPUT, seek_timestamp,
                "enable/disable seeking by timestamp with -ss", nullptr),
        FILEOPT("accurate_seek", KIND_BOOL | IN_FILE_RECORD | LIST_EXPERT | FOR_INPUT, accurate_seek,
                "enable/disable accurate seeking with -ss", nullptr),
        FILEOPT("itsoffset", TAKES_ARG | KIND_TIME | IN_FILE_RECORD | LIST_EXPERT | FOR_INPUT,
                input_ts_offset, "set the input ts offset", "time_off"),
        FILEOPT("itsscale", TAKES_ARG | KIND_DOUBLE | PER_STREAM | LIST_EXPERT | FOR_INPUT, ts_scale,
                "set the input ts scale", "scale"),
        FUNC("timestamp", TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_recording_timestamp,
             "set the recording timestamp ('now' to set the current time)", "time"),
        FILEOPT("metadata", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT, metadata, "add metadata",
                "string=string"),
        FILEOPT("program", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT, program,
                "add program with specified streams", "title=string:st=number..."),
        FUNC("dframes", TAKES_ARG | PER_FILE | LIST_EXPERT | FOR_OUTPUT, opt_data_frames,
             "set the number of data frames to output", "number"),
        GLOBAL("recast_media", KIND_BOOL | LIST_EXPERT, recast_media,
               "allow recasting stream type in order to force a decoder of different media type", nullptr),
        GLOBAL("benchmark", KIND_BOOL | LIST_EXPERT, do_benchmark, "add timings for benchmarking", nullptr),
        GLOBAL("benchmark_all", KIND_BOOL | LIST_EXPERT, do_benchmark_all, "add timings for each task",
               nullptr),
        FUNC("progress", TAKES_ARG | LIST_EXPERT, opt_progress, "write program-readable progress information",
             "url"),
        GLOBAL("stdin", KIND_BOOL | LIST_EXPERT, stdin_interaction,
               "enable or disable interaction on standard input", nullptr),
        FUNC("timelimit", TAKES_ARG | LIST_EXPERT, opt_timelimit,
             "set max runtime in seconds in CPU user time", "limit"),
        GLOBAL("dump", KIND_BOOL | LIST_EXPERT, do_pkt_dump, "dump each input packet", nullptr),
        GLOBAL("hex", KIND_BOOL | LIST_EXPERT, do_hex_dump, "when dumping packets, also dump the payload",
               nullptr),
        FILEOPT("re", KIND_BOOL | LIST_EXPERT | IN_FILE_RECORD | FOR_INPUT, rate_emu,
                "read input at native frame rate; equivalent to -readrate 1", ""),
        FILEOPT("readrate", TAKES_ARG | KIND_FLOAT | LIST_EXPERT | IN_FILE_RECORD | FOR_INPUT, readrate,
                "read input at specified rate", "speed"),
        FUNC("target", TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_target,
             "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional "
             "prefixes \"pal-\", \"ntsc-\" or \"film-\")",
             "type"),
        FUNC("vsync", TAKES_ARG | LIST_EXPERT, opt_vsync,
             "set video sync method globally; deprecated, use -fps_mode", ""),
        GLOBAL("frame_drop_threshold", TAKES_ARG | KIND_FLOAT | LIST_EXPERT, frame_drop_threshold,
               "frame drop threshold", ""),
        GLOBAL("async", TAKES_ARG | KIND_INT | LIST_EXPERT, audio_sync_method, "audio sync method", ""),
        GLOBAL("adrift_threshold", TAKES_ARG | KIND_FLOAT | LIST_EXPERT, audio_drift_threshold,
               "audio drift threshold", "threshold"),
        GLOBAL("copyts", KIND_BOOL | LIST_EXPERT, copy_ts, "copy timestamps", nullptr),
        GLOBAL("start_at_zero", KIND_BOOL | LIST_EXPERT, start_at_zero,
               "shift input timestamps to start at 0 when using copyts", nullptr),
        GLOBAL("copytb", TAKES_ARG | KIND_INT | LIST_EXPERT, copy_tb,
               "copy input stream time base when stream copying", "mode"),
        FILEOPT("shortest", KIND_BOOL | LIST_EXPERT | IN_FILE_RECORD | FOR_OUTPUT, shortest,
                "finish encoding within shortest input", nullptr),
        FILEOPT("bitexact", KIND_BOOL | LIST_EXPERT | IN_FILE_RECORD | IO, bitexact, "bitexact mode",
                nullptr),
        FILEOPT("apad", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT, apad, "audio pad", ""),
        GLOBAL("dts_delta_threshold", TAKES_ARG | KIND_FLOAT | LIST_EXPERT, dts_delta_threshold,
               "timestamp discontinuity delta threshold", "threshold"),
        GLOBAL("dts_error_threshold", TAKES_ARG | KIND_FLOAT | LIST_EXPERT, dts_error_threshold,
               "timestamp error delta threshold", "threshold"),
        GLOBAL("xerror", KIND_BOOL | LIST_EXPERT, exit_on_error, "exit on error", "error"),
        FUNC("abort_on", TAKES_ARG | LIST_EXPERT, opt_abort_on, "abort on the specified condition flags",
             "flags"),
        FILEOPT("copyinkf", KIND_BOOL | LIST_EXPERT | PER_STREAM | FOR_OUTPUT, copy_initial_nonkeyframes,
                "copy initial non-keyframes", nullptr),
        FILEOPT("copypriorss", TAKES_ARG | KIND_INT | LIST_EXPERT | PER_STREAM | FOR_OUTPUT, copy_prior_start,
                "copy or discard frames before start time", nullptr),
        FILEOPT("frames", TAKES_ARG | KIND_INT64 | PER_STREAM | FOR_OUTPUT, max_frames,
                "set the number of frames to output", "number"),
        FILEOPT("tag", TAKES_ARG | KIND_STRING | LIST_EXPERT | PER_STREAM | IO, codec_tags,
                "force codec tag/fourcc", "fourcc/tag"),
        FILEOPT("q", TAKES_ARG | LIST_EXPERT | KIND_DOUBLE | PER_STREAM | FOR_OUTPUT, qscale,
                "use fixed quality scale (VBR)", "q"),
        FUNC("qscale", TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_qscale,
             "use fixed quality scale (VBR)", "q"),
        FUNC("profile", TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_profile, "set profile",
             "profile"),
        FILEOPT("filter", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT, filters,
                "set stream filtergraph", "filter_graph"),
        GLOBAL("filter_threads", TAKES_ARG | KIND_INT, filter_nbthreads,
               "number of non-complex filter threads", nullptr),
        FILEOPT("filter_script", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT, filter_scripts,
                "read stream filtergraph description from a file", "filename"),
        FILEOPT("reinit_filter", TAKES_ARG | KIND_INT | PER_STREAM | FOR_INPUT, reinit_filters,
                "reinit filtergraph on input parameter changes", ""),
        FUNC("filter_complex", TAKES_ARG | LIST_EXPERT, opt_filter_complex, "create a complex filtergraph",
             "graph_description"),
        GLOBAL("filter_complex_threads", TAKES_ARG | KIND_INT, filter_complex_nbthreads,
               "number of threads for -filter_complex", nullptr),
        FUNC("lavfi", TAKES_ARG | LIST_EXPERT, opt_filter_complex, "create a complex filtergraph",
             "graph_description"),
        FUNC("filter_complex_script", TAKES_ARG | LIST_EXPERT, opt_filter_complex_script,
             "read complex filtergraph description from a file", "filename"),
        GLOBAL("auto_conversion_filters", KIND_BOOL | LIST_EXPERT, auto_conversion_filters,
               "enable automatic conversion filters globally", nullptr),
        FUNC("stats_period", TAKES_ARG | LIST_EXPERT, opt_stats_period,
             "set the period at which ffmpeg updates stats and -progress output", "time"),
        GLOBAL("stats", KIND_BOOL, print_stats, "print progress report during encoding", nullptr),
        FUNC("attach", TAKES_ARG | PER_FILE | LIST_EXPERT | FOR_OUTPUT, opt_attach,
             "add an attachment to the output file", "filename"),
        FILEOPT("dump_attachment", TAKES_ARG | KIND_STRING | PER_STREAM | LIST_EXPERT | FOR_INPUT,
                dump_attachment, "extract an attachment into a file", "filename"),
        FILEOPT("stream_loop", TAKES_ARG | KIND_INT | LIST_EXPERT | IN_FILE_RECORD | FOR_INPUT, loop,
                "set number of times input stream shall be looped", "loop count"),
        GLOBAL("debug_ts", KIND_BOOL | LIST_EXPERT, debug_ts, "print timestamp debugging info", nullptr),
        GLOBAL(
            "max_error_rate", TAKES_ARG | KIND_FLOAT, max_error_rate,
            "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns an error "
            "instead of success.",
            "maximum error rate"),
        FILEOPT("discard", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_INPUT, discard, "discard", ""),
        FILEOPT("disposition", TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT, disposition, "disposition",
                ""),
        FILEOPT("thread_queue_size", TAKES_ARG | KIND_INT | IN_FILE_RECORD | LIST_EXPERT | FOR_INPUT,
                thread_queue_size, "set the maximum number of queued packets from the demuxer", nullptr),
        FILEOPT("find_stream_info", KIND_BOOL | IN_FILE_RECORD | FOR_INPUT | LIST_EXPERT, find_stream_info,
                "read and decode the streams to fill missing information with heuristics", nullptr),

        // video options
        FUNC("vframes", TAKES_ARG | GROUP_VIDEO | PER_FILE | FOR_OUTPUT, opt_video_frames,
             "set the number of video frames to output", "number"),
        FILEOPT("r", TAKES_ARG | GROUP_VIDEO | KIND_STRING | PER_STREAM | IO, frame_rates,
                "set frame rate (Hz value, fraction or abbreviation)", "rate"),
        FILEOPT("fpsmax", TAKES_ARG | GROUP_VIDEO | KIND_STRING | PER_STREAM | FOR_OUTPUT, max_frame_rates,
                "set max frame rate (Hz value, fraction or abbreviation)", "rate"),
        FILEOPT("s", TAKES_ARG | GROUP_VIDEO | GROUP_SUBTITLE | KIND_STRING | PER_STREAM | IO, frame_sizes,
                "set frame size (WxH or abbreviation)", "size"),
        FILEOPT("aspect", TAKES_ARG | GROUP_VIDEO | KIND_STRING | PER_STREAM | FOR_OUTPUT,
                frame_aspect_ratios, "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
        FILEOPT("pix_fmt", TAKES_ARG | LIST_EXPERT | GROUP_VIDEO | KIND_STRING | PER_STREAM | IO,
                frame_pix_fmts, "set pixel format", "format"),
        GLOBAL("bits_per_raw_sample", TAKES_ARG | GROUP_VIDEO | KIND_INT, frame_bits_per_raw_sample,
               "set the number of bits per raw sample", "number"),
        GLOBAL("intra", GROUP_VIDEO | KIND_BOOL | LIST_EXPERT | LIST_HIDDEN, intra_only,
               "deprecated use -g 1", nullptr),
        FILEOPT("vn", GROUP_VIDEO | KIND_BOOL | IN_FILE_RECORD | IO, video_disable, "disable video", nullptr),
        FILEOPT("rc_override", TAKES_ARG | LIST_EXPERT | GROUP_VIDEO | KIND_STRING | PER_STREAM | FOR_OUTPUT,
                rc_overrides, "rate control override for specific intervals", "override"),
        FUNC("vcodec", GROUP_VIDEO | TAKES_ARG | PER_FILE | IO, opt_video_codec,
             "force video codec ('copy' to copy stream)", "codec"),
        FUNC("sameq", GROUP_VIDEO | LIST_HIDDEN, opt_sameq, "Removed", nullptr),
        FUNC("same_quant", GROUP_VIDEO | LIST_HIDDEN, opt_sameq, "Removed", nullptr),
        FUNC("timecode", GROUP_VIDEO | TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_timecode,
             "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
        FILEOPT("pass", GROUP_VIDEO | TAKES_ARG | PER_STREAM | KIND_INT | FOR_OUTPUT, pass,
                "select the pass number (1 to 3)", "n"),
        FILEOPT("passlogfile", GROUP_VIDEO | TAKES_ARG | KIND_STRING | LIST_EXPERT | PER_STREAM | FOR_OUTPUT,
                passlogfiles, "select two pass log file name prefix", "prefix"),
        GLOBAL("deinterlace", GROUP_VIDEO | KIND_BOOL | LIST_EXPERT | LIST_HIDDEN, do_deinterlace,
               "this option is deprecated, use the yadif filter instead", nullptr),
        GLOBAL("psnr", GROUP_VIDEO | KIND_BOOL | LIST_EXPERT, do_psnr, "calculate PSNR of compressed frames",
               nullptr),
        FUNC("vstats", GROUP_VIDEO | LIST_EXPERT, opt_vstats, "dump video coding statistics to file",
             nullptr),
        FUNC("vstats_file", GROUP_VIDEO | TAKES_ARG | LIST_EXPERT, opt_vstats_file,
             "dump video coding statistics to file", "file"),
        GLOBAL("vstats_version", GROUP_VIDEO | KIND_INT | TAKES_ARG | LIST_EXPERT, vstats_version,
               "Version of the vstats format to use.", nullptr),
        FUNC("vf", GROUP_VIDEO | TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_video_filters, "set video filters",
             "filter_graph"),
        FILEOPT("intra_matrix", GROUP_VIDEO | LIST_EXPERT | TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT,
                intra_matrices, "specify intra matrix coeffs", "matrix"),
        FILEOPT("inter_matrix", GROUP_VIDEO | LIST_EXPERT | TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT,
                inter_matrices, "specify inter matrix coeffs", "matrix"),
        FILEOPT("chroma_intra_matrix",
                GROUP_VIDEO | LIST_EXPERT | TAKES_ARG | KIND_STRING | PER_STREAM | FOR_OUTPUT,
                chroma_intra_matrices, "specify intra matrix coeffs", "matrix"),
        FILEOPT("top", GROUP_VIDEO | LIST_EXPERT | TAKES_ARG | KIND_INT | PER_STREAM | IO, top_field_first,
                "top=1/bottom=0/auto=-1 field first", ""),
        FUNC("vtag", GROUP_VIDEO | TAKES_ARG | LIST_EXPERT | PER_FILE | IO, opt_old2new,
             "force video tag/fourcc", "fourcc/tag"),
        GLOBAL("qphist", GROUP_VIDEO | KIND_BOOL | LIST_EXPERT, qp_hist, "show QP histogram", nullptr),
        FILEOPT("fps_mode", GROUP_VIDEO | TAKES_ARG | KIND_STRING | PER_STREAM | LIST_EXPERT | FOR_OUTPUT,
                fps_mode, "set framerate mode for matching video streams; overrides vsync", ""),
        FILEOPT("force_fps", GROUP_VIDEO | KIND_BOOL | LIST_EXPERT | PER_STREAM | FOR_OUTPUT, force_fps,
                "force the selected framerate, disable the best supported framerate selection", nullptr),
        FUNC("streamid", GROUP_VIDEO | TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_streamid,
             "set the value of an outfile streamid", "streamIndex:value"),
        FILEOPT("force_key_frames",
                GROUP_VIDEO | KIND_STRING | TAKES_ARG | LIST_EXPERT | PER_STREAM | FOR_OUTPUT,
                forced_key_frames, "force key frames at specified timestamps", "timestamps"),
        FUNC("ab", GROUP_VIDEO | TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_bitrate,
             "audio bitrate (please use -b:a)", "bitrate"),
        FUNC("b", GROUP_VIDEO | TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_bitrate,
             "video bitrate (please use -b:v)", "bitrate"),
        FILEOPT("hwaccel", GROUP_VIDEO | LIST_EXPERT | TAKES_ARG | KIND_STRING | PER_STREAM | FOR_INPUT,
                hwaccels, "use HW accelerated decoding", "hwaccel name"),
        FILEOPT("hwaccel_device",
                GROUP_VIDEO | LIST_EXPERT | TAKES_ARG | KIND_STRING | PER_STREAM | FOR_INPUT, hwaccel_devices,
                "select a device for HW acceleration", "devicename"),
        FILEOPT("hwaccel_output_format",
                GROUP_VIDEO | LIST_EXPERT | TAKES_ARG | KIND_STRING | PER_STREAM | FOR_INPUT,
                hwaccel_output_formats, "select output format used with HW accelerated decoding", "format"),
        FUNC("hwaccels", INFO_EXIT, show_hwaccels, "show available HW acceleration methods", nullptr),
        FILEOPT("autorotate", TAKES_ARG | KIND_BOOL | PER_STREAM | LIST_EXPERT | FOR_INPUT, autorotate,
                "automatically insert correct rotate filters", nullptr),
        FILEOPT("autoscale", TAKES_ARG | KIND_BOOL | PER_STREAM | LIST_EXPERT | FOR_OUTPUT, autoscale,
                "automatically insert a scale filter at the end of the filter graph", nullptr),

        // audio options
        FUNC("aframes", GROUP_AUDIO | TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_audio_frames,
             "set the number of audio frames to output", "number"),
        FUNC("aq", GROUP_AUDIO | TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_audio_qscale,
             "set audio quality (codec-specific)", "quality"),
        FILEOPT("ar", TAKES_ARG | GROUP_AUDIO | KIND_INT | PER_STREAM | IO, audio_sample_rate,
                "set audio sampling rate (in Hz)", "rate"),
        FILEOPT("ac", TAKES_ARG | GROUP_AUDIO | KIND_INT | PER_STREAM | IO, audio_channels,
                "set number of audio channels", "channels"),
        FILEOPT("an", GROUP_AUDIO | KIND_BOOL | IN_FILE_RECORD | IO, audio_disable, "disable audio", nullptr),
        FUNC("acodec", TAKES_ARG | GROUP_AUDIO | PER_FILE | IO, opt_audio_codec,
             "force audio codec ('copy' to copy stream)", "codec"),
        FUNC("atag", TAKES_ARG | LIST_EXPERT | GROUP_AUDIO | PER_FILE | FOR_OUTPUT, opt_old2new,
             "force audio tag/fourcc", "fourcc/tag"),
        GLOBAL("vol", GROUP_AUDIO | TAKES_ARG | KIND_INT, audio_volume, "change audio volume (256=normal)",
               "volume"),
        FILEOPT("sample_fmt", TAKES_ARG | LIST_EXPERT | GROUP_AUDIO | PER_STREAM | KIND_STRING | IO,
                sample_fmts, "set sample format", "format"),
        FUNC("channel_layout", TAKES_ARG | LIST_EXPERT | GROUP_AUDIO | PER_FILE | IO, opt_channel_layout,
             "set channel layout", "layout"),
        FUNC("ch_layout", TAKES_ARG | LIST_EXPERT | GROUP_AUDIO | PER_FILE | IO, opt_channel_layout,
             "set channel layout", "layout"),
        FUNC("af", TAKES_ARG | GROUP_AUDIO | PER_FILE | FOR_OUTPUT, opt_audio_filters, "set audio filters",
             "filter_graph"),
        FILEOPT("guess_layout_max", TAKES_ARG | GROUP_AUDIO | KIND_INT | PER_STREAM | LIST_EXPERT | FOR_INPUT,
                guess_layout_max, "set the maximum number of channels to try to guess the channel layout",
                nullptr),

        // subtitle options
        FILEOPT("sn", GROUP_SUBTITLE | KIND_BOOL | IN_FILE_RECORD | IO, subtitle_disable, "disable subtitle",
                nullptr),
        FUNC("scodec", GROUP_SUBTITLE | TAKES_ARG | PER_FILE | IO, opt_subtitle_codec,
             "force subtitle codec ('copy' to copy stream)", "codec"),
        FUNC("stag", GROUP_SUBTITLE | TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_old2new,
             "force subtitle tag/fourcc", "fourcc/tag"),
        FILEOPT("fix_sub_duration", KIND_BOOL | LIST_EXPERT | GROUP_SUBTITLE | PER_STREAM | FOR_INPUT,
                fix_sub_duration, "fix subtitles duration", nullptr),
        FILEOPT("canvas_size", TAKES_ARG | GROUP_SUBTITLE | PER_STREAM | KIND_STRING | FOR_INPUT,
                canvas_sizes, "set canvas size (WxH or abbreviation)", "size"),

        // grab options
        FUNC("vc", TAKES_ARG | LIST_EXPERT | GROUP_VIDEO | LIST_HIDDEN | PER_FILE | FOR_INPUT,
             opt_video_channel, "deprecated, use -channel", "channel"),
        FUNC("tvstd", TAKES_ARG | LIST_EXPERT | GROUP_VIDEO | LIST_HIDDEN | PER_FILE | FOR_INPUT,
             opt_video_standard, "deprecated, use -standard", "standard"),
        GLOBAL("isync", KIND_BOOL | LIST_EXPERT | LIST_HIDDEN, input_sync,
               "this option is deprecated and does nothing", ""),

        // muxer options
        FILEOPT("muxdelay", KIND_FLOAT | TAKES_ARG | LIST_EXPERT | IN_FILE_RECORD | FOR_OUTPUT, mux_max_delay,
                "set the maximum demux-decode delay", "seconds"),
        FILEOPT("muxpreload", KIND_FLOAT | TAKES_ARG | LIST_EXPERT | IN_FILE_RECORD | FOR_OUTPUT, mux_preload,
                "set the initial demux-decode delay", "seconds"),
        FUNC("sdp_file", TAKES_ARG | LIST_EXPERT, opt_sdp_file,
             "specify a file in which to print sdp information", "file"),
        FILEOPT("time_base", TAKES_ARG | KIND_STRING | LIST_EXPERT | PER_STREAM | FOR_OUTPUT, time_bases,
                "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)",
                "ratio"),
        FILEOPT("enc_time_base", TAKES_ARG | KIND_STRING | LIST_EXPERT | PER_STREAM | FOR_OUTPUT,
                enc_time_bases,
                "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two "
                "special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match "
                "source time base",
                "ratio"),
        FILEOPT("bsf", TAKES_ARG | KIND_STRING | LIST_EXPERT | PER_STREAM | FOR_OUTPUT, bitstream_filters,
                "A comma-separated list of bitstream filters", "bitstream_filters"),
        FUNC("absf", TAKES_ARG | GROUP_AUDIO | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_old2new, "deprecated",
             "audio bitstream_filters"),
        FUNC("vbsf", TAKES_ARG | GROUP_VIDEO | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_old2new, "deprecated",
             "video bitstream_filters"),
        FUNC("apre", TAKES_ARG | GROUP_AUDIO | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_preset,
             "set the audio options to the indicated preset", "preset"),
        FUNC("vpre", GROUP_VIDEO | TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_preset,
             "set the video options to the indicated preset", "preset"),
        FUNC("spre", TAKES_ARG | GROUP_SUBTITLE | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_preset,
             "set the subtitle options to the indicated preset", "preset"),
        FUNC("fpre", TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_preset,
             "set options from indicated preset file", "filename"),
        FILEOPT("max_muxing_queue_size", TAKES_ARG | KIND_INT | PER_STREAM | LIST_EXPERT | FOR_OUTPUT,
                max_muxing_queue_size,
                "maximum number of packets that can be buffered while waiting for all streams to initialize",
                "packets"),
        FILEOPT("muxing_queue_data_threshold", TAKES_ARG | KIND_INT | PER_STREAM | LIST_EXPERT | FOR_OUTPUT,
                muxing_queue_data_threshold,
                "set the threshold after which max_muxing_queue_size is taken into account", "bytes"),

        // data codec support
        FUNC("dcodec", TAKES_ARG | GROUP_DATA | PER_FILE | LIST_EXPERT | IO, opt_data_codec,
             "force data codec ('copy' to copy stream)", "codec"),
        FILEOPT("dn", KIND_BOOL | GROUP_VIDEO | IN_FILE_RECORD | IO, data_disable, "disable data", nullptr),

        FUNC("vaapi_device", TAKES_ARG | LIST_EXPERT, opt_vaapi_device,
             "set VAAPI hardware device (DRM path or X11 display name)", "device"),
        FUNC("qsv_device", TAKES_ARG | LIST_EXPERT, opt_qsv_device,
             "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device"),
        FUNC("init_hw_device", TAKES_ARG | LIST_EXPERT, opt_init_hw_device, "initialise hardware device",
             "args"),
        FUNC("filter_hw_device", TAKES_ARG | LIST_EXPERT, opt_filter_hw_device,
             "set hardware device used when filtering", "device"),

        {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
}

static const std::vector<OptionDef>& options_table() {
    static const std::vector<OptionDef> table = build_options();
    return table;
}

const OptionDef* engine_option_table() {
    return options_table().data();
}

// ---- complex filter graphs and the whole command line ----------------------------------------------------

static int init_complex_filters() {
    for (auto& fg : engine().filter_networks) {
        int ret = prepare_complex_graph(fg.get());
        if (ret < 0)
            return ret;
    }
    return 0;
}

using OpenFileFn = int (*)(OptionsContext*, const char*);

static int open_files(OptionGroupList* l, const char* inout, OpenFileFn open_file) {
    for (OptionGroup& g : l->groups) {
        OptionsContext o;
        o.g = &g;
        int ret = parse_optgroup(&o, &g);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", inout, g.arg.c_str());
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", inout, g.arg.c_str());
        ret = open_file(&o, g.arg.c_str());
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", inout, g.arg.c_str());
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

void install_signal_handlers();

int parse_engine_options(int argc, char** argv) {
    static const OptionGroupDef groups[] = {
        {"output url", nullptr, FOR_OUTPUT},
        {"input url", "i", FOR_INPUT},
    };
    OptionParseContext octx;
    const char* errmsg = nullptr;
    int ret;

    set_help_options_table(engine_options);
    ret = split_commandline(&octx, argc, argv, engine_options, groups, 2);
    if (ret < 0) {
        errmsg = "splitting the argument list";
        goto fail;
    }
    ret = parse_optgroup(nullptr, &octx.global_opts);
    if (ret < 0) {
        errmsg = "parsing global options";
        goto fail;
    }
    install_signal_handlers();
    ret = open_files(&octx.groups[1], "input", open_input);
    if (ret < 0) {
        errmsg = "opening input files";
        goto fail;
    }
    ret = init_complex_filters();
    if (ret < 0) {
        errmsg = "initializing complex filters";
        goto fail;
    }
    ret = open_files(&octx.groups[0], "output", add_output_file);
    if (ret < 0) {
        errmsg = "opening output files";
        goto fail;
    }
    ret = require_graph_outputs_bound();
    if (ret < 0)
        errmsg = "opening output files";

fail:
    free_option_dicts();
    if (ret < 0) {
        if (errmsg && !strcmp(errmsg, "initializing complex filters"))
            av_log(nullptr, AV_LOG_FATAL, "Error initializing complex filters.\n");
        else
            av_log(nullptr, AV_LOG_FATAL, "Error %s: ", errmsg);
        av_log(nullptr, AV_LOG_FATAL, "%s\n", av_err(ret));
    }
    return ret;
}
