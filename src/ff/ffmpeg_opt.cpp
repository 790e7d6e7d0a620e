// The engine's option table and the opening of input and output files: per-stream option lookup,
// decoder and encoder choice, automatic stream selection, -map, output streams and their filter graphs.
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

static int fatal(int err = AVERROR(EINVAL)) {
    engine_exit(1);
    return err;
}

static const char* av_err(int err) {
    static thread_local char buf[AV_ERROR_MAX_STRING_SIZE];
    return av_make_error_string(buf, sizeof(buf), err);
}

static void print_error(const char* filename, int err) {
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, av_err(err));
}

// Resolves a per-stream option for one stream: the last matching (specifier, value) pair wins.
// Returns 1 when a value was found, 0 when none matched, negative after a malformed specifier.
template <typename T>
static int match_per_stream(const std::vector<SpecifierOpt>& list, AVFormatContext* s, AVStream* st,
                            const char* name, T SpecifierOpt::*member, T* out) {
    const SpecifierOpt* last = nullptr;
    int matches = 0;
    for (const SpecifierOpt& so : list) {
        int ret = match_stream_specifier(s, st, so.specifier.c_str());
        if (ret < 0)
            return fatal(ret);
        if (ret > 0) {
            last = &so;
            matches++;
        }
    }
    if (!last)
        return 0;
    if (matches > 1) {
        std::string val;
        if constexpr (std::is_same_v<T, std::string>)
            val = last->str;
        else
            val = std::to_string(last->*member);
        av_log(
            nullptr, AV_LOG_WARNING,
            "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be used.\n",
            name, st->index, name, last->specifier.empty() ? "" : ":", last->specifier.c_str(), val.c_str());
    }
    *out = last->*member;
    return 1;
}

#define MATCH_STR(list, name, ctx, st, out) \
    match_per_stream<std::string>(o->list, ctx, st, name, &SpecifierOpt::str, out)
#define MATCH_INT(list, name, ctx, st, out) \
    match_per_stream<int>(o->list, ctx, st, name, &SpecifierOpt::i, out)
#define MATCH_I64(list, name, ctx, st, out) \
    match_per_stream<int64_t>(o->list, ctx, st, name, &SpecifierOpt::i64, out)
#define MATCH_DBL(list, name, ctx, st, out) \
    match_per_stream<double>(o->list, ctx, st, name, &SpecifierOpt::dbl, out)

// Last value of a per-stream option whose specifier names exactly the media type ("v", "a", ...).
static std::string match_per_type(const std::vector<SpecifierOpt>& list, const char* mediatype) {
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

// ---- option handlers ----------------------------------------------------------------------------------

static int opt_map(OptionsContext* o, const char*, const char* arg) {
    Engine& e = engine();
    std::string map(arg);
    bool negative = false;
    if (!map.empty() && map[0] == '-') {
        negative = true;
        map.erase(0, 1);
    }
    bool allow_unused = false;
    if (!map.empty() && map.back() == '?') {
        allow_unused = true;
        map.pop_back();
    }
    if (!map.empty() && map[0] == '[') {
        size_t end = map.find(']');
        if (end == std::string::npos) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", arg);
            return fatal();
        }
        StreamMap m;
        m.linklabel = map.substr(1, end - 1);
        o->stream_maps.push_back(m);
        return 0;
    }

    int sync_file_idx = -1, sync_stream_idx = 0;
    size_t comma = map.find(',');
    if (comma != std::string::npos) {
        std::string sync = map.substr(comma + 1);
        map.resize(comma);
        char* p = nullptr;
        sync_file_idx = (int)strtol(sync.c_str(), &p, 0);
        if (sync_file_idx >= (int)e.input_files.size() || sync_file_idx < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid sync file index: %d.\n", sync_file_idx);
            return fatal();
        }
        if (*p)
            p++;
        InputFile* f = e.input_files[sync_file_idx].get();
        int i;
        for (i = 0; i < f->nb_streams; i++) {
            if (match_stream_specifier(f->ctx, f->ctx->streams[i], p) == 1) {
                sync_stream_idx = i;
                break;
            }
        }
        if (i == f->nb_streams) {
            av_log(nullptr, AV_LOG_FATAL, "Sync stream specification in map %s does not match any streams.\n",
                   arg);
            return fatal();
        }
    }

    char* p = nullptr;
    int file_idx = (int)strtol(map.c_str(), &p, 0);
    if (file_idx >= (int)e.input_files.size() || file_idx < 0 || p == map.c_str()) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid input file index: %d.\n", file_idx);
        return fatal();
    }
    const char* spec = *p == ':' ? p + 1 : p;
    InputFile* f = e.input_files[file_idx].get();
    if (negative) {
        for (StreamMap& m : o->stream_maps) {
            if (m.file_index == file_idx &&
                match_stream_specifier(f->ctx, f->ctx->streams[m.stream_index], spec) > 0)
                m.disabled = 1;
        }
        return 0;
    }
    bool matched = false;
    for (int i = 0; i < f->nb_streams; i++) {
        // A malformed specifier matches nothing here; the map then fails below.
        if (match_stream_specifier(f->ctx, f->ctx->streams[i], spec) != 1)
            continue;
        if (e.input_streams[f->ist_index + i]->user_set_discard == AVDISCARD_ALL) {
            av_log(nullptr, AV_LOG_ERROR, "Stream #%d:%d is disabled and cannot be mapped.\n", file_idx, i);
            continue;
        }
        StreamMap m;
        m.file_index = file_idx;
        m.stream_index = i;
        m.sync_file_index = sync_file_idx >= 0 ? sync_file_idx : file_idx;
        m.sync_stream_index = sync_file_idx >= 0 ? sync_stream_idx : i;
        o->stream_maps.push_back(m);
        matched = true;
    }
    if (!matched) {
        if (allow_unused) {
            av_log(nullptr, AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", arg);
        } else {
            av_log(nullptr, AV_LOG_FATAL,
                   "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
                   arg);
            return fatal();
        }
    }
    return 0;
}

static int opt_attach(OptionsContext* o, const char*, const char* arg) {
    o->attachments.emplace_back(arg);
    return 0;
}

static int opt_map_channel(OptionsContext* o, const char*, const char* arg) {
    Engine& e = engine();
    AudioChannelMap m;
    int n = 0;
    std::string s(arg);
    for (char& c : s) {
        if (c == '.')
            c = ' ';
    }
    // "-1" or "file.stream.channel", optionally followed by ":ofile:ostream"
    std::string main = s, out;
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
        main = s.substr(0, colon);
        out = s.substr(colon + 1);
    }
    if (sscanf(main.c_str(), "%d %d %d", &m.file_idx, &m.stream_idx, &m.channel_idx) == 1 &&
        m.file_idx == -1) {
        if (!out.empty() && sscanf(out.c_str(), "%d:%d", &m.ofile_idx, &m.ostream_idx) != 2) {
            av_log(nullptr, AV_LOG_FATAL, "Syntax error, mute channel map must be -1 or -1:ofile.ostream\n");
            return fatal();
        }
        o->audio_channel_maps.push_back(m);
        return 0;
    }
    n = sscanf(main.c_str(), "%d %d %d", &m.file_idx, &m.stream_idx, &m.channel_idx);
    if (n != 3) {
        av_log(nullptr, AV_LOG_FATAL,
               "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n");
        return fatal();
    }
    if (!out.empty())
        sscanf(out.c_str(), "%d:%d", &m.ofile_idx, &m.ostream_idx);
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
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid audio channel #%d.%d.%d\n", m.file_idx, m.stream_idx,
               m.channel_idx);
        return fatal();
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
        return AVERROR(EINVAL);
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

static int opt_video_channel(OptionsContext*, const char*, const char* arg) {
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -channel.\n");
    return route_unknown_option("channel", arg);
}

static int opt_video_standard(OptionsContext*, const char*, const char* arg) {
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -standard.\n");
    return route_unknown_option("standard", arg);
}

static int opt_vsync(OptionsContext*, const char* opt, const char* arg) {
    Engine& e = engine();
    if (!av_strcasecmp(arg, "cfr"))
        e.video_sync_method = VSYNC_CFR;
    else if (!av_strcasecmp(arg, "vfr"))
        e.video_sync_method = VSYNC_VFR;
    else if (!av_strcasecmp(arg, "passthrough"))
        e.video_sync_method = VSYNC_PASSTHROUGH;
    else if (!av_strcasecmp(arg, "drop"))
        e.video_sync_method = VSYNC_DROP;
    else if (!av_strcasecmp(arg, "auto"))
        e.video_sync_method = VSYNC_AUTO;
    else {
        double d = 0;
        int ret = parse_number(opt, arg, KIND_INT, VSYNC_AUTO, VSYNC_VFR, &d);
        if (ret < 0)
            return ret;
        e.video_sync_method = (int)d;
    }
    return 0;
}

static int opt_abort_on(OptionsContext*, const char*, const char* arg) {
    Engine& e = engine();
    int flags = e.abort_on_flags;
    std::string s(arg);
    size_t pos = 0;
    bool first = true;
    while (pos <= s.size()) {
        size_t end = s.find_first_of("+-", pos + 1);
        std::string tok = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        char sign = 0;
        if (!tok.empty() && (tok[0] == '+' || tok[0] == '-')) {
            sign = tok[0];
            tok.erase(0, 1);
        } else if (first) {
            flags = 0;
        }
        first = false;
        int bit;
        if (tok == "empty_output")
            bit = ABORT_ON_FLAG_EMPTY_OUTPUT;
        else if (tok == "empty_output_stream")
            bit = ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM;
        else if (tok.empty())
            bit = 0;
        else {
            av_log(nullptr, AV_LOG_ERROR, "Unable to parse option value \"%s\"\n", tok.c_str());
            return AVERROR(EINVAL);
        }
        if (sign == '-')
            flags &= ~bit;
        else
            flags |= bit;
        if (end == std::string::npos)
            break;
        pos = end;
    }
    e.abort_on_flags = flags;
    return 0;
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
    auto fg = std::make_unique<FilterGraph>();
    fg->index = (int)e.filtergraphs.size();
    fg->graph_desc = arg;
    e.filtergraphs.push_back(std::move(fg));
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

static int opt_filter_hw_device(OptionsContext*, const char*, const char* arg) {
    av_log(nullptr, AV_LOG_ERROR, "Invalid filter device %s.\n", arg);
    return AVERROR(EINVAL);
}

// Presets: "key=value" lines applied as options of the stream's group.
static int get_preset_file(const char* preset_name, int is_path, const char* codec_name, AVIOContext** s,
                           std::string* filename) {
    if (is_path) {
        *filename = preset_name;
        return avio_open2(s, preset_name, AVIO_FLAG_READ, nullptr, nullptr) >= 0;
    }
    const char* base[3] = {getenv("FFMPEG_DATADIR"), getenv("HOME"), "/usr/local/share/ffmpeg"};
    for (int i = 0; i < 3; i++) {
        if (!base[i])
            continue;
        const char* sub = i == 1 ? "/.ffmpeg" : "";
        char buf[1024];
        if (codec_name) {
            snprintf(buf, sizeof(buf), "%s%s/%s-%s.ffpreset", base[i], sub, codec_name, preset_name);
            if (avio_open2(s, buf, AVIO_FLAG_READ, nullptr, nullptr) >= 0) {
                *filename = buf;
                return 1;
            }
        }
        snprintf(buf, sizeof(buf), "%s%s/%s.ffpreset", base[i], sub, preset_name);
        if (avio_open2(s, buf, AVIO_FLAG_READ, nullptr, nullptr) >= 0) {
            *filename = buf;
            return 1;
        }
    }
    return 0;
}

static std::vector<std::string> read_lines(AVIOContext* s) {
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
        FUNC("buildconf", INFO_EXIT | LIST_EXPERT, show_buildconf, "show build configuration", nullptr),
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
        FUNC("colors", INFO_EXIT, show_colors, "show available color names", nullptr),
        FUNC("loglevel", TAKES_ARG, opt_loglevel, "set logging level", "loglevel"),
        FUNC("v", TAKES_ARG, opt_loglevel, "set logging level", "loglevel"),
        FUNC("report", 0, opt_report, "generate a report", nullptr),
        FUNC("max_alloc", TAKES_ARG, opt_max_alloc, "set maximum size of a single allocated block", "bytes"),
        FUNC("cpuflags", TAKES_ARG | LIST_EXPERT, opt_cpuflags, "force specific cpu flags", "flags"),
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
        FILEOPT("program", TAKES_ARG | KIND_STRING | PER_STREAM | LIST_EXPERT | FOR_OUTPUT, program,
                "add program with specified streams", "title=string:st=number..."),
        FUNC("dframes", TAKES_ARG | PER_FILE | LIST_EXPERT | FOR_OUTPUT, opt_data_frames,
             "set the number of data frames to output", "number"),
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
                "read input at native frame rate", ""),
        FUNC("target", TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_target,
             "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional "
             "prefixes \"pal-\", \"ntsc-\" or \"film-\")",
             "type"),
        FUNC("vsync", TAKES_ARG | LIST_EXPERT, opt_vsync, "video sync method", ""),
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
        GLOBAL("stats", KIND_BOOL, print_stats, "print progress report during encoding", nullptr),
        FUNC("attach", TAKES_ARG | PER_FILE | LIST_EXPERT | FOR_OUTPUT, opt_attach,
             "add an attachment to the output file", "filename"),
        FILEOPT("dump_attachment", TAKES_ARG | KIND_STRING | PER_STREAM | LIST_EXPERT | FOR_INPUT,
                dump_attachment, "extract an attachment into a file", "filename"),
        FILEOPT("stream_loop", TAKES_ARG | KIND_INT | LIST_EXPERT | IN_FILE_RECORD | FOR_INPUT, loop,
                "set number of times input stream shall be looped", "loop count"),
        GLOBAL("debug_ts", KIND_BOOL | LIST_EXPERT, debug_ts, "print timestamp debugging info", nullptr),
        GLOBAL("max_error_rate", TAKES_ARG | KIND_FLOAT, max_error_rate,
               "ratio of errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns an error "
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
        FILEOPT("s", TAKES_ARG | GROUP_VIDEO | KIND_STRING | PER_STREAM | IO, frame_sizes,
                "set frame size (WxH or abbreviation)", "size"),
        FILEOPT("aspect", TAKES_ARG | GROUP_VIDEO | KIND_STRING | PER_STREAM | FOR_OUTPUT,
                frame_aspect_ratios, "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
        FILEOPT("pix_fmt", TAKES_ARG | LIST_EXPERT | GROUP_VIDEO | KIND_STRING | PER_STREAM | IO,
                frame_pix_fmts, "set pixel format", "format"),
        GLOBAL("bits_per_raw_sample", TAKES_ARG | GROUP_VIDEO | KIND_INT, frame_bits_per_raw_sample,
               "set the number of bits per raw sample", "number"),
        GLOBAL("intra", GROUP_VIDEO | KIND_BOOL | LIST_EXPERT, intra_only, "deprecated use -g 1", nullptr),
        FILEOPT("vn", GROUP_VIDEO | KIND_BOOL | IN_FILE_RECORD | IO, video_disable, "disable video", nullptr),
        FILEOPT("rc_override", TAKES_ARG | LIST_EXPERT | GROUP_VIDEO | KIND_STRING | PER_STREAM | FOR_OUTPUT,
                rc_overrides, "rate control override for specific intervals", "override"),
        FUNC("vcodec", GROUP_VIDEO | TAKES_ARG | PER_FILE | IO, opt_video_codec,
             "force video codec ('copy' to copy stream)", "codec"),
        FUNC("sameq", GROUP_VIDEO, opt_sameq, "Removed", nullptr),
        FUNC("same_quant", GROUP_VIDEO, opt_sameq, "Removed", nullptr),
        FUNC("timecode", GROUP_VIDEO | TAKES_ARG | PER_FILE | FOR_OUTPUT, opt_timecode,
             "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
        FILEOPT("pass", GROUP_VIDEO | TAKES_ARG | PER_STREAM | KIND_INT | FOR_OUTPUT, pass,
                "select the pass number (1 to 3)", "n"),
        FILEOPT("passlogfile", GROUP_VIDEO | TAKES_ARG | KIND_STRING | LIST_EXPERT | PER_STREAM | FOR_OUTPUT,
                passlogfiles, "select two pass log file name prefix", "prefix"),
        GLOBAL("deinterlace", GROUP_VIDEO | KIND_BOOL | LIST_EXPERT, do_deinterlace,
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
        FILEOPT("autorotate", KIND_BOOL | PER_STREAM | LIST_EXPERT | FOR_INPUT, autorotate,
                "automatically insert correct rotate filters", nullptr),
        FILEOPT("autoscale", KIND_BOOL | PER_STREAM | LIST_EXPERT | FOR_OUTPUT, autoscale,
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
        FUNC("vc", TAKES_ARG | LIST_EXPERT | GROUP_VIDEO, opt_video_channel, "deprecated, use -channel",
             "channel"),
        FUNC("tvstd", TAKES_ARG | LIST_EXPERT | GROUP_VIDEO, opt_video_standard, "deprecated, use -standard",
             "standard"),
        GLOBAL("isync", KIND_BOOL | LIST_EXPERT, input_sync, "this option is deprecated and does nothing",
               ""),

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
        FUNC("absf", TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_old2new, "deprecated",
             "audio bitstream_filters"),
        FUNC("vbsf", TAKES_ARG | LIST_EXPERT | PER_FILE | FOR_OUTPUT, opt_old2new, "deprecated",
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

// ---- input files ----------------------------------------------------------------------------------------

static int assert_file_overwrite(const char* filename);

// -dump_attachment: writes an attachment stream's data to the named file, or to its "filename" tag.
static int dump_attachment(AVStream* st, const std::string& name) {
    if (!st->codecpar->extradata_size) {
        av_log(nullptr, AV_LOG_WARNING, "No extradata to dump in stream #%d:%d.\n", 0, st->index);
        return 0;
    }
    std::string filename = name;
    const AVDictionaryEntry* e = av_dict_get(st->metadata, "filename", nullptr, 0);
    if (filename.empty() && e)
        filename = e->value;
    if (filename.empty()) {
        av_log(nullptr, AV_LOG_FATAL, "No filename specified and no 'filename' tag in stream #%d:%d.\n", 0,
               st->index);
        return fatal();
    }
    int ret = assert_file_overwrite(filename.c_str());
    if (ret < 0)
        return ret;
    AVIOContext* out = nullptr;
    AVIOInterruptCB cb = {io_interrupt_check, nullptr};
    if ((ret = avio_open2(&out, filename.c_str(), AVIO_FLAG_WRITE, &cb, nullptr)) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Could not open file %s for writing.\n", filename.c_str());
        return fatal(ret);
    }
    avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
    avio_flush(out);
    avio_close(out);
    return 0;
}

static const AVCodec* find_codec(const char* name, AVMediaType type, int encoder, int* err) {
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
    if (codec->type != type) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid %s type '%s'\n", codec_string, name);
        *err = fatal();
        return nullptr;
    }
    *err = 0;
    return codec;
}

static int choose_decoder(OptionsContext* o, AVFormatContext* s, AVStream* st, const AVCodec** out) {
    std::string codec_name;
    int ret = MATCH_STR(codec_names, "c", s, st, &codec_name);
    if (ret < 0)
        return ret;
    if (!codec_name.empty()) {
        int err = 0;
        const AVCodec* codec = find_codec(codec_name.c_str(), st->codecpar->codec_type, 0, &err);
        if (!codec)
            return err;
        st->codecpar->codec_id = codec->id;
        *out = codec;
        return 0;
    }
    *out = avcodec_find_decoder(st->codecpar->codec_id);
    return 0;
}

static int add_input_streams(OptionsContext* o, AVFormatContext* ic) {
    Engine& e = engine();
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream* st = ic->streams[i];
        AVCodecParameters* par = st->codecpar;
        auto ist = std::make_unique<InputStream>();
        ist->st = st;
        ist->file_index = (int)e.input_files.size();
        ist->discard = 1;
        st->discard = AVDISCARD_ALL;
        ist->min_pts = INT64_MAX;
        ist->max_pts = INT64_MIN;

        int ret;
        if ((ret = MATCH_DBL(ts_scale, "itsscale", ic, st, &ist->ts_scale)) < 0)
            return ret;
        if ((ret = MATCH_INT(autorotate, "autorotate", ic, st, &ist->autorotate)) < 0)
            return ret;

        std::string tag;
        if ((ret = MATCH_STR(codec_tags, "tag", ic, st, &tag)) < 0)
            return ret;
        if (!tag.empty()) {
            char* next = nullptr;
            uint32_t t = (uint32_t)strtol(tag.c_str(), &next, 0);
            if (*next) {
                tag.resize(4, ' ');
                t = AV_RL32(tag.data());
            }
            st->codecpar->codec_tag = t;
        }

        if ((ret = choose_decoder(o, ic, st, &ist->dec)) < 0)
            return ret;
        if ((ret = select_codec_options(o->g->codec_opts, par->codec_id, ic, st, ist->dec,
                                        &ist->decoder_opts)) < 0)
            return ret;

        if ((ret = MATCH_INT(reinit_filters, "reinit_filter", ic, st, &ist->reinit_filters)) < 0)
            return ret;

        std::string discard_str;
        if ((ret = MATCH_STR(discard, "discard", ic, st, &discard_str)) < 0)
            return ret;
        ist->user_set_discard = AVDISCARD_NONE;
        if ((o->video_disable && par->codec_type == AVMEDIA_TYPE_VIDEO) ||
            (o->audio_disable && par->codec_type == AVMEDIA_TYPE_AUDIO) ||
            (o->subtitle_disable && par->codec_type == AVMEDIA_TYPE_SUBTITLE) ||
            (o->data_disable && par->codec_type == AVMEDIA_TYPE_DATA))
            ist->user_set_discard = AVDISCARD_ALL;
        if (!discard_str.empty()) {
            static const struct {
                const char* name;
                int value;
            } discards[] = {{"none", AVDISCARD_NONE},        {"default", AVDISCARD_DEFAULT},
                            {"noref", AVDISCARD_NONREF},     {"bidir", AVDISCARD_BIDIR},
                            {"nointra", AVDISCARD_NONINTRA}, {"nokey", AVDISCARD_NONKEY},
                            {"all", AVDISCARD_ALL}};
            bool found = false;
            for (const auto& d : discards) {
                if (discard_str == d.name) {
                    ist->user_set_discard = d.value;
                    found = true;
                }
            }
            if (!found) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing discard %s.\n", discard_str.c_str());
                return fatal();
            }
        }

        ist->filter_in_rescale_delta_last = AV_NOPTS_VALUE;
        ist->dec_ctx = avcodec_alloc_context3(ist->dec);
        if (!ist->dec_ctx) {
            av_log(nullptr, AV_LOG_ERROR, "Error allocating the decoder context.\n");
            return fatal(AVERROR(ENOMEM));
        }
        if (avcodec_parameters_to_context(ist->dec_ctx, par) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error initializing the decoder context.\n");
            return fatal();
        }
        if (o->bitexact)
            av_dict_set(&ist->decoder_opts, "flags", "+bitexact", AV_DICT_APPEND);

        switch (par->codec_type) {
            case AVMEDIA_TYPE_VIDEO: {
                if (!ist->dec)
                    ist->dec = avcodec_find_decoder(par->codec_id);
                std::string framerate;
                if ((ret = MATCH_STR(frame_rates, "r", ic, st, &framerate)) < 0)
                    return ret;
                if (!framerate.empty() && av_parse_video_rate(&ist->framerate, framerate.c_str()) < 0) {
                    av_log(nullptr, AV_LOG_ERROR, "Error parsing framerate %s.\n", framerate.c_str());
                    return fatal();
                }
                if ((ret = MATCH_INT(top_field_first, "top", ic, st, &ist->top_field_first)) < 0)
                    return ret;
                std::string hwaccel;
                if ((ret = MATCH_STR(hwaccels, "hwaccel", ic, st, &hwaccel)) < 0)
                    return ret;
                if (!hwaccel.empty() && hwaccel != "none" && hwaccel != "auto" &&
                    av_hwdevice_find_type_by_name(hwaccel.c_str()) == AV_HWDEVICE_TYPE_NONE) {
                    av_log(nullptr, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel.c_str());
                    return fatal();
                }
                if ((ret = MATCH_STR(hwaccel_devices, "hwaccel_device", ic, st, &ist->hwaccel_device)) < 0)
                    return ret;
                break;
            }
            case AVMEDIA_TYPE_AUDIO:
                if ((ret = MATCH_INT(guess_layout_max, "guess_layout_max", ic, st, &ist->guess_layout_max)) <
                    0)
                    return ret;
                guess_input_channel_layout(ist.get());
                break;
            case AVMEDIA_TYPE_DATA:
            case AVMEDIA_TYPE_SUBTITLE: {
                if ((ret = MATCH_INT(fix_sub_duration, "fix_sub_duration", ic, st, &ist->fix_sub_duration)) <
                    0)
                    return ret;
                std::string canvas;
                if ((ret = MATCH_STR(canvas_sizes, "canvas_size", ic, st, &canvas)) < 0)
                    return ret;
                if (!canvas.empty() &&
                    av_parse_video_size(&ist->dec_ctx->width, &ist->dec_ctx->height, canvas.c_str()) < 0) {
                    av_log(nullptr, AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas.c_str());
                    return fatal();
                }
                break;
            }
            default:
                break;
        }
        if (avcodec_parameters_from_context(par, ist->dec_ctx) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error initializing the decoder context.\n");
            return fatal();
        }
        e.input_streams.push_back(std::move(ist));
    }
    return 0;
}

// Codec options that no stream of the file used: a warning, or fatal when the option cannot apply here.
static int check_unused_codec_options(AVDictionary* codec_opts, int first_stream, int last_stream,
                                      bool output, int file_index, const char* url) {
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
        AVDictionary* used = output ? e.output_streams[i]->encoder_opts : e.input_streams[i]->decoder_opts;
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

static int open_input(OptionsContext* o, const char* filename) {
    Engine& e = engine();
    if (o->stop_time != INT64_MAX && o->recording_time != INT64_MAX) {
        o->stop_time = INT64_MAX;
        av_log(nullptr, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    }
    if (o->stop_time != INT64_MAX && o->recording_time == INT64_MAX) {
        int64_t start = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
        if (o->stop_time <= start) {
            av_log(nullptr, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return fatal();
        }
        o->recording_time = o->stop_time - start;
    }

    const AVInputFormat* file_iformat = nullptr;
    if (!o->format.empty()) {
        if (!(file_iformat = av_find_input_format(o->format.c_str()))) {
            av_log(nullptr, AV_LOG_FATAL, "Unknown input format: '%s'\n", o->format.c_str());
            return fatal();
        }
    }
    if (!strcmp(filename, "-"))
        filename = "pipe:";
    if (!strncmp(filename, "pipe:", 5) || !strcmp(filename, "/dev/stdin"))
        e.stdin_interaction = 0;

    AVFormatContext* ic = avformat_alloc_context();
    if (!ic)
        return fatal(AVERROR(ENOMEM));

    AVStream dummy{};
    (void)dummy;
    if (!o->audio_sample_rate.empty())
        av_dict_set_int(&o->g->format_opts, "sample_rate", o->audio_sample_rate.back().i, 0);
    if (!o->audio_channels.empty() && file_iformat && file_iformat->priv_class &&
        av_opt_find((void*)&file_iformat->priv_class, "channels", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
        av_dict_set_int(&o->g->format_opts, "channels", o->audio_channels.back().i, 0);
    if (!o->frame_rates.empty() && file_iformat && file_iformat->priv_class &&
        av_opt_find((void*)&file_iformat->priv_class, "framerate", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
        av_dict_set(&o->g->format_opts, "framerate", o->frame_rates.back().str.c_str(), 0);
    if (!o->frame_sizes.empty())
        av_dict_set(&o->g->format_opts, "video_size", o->frame_sizes.back().str.c_str(), 0);
    if (!o->frame_pix_fmts.empty())
        av_dict_set(&o->g->format_opts, "pixel_format", o->frame_pix_fmts.back().str.c_str(), 0);

    struct {
        const char* type;
        AVMediaType media;
    } forced[] = {{"v", AVMEDIA_TYPE_VIDEO},
                  {"a", AVMEDIA_TYPE_AUDIO},
                  {"s", AVMEDIA_TYPE_SUBTITLE},
                  {"d", AVMEDIA_TYPE_DATA}};
    for (const auto& f : forced) {
        std::string name = match_per_type(o->codec_names, f.type);
        if (name.empty())
            continue;
        int err = 0;
        const AVCodec* c = find_codec(name.c_str(), f.media, 0, &err);
        if (!c) {
            avformat_free_context(ic);
            return err;
        }
        switch (f.media) {
            case AVMEDIA_TYPE_VIDEO:
                ic->video_codec_id = c->id;
                ic->video_codec = c;
                break;
            case AVMEDIA_TYPE_AUDIO:
                ic->audio_codec_id = c->id;
                ic->audio_codec = c;
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                ic->subtitle_codec_id = c->id;
                ic->subtitle_codec = c;
                break;
            default:
                ic->data_codec_id = c->id;
                ic->data_codec = c;
                break;
        }
    }

    ic->flags |= AVFMT_FLAG_NONBLOCK;
    if (o->bitexact)
        ic->flags |= AVFMT_FLAG_BITEXACT;
    // The file record exists before the open so that its demuxing thread can later interrupt blocking reads.
    auto f = std::make_unique<InputFile>();
    ic->interrupt_callback.callback = io_interrupt_check;
    ic->interrupt_callback.opaque = f.get();

    bool scan_all_pmts_set = false;
    if (!av_dict_get(o->g->format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&o->g->format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = true;
    }
    int err = avformat_open_input(&ic, filename, file_iformat, &o->g->format_opts);
    if (err < 0) {
        print_error(filename, err);
        if (err == AVERROR_PROTOCOL_NOT_FOUND)
            av_log(nullptr, AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
        // The input is skipped; the rest of the command line is still opened.
        mark_run_failed();
        return 0;
    }
    if (scan_all_pmts_set)
        av_dict_set(&o->g->format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    remove_avoptions(&o->g->format_opts, o->g->codec_opts);
    const AVDictionaryEntry* left = av_dict_get(o->g->format_opts, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (left) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", left->key);
        avformat_close_input(&ic);
        return fatal(AVERROR_OPTION_NOT_FOUND);
    }

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVCodec* c = nullptr;
        int ret = choose_decoder(o, ic, ic->streams[i], &c);
        if (ret < 0) {
            avformat_close_input(&ic);
            return ret;
        }
    }

    if (o->find_stream_info && e.find_stream_info) {
        AVDictionary** opts = nullptr;
        int ret = setup_find_stream_info_opts(ic, o->g->codec_opts, &opts);
        if (ret < 0) {
            avformat_close_input(&ic);
            return ret;
        }
        int orig_nb_streams = (int)ic->nb_streams;
        ret = avformat_find_stream_info(ic, opts);
        free_stream_info_opts(opts, orig_nb_streams);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "%s: could not find codec parameters\n", filename);
            if (ic->nb_streams == 0) {
                avformat_close_input(&ic);
                return fatal(ret);
            }
        }
    }

    if (o->start_time != AV_NOPTS_VALUE && o->start_time_eof != AV_NOPTS_VALUE) {
        av_log(nullptr, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss for %s\n", filename);
        o->start_time_eof = AV_NOPTS_VALUE;
    }
    if (o->start_time_eof != AV_NOPTS_VALUE) {
        if (o->start_time_eof >= 0) {
            av_log(nullptr, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
            avformat_close_input(&ic);
            return fatal();
        }
        if (ic->duration > 0) {
            o->start_time = o->start_time_eof + ic->duration;
            if (o->start_time < 0) {
                av_log(nullptr, AV_LOG_WARNING, "-sseof value seeks to before start of file %s; ignored\n",
                       filename);
                o->start_time = AV_NOPTS_VALUE;
            }
        } else {
            av_log(nullptr, AV_LOG_WARNING, "Cannot use -sseof, duration of %s not known\n", filename);
        }
    }
    int64_t timestamp = (o->start_time == AV_NOPTS_VALUE) ? 0 : o->start_time;
    if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
        timestamp += ic->start_time;
    if (o->start_time != AV_NOPTS_VALUE) {
        int64_t seek_timestamp = timestamp;
        if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
            for (unsigned i = 0; i < ic->nb_streams; i++) {
                if (ic->streams[i]->codecpar->video_delay) {
                    seek_timestamp -= 3 * AV_TIME_BASE / 23;
                    break;
                }
            }
        }
        int ret = avformat_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0);
        if (ret < 0)
            av_log(nullptr, AV_LOG_WARNING, "%s: could not seek to position %0.3f\n", filename,
                   (double)timestamp / AV_TIME_BASE);
    }

    int first_stream = (int)e.input_streams.size();
    int ret = add_input_streams(o, ic);
    if (ret < 0) {
        e.input_streams.resize(first_stream);
        avformat_close_input(&ic);
        return ret;
    }
    av_dump_format(ic, (int)e.input_files.size(), filename, 0);

    for (const SpecifierOpt& so : o->dump_attachment) {
        for (unsigned j = 0; j < ic->nb_streams; j++) {
            int m = match_stream_specifier(ic, ic->streams[j], so.specifier.c_str());
            if (m < 0 || (m > 0 && ic->streams[j]->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT &&
                          (ret = dump_attachment(ic->streams[j], so.str)) < 0)) {
                e.input_streams.resize(first_stream);
                avformat_close_input(&ic);
                return m < 0 ? fatal(m) : ret;
            }
        }
    }

    f->ctx = ic;
    f->ist_index = first_stream;
    f->start_time = o->start_time;
    f->recording_time = o->recording_time;
    f->input_ts_offset = o->input_ts_offset;
    f->ts_offset =
        o->input_ts_offset -
        (e.copy_ts ? (e.start_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0) : timestamp);
    f->nb_streams = (int)ic->nb_streams;
    f->rate_emu = o->rate_emu;
    f->accurate_seek = o->accurate_seek;
    f->loop = o->loop;
    f->duration = 0;
    f->time_base = AVRational{1, 1};
    f->thread_queue_size = o->thread_queue_size;
    f->pkt = av_packet_alloc();
    int file_index = (int)e.input_files.size();
    e.input_files.push_back(std::move(f));

    return check_unused_codec_options(o->g->codec_opts, first_stream, (int)e.input_streams.size(), false,
                                      file_index, filename);
}

// ---- output files ---------------------------------------------------------------------------------------

static int choose_encoder(OptionsContext* o, AVFormatContext* s, OutputStream* ost) {
    std::string codec_name;
    int ret = MATCH_STR(codec_names, "c", s, ost->st, &codec_name);
    if (ret < 0)
        return ret;
    AVMediaType type = ost->st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
        if (codec_name.empty()) {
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
            ost->enc = find_codec(codec_name.c_str(), type, 1, &err);
            if (!ost->enc)
                return err;
            ost->st->codecpar->codec_id = ost->enc->id;
        }
        ost->encoding_needed = !ost->stream_copy;
    } else {
        ost->stream_copy = 1;
        ost->encoding_needed = 0;
    }
    return 0;
}

static int load_stream_preset(OptionsContext* o, AVFormatContext* oc, OutputStream* ost) {
    std::string preset;
    int ret = MATCH_STR(presets, "pre", oc, ost->st, &preset);
    if (ret <= 0 || preset.empty())
        return ret < 0 ? ret : 0;
    AVIOContext* s = nullptr;
    std::string filename;
    if (!get_preset_file(preset.c_str(), 0, ost->enc ? ost->enc->name : nullptr, &s, &filename)) {
        av_log(nullptr, AV_LOG_FATAL, "Preset %s specified for stream %d:%d, but could not be opened.\n",
               preset.c_str(), ost->file_index, ost->index);
        return fatal();
    }
    // Preset pairs become encoder options of this stream.
    for (std::string l : read_lines(s)) {
        if (l.empty() || l[0] == '#')
            continue;
        size_t eq = l.find('=');
        if (eq == std::string::npos) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
            avio_closep(&s);
            return fatal();
        }
        av_dict_set(&ost->encoder_opts, l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(),
                    AV_DICT_DONT_OVERWRITE);
    }
    avio_closep(&s);
    return 0;
}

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
    int idx = (int)oc->nb_streams - 1;
    if (idx < (int)o->streamid_map.size())
        st->id = o->streamid_map[idx];

    auto owned = std::make_unique<OutputStream>();
    OutputStream* ost = owned.get();
    ost->file_index = (int)e.output_files.size() - 1;
    ost->index = idx;
    ost->st = st;
    st->codecpar->codec_type = type;
    e.output_streams.push_back(std::move(owned));

    int ret = choose_encoder(o, oc, ost);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Error selecting an encoder for stream %d:%d\n", ost->file_index,
               ost->index);
        *err = fatal(ret);
        return nullptr;
    }
    ost->enc_ctx = avcodec_alloc_context3(ost->enc);
    if (!ost->enc_ctx) {
        av_log(nullptr, AV_LOG_ERROR, "Error allocating the encoding context.\n");
        *err = fatal(AVERROR(ENOMEM));
        return nullptr;
    }
    ost->enc_ctx->codec_type = type;
    ost->ref_par = avcodec_parameters_alloc();
    ost->pkt = av_packet_alloc();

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

    ost->max_frames = INT64_MAX;
    if ((ret = MATCH_I64(max_frames, "frames", oc, st, &ost->max_frames)) < 0) {
        *err = ret;
        return nullptr;
    }
    for (const SpecifierOpt& so : o->max_frames) {
        if (so.specifier.empty() && type != AVMEDIA_TYPE_VIDEO) {
            av_log(nullptr, AV_LOG_WARNING,
                   "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
            break;
        }
    }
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
        uint32_t t = (uint32_t)strtol(tag.c_str(), &next, 0);
        if (*next) {
            tag.resize(4, ' ');
            t = AV_RL32(tag.data());
        }
        st->codecpar->codec_tag = t;
        ost->enc_ctx->codec_tag = t;
    }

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

    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        ost->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    av_dict_copy(&ost->sws_dict, o->g->sws_dict, 0);
    av_dict_copy(&ost->swr_opts, o->g->swr_opts, 0);
    if (ost->enc && av_get_exact_bits_per_sample(ost->enc->id) == 24)
        av_dict_set(&ost->swr_opts, "output_sample_bits", "24", 0);

    ost->source_index = source_index;
    if (source_index >= 0) {
        InputStream* ist = e.input_streams[source_index].get();
        ost->sync_ist = ist;
        ist->discard = 0;
        ist->st->discard = (AVDiscard)ist->user_set_discard;
    }
    ost->last_mux_dts = AV_NOPTS_VALUE;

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

static int parse_matrix(const std::string& str, uint16_t** out) {
    auto* m = static_cast<uint16_t*>(av_malloc(sizeof(uint16_t) * 64));
    const char* p = str.c_str();
    for (int i = 0; i < 64; i++) {
        m[i] = (uint16_t)atoi(p);
        if (i < 63) {
            p = strchr(p, ',');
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

static OutputStream* new_video_stream(OptionsContext* o, AVFormatContext* oc, int source_index, int* err) {
    Engine& e = engine();
    OutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_VIDEO, source_index, err);
    if (!ost)
        return nullptr;
    AVStream* st = ost->st;
    AVCodecContext* enc = ost->enc_ctx;
    int ret;
#define CHECK(x)           \
    if ((ret = (x)) < 0) { \
        *err = ret;        \
        return nullptr;    \
    }
    std::string s;
    CHECK(MATCH_STR(frame_rates, "r", oc, st, &s));
    if (!s.empty() && av_parse_video_rate(&ost->frame_rate, s.c_str()) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid framerate value: %s\n", s.c_str());
        *err = fatal();
        return nullptr;
    }
    s.clear();
    CHECK(MATCH_STR(frame_aspect_ratios, "aspect", oc, st, &s));
    if (!s.empty()) {
        AVRational q;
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
        if (!s.empty() && av_parse_video_size(&enc->width, &enc->height, s.c_str()) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid frame size: %s.\n", s.c_str());
            *err = fatal();
            return nullptr;
        }
        enc->bits_per_raw_sample = e.frame_bits_per_raw_sample;
        s.clear();
        CHECK(MATCH_STR(frame_pix_fmts, "pix_fmt", oc, st, &s));
        const char* fmt = s.empty() ? nullptr : s.c_str();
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
        st->sample_aspect_ratio = enc->sample_aspect_ratio;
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
        if (!s.empty()) {
            std::vector<RcOverride> list;
            const char* p = s.c_str();
            while (p && *p) {
                int start, end, q;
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
            enc->rc_override = static_cast<RcOverride*>(av_malloc_array(list.size(), sizeof(RcOverride)));
            memcpy(enc->rc_override, list.data(), list.size() * sizeof(RcOverride));
            enc->rc_override_count = (int)list.size();
        }

        if (e.do_psnr)
            enc->flags |= AV_CODEC_FLAG_PSNR;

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
        CHECK(MATCH_STR(passlogfiles, "passlogfile", oc, st, &ost->logfile_prefix));
        CHECK(MATCH_STR(forced_key_frames, "force_key_frames", oc, st, &ost->forced_keyframes));
        CHECK(MATCH_INT(force_fps, "force_fps", oc, st, &ost->force_fps));
        CHECK(MATCH_INT(top_field_first, "top", oc, st, &ost->top_field_first));
        CHECK(get_ost_filters(o, oc, ost, &ost->avfilter));
        CHECK(MATCH_INT(autoscale, "autoscale", oc, st, &ost->autoscale));
    } else {
        CHECK(MATCH_INT(copy_initial_nonkeyframes, "copyinkf", oc, st, &ost->copy_initial_nonkeyframes));
        CHECK(check_streamcopy_filters(o, oc, ost));
    }
    return ost;
}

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
        CHECK(MATCH_INT(audio_sample_rate, "ar", oc, st, &enc->sample_rate));
        CHECK(MATCH_STR(apad, "apad", oc, st, &ost->apad));
        CHECK(get_ost_filters(o, oc, ost, &ost->avfilter));

        // -map_channel: build a pan filter for this stream.
        std::string pan;
        int mapped = 0;
        for (const AudioChannelMap& m : o->audio_channel_maps) {
            if ((m.ofile_idx == -1 || m.ofile_idx == (int)e.output_files.size() - 1) &&
                (m.ostream_idx == -1 || m.ostream_idx == ost->index)) {
                InputStream* ist = source_index >= 0 ? e.input_streams[source_index].get() : nullptr;
                if (ist && m.file_idx != -1 &&
                    (ist->file_index != m.file_idx || ist->st->index != m.stream_idx))
                    continue;
                pan += "|c" + std::to_string(mapped++) + "=" +
                       (m.file_idx == -1 ? std::string("0*c0") : "c" + std::to_string(m.channel_idx));
            }
        }
        if (mapped) {
            if (enc->ch_layout.nb_channels == 0) {
                av_channel_layout_uninit(&enc->ch_layout);
                enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
                enc->ch_layout.nb_channels = mapped;
            }
            AVChannelLayout l{};
            av_channel_layout_default(&l, enc->ch_layout.nb_channels);
            char buf[64];
            snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)l.u.mask);
            std::string args = buf + pan;
            av_log(nullptr, AV_LOG_INFO, "-map_channel is forwarded to lavfi similarly to -af pan=%s.\n",
                   args.c_str());
            if (ost->avfilter == "anull")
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
    if (ost && !ost->stream_copy) {
        av_log(nullptr, AV_LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n");
        *err = fatal();
        return nullptr;
    }
    return ost;
}

static OutputStream* new_unknown_stream(OptionsContext* o, AVFormatContext* oc, int source_index, int* err) {
    OutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_UNKNOWN, source_index, err);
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
    avfilter_inout_free(&ofilter->out_tmp);
    return 0;
}

static int assert_file_overwrite(const char* filename) {
    Engine& e = engine();
    const char* proto_name = avio_find_protocol_name(filename);
    if (e.file_overwrite && e.no_file_overwrite) {
        fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        return fatal();
    }
    if (!e.file_overwrite) {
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

static int parse_meta_type(const char* arg, char* type, int* index, const char** stream_spec) {
    if (*arg) {
        *type = *arg;
        switch (*arg) {
            case 'g':
                break;
            case 's':
                if (*(++arg) && *arg != ':') {
                    av_log(nullptr, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", arg);
                    return fatal();
                }
                *stream_spec = *arg == ':' ? arg + 1 : "";
                break;
            case 'c':
            case 'p':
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

static int apply_metadata(OptionsContext* o, AVFormatContext* oc) {
    for (const SpecifierOpt& so : o->metadata) {
        const char* val = strchr(so.str.c_str(), '=');
        if (!val) {
            av_log(nullptr, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", so.str.c_str());
            return fatal();
        }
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
    if (type_in == 'g' || type_out == 'g')
        o->metadata_global_manual = 1;
    if (type_in == 's' || type_out == 's')
        o->metadata_streams_manual = 1;
    if (type_in == 'c' || type_out == 'c')
        o->metadata_chapters_manual = 1;
    if (!ic)
        return 0;
    auto meta_of = [](AVFormatContext* ctx, char type, int idx) -> AVDictionary** {
        switch (type) {
            case 'g':
                return &ctx->metadata;
            case 'c':
                return idx >= 0 && idx < (int)ctx->nb_chapters ? &ctx->chapters[idx]->metadata : nullptr;
            case 'p':
                return idx >= 0 && idx < (int)ctx->nb_programs ? &ctx->programs[idx]->metadata : nullptr;
            default:
                return nullptr;
        }
    };
    AVDictionary** meta_in = nullptr;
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
    } else {
        meta_in = meta_of(ic, type_in, idx_in);
    }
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
    } else {
        AVDictionary** meta_out = meta_of(oc, type_out, idx_out);
        if (meta_out)
            av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
    }
    return 0;
}

static int copy_chapters(InputFile* ifile, OutputFile* ofile, AVFormatContext* os, int copy_metadata_flag) {
    AVFormatContext* is = ifile->ctx;
    int64_t ts_off =
        av_rescale_q(ofile->start_time == AV_NOPTS_VALUE ? 0 : ofile->start_time - ifile->ts_offset,
                     AV_TIME_BASE_Q, AV_TIME_BASE_Q);
    for (unsigned i = 0; i < is->nb_chapters; i++) {
        AVChapter* in_ch = is->chapters[i];
        int64_t start = av_rescale_q(ts_off, AV_TIME_BASE_Q, in_ch->time_base);
        int64_t rt = ofile->recording_time == INT64_MAX
                         ? INT64_MAX
                         : av_rescale_q(ofile->recording_time, AV_TIME_BASE_Q, in_ch->time_base);
        if (in_ch->end < start)
            continue;
        if (rt != INT64_MAX && in_ch->start > rt + start)
            break;
        auto* out_ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!out_ch)
            return AVERROR(ENOMEM);
        out_ch->id = in_ch->id;
        out_ch->time_base = in_ch->time_base;
        out_ch->start = FFMAX(0, in_ch->start - start);
        out_ch->end = rt != INT64_MAX ? FFMIN(rt, in_ch->end - start) : in_ch->end - start;
        if (copy_metadata_flag)
            av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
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

static int open_output(OptionsContext* o, const char* filename) {
    Engine& e = engine();
    if (o->stop_time != INT64_MAX && o->recording_time != INT64_MAX) {
        o->stop_time = INT64_MAX;
        av_log(nullptr, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    }
    if (o->stop_time != INT64_MAX && o->recording_time == INT64_MAX) {
        int64_t start = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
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
    of->ost_index = (int)e.output_streams.size();
    of->recording_time = o->recording_time;
    of->start_time = o->start_time;
    of->limit_filesize = o->limit_filesize;
    of->shortest = o->shortest;
    av_dict_copy(&of->opts, o->g->format_opts, 0);
    e.output_files.push_back(std::move(of_owned));
    int file_index = (int)e.output_files.size() - 1;

    if (!strcmp(filename, "-"))
        filename = "pipe:";

    AVFormatContext* oc = nullptr;
    int err = avformat_alloc_output_context2(&oc, nullptr, o->format.empty() ? nullptr : o->format.c_str(),
                                             filename);
    if (!oc) {
        print_error(filename, err);
        return fatal(err);
    }
    of->ctx = oc;
    if (o->recording_time != INT64_MAX)
        oc->duration = o->recording_time;
    oc->interrupt_callback.callback = io_interrupt_check;
    oc->interrupt_callback.opaque = nullptr;
    if (AppControlMessageCallback cb = app_control_message_cb.load())
        oc->control_message_cb = cb;

    int format_flags = 0;
    const AVDictionaryEntry* fl = av_dict_get(o->g->format_opts, "fflags", nullptr, 0);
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

    if (o->stream_maps.empty()) {
        // video: the largest picture, preferring streams that delivered packets and default streams
        if (!o->video_disable &&
            av_guess_codec(oc->oformat, nullptr, filename, nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
            int64_t area = 0;
            int idx = -1;
            int qcr = avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
            for (size_t i = 0; i < e.input_streams.size(); i++) {
                InputStream* ist = e.input_streams[i].get();
                if (ist->user_set_discard == AVDISCARD_ALL)
                    continue;
                if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
                    continue;
                int64_t score = (int64_t)ist->st->codecpar->width * ist->st->codecpar->height +
                                100000000 * !!(ist->st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                                5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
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
            int src_idx = e.input_files[map.file_index]->ist_index + map.stream_index;
            InputStream* ist = e.input_streams[src_idx].get();
            AVMediaType type = ist->st->codecpar->codec_type;
            if (e.ignore_unknown_streams && type == AVMEDIA_TYPE_UNKNOWN)
                continue;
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
            int sync_idx = e.input_files[map.sync_file_index]->ist_index + map.sync_stream_index;
            ost->sync_ist = e.input_streams[sync_idx].get();
        }
    }

    // attachments
    for (const std::string& path : o->attachments) {
        AVIOContext* pb = nullptr;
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
        auto* data = static_cast<uint8_t*>(av_malloc(len + AV_INPUT_BUFFER_PADDING_SIZE));
        avio_read(pb, data, (int)len);
        memset(data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        ost->st->codecpar->extradata = data;
        ost->st->codecpar->extradata_size = (int)len;
        ost->attachment_filename = path;
        ost->finished = ENCODER_FINISHED | MUXER_FINISHED;  // no packets: the data goes with the header
        const char* p = strrchr(path.c_str(), '/');
        av_dict_set(&ost->st->metadata, "filename", (p && *p) ? p + 1 : path.c_str(), AV_DICT_DONT_OVERWRITE);
        avio_closep(&pb);
    }

    if (!oc->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
        av_dump_format(oc, file_index, oc->url, 1);
        av_log(nullptr, AV_LOG_ERROR, "Output file #%d does not contain any stream\n", file_index);
        mark_run_failed();
        return 0;
    }

    int ret = check_unused_codec_options(o->g->codec_opts, of->ost_index, (int)e.output_streams.size(), true,
                                         file_index, filename);
    if (ret < 0)
        return ret;

    // Encoded audio and video streams get a simple filter graph from their source stream.
    for (size_t i = of->ost_index; i < e.output_streams.size(); i++) {
        OutputStream* ost = e.output_streams[i].get();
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
                f->frame_rate = ost->frame_rate;
                f->format = -1;
                f->width = enc->width;
                f->height = enc->height;
                break;
            case AVMEDIA_TYPE_AUDIO:
                f->format = enc->sample_fmt != AV_SAMPLE_FMT_NONE ? enc->sample_fmt : -1;
                if (f->format < 0 && ost->enc && ost->enc->sample_fmts) {
                    for (const AVSampleFormat* p = ost->enc->sample_fmts; *p != AV_SAMPLE_FMT_NONE; p++)
                        f->formats.push_back(*p);
                }
                f->sample_rate = enc->sample_rate;
                if (!f->sample_rate && ost->enc && ost->enc->supported_samplerates) {
                    for (const int* p = ost->enc->supported_samplerates; *p; p++)
                        f->sample_rates.push_back(*p);
                }
                if (enc->ch_layout.nb_channels) {
                    // A channel count without a layout gets the default layout for that count.
                    if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                        av_channel_layout_default(&f->ch_layout, enc->ch_layout.nb_channels);
                    else
                        av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
                } else if (ost->enc && ost->enc->ch_layouts) {
                    for (const AVChannelLayout* p = ost->enc->ch_layouts; p->nb_channels; p++)
                        f->ch_layouts.push_back(*p);
                }
                break;
            default:
                break;
        }
    }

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

    if (o->mux_preload)
        av_dict_set_int(&of->opts, "preload", (int64_t)(o->mux_preload * AV_TIME_BASE), 0);
    oc->max_delay = (int)(o->mux_max_delay * AV_TIME_BASE);

    // metadata and chapters
    for (const SpecifierOpt& so : o->metadata_map) {
        char* p = nullptr;
        int in_file_index = (int)strtol(so.str.c_str(), &p, 0);
        if (in_file_index >= (int)e.input_files.size()) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n",
                   in_file_index);
            return fatal();
        }
        if ((ret = copy_metadata(so.specifier, *p ? p + 1 : p, oc,
                                 in_file_index >= 0 ? e.input_files[in_file_index]->ctx : nullptr, o)) < 0)
            return ret;
    }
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

    if (!o->metadata_global_manual && !e.input_files.empty()) {
        av_dict_copy(&oc->metadata, e.input_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
        if (of->recording_time != INT64_MAX)
            av_dict_set(&oc->metadata, "duration", nullptr, 0);
        av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
        av_dict_set(&oc->metadata, "company_name", nullptr, 0);
        av_dict_set(&oc->metadata, "product_name", nullptr, 0);
        av_dict_set(&oc->metadata, "product_version", nullptr, 0);
    }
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
        int progid = (int)(oc->nb_programs + 1);
        std::string title;
        std::vector<int> streams;
        size_t pos = 0;
        const std::string& spec = so.str;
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
            if (st < 0 || st >= (int)oc->nb_streams) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid stream index %d in program\n", st);
                return fatal();
            }
            av_program_add_stream_index(oc, progid, st);
        }
    }

    if ((ret = apply_metadata(o, oc)) < 0)
        return ret;
    return 0;
}

// ---- complex filter graphs and the whole command line ----------------------------------------------------

static int init_complex_filters() {
    for (auto& fg : engine().filtergraphs) {
        int ret = init_complex_filtergraph(fg.get());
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
    ret = open_files(&octx.groups[0], "output", open_output);
    if (ret < 0) {
        errmsg = "opening output files";
        goto fail;
    }
    ret = check_filter_outputs();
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
