// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's option table and its handlers, per-stream option lookup, codec lookup by name, and the
// whole command line: global options, input files, complex filter graphs, output files.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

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

void log_file_error(const char* filename, int err) {
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, av_err(err));
}

// Last value of a per-stream option whose specifier names exactly the media type ("v", "a", ...).
std::string text_for_type(const std::vector<ScopedValue>& list, const char* mediatype) {
    std::string out;
    for (const ScopedValue& so : list) {
        if (so.scope == mediatype)
            out = so.text;
    }
    return out;
}

const AVCodec* codec_by_name(const char* name, AVMediaType type, int encoder, int* err) {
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
    if (codec->type != type && (encoder || !engine().allow_recast)) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid %s type '%s'\n", codec_string, name);
        *err = fatal();
        return nullptr;
    }
    *err = 0;
    return codec;
}

// Codec options that no stream of the file used: a warning, or fatal when the option cannot apply here.
int warn_unused_codec_options(AVDictionary* codec_opts, int first_stream, int last_stream, bool output,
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
        AVDictionary* used =
            output ? e.output_tracks[i]->coder.options : e.source_streams[i]->decoding.options;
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

static int on_map(FileOptions* o, const char*, const char* arg) {
    return add_stream_map(o, arg);
}

static int on_attach(FileOptions* o, const char*, const char* arg) {
    o->output.attachments.emplace_back(arg);
    return 0;
}

static int on_map_channel(FileOptions* o, const char*, const char* arg) {
    Engine& e = engine();
    ChannelPick m;
    // "-1[:ofile.ostream]" maps a muted channel; "file.stream.channel[:ofile.ostream]" an input channel.
    // Without a complete output part the map applies to every audio stream of the output file. A '?'
    // keeps a map whose channel the input does not have.
    int channel = 0;
    int n = sscanf(arg, "%d:%d.%d", &channel, &m.to.file, &m.to.stream);
    if ((n == 1 || n == 3) && channel == -1) {
        if (n == 1)
            m.to.file = m.to.stream = -1;
        o->output.channel_picks.push_back(m);
        return 0;
    }
    m.to.file = m.to.stream = -1;
    n = sscanf(arg, "%d.%d.%d:%d.%d", &m.from.file, &m.from.stream, &m.channel, &m.to.file, &m.to.stream);
    if (n != 3 && n != 5) {
        av_log(nullptr, AV_LOG_FATAL,
               "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n");
        return fatal();
    }
    if (n == 3)
        m.to.file = m.to.stream = -1;
    bool allow_unused = strchr(arg, '?') != nullptr;
    if (m.from.file < 0 || m.from.file >= (int)e.source_files.size()) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid input file index: %d\n", m.from.file);
        return fatal();
    }
    SourceFile* f = e.source_files[m.from.file].get();
    if (m.from.stream < 0 || m.from.stream >= f->stream_count) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid input file stream index #%d.%d\n", m.from.file,
               m.from.stream);
        return fatal();
    }
    AVStream* st = f->demuxer->streams[m.from.stream];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: stream #%d.%d is not an audio stream.\n", m.from.file,
               m.from.stream);
        return fatal();
    }
    if (m.channel < 0 || m.channel >= st->codecpar->ch_layout.nb_channels) {
        av_log(nullptr, allow_unused ? AV_LOG_VERBOSE : AV_LOG_FATAL,
               "mapchan: invalid audio channel #%d.%d.%d\n", m.from.file, m.from.stream, m.channel);
        if (!allow_unused) {
            av_log(nullptr, AV_LOG_FATAL, "To ignore this, add a trailing '?' to the map_channel.\n");
            return fatal();
        }
    }
    o->output.channel_picks.push_back(m);
    return 0;
}

static int on_recording_timestamp(FileOptions* o, const char* opt, const char* arg) {
    int64_t t = 0;
    int ret = read_time_value(opt, arg, 0, &t);
    if (ret < 0)
        return ret;
    time_t secs = t / 1000000;
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[128];
    strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &tm);
    return apply_option(o, "metadata", buf, engine_option_rows());
}

static int on_data_frames(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "frames:d", arg, engine_option_rows());
}
static int on_video_frames(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "frames:v", arg, engine_option_rows());
}
static int on_audio_frames(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "frames:a", arg, engine_option_rows());
}
static int on_video_codec(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "codec:v", arg, engine_option_rows());
}
static int on_audio_codec(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "codec:a", arg, engine_option_rows());
}
static int on_subtitle_codec(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "codec:s", arg, engine_option_rows());
}
static int on_data_codec(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "codec:d", arg, engine_option_rows());
}
static int on_video_filters(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "filter:v", arg, engine_option_rows());
}
static int on_audio_filters(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "filter:a", arg, engine_option_rows());
}
static int on_audio_qscale(FileOptions* o, const char*, const char* arg) {
    return apply_option(o, "q:a", arg, engine_option_rows());
}

// "-vtag" -> "-tag:v", "-absf" -> "-bsf:a", ...
static int on_old2new(FileOptions* o, const char* opt, const char* arg) {
    std::string s = std::string(opt + 1) + ":" + opt[0];
    return apply_option(o, s.c_str(), arg, engine_option_rows());
}

static int on_bitrate(FileOptions* o, const char* opt, const char* arg) {
    if (!strcmp(opt, "ab")) {
        av_dict_set(&o->group->dicts.codec, "b:a", arg, 0);
        return 0;
    }
    if (!strcmp(opt, "b")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        av_dict_set(&o->group->dicts.codec, "b:v", arg, 0);
        return 0;
    }
    av_dict_set(&o->group->dicts.codec, opt, arg, 0);
    return 0;
}

static int on_qscale(FileOptions* o, const char* opt, const char* arg) {
    if (!strcmp(opt, "qscale")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return apply_option(o, "q:v", arg, engine_option_rows());
    }
    std::string s = std::string("q") + (opt + 6);
    return apply_option(o, s.c_str(), arg, engine_option_rows());
}

static int on_profile(FileOptions* o, const char* opt, const char* arg) {
    if (!strcmp(opt, "profile")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        av_dict_set(&o->group->dicts.codec, "profile:v", arg, 0);
        return 0;
    }
    av_dict_set(&o->group->dicts.codec, opt, arg, 0);
    return 0;
}

static int on_channel_layout(FileOptions* o, const char* opt, const char* arg) {
    AVChannelLayout layout{};
    if (av_channel_layout_from_string(&layout, arg) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown channel layout: %s\n", arg);
        return fatal(AVERROR(EINVAL));
    }
    std::string key = std::string("ch_layout") + (strchr(opt, ':') ? strchr(opt, ':') : "");
    av_dict_set(&o->group->dicts.codec, key.c_str(), arg, 0);
    std::string ac = std::string("ac") + (strchr(opt, ':') ? strchr(opt, ':') : "");
    std::string n = std::to_string(layout.nb_channels);
    av_channel_layout_uninit(&layout);
    return apply_option(o, ac.c_str(), n.c_str(), engine_option_rows());
}

static int on_sameq(FileOptions*, const char* opt, const char*) {
    av_log(nullptr, AV_LOG_ERROR,
           "Option '%s' was removed. If you are looking for an option to preserve the quality (which is not "
           "what "
           "-%s was for), use -qscale 0 or an equivalent quality factor option.\n",
           opt, opt);
    return AVERROR(EINVAL);
}

// The old names of the capture devices' "channel" and "standard": options of the input file that follows,
// which fails to open if its demuxer has no such option.
static int on_video_channel(FileOptions* o, const char*, const char* arg) {
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -channel.\n");
    return av_dict_set(&o->group->dicts.format, "channel", arg, 0);
}

static int on_video_standard(FileOptions* o, const char*, const char* arg) {
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -standard.\n");
    return av_dict_set(&o->group->dicts.format, "standard", arg, 0);
}

static int on_vsync(FileOptions*, const char* opt, const char* arg) {
    Engine& e = engine();
    av_log(nullptr, AV_LOG_WARNING, "-vsync is deprecated. Use -fps_mode\n");
    if (!av_strcasecmp(arg, "cfr"))
        e.global_fps_mode = kFpsModeCfr;
    else if (!av_strcasecmp(arg, "vfr"))
        e.global_fps_mode = kFpsModeVfr;
    else if (!av_strcasecmp(arg, "passthrough"))
        e.global_fps_mode = kFpsModePassthrough;
    else if (!av_strcasecmp(arg, "drop"))
        e.global_fps_mode = kFpsModeDrop;
    else {
        // "auto" has no name here: only -fps_mode takes it
        double d = 0;
        int ret = read_number(opt, arg, kOptInt, kFpsModeAuto, kFpsModeVfr, &d);
        if (ret < 0)
            return ret;
        e.global_fps_mode = (int)d;
        av_log(
            nullptr, AV_LOG_WARNING,
            "Passing a number to -vsync is deprecated, use a string argument as described in the manual.\n");
    }
    return 0;
}

static int on_stats_period(FileOptions*, const char* opt, const char* arg) {
    int64_t period = 0;
    int ret = read_time_value(opt, arg, 1, &period);
    if (ret < 0)
        return ret;
    if (period <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", arg);
        return AVERROR(EINVAL);
    }
    engine().stats_interval = period;
    av_log(nullptr, AV_LOG_INFO, "ffmpeg stats and -progress period set to %s.\n", arg);
    return 0;
}

// The flags are read as an AVOption of a nameless class, so values, '+'/'-' and the error lines are
// the libraries' own.
static int on_abort_on(FileOptions*, const char*, const char* arg) {
    static const AVOption opts[] = {
        value_option("abort_on", AV_OPT_TYPE_FLAGS, 0, (double)INT64_MIN, (double)INT64_MAX, "flags"),
        value_option("empty_output", AV_OPT_TYPE_CONST, kAbortOnEmptyOutput, 0, 0, "flags"),
        value_option("empty_output_stream", AV_OPT_TYPE_CONST, kAbortOnEmptyOutputStream, 0, 0,
                     "flags"),
        {},
    };
    static const AVClass cls = value_class("", opts);
    const AVClass* pclass = &cls;
    return av_opt_eval_flags(&pclass, opts, arg, &engine().abort_conditions);
}

static int on_progress(FileOptions*, const char*, const char* arg) {
    Engine& e = engine();
    if (!strcmp(arg, "-"))
        arg = "pipe:";
    if (e.progress_io)
        avio_closep(&e.progress_io);
    AVIOInterruptCB cb = {io_interrupt_check, nullptr};
    int ret = avio_open2(&e.progress_io, arg, AVIO_FLAG_WRITE, &cb, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", arg, av_err(ret));
        return ret;
    }
    return 0;
}

static int on_filter_complex(FileOptions*, const char*, const char* arg) {
    Engine& e = engine();
    auto fg = std::make_unique<FilterNetwork>();
    fg->number = (int)e.filter_networks.size();
    fg->description = arg;
    e.filter_networks.push_back(std::move(fg));
    return 0;
}

static int on_filter_complex_script(FileOptions* o, const char* opt, const char* arg) {
    int err = 0;
    std::string text = read_file_text(arg, &err);
    if (err < 0)
        return err;
    return on_filter_complex(o, opt, text.c_str());
}

static int on_vstats_file(FileOptions*, const char*, const char* arg) {
    engine().vstats_path = arg;
    return 0;
}

static int on_vstats(FileOptions* o, const char* opt, const char*) {
    time_t today2 = time(nullptr);
    struct tm today;
    localtime_r(&today2, &today);
    char filename[40];
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", today.tm_hour, today.tm_min,
             today.tm_sec);
    return on_vstats_file(o, opt, filename);
}

static int on_sdp_file(FileOptions*, const char*, const char* arg) {
    engine().sdp_path = arg;
    return 0;
}

static int on_streamid(FileOptions* o, const char* opt, const char* arg) {
    std::string s(arg);
    size_t colon = s.find(':');
    if (colon == std::string::npos) {
        av_log(nullptr, AV_LOG_FATAL,
               "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg, opt);
        return fatal();
    }
    double idx = 0, val = 0;
    int ret = read_number(opt, s.substr(0, colon).c_str(), kOptInt, 0, 1000000, &idx);
    if (ret < 0)
        return ret;
    ret = read_number(opt, s.substr(colon + 1).c_str(), kOptInt, 0, INT_MAX, &val);
    if (ret < 0)
        return ret;
    if ((size_t)idx >= o->output.stream_ids.size())
        o->output.stream_ids.resize((size_t)idx + 1, 0);
    o->output.stream_ids[(size_t)idx] = (int)val;
    return 0;
}

static int on_timecode(FileOptions* o, const char*, const char* arg) {
    std::string tc = std::string("timecode=") + arg;
    int ret = apply_option(o, "metadata:g", tc.c_str(), engine_option_rows());
    if (ret >= 0)
        av_dict_set(&o->group->dicts.codec, "gop_timecode", arg, 0);
    return ret;
}

static int on_init_hw_device(FileOptions*, const char*, const char* arg) {
    if (!strcmp(arg, "list")) {
        AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
        printf("Supported hardware device types:\n");
        while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
            printf("%s\n", av_hwdevice_get_type_name(type));
        printf("\n");
        engine_exit(0);
        return 0;
    }
    return engine().hw_devices.add(arg);
}

// Shortcuts for a device of one type made from a DRM node or X11 display (QSV: on a VAAPI child device);
// like -init_hw_device, the device is unnamed and serves the filters as the last device made.
static int on_vaapi_device(FileOptions*, const char*, const char* arg) {
    return engine().hw_devices.add(std::string("vaapi:") + arg);
}

static int on_qsv_device(FileOptions*, const char*, const char* arg) {
    return engine().hw_devices.add(std::string("qsv:hw_any,child_device=") + arg);
}

static int on_filter_hw_device(FileOptions*, const char*, const char* arg) {
    return engine().hw_devices.pick_for_filters(arg);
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
int open_preset_file(const char* preset_name, int is_path, const char* codec_name, AVIOContext** s,
                     std::string* filename) {
    if (is_path) {
        *filename = preset_name;
        return avio_open2(s, preset_name, AVIO_FLAG_READ, nullptr, nullptr) >= 0;
    }
    return find_preset("FFMPEG_DATADIR", "/.ffmpeg", ".ffpreset", preset_name, codec_name, s, filename);
}

// -pre: ".avpreset" files
int open_avpreset_file(const char* preset_name, const char* codec_name, AVIOContext** s,
                       std::string* filename) {
    return find_preset("AVCONV_DATADIR", "/.avconv", ".avpreset", preset_name, codec_name, s, filename);
}

std::vector<std::string> read_text_lines(AVIOContext* s) {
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

static int read_preset_lines(AVIOContext* s, const std::string& filename, FileOptions* o, bool for_handler) {
    for (std::string l : read_text_lines(s)) {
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
            ret = apply_option(o, opt.c_str(), value.c_str(), engine_option_rows());
        } else {
            ret = route_unknown_option(key.c_str(), value.c_str());
            if (ret >= 0) {
                // route_unknown_option fills the dictionaries of the group being split; move the pair into
                // this group
                RoutedDicts& d = routed_dicts();
                av_dict_copy(&o->group->dicts.codec, d.codec, 0);
                av_dict_copy(&o->group->dicts.format, d.format, 0);
                av_dict_free(&d.codec);
                av_dict_free(&d.format);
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

static int on_preset(FileOptions* o, const char* opt, const char* arg) {
    const char* codec_name = nullptr;
    std::string t;
    if (opt[0] == 'a')
        t = text_for_type(o->by_stream.codec, "a");
    else if (opt[0] == 'v')
        t = text_for_type(o->by_stream.codec, "v");
    else if (opt[0] == 's')
        t = text_for_type(o->by_stream.codec, "s");
    if (!t.empty())
        codec_name = t.c_str();
    AVIOContext* s = nullptr;
    std::string filename;
    if (!open_preset_file(arg, opt[0] == 'f', codec_name, &s, &filename)) {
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

static int on_target(FileOptions* o, const char* opt, const char* arg) {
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
        for (auto& f : e.source_files) {
            for (unsigned j = 0; j < f->demuxer->nb_streams; j++) {
                AVStream* st = f->demuxer->streams[j];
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
            int ret = lookup_option(engine_option_rows(), p.k)->name
                          ? apply_option(o, p.k, p.v, engine_option_rows())
                          : (av_dict_set(&o->group->dicts.codec, p.k, p.v, 0), 0);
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
        av_dict_set(&o->group->dicts.codec, "g", gop15, 0);
        av_dict_set(&o->group->dicts.format, "packetsize", "2324", 0);
        av_dict_set(&o->group->dicts.format, "muxrate", "1411200", 0);
        o->output.preload = (36000 + 3 * 1200) / 90000.0f;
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
        av_dict_set(&o->group->dicts.codec, "g", gop15, 0);
        av_dict_set(&o->group->dicts.format, "packetsize", "2324", 0);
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
        av_dict_set(&o->group->dicts.codec, "g", gop15, 0);
        av_dict_set(&o->group->dicts.format, "packetsize", "2048", 0);
        av_dict_set(&o->group->dicts.format, "muxrate", "10080000", 0);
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
    av_dict_copy(&o->group->dicts.codec, routed_dicts().codec, AV_DICT_DONT_OVERWRITE);
    av_dict_copy(&o->group->dicts.format, routed_dicts().format, AV_DICT_DONT_OVERWRITE);
    return 0;
}

// ---- the option table ---------------------------------------------------------------------------------

#define MEMBER_OF(f) [](FileOptions* o) -> void* { return &o->f; }
#define SETTING_ROW(name, flags, var, help, argname) \
    { name, flags, (void*)&engine().var, nullptr, nullptr, help, argname }
#define FILE_ROW(name, flags, f, help, argname) \
    { name, flags, nullptr, MEMBER_OF(f), nullptr, help, argname }
#define HANDLER_ROW(name, flags, fn, help, argname) \
    { name, flags, nullptr, nullptr, fn, help, argname }

#define INFO_ROW(name, fn, help, argname) HANDLER_ROW(name, kOptExitAfter, fn, help, argname)
#define IN_OUT (kOptInputs | kOptOutputs)

static std::vector<OptionRow> build_options() {
    return {
        // informational options
        INFO_ROW("L", info_license, "show license", nullptr),
        INFO_ROW("h", info_help, "show help", "topic"),
        INFO_ROW("?", info_help, "show help", "topic"),
        INFO_ROW("help", info_help, "show help", "topic"),
        INFO_ROW("-help", info_help, "show help", "topic"),
        INFO_ROW("version", info_version, "show version", nullptr),
        HANDLER_ROW("buildconf", kOptExitAfter, info_buildconf, "show build configuration", nullptr),
        HANDLER_ROW("formats", kOptExitAfter, info_formats, "show available formats", nullptr),
        HANDLER_ROW("muxers", kOptExitAfter, info_muxers, "show available muxers", nullptr),
        HANDLER_ROW("demuxers", kOptExitAfter, info_demuxers, "show available demuxers", nullptr),
        HANDLER_ROW("devices", kOptExitAfter, info_devices, "show available devices", nullptr),
        HANDLER_ROW("codecs", kOptExitAfter, info_codecs, "show available codecs", nullptr),
        HANDLER_ROW("decoders", kOptExitAfter, info_decoders, "show available decoders", nullptr),
        HANDLER_ROW("encoders", kOptExitAfter, info_encoders, "show available encoders", nullptr),
        HANDLER_ROW("bsfs", kOptExitAfter, info_bsfs, "show available bit stream filters", nullptr),
        HANDLER_ROW("protocols", kOptExitAfter, info_protocols, "show available protocols", nullptr),
        HANDLER_ROW("filters", kOptExitAfter, info_filters, "show available filters", nullptr),
        HANDLER_ROW("pix_fmts", kOptExitAfter, info_pix_fmts, "show available pixel formats", nullptr),
        HANDLER_ROW("layouts", kOptExitAfter, info_layouts, "show standard channel layouts", nullptr),
        HANDLER_ROW("sample_fmts", kOptExitAfter, info_sample_fmts, "show available audio sample formats",
                    nullptr),
        HANDLER_ROW("dispositions", kOptExitAfter, info_dispositions, "show available stream dispositions",
                    nullptr),
        HANDLER_ROW("colors", kOptExitAfter, info_colors, "show available color names", nullptr),
        HANDLER_ROW("loglevel", kOptTakesValue, set_log_level, "set logging level", "loglevel"),
        HANDLER_ROW("v", kOptTakesValue, set_log_level, "set logging level", "loglevel"),
        HANDLER_ROW("report", 0, start_report_file, "generate a report", nullptr),
        HANDLER_ROW("max_alloc", kOptTakesValue, set_max_alloc,
                    "set maximum size of a single allocated block", "bytes"),
        HANDLER_ROW("cpuflags", kOptTakesValue | kOptExpert, set_cpu_flags, "force specific cpu flags",
                    "flags"),
        HANDLER_ROW("cpucount", kOptTakesValue | kOptExpert, set_cpu_count, "force specific cpu count",
                    "count"),
        SETTING_ROW("hide_banner", kOptBool | kOptExpert, quiet_banner, "do not show program banner",
                    "hide_banner"),
        HANDLER_ROW("sources", kOptExitAfter | kOptTakesValue, info_sources,
                    "list sources of the input device", "device"),
        HANDLER_ROW("sinks", kOptExitAfter | kOptTakesValue, info_sinks, "list sinks of the output device",
                    "device"),

        // main options
        FILE_ROW("f", kOptTakesValue | kOptText | kOptFileValue | IN_OUT, format_name, "force format", "fmt"),
        SETTING_ROW("y", kOptBool, overwrite_yes, "overwrite output files", nullptr),
        SETTING_ROW("n", kOptBool, overwrite_never, "never overwrite output files", nullptr),
        SETTING_ROW("ignore_unknown", kOptBool, skip_unknown, "Ignore unknown stream types", nullptr),
        SETTING_ROW("copy_unknown", kOptBool | kOptExpert, pass_unknown, "Copy unknown stream types",
                    nullptr),
        FILE_ROW("c", kOptTakesValue | kOptText | kOptStreamValue | IN_OUT, by_stream.codec, "codec name",
                 "codec"),
        FILE_ROW("codec", kOptTakesValue | kOptText | kOptStreamValue | IN_OUT, by_stream.codec, "codec name",
                 "codec"),
        FILE_ROW("pre", kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs, by_stream.preset,
                 "preset name", "preset"),
        HANDLER_ROW("map", kOptTakesValue | kOptExpert | kOptFileHandler | kOptOutputs, on_map,
                    "set input stream mapping",
                    "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
        HANDLER_ROW("map_channel", kOptTakesValue | kOptExpert | kOptFileHandler | kOptOutputs,
                    on_map_channel, "map an audio channel from one stream to another",
                    "file.stream.channel[:syncfile.syncstream]"),
        FILE_ROW("map_metadata", kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.tag_sources, "set metadata information of outfile from infile",
                 "outfile[,metadata]:infile[,metadata]"),
        FILE_ROW("map_chapters", kOptTakesValue | kOptInt | kOptExpert | kOptFileValue | kOptOutputs,
                 output.chapters_from, "set chapters mapping", "input_file_index"),
        FILE_ROW("t", kOptTakesValue | kOptTime | kOptFileValue | IN_OUT, span.duration,
                 "record or transcode \"duration\" seconds of audio/video", "duration"),
        FILE_ROW("to", kOptTakesValue | kOptTime | kOptFileValue | IN_OUT, span.stop,
                 "record or transcode stop time", "time_stop"),
        FILE_ROW("fs", kOptTakesValue | kOptInt64 | kOptFileValue | kOptOutputs, output.size_limit,
                 "set the limit file size in bytes", "limit_size"),
        FILE_ROW("ss", kOptTakesValue | kOptTime | kOptFileValue | IN_OUT, span.start,
                 "set the start time offset", "time_off"),
        FILE_ROW("sseof", kOptTakesValue | kOptTime | kOptFileValue | kOptInputs, span.start_from_end,
                 "set the start time offset relative to EOF", "time_off"),
        FILE_ROW("seek_timestamp", kOptTakesValue | kOptInt | kOptFileValue | kOptInputs,
                 input.seek_by_timestamp, "enable/disable seeking by timestamp with -ss", nullptr),
        FILE_ROW("accurate_seek", kOptBool | kOptFileValue | kOptExpert | kOptInputs, input.accurate_seek,
                 "enable/disable accurate seeking with -ss", nullptr),
        FILE_ROW("itsoffset", kOptTakesValue | kOptTime | kOptFileValue | kOptExpert | kOptInputs,
                 input.ts_offset, "set the input ts offset", "time_off"),
        FILE_ROW("itsscale", kOptTakesValue | kOptDouble | kOptStreamValue | kOptExpert | kOptInputs,
                 by_stream.time_scale, "set the input ts scale", "scale"),
        HANDLER_ROW("timestamp", kOptTakesValue | kOptFileHandler | kOptOutputs, on_recording_timestamp,
                    "set the recording timestamp ('now' to set the current time)", "time"),
        FILE_ROW("metadata", kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs, by_stream.tags,
                 "add metadata", "string=string"),
        FILE_ROW("program", kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs, by_stream.programs,
                 "add program with specified streams", "title=string:st=number..."),
        HANDLER_ROW("dframes", kOptTakesValue | kOptFileHandler | kOptExpert | kOptOutputs, on_data_frames,
                    "set the number of data frames to output", "number"),
        SETTING_ROW("recast_media", kOptBool | kOptExpert, allow_recast,
                    "allow recasting stream type in order to force a decoder of different media type",
                    nullptr),
        SETTING_ROW("benchmark", kOptBool | kOptExpert, bench_run, "add timings for benchmarking", nullptr),
        SETTING_ROW("benchmark_all", kOptBool | kOptExpert, bench_each, "add timings for each task", nullptr),
        HANDLER_ROW("progress", kOptTakesValue | kOptExpert, on_progress,
                    "write program-readable progress information", "url"),
        SETTING_ROW("stdin", kOptBool | kOptExpert, read_keys,
                    "enable or disable interaction on standard input", nullptr),
        HANDLER_ROW("timelimit", kOptTakesValue | kOptExpert, set_time_limit,
                    "set max runtime in seconds in CPU user time", "limit"),
        SETTING_ROW("dump", kOptBool | kOptExpert, dump_packets, "dump each input packet", nullptr),
        SETTING_ROW("hex", kOptBool | kOptExpert, dump_payload, "when dumping packets, also dump the payload",
                    nullptr),
        FILE_ROW("re", kOptBool | kOptExpert | kOptFileValue | kOptInputs, input.native_rate,
                 "read input at native frame rate; equivalent to -readrate 1", ""),
        FILE_ROW("readrate", kOptTakesValue | kOptFloat | kOptExpert | kOptFileValue | kOptInputs,
                 input.read_rate, "read input at specified rate", "speed"),
        HANDLER_ROW("target", kOptTakesValue | kOptFileHandler | kOptOutputs, on_target,
                    "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional "
                    "prefixes \"pal-\", \"ntsc-\" or \"film-\")",
                    "type"),
        HANDLER_ROW("vsync", kOptTakesValue | kOptExpert, on_vsync,
                    "set video sync method globally; deprecated, use -fps_mode", ""),
        SETTING_ROW("frame_drop_threshold", kOptTakesValue | kOptFloat | kOptExpert, frame_drop_limit,
                    "frame drop threshold", ""),
        SETTING_ROW("async", kOptTakesValue | kOptInt | kOptExpert, audio_sync_mode, "audio sync method", ""),
        SETTING_ROW("adrift_threshold", kOptTakesValue | kOptFloat | kOptExpert, resample_drift_limit,
                    "audio drift threshold", "threshold"),
        SETTING_ROW("copyts", kOptBool | kOptExpert, keep_timestamps, "copy timestamps", nullptr),
        SETTING_ROW("start_at_zero", kOptBool | kOptExpert, shift_to_zero,
                    "shift input timestamps to start at 0 when using copyts", nullptr),
        SETTING_ROW("copytb", kOptTakesValue | kOptInt | kOptExpert, copy_time_base,
                    "copy input stream time base when stream copying", "mode"),
        FILE_ROW("shortest", kOptBool | kOptExpert | kOptFileValue | kOptOutputs, output.shortest,
                 "finish encoding within shortest input", nullptr),
        FILE_ROW("bitexact", kOptBool | kOptExpert | kOptFileValue | IN_OUT, bitexact, "bitexact mode",
                 nullptr),
        FILE_ROW("apad", kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs, by_stream.pad_audio,
                 "audio pad", ""),
        SETTING_ROW("dts_delta_threshold", kOptTakesValue | kOptFloat | kOptExpert, ts_jump_limit,
                    "timestamp discontinuity delta threshold", "threshold"),
        SETTING_ROW("dts_error_threshold", kOptTakesValue | kOptFloat | kOptExpert, ts_error_limit,
                    "timestamp error delta threshold", "threshold"),
        SETTING_ROW("xerror", kOptBool | kOptExpert, stop_on_error, "exit on error", "error"),
        HANDLER_ROW("abort_on", kOptTakesValue | kOptExpert, on_abort_on,
                    "abort on the specified condition flags", "flags"),
        FILE_ROW("copyinkf", kOptBool | kOptExpert | kOptStreamValue | kOptOutputs,
                 by_stream.copy_leading_nonkey, "copy initial non-keyframes", nullptr),
        FILE_ROW("copypriorss", kOptTakesValue | kOptInt | kOptExpert | kOptStreamValue | kOptOutputs,
                 by_stream.copy_before_start, "copy or discard frames before start time", nullptr),
        FILE_ROW("frames", kOptTakesValue | kOptInt64 | kOptStreamValue | kOptOutputs, by_stream.frame_limit,
                 "set the number of frames to output", "number"),
        FILE_ROW("tag", kOptTakesValue | kOptText | kOptExpert | kOptStreamValue | IN_OUT,
                 by_stream.codec_tag, "force codec tag/fourcc", "fourcc/tag"),
        FILE_ROW("q", kOptTakesValue | kOptExpert | kOptDouble | kOptStreamValue | kOptOutputs,
                 by_stream.quality, "use fixed quality scale (VBR)", "q"),
        HANDLER_ROW("qscale", kOptTakesValue | kOptExpert | kOptFileHandler | kOptOutputs, on_qscale,
                    "use fixed quality scale (VBR)", "q"),
        HANDLER_ROW("profile", kOptTakesValue | kOptExpert | kOptFileHandler | kOptOutputs, on_profile,
                    "set profile", "profile"),
        FILE_ROW("filter", kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs, by_stream.filter,
                 "set stream filtergraph", "filter_graph"),
        SETTING_ROW("filter_threads", kOptTakesValue | kOptInt, simple_graph_threads,
                    "number of non-complex filter threads", nullptr),
        FILE_ROW("filter_script", kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.filter_file, "read stream filtergraph description from a file", "filename"),
        FILE_ROW("reinit_filter", kOptTakesValue | kOptInt | kOptStreamValue | kOptInputs,
                 by_stream.rebuild_graph, "reinit filtergraph on input parameter changes", ""),
        HANDLER_ROW("filter_complex", kOptTakesValue | kOptExpert, on_filter_complex,
                    "create a complex filtergraph", "graph_description"),
        SETTING_ROW("filter_complex_threads", kOptTakesValue | kOptInt, graph_threads,
                    "number of threads for -filter_complex", nullptr),
        HANDLER_ROW("lavfi", kOptTakesValue | kOptExpert, on_filter_complex, "create a complex filtergraph",
                    "graph_description"),
        HANDLER_ROW("filter_complex_script", kOptTakesValue | kOptExpert, on_filter_complex_script,
                    "read complex filtergraph description from a file", "filename"),
        SETTING_ROW("auto_conversion_filters", kOptBool | kOptExpert, auto_convert,
                    "enable automatic conversion filters globally", nullptr),
        HANDLER_ROW("stats_period", kOptTakesValue | kOptExpert, on_stats_period,
                    "set the period at which ffmpeg updates stats and -progress output", "time"),
        SETTING_ROW("stats", kOptBool, show_stats, "print progress report during encoding", nullptr),
        HANDLER_ROW("attach", kOptTakesValue | kOptFileHandler | kOptExpert | kOptOutputs, on_attach,
                    "add an attachment to the output file", "filename"),
        FILE_ROW("dump_attachment", kOptTakesValue | kOptText | kOptStreamValue | kOptExpert | kOptInputs,
                 by_stream.dump_to, "extract an attachment into a file", "filename"),
        FILE_ROW("stream_loop", kOptTakesValue | kOptInt | kOptExpert | kOptFileValue | kOptInputs,
                 input.loop_count, "set number of times input stream shall be looped", "loop count"),
        SETTING_ROW("debug_ts", kOptBool | kOptExpert, trace_timestamps, "print timestamp debugging info",
                    nullptr),
        SETTING_ROW(
            "max_error_rate", kOptTakesValue | kOptFloat, error_rate_limit,
            "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns an error "
            "instead of success.",
            "maximum error rate"),
        FILE_ROW("discard", kOptTakesValue | kOptText | kOptStreamValue | kOptInputs, by_stream.discard,
                 "discard", ""),
        FILE_ROW("disposition", kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.disposition, "disposition", ""),
        FILE_ROW("thread_queue_size", kOptTakesValue | kOptInt | kOptFileValue | kOptExpert | kOptInputs,
                 input.queue_size, "set the maximum number of queued packets from the demuxer", nullptr),
        FILE_ROW("find_stream_info", kOptBool | kOptFileValue | kOptInputs | kOptExpert, input.probe_streams,
                 "read and decode the streams to fill missing information with heuristics", nullptr),

        // video options
        HANDLER_ROW("vframes", kOptTakesValue | kOptVideo | kOptFileHandler | kOptOutputs, on_video_frames,
                    "set the number of video frames to output", "number"),
        FILE_ROW("r", kOptTakesValue | kOptVideo | kOptText | kOptStreamValue | IN_OUT, by_stream.frame_rate,
                 "set frame rate (Hz value, fraction or abbreviation)", "rate"),
        FILE_ROW("fpsmax", kOptTakesValue | kOptVideo | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.max_frame_rate, "set max frame rate (Hz value, fraction or abbreviation)", "rate"),
        FILE_ROW("s", kOptTakesValue | kOptVideo | kOptSubtitle | kOptText | kOptStreamValue | IN_OUT,
                 by_stream.frame_size, "set frame size (WxH or abbreviation)", "size"),
        FILE_ROW("aspect", kOptTakesValue | kOptVideo | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.aspect, "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
        FILE_ROW("pix_fmt", kOptTakesValue | kOptExpert | kOptVideo | kOptText | kOptStreamValue | IN_OUT,
                 by_stream.pixel_format, "set pixel format", "format"),
        SETTING_ROW("bits_per_raw_sample", kOptTakesValue | kOptVideo | kOptInt, raw_sample_bits,
                    "set the number of bits per raw sample", "number"),
        SETTING_ROW("intra", kOptVideo | kOptBool | kOptExpert | kOptHidden, all_intra, "deprecated use -g 1",
                    nullptr),
        FILE_ROW("vn", kOptVideo | kOptBool | kOptFileValue | IN_OUT, without.video, "disable video",
                 nullptr),
        FILE_ROW("rc_override",
                 kOptTakesValue | kOptExpert | kOptVideo | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.rate_overrides, "rate control override for specific intervals", "override"),
        HANDLER_ROW("vcodec", kOptVideo | kOptTakesValue | kOptFileHandler | IN_OUT, on_video_codec,
                    "force video codec ('copy' to copy stream)", "codec"),
        HANDLER_ROW("sameq", kOptVideo | kOptHidden, on_sameq, "Removed", nullptr),
        HANDLER_ROW("same_quant", kOptVideo | kOptHidden, on_sameq, "Removed", nullptr),
        HANDLER_ROW("timecode", kOptVideo | kOptTakesValue | kOptFileHandler | kOptOutputs, on_timecode,
                    "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
        FILE_ROW("pass", kOptVideo | kOptTakesValue | kOptStreamValue | kOptInt | kOptOutputs,
                 by_stream.pass_number, "select the pass number (1 to 3)", "n"),
        FILE_ROW("passlogfile",
                 kOptVideo | kOptTakesValue | kOptText | kOptExpert | kOptStreamValue | kOptOutputs,
                 by_stream.pass_log, "select two pass log file name prefix", "prefix"),
        SETTING_ROW("deinterlace", kOptVideo | kOptBool | kOptExpert | kOptHidden, deinterlace_all,
                    "this option is deprecated, use the yadif filter instead", nullptr),
        SETTING_ROW("psnr", kOptVideo | kOptBool | kOptExpert, report_psnr,
                    "calculate PSNR of compressed frames", nullptr),
        HANDLER_ROW("vstats", kOptVideo | kOptExpert, on_vstats, "dump video coding statistics to file",
                    nullptr),
        HANDLER_ROW("vstats_file", kOptVideo | kOptTakesValue | kOptExpert, on_vstats_file,
                    "dump video coding statistics to file", "file"),
        SETTING_ROW("vstats_version", kOptVideo | kOptInt | kOptTakesValue | kOptExpert, vstats_format,
                    "Version of the vstats format to use.", nullptr),
        HANDLER_ROW("vf", kOptVideo | kOptTakesValue | kOptFileHandler | kOptOutputs, on_video_filters,
                    "set video filters", "filter_graph"),
        FILE_ROW("intra_matrix",
                 kOptVideo | kOptExpert | kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.intra_matrix, "specify intra matrix coeffs", "matrix"),
        FILE_ROW("inter_matrix",
                 kOptVideo | kOptExpert | kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.inter_matrix, "specify inter matrix coeffs", "matrix"),
        FILE_ROW("chroma_intra_matrix",
                 kOptVideo | kOptExpert | kOptTakesValue | kOptText | kOptStreamValue | kOptOutputs,
                 by_stream.chroma_intra_matrix, "specify intra matrix coeffs", "matrix"),
        FILE_ROW("top", kOptVideo | kOptExpert | kOptTakesValue | kOptInt | kOptStreamValue | IN_OUT,
                 by_stream.field_order, "top=1/bottom=0/auto=-1 field first", ""),
        HANDLER_ROW("vtag", kOptVideo | kOptTakesValue | kOptExpert | kOptFileHandler | IN_OUT, on_old2new,
                    "force video tag/fourcc", "fourcc/tag"),
        SETTING_ROW("qphist", kOptVideo | kOptBool | kOptExpert, qp_hist_on, "show QP histogram", nullptr),
        FILE_ROW("fps_mode",
                 kOptVideo | kOptTakesValue | kOptText | kOptStreamValue | kOptExpert | kOptOutputs,
                 by_stream.fps_mode, "set framerate mode for matching video streams; overrides vsync", ""),
        FILE_ROW("force_fps", kOptVideo | kOptBool | kOptExpert | kOptStreamValue | kOptOutputs,
                 by_stream.exact_rate,
                 "force the selected framerate, disable the best supported framerate selection", nullptr),
        HANDLER_ROW("streamid", kOptVideo | kOptTakesValue | kOptExpert | kOptFileHandler | kOptOutputs,
                    on_streamid, "set the value of an outfile streamid", "streamIndex:value"),
        FILE_ROW("force_key_frames",
                 kOptVideo | kOptText | kOptTakesValue | kOptExpert | kOptStreamValue | kOptOutputs,
                 by_stream.forced_keys, "force key frames at specified timestamps", "timestamps"),
        HANDLER_ROW("ab", kOptVideo | kOptTakesValue | kOptFileHandler | kOptOutputs, on_bitrate,
                    "audio bitrate (please use -b:a)", "bitrate"),
        HANDLER_ROW("b", kOptVideo | kOptTakesValue | kOptFileHandler | kOptOutputs, on_bitrate,
                    "video bitrate (please use -b:v)", "bitrate"),
        FILE_ROW("hwaccel", kOptVideo | kOptExpert | kOptTakesValue | kOptText | kOptStreamValue | kOptInputs,
                 by_stream.hwaccel, "use HW accelerated decoding", "hwaccel name"),
        FILE_ROW("hwaccel_device",
                 kOptVideo | kOptExpert | kOptTakesValue | kOptText | kOptStreamValue | kOptInputs,
                 by_stream.hwaccel_device, "select a device for HW acceleration", "devicename"),
        FILE_ROW("hwaccel_output_format",
                 kOptVideo | kOptExpert | kOptTakesValue | kOptText | kOptStreamValue | kOptInputs,
                 by_stream.hwaccel_format, "select output format used with HW accelerated decoding",
                 "format"),
        HANDLER_ROW("hwaccels", kOptExitAfter, info_hwaccels, "show available HW acceleration methods",
                    nullptr),
        FILE_ROW("autorotate", kOptTakesValue | kOptBool | kOptStreamValue | kOptExpert | kOptInputs,
                 by_stream.autorotate, "automatically insert correct rotate filters", nullptr),
        FILE_ROW("autoscale", kOptTakesValue | kOptBool | kOptStreamValue | kOptExpert | kOptOutputs,
                 by_stream.autoscale, "automatically insert a scale filter at the end of the filter graph",
                 nullptr),

        // audio options
        HANDLER_ROW("aframes", kOptAudio | kOptTakesValue | kOptFileHandler | kOptOutputs, on_audio_frames,
                    "set the number of audio frames to output", "number"),
        HANDLER_ROW("aq", kOptAudio | kOptTakesValue | kOptFileHandler | kOptOutputs, on_audio_qscale,
                    "set audio quality (codec-specific)", "quality"),
        FILE_ROW("ar", kOptTakesValue | kOptAudio | kOptInt | kOptStreamValue | IN_OUT, by_stream.sample_rate,
                 "set audio sampling rate (in Hz)", "rate"),
        FILE_ROW("ac", kOptTakesValue | kOptAudio | kOptInt | kOptStreamValue | IN_OUT, by_stream.channels,
                 "set number of audio channels", "channels"),
        FILE_ROW("an", kOptAudio | kOptBool | kOptFileValue | IN_OUT, without.audio, "disable audio",
                 nullptr),
        HANDLER_ROW("acodec", kOptTakesValue | kOptAudio | kOptFileHandler | IN_OUT, on_audio_codec,
                    "force audio codec ('copy' to copy stream)", "codec"),
        HANDLER_ROW("atag", kOptTakesValue | kOptExpert | kOptAudio | kOptFileHandler | kOptOutputs,
                    on_old2new, "force audio tag/fourcc", "fourcc/tag"),
        SETTING_ROW("vol", kOptAudio | kOptTakesValue | kOptInt, volume_scale,
                    "change audio volume (256=normal)", "volume"),
        FILE_ROW("sample_fmt", kOptTakesValue | kOptExpert | kOptAudio | kOptStreamValue | kOptText | IN_OUT,
                 by_stream.sample_format, "set sample format", "format"),
        HANDLER_ROW("channel_layout", kOptTakesValue | kOptExpert | kOptAudio | kOptFileHandler | IN_OUT,
                    on_channel_layout, "set channel layout", "layout"),
        HANDLER_ROW("ch_layout", kOptTakesValue | kOptExpert | kOptAudio | kOptFileHandler | IN_OUT,
                    on_channel_layout, "set channel layout", "layout"),
        HANDLER_ROW("af", kOptTakesValue | kOptAudio | kOptFileHandler | kOptOutputs, on_audio_filters,
                    "set audio filters", "filter_graph"),
        FILE_ROW("guess_layout_max",
                 kOptTakesValue | kOptAudio | kOptInt | kOptStreamValue | kOptExpert | kOptInputs,
                 by_stream.layout_guess_limit,
                 "set the maximum number of channels to try to guess the channel layout", nullptr),

        // subtitle options
        FILE_ROW("sn", kOptSubtitle | kOptBool | kOptFileValue | IN_OUT, without.subtitle, "disable subtitle",
                 nullptr),
        HANDLER_ROW("scodec", kOptSubtitle | kOptTakesValue | kOptFileHandler | IN_OUT, on_subtitle_codec,
                    "force subtitle codec ('copy' to copy stream)", "codec"),
        HANDLER_ROW("stag", kOptSubtitle | kOptTakesValue | kOptExpert | kOptFileHandler | kOptOutputs,
                    on_old2new, "force subtitle tag/fourcc", "fourcc/tag"),
        FILE_ROW("fix_sub_duration", kOptBool | kOptExpert | kOptSubtitle | kOptStreamValue | kOptInputs,
                 by_stream.fix_subtitle_end, "fix subtitles duration", nullptr),
        FILE_ROW("canvas_size", kOptTakesValue | kOptSubtitle | kOptStreamValue | kOptText | kOptInputs,
                 by_stream.canvas, "set canvas size (WxH or abbreviation)", "size"),

        // grab options
        HANDLER_ROW("vc", kOptTakesValue | kOptExpert | kOptVideo | kOptHidden | kOptFileHandler | kOptInputs,
                    on_video_channel, "deprecated, use -channel", "channel"),
        HANDLER_ROW("tvstd",
                    kOptTakesValue | kOptExpert | kOptVideo | kOptHidden | kOptFileHandler | kOptInputs,
                    on_video_standard, "deprecated, use -standard", "standard"),
        SETTING_ROW("isync", kOptBool | kOptExpert | kOptHidden, input_sync,
                    "this option is deprecated and does nothing", ""),

        // muxer options
        FILE_ROW("muxdelay", kOptFloat | kOptTakesValue | kOptExpert | kOptFileValue | kOptOutputs,
                 output.max_delay, "set the maximum demux-decode delay", "seconds"),
        FILE_ROW("muxpreload", kOptFloat | kOptTakesValue | kOptExpert | kOptFileValue | kOptOutputs,
                 output.preload, "set the initial demux-decode delay", "seconds"),
        HANDLER_ROW("sdp_file", kOptTakesValue | kOptExpert, on_sdp_file,
                    "specify a file in which to print sdp information", "file"),
        FILE_ROW("time_base", kOptTakesValue | kOptText | kOptExpert | kOptStreamValue | kOptOutputs,
                 by_stream.time_base,
                 "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)",
                 "ratio"),
        FILE_ROW("enc_time_base", kOptTakesValue | kOptText | kOptExpert | kOptStreamValue | kOptOutputs,
                 by_stream.encoder_time_base,
                 "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two "
                 "special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match "
                 "source time base",
                 "ratio"),
        FILE_ROW("bsf", kOptTakesValue | kOptText | kOptExpert | kOptStreamValue | kOptOutputs, by_stream.bsf,
                 "A comma-separated list of bitstream filters", "bitstream_filters"),
        HANDLER_ROW("absf", kOptTakesValue | kOptAudio | kOptExpert | kOptFileHandler | kOptOutputs,
                    on_old2new, "deprecated", "audio bitstream_filters"),
        HANDLER_ROW("vbsf", kOptTakesValue | kOptVideo | kOptExpert | kOptFileHandler | kOptOutputs,
                    on_old2new, "deprecated", "video bitstream_filters"),
        HANDLER_ROW("apre", kOptTakesValue | kOptAudio | kOptExpert | kOptFileHandler | kOptOutputs,
                    on_preset, "set the audio options to the indicated preset", "preset"),
        HANDLER_ROW("vpre", kOptVideo | kOptTakesValue | kOptExpert | kOptFileHandler | kOptOutputs,
                    on_preset, "set the video options to the indicated preset", "preset"),
        HANDLER_ROW("spre", kOptTakesValue | kOptSubtitle | kOptExpert | kOptFileHandler | kOptOutputs,
                    on_preset, "set the subtitle options to the indicated preset", "preset"),
        HANDLER_ROW("fpre", kOptTakesValue | kOptExpert | kOptFileHandler | kOptOutputs, on_preset,
                    "set options from indicated preset file", "filename"),
        FILE_ROW("max_muxing_queue_size",
                 kOptTakesValue | kOptInt | kOptStreamValue | kOptExpert | kOptOutputs,
                 by_stream.header_queue_packets,
                 "maximum number of packets that can be buffered while waiting for all streams to initialize",
                 "packets"),
        FILE_ROW("muxing_queue_data_threshold",
                 kOptTakesValue | kOptInt | kOptStreamValue | kOptExpert | kOptOutputs,
                 by_stream.header_queue_bytes,
                 "set the threshold after which max_muxing_queue_size is taken into account", "bytes"),

        // data codec support
        HANDLER_ROW("dcodec", kOptTakesValue | kOptData | kOptFileHandler | kOptExpert | IN_OUT,
                    on_data_codec, "force data codec ('copy' to copy stream)", "codec"),
        FILE_ROW("dn", kOptBool | kOptVideo | kOptFileValue | IN_OUT, without.data, "disable data", nullptr),

        HANDLER_ROW("vaapi_device", kOptTakesValue | kOptExpert, on_vaapi_device,
                    "set VAAPI hardware device (DRM path or X11 display name)", "device"),
        HANDLER_ROW("qsv_device", kOptTakesValue | kOptExpert, on_qsv_device,
                    "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)",
                    "device"),
        HANDLER_ROW("init_hw_device", kOptTakesValue | kOptExpert, on_init_hw_device,
                    "initialise hardware device", "args"),
        HANDLER_ROW("filter_hw_device", kOptTakesValue | kOptExpert, on_filter_hw_device,
                    "set hardware device used when filtering", "device"),

        {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
}

static const std::vector<OptionRow>& options_table() {
    static const std::vector<OptionRow> table = build_options();
    return table;
}

const OptionRow* engine_option_rows() {
    return options_table().data();
}

// ---- complex filter graphs and the whole command line ----------------------------------------------------

namespace {

// One file group after another, in command-line order: its options applied to a fresh record, then the
// file opened with them.
int open_group_files(KindGroups& kind, const char* side, int (*open_file)(FileOptions*, const char*)) {
    for (ArgGroup& file : kind.files) {
        FileOptions options;
        options.group = &file;
        const char* url = file.url.c_str();
        if (int ret = apply_group(&options, &file); ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", side, url);
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", side, url);
        if (int ret = open_file(&options, url); ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", side, url);
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

int build_complex_graphs() {
    for (auto& graph : engine().filter_networks)
        if (int ret = prepare_complex_graph(graph.get()); ret < 0)
            return ret;
    return 0;
}

// The kinds of file group, in the order their groups are kept.
enum GroupSlot { kOutputSlot, kInputSlot };
const GroupKind kFileKinds[] = {
    {"output url", nullptr, kOptOutputs},
    {"input url", "i", kOptInputs},
};

}  // namespace

void install_signal_handlers();

int read_command_line(int argc, char** argv) {
    SplitArgs split;
    set_help_table(engine_option_rows());
    // Each step names what failed in the closing "Error ...: reason" line.
    struct Step {
        const char* doing;
        std::function<int()> run;
    };
    const Step steps[] = {
        {"splitting the argument list",
         [&] { return split_arguments(&split, argc, argv, engine_option_rows(), kFileKinds, 2); }},
        {"parsing global options",
         [&] {
             const int ret = apply_group(nullptr, &split.global);
             if (ret >= 0)
                 install_signal_handlers();
             return ret;
         }},
        {"opening input files",
         [&] { return open_group_files(split.kinds[kInputSlot], "input", open_source_file); }},
        {"initializing complex filters", build_complex_graphs},
        {"opening output files",
         [&] { return open_group_files(split.kinds[kOutputSlot], "output", add_output_file); }},
        {"opening output files", require_graph_outputs_bound},
    };
    int ret = 0;
    const Step* failed = nullptr;
    for (const Step& step : steps) {
        ret = step.run();
        if (ret < 0) {
            failed = &step;
            break;
        }
    }
    drop_routed_dicts();
    if (!failed)
        return ret;
    // the complex-graph step has a line of its own; the others name the step
    if (!std::strcmp(failed->doing, "initializing complex filters"))
        av_log(nullptr, AV_LOG_FATAL, "Error initializing complex filters.\n");
    else
        av_log(nullptr, AV_LOG_FATAL, "Error %s: ", failed->doing);
    av_log(nullptr, AV_LOG_FATAL, "%s\n", av_err(ret));
    return ret;
}
