// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's option table and its handlers, per-stream option lookup, codec lookup by name, and the
// whole command line: global options, input files, complex filter graphs, output files.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>
#include <type_traits>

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

// Prints one error line as "<filename>: <text>", where the text is what av_err gives for the error
// code err.
void log_file_error(const char* filename, int err) {
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, av_err(err));
}

// Last value of a per-stream option whose specifier names exactly the media type ("v", "a", ...).
std::string text_for_type(const std::vector<ScopedValue>& list, const char* mediatype) {
    std::string out;
    // The specifier must equal mediatype exactly, so entries such as "v:0" or "a:1" never match. A
    // later match overwrites an earlier one, so the last one given wins. If nothing matches, the
    // result is an empty string.
    for (const ScopedValue& so : list) {
        if (so.scope == mediatype)
            out = so.text;
    }
    return out;
}

// Lookup happens in two stages. First the name is tried as a coder implementation name, then as a
// codec descriptor name. On success *err is set to 0 and the codec is returned. On failure *err
// gets whatever fatal() returns and the result is null, so callers must test the pointer or *err
// before using the codec.
const AVCodec* codec_by_name(const char* name, AVMediaType type, int encoder, int* err) {
    const char* codec_string = encoder ? "encoder" : "decoder";
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    const AVCodecDescriptor* desc;
    // The fallback turns a descriptor name into its codec id. avcodec_find_encoder or
    // avcodec_find_decoder then picks a registered coder for that id, and the verbose line reports
    // which implementation was chosen.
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
    // A type mismatch is always fatal for encoders. For decoders it is fatal only while
    // allow_recast, which the table sets from -recast_media, is off. So that switch lets a decoder
    // of another media type be forced onto a stream.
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
    // Step one gathers every option name with its stream specifier cut off at the first ':'. For
    // example, "b:v" and "b:a" both become "b". Only the first value seen for a name is kept,
    // because the name is added only when it is not yet present.
    while ((t = av_dict_get(codec_opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = t->key;
        size_t colon = key.find(':');
        if (colon != std::string::npos)
            key.resize(colon);
        if (!av_dict_get(unused, key.c_str(), nullptr, 0))
            av_dict_set(&unused, key.c_str(), t->value, 0);
    }
    // Step two deletes every name that a stream in the half-open range [first_stream, last_stream)
    // actually received. Output files are checked against their encoders' options, inputs against
    // their decoders' options. The range indexes the engine's global track lists, so both lists
    // must hold entries for the whole range.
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
    // Step three checks each leftover name against the codec class and the format class, including
    // child classes, using fake-object searches that need no instance. A name that is not a codec
    // option, or that is also a format option, is skipped without a message.
    while ((t = av_dict_get(unused, "", t, AV_DICT_IGNORE_SUFFIX))) {
        const AVOption* option =
            av_opt_find(&cc, t->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        const AVOption* foption =
            av_opt_find(&fc, t->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        if (!option || foption)
            continue;
        // The leftover codec option must carry the flag for this direction: encoding for outputs,
        // decoding for inputs. Without that flag the option can never apply here. It then ends the
        // scan with fatal's result instead of a warning.
        int needed = output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
        if (!(option->flags & needed)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Codec AVOption %s (%s) specified for %s file #%d (%s) is not a%s option.\n", t->key,
                   option->help ? option->help : "", output ? "output" : "input", file_index, url,
                   output ? "n encoding" : " decoding");
            // Break stops at the first such option, so at most one error line is printed. Any
            // remaining unused names get no warning.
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
    // The scratch dictionary is freed on both the normal path and the break path. ret stays 0
    // unless the fatal case was hit.
    av_dict_free(&unused);
    return ret;
}

// ---- option handlers ----------------------------------------------------------------------------------

static int on_map(FileOptions* o, const char*, const char* arg) {
    // Parsing and validation of the map argument is left entirely to add_stream_map; its result is
    // passed straight back.
    return add_stream_map(o, arg);
}

static int on_attach(FileOptions* o, const char*, const char* arg) {
    // Attachment file names are stored as given and kept in command-line order; nothing is opened
    // or checked here.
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
    // First form: an integer, optionally followed by ":file.stream". "-1" gives n=1 and "-1:0.1"
    // gives n=3. Input such as "0.1.2" stops after the 0 (n=1, channel 0), so it is not -1 and
    // falls through to the second form.
    int n = sscanf(arg, "%d:%d.%d", &channel, &m.to.file, &m.to.stream);
    if ((n == 1 || n == 3) && channel == -1) {
        // With n==1 sscanf wrote only channel. The output side is therefore set to -1 explicitly,
        // which means every audio stream of the output file.
        if (n == 1)
            m.to.file = m.to.stream = -1;
        o->output.channel_picks.push_back(m);
        return 0;
    }
    // The output part is reset before the second parse because the first sscanf may already have
    // written into it. An example is "-2:3.4", which the second parse then rejects with n=1.
    m.to.file = m.to.stream = -1;
    // "0.1.2:0.0" gives n=5: input file 0, stream 1, channel 2, sent to output 0.0. "0.1.2" gives
    // n=3. "0.1.2:0" gives n=4, a dangling output part, which is a syntax error.
    n = sscanf(arg, "%d.%d.%d:%d.%d", &m.from.file, &m.from.stream, &m.channel, &m.to.file, &m.to.stream);
    if (n != 3 && n != 5) {
        av_log(nullptr, AV_LOG_FATAL,
               "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n");
        return fatal();
    }
    if (n == 3)
        m.to.file = m.to.stream = -1;
    // The '?' may appear anywhere in the argument. sscanf simply stops before it, so "0.1.7?"
    // still parses with n=3.
    bool allow_unused = strchr(arg, '?') != nullptr;
    // These checks index source_files and the demuxer streams as they stand when the option is
    // applied. read_command_line opens every input file before output options are applied, so the
    // lookups see the opened files.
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
    // With '?' an out-of-range channel is only logged at verbose level. The pick is then stored
    // anyway, carrying that channel number.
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
    // The time is read with 0 as the third argument. The result is treated as microseconds and cut
    // to whole seconds: 2,500,000 becomes 2. The seconds are broken down as UTC and formatted as a
    // creation_time entry. That entry is applied through the regular -metadata row, so it follows
    // the same path as user metadata.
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

// These handlers each rewrite an old or short option into its stream-specified form and re-run it
// through the table. For example, "-vframes 10" does exactly what "-frames:v 10" does, including
// any validation of the value.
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
    // opt+1 drops the leading type letter and opt[0] is appended after the colon as the specifier.
    // This works only for names whose first character is that letter, as "stag" -> "tag:s" shows.
    std::string s = std::string(opt + 1) + ":" + opt[0];
    return apply_option(o, s.c_str(), arg, engine_option_rows());
}

static int on_bitrate(FileOptions* o, const char* opt, const char* arg) {
    // Bitrates skip the table and go straight into the group's codec dictionary, where they reach
    // the coder as AVOptions. "ab" becomes "b:a", and bare "b" is taken as video with a warning.
    // Any other spelling is stored under its own name.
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
    // Bare -qscale is treated as -q:v after a warning. Otherwise the six characters "qscale" are
    // replaced by "q" and the suffix is kept, so "qscale:a" runs as "q:a".
    if (!strcmp(opt, "qscale")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return apply_option(o, "q:v", arg, engine_option_rows());
    }
    std::string s = std::string("q") + (opt + 6);
    return apply_option(o, s.c_str(), arg, engine_option_rows());
}

static int on_profile(FileOptions* o, const char* opt, const char* arg) {
    // Same scheme as the bitrate handler: bare "profile" is stored as "profile:v" with a warning,
    // and any spelling with a specifier is stored as given.
    if (!strcmp(opt, "profile")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        av_dict_set(&o->group->dicts.codec, "profile:v", arg, 0);
        return 0;
    }
    av_dict_set(&o->group->dicts.codec, opt, arg, 0);
    return 0;
}

static int on_channel_layout(FileOptions* o, const char* opt, const char* arg) {
    // The layout string is parsed only to check it and to count its channels. The string itself
    // goes into the codec dictionary under "ch_layout" plus the option's specifier, and the count
    // is applied as -ac with that same specifier. For example, "-channel_layout:a 5.1" stores
    // "ch_layout:a"="5.1" and then runs "-ac:a 6".
    AVChannelLayout layout{};
    if (av_channel_layout_from_string(&layout, arg) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown channel layout: %s\n", arg);
        return fatal(AVERROR(EINVAL));
    }
    std::string key = std::string("ch_layout") + (strchr(opt, ':') ? strchr(opt, ':') : "");
    av_dict_set(&o->group->dicts.codec, key.c_str(), arg, 0);
    std::string ac = std::string("ac") + (strchr(opt, ':') ? strchr(opt, ':') : "");
    std::string n = std::to_string(layout.nb_channels);
    // The layout is released here; its channel count has already been copied into n as text.
    av_channel_layout_uninit(&layout);
    return apply_option(o, ac.c_str(), n.c_str(), engine_option_rows());
}

static int on_sameq(FileOptions*, const char* opt, const char*) {
    av_log(nullptr, AV_LOG_ERROR,
           "Option '%s' was removed. If you are looking for an option to preserve the quality (which is not "
           "what "
           "-%s was for), use -qscale 0 or an equivalent quality factor option.\n",
           opt, opt);
    // Both removed names always fail with a plain EINVAL rather than fatal(), after a message that
    // points to -qscale 0.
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
    // The four names are matched regardless of letter case, and each sets the global mode
    // directly. Anything else must be a number.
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
        // kFpsModeAuto and kFpsModeVfr are passed as read_number's bounds. A number outside them
        // fails, and in that case global_fps_mode is left unchanged.
        int ret = read_number(opt, arg, ValueKind::Int, kFpsModeAuto, kFpsModeVfr, &d);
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
    // The period must be strictly positive, so "0" or a negative time fails with EINVAL. The
    // stored interval is not updated in that case.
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
    // A one-row flags option named "abort_on" with two named constants in the unit "flags".
    // av_opt_eval_flags evaluates the argument against these, so
    // "empty_output+empty_output_stream" sets both bits. The statics are built once, on the first
    // call.
    static const AVOption opts[] = {
        value_option("abort_on", AV_OPT_TYPE_FLAGS, 0, (double)INT64_MIN, (double)INT64_MAX, "flags"),
        value_option("empty_output", AV_OPT_TYPE_CONST, kAbortOnEmptyOutput, 0, 0, "flags"),
        value_option("empty_output_stream", AV_OPT_TYPE_CONST, kAbortOnEmptyOutputStream, 0, 0,
                     "flags"),
        {},
    };
    static const AVClass cls = value_class("", opts);
    // av_opt_eval_flags takes an object whose first member is an AVClass pointer, so the address
    // of a pointer to the class serves as that object.
    const AVClass* pclass = &cls;
    return av_opt_eval_flags(&pclass, opts, arg, &engine().abort_conditions);
}

static int on_progress(FileOptions*, const char*, const char* arg) {
    Engine& e = engine();
    // "-" means standard output, reached through the pipe protocol.
    if (!strcmp(arg, "-"))
        arg = "pipe:";
    // A second -progress closes the earlier context before opening the new one, so only the last
    // URL given is written to.
    if (e.progress_io)
        avio_closep(&e.progress_io);
    // io_interrupt_check is installed as the interrupt callback, so the library can poll it while
    // the URL is being opened and used.
    AVIOInterruptCB cb = {io_interrupt_check, nullptr};
    int ret = avio_open2(&e.progress_io, arg, AVIO_FLAG_WRITE, &cb, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", arg, av_err(ret));
        return ret;
    }
    return 0;
}

// Only the description and an index are recorded here. The index is the count before the push, so
// graphs are numbered 0, 1, 2 in command-line order. The text is parsed later, by
// build_complex_graphs, after every input file is open.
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
    // The whole file text becomes the graph description. If reading fails, the error is returned
    // before any graph is added.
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
    // The name uses only the local hour, minute and second. For example, 09:05:07 gives
    // "vstats_090507.log", which is then stored exactly as -vstats_file would store it.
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
    // The argument must contain a ':', and the text is split at the first one. Both halves must
    // pass read_number as integers, with bounds 0..1000000 for the index and 0..INT_MAX for the
    // value.
    if (colon == std::string::npos) {
        av_log(nullptr, AV_LOG_FATAL,
               "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg, opt);
        return fatal();
    }
    double idx = 0, val = 0;
    int ret = read_number(opt, s.substr(0, colon).c_str(), ValueKind::Int, 0, 1000000, &idx);
    if (ret < 0)
        return ret;
    ret = read_number(opt, s.substr(colon + 1).c_str(), ValueKind::Int, 0, INT_MAX, &val);
    if (ret < 0)
        return ret;
    // The list grows to index+1 and gaps are filled with 0. For example, "3:33" on an empty list
    // gives {0,0,0,33}. Repeating an index overwrites its earlier value.
    if ((size_t)idx >= o->output.stream_ids.size())
        o->output.stream_ids.resize((size_t)idx + 1, 0);
    o->output.stream_ids[(size_t)idx] = (int)val;
    return 0;
}

static int on_timecode(FileOptions* o, const char*, const char* arg) {
    std::string tc = std::string("timecode=") + arg;
    // The global metadata entry is set first, through the -metadata:g path. gop_timecode is stored
    // in the codec dictionary only if that step succeeded.
    int ret = apply_option(o, "metadata:g", tc.c_str(), engine_option_rows());
    if (ret >= 0)
        av_dict_set(&o->group->dicts.codec, "gop_timecode", arg, 0);
    return ret;
}

static int on_init_hw_device(FileOptions*, const char*, const char* arg) {
    // "list" prints each hardware device type the library reports, then calls engine_exit(0). Any
    // other argument is handed to the device registry unchanged.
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
    // The argument becomes the child_device value of a QSV device requested with "hw_any".
    return engine().hw_devices.add(std::string("qsv:hw_any,child_device=") + arg);
}

static int on_filter_hw_device(FileOptions*, const char*, const char* arg) {
    // The name given is passed to the registry as the device for filters; errors come back from
    // pick_for_filters unchanged.
    return engine().hw_devices.pick_for_filters(arg);
}

// Presets: "key=value" lines applied as options of the stream's group.
// The system's preset folder of the FFmpeg tools.
static const char kPresetDataDir[] = "/usr/share/ffmpeg";

// Looks for "CODEC-NAME.EXT", then "NAME.EXT", in the environment's folder, the user's folder and the
// system's folder, in that order.
static int find_preset(const char* env_dir, const char* home_sub, const char* ext, const char* preset_name,
                       const char* codec_name, AVIOContext** s, std::string* filename) {
    // There are three bases: the folder named by env_dir, $HOME plus home_sub, and the system
    // folder. A base whose variable is unset is empty and gets skipped. With codec "mpeg2video",
    // preset "fast" and ".ffpreset", each base tries "mpeg2video-fast.ffpreset" before
    // "fast.ffpreset".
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
            // The search returns 1 at the first file that opens, leaving *s open and *filename
            // set; the caller must close *s. 0 means no candidate opened, and *s is not closed
            // here.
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
    // With is_path the name is opened as given, with no search. filename is set even when the open
    // fails, and the result is 1 or 0.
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

// The whole context is read to its end, or until avio_read returns 0 or less, and only then split
// on '\n'. Trailing '\r's are removed so CRLF files work. Inner blank lines are kept as empty
// strings, a final newline adds no empty entry, and a last line without a newline is kept. For
// example, "a\r\nb\n" gives {"a","b"}.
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
    // Leading spaces and tabs are stripped. Blank lines and lines whose first other character is
    // '#' are skipped. Every remaining line must contain '='.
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
        // The key is everything before the first '=' and the value everything after it. A value
        // may therefore contain '=', and trailing blanks stay in both parts.
        std::string key = l.substr(0, eq), value = l.substr(eq + 1);
        av_log(nullptr, AV_LOG_DEBUG, "ffpreset[%s]: set '%s' = '%s'\n", filename.c_str(), key.c_str(),
               value.c_str());
        int ret;
        // For the four *codec keys, the key's first letter becomes the stream specifier. For
        // example, "vcodec=mpeg2video" runs "-codec:v mpeg2video" through the table.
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
                // Both routed dictionaries are emptied after the copy. Without this, the next
                // preset line would copy these pairs into this group a second time.
                av_dict_free(&d.codec);
                av_dict_free(&d.format);
            }
        }
        // A bad key or value stops the preset at that line with fatal's result. Lines already
        // applied stay applied.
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
    // The codec chosen so far for this type picks the codec-specific preset file. Only a -c given
    // earlier in this file's options, with an exact "a", "v" or "s" specifier, counts. For
    // example, "-c:v mpeg2video -vpre fast" tries "mpeg2video-fast.ffpreset" first.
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
    // With -fpre the argument is a path opened as given. The other three options search the preset
    // folders by name.
    if (!open_preset_file(arg, opt[0] == 'f', codec_name, &s, &filename)) {
        // Preset names starting with "libvpx-" get a hint line instead of the not-found line. Both
        // cases are fatal.
        if (!strncmp(arg, "libvpx-", 7)) {
            av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        } else {
            av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
        }
        return fatal();
    }
    // The preset is read fully and then closed, whether or not reading succeeded.
    int ret = read_preset_lines(s, filename, o, true);
    avio_closep(&s);
    return ret;
}

static int on_target(FileOptions* o, const char* opt, const char* arg) {
    Engine& e = engine();
    enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
    static const char* const frame_rates[] = {"25", "30000/1001", "24000/1001"};
    std::string a(arg);
    // A "pal-", "ntsc-" or "film-" prefix sets the norm and is stripped before the target name is
    // compared.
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
                // The value is den*1000/num of the stream's time_base, in integer arithmetic, with
                // num 0 treated as 1. A 1/25 base gives 25000 (PAL), 1001/30000 gives 29970 and
                // 1001/24000 gives 23976 (both NTSC). FILM is never guessed.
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
            // The first video stream that matches, across files in order, decides the norm.
            // Streams with any other value are passed over.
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
    // Each pair whose name find_option matches in the table is run through its row. Any other name
    // is put straight into the codec dictionary, and that av_dict_set result is ignored. The first
    // failing row stops the list and returns its error.
    auto apply = [&](std::initializer_list<Pair> opts) -> int {
        for (const Pair& p : opts) {
            int ret = find_option(engine_option_rows(), p.k)
                          ? apply_option(o, p.k, p.v, engine_option_rows())
                          : (av_dict_set(&o->group->dicts.codec, p.k, p.v, 0), 0);
            if (ret < 0)
                return ret;
        }
        return 0;
    };
    // Rates are indexed by norm: 25 for PAL, 30000/1001 for NTSC, 24000/1001 for FILM. Sizes and
    // GOP use the PAL values only for PAL; FILM gets the NTSC ones.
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
        // Preload is (36000 + 3*1200)/90000 = 39600/90000 = 0.44. The -muxpreload row that shares
        // this field gives its unit as seconds.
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
    // The pending routed codec and format pairs are merged without overwriting. Any key the target
    // or earlier options already set in this group keeps its value. The routed dictionaries are
    // not emptied here.
    av_dict_copy(&o->group->dicts.codec, routed_dicts().codec, AV_DICT_DONT_OVERWRITE);
    av_dict_copy(&o->group->dicts.format, routed_dicts().format, AV_DICT_DONT_OVERWRITE);
    return 0;
}

// ---- the option table ---------------------------------------------------------------------------------

namespace {

// The type a kind's value lands in; a byte count (-fs) keeps its unsigned 64-bit field.
template <ValueKind K, typename T>
constexpr bool lands_in() {
    // Compile-time rule used by setting and field. Switch and Int need int. Int64 and Time accept
    // any 64-bit integer type, signed or unsigned. Float needs float and Double needs double.
    // Every other kind needs std::string.
    if constexpr (K == ValueKind::Switch || K == ValueKind::Int)
        return std::is_same_v<T, int>;
    else if constexpr (K == ValueKind::Int64 || K == ValueKind::Time)
        return std::is_integral_v<T> && sizeof(T) == sizeof(int64_t);
    else if constexpr (K == ValueKind::Float)
        return std::is_same_v<T, float>;
    else if constexpr (K == ValueKind::Double)
        return std::is_same_v<T, double>;
    else
        return std::is_same_v<T, std::string>;
}

// Short names for the placement column: input only, output only, or either kind of file.
constexpr Placement kIn = Placement::Input;
constexpr Placement kOut = Placement::Output;
constexpr Placement kInOut = Placement::AnyFile;

template <ValueKind K, typename T>
OptionRow setting(const char* name, T* variable, std::uint8_t listing, const char* help, const char* label) {
    static_assert(lands_in<K, T>(), "the variable does not hold what the kind reads");
    // A global row that writes straight into an engine variable. Every kind except Switch expects
    // a value argument.
    return {name, K, Placement::Global, K != ValueKind::Switch, listing, RunSetting{variable}, help, label};
}

// `at` is a captureless lambda giving the field in a file's options; a per-stream list collects one
// entry per specifier.
template <ValueKind K, typename Access>
OptionRow field(const char* name, Placement where, Access, std::uint8_t listing, const char* help,
                const char* label) {
    using Field = std::remove_pointer_t<std::invoke_result_t<Access, FileOptions&>>;
    OptionRow row{name, K, where, K != ValueKind::Switch, listing, Handler{nullptr}, help, label};
    // Per-stream lists get a StreamList target and skip the kind check. Any kind may feed a vector
    // of ScopedValue; only plain fields are checked with lands_in.
    if constexpr (std::is_same_v<Field, std::vector<ScopedValue>>) {
        row.target = StreamList{[](FileOptions& file) { return Access{}(file); }};
    } else {
        static_assert(lands_in<K, Field>(), "the field does not hold what the kind reads");
        row.target = FileField{[](FileOptions& file) -> void* { return Access{}(file); }};
    }
    return row;
}

OptionRow action(const char* name, OptionAction* call, std::uint8_t listing, const char* help,
                 const char* label) {
    // Global handler row that takes a value argument; switch_action below is the same but takes
    // none.
    return {name, ValueKind::Action, Placement::Global, true, listing, Handler{call}, help, label};
}

OptionRow switch_action(const char* name, OptionAction* call, std::uint8_t listing, const char* help,
                        const char* label) {
    return {name, ValueKind::Action, Placement::Global, false, listing, Handler{call}, help, label};
}

OptionRow file_action(const char* name, Placement where, OptionAction* call, std::uint8_t listing,
                      const char* help, const char* label) {
    // Like action, but tied to an input file, an output file or either, so the handler receives
    // that file's options.
    return {name, ValueKind::Action, where, true, listing, Handler{call}, help, label};
}

OptionRow info(const char* name, OptionAction* call, const char* help, const char* label) {
    // Info rows are global, listed as basic and take no value unless wrapped by with_value.
    return {name, ValueKind::Info, Placement::Global, false, listed::kBasic, Handler{call}, help, label};
}

// The few rows whose yes/no value (or listing topic) is the next argument.
OptionRow with_value(OptionRow row) {
    // Forces the row to take the next argument, for rows whose builder would otherwise take none.
    row.needs_value = true;
    return row;
}

}  // namespace

// Expands to a captureless lambda that returns the address of a FileOptions member, the accessor
// shape that field expects.
#define AT(member) [](FileOptions& file) { return &file.member; }

static std::vector<OptionRow> build_options() {
    using enum ValueKind;
    using namespace listed;
    // Setting rows store the addresses of members of the Engine object engine() returns at build
    // time, so the table stays tied to that object.
    Engine& e = engine();
    // Rows appear in listing order. Several names share one target or handler: c/codec,
    // h/?/help/-help, loglevel/v, filter_complex/lavfi, channel_layout/ch_layout,
    // sameq/same_quant. Handlers that branch on opt use the name to tell those aliases apart.
    return {
        // informational options
        info("L", info_license, "show license", nullptr),
        info("h", info_help, "show help", "topic"),
        info("?", info_help, "show help", "topic"),
        info("help", info_help, "show help", "topic"),
        info("-help", info_help, "show help", "topic"),
        info("version", info_version, "show version", nullptr),
        info("buildconf", info_buildconf, "show build configuration", nullptr),
        info("formats", info_formats, "show available formats", nullptr),
        info("muxers", info_muxers, "show available muxers", nullptr),
        info("demuxers", info_demuxers, "show available demuxers", nullptr),
        info("devices", info_devices, "show available devices", nullptr),
        info("codecs", info_codecs, "show available codecs", nullptr),
        info("decoders", info_decoders, "show available decoders", nullptr),
        info("encoders", info_encoders, "show available encoders", nullptr),
        info("bsfs", info_bsfs, "show available bit stream filters", nullptr),
        info("protocols", info_protocols, "show available protocols", nullptr),
        info("filters", info_filters, "show available filters", nullptr),
        info("pix_fmts", info_pix_fmts, "show available pixel formats", nullptr),
        info("layouts", info_layouts, "show standard channel layouts", nullptr),
        info("sample_fmts", info_sample_fmts, "show available audio sample formats", nullptr),
        info("dispositions", info_dispositions, "show available stream dispositions", nullptr),
        info("colors", info_colors, "show available color names", nullptr),
        action("loglevel", set_log_level, kBasic, "set logging level", "loglevel"),
        action("v", set_log_level, kBasic, "set logging level", "loglevel"),
        switch_action("report", start_report_file, kBasic, "generate a report", nullptr),
        action("max_alloc", set_max_alloc, kBasic, "set maximum size of a single allocated block", "bytes"),
        action("cpuflags", set_cpu_flags, kExpert, "force specific cpu flags", "flags"),
        action("cpucount", set_cpu_count, kExpert, "force specific cpu count", "count"),
        setting<Switch>("hide_banner", &e.quiet_banner, kExpert, "do not show program banner", "hide_banner"),
        with_value(info("sources", info_sources, "list sources of the input device", "device")),
        with_value(info("sinks", info_sinks, "list sinks of the output device", "device")),

        // main options
        field<Text>("f", kInOut, AT(format_name), kBasic, "force format", "fmt"),
        setting<Switch>("y", &e.overwrite_yes, kBasic, "overwrite output files", nullptr),
        setting<Switch>("n", &e.overwrite_never, kBasic, "never overwrite output files", nullptr),
        setting<Switch>("ignore_unknown", &e.skip_unknown, kBasic, "Ignore unknown stream types", nullptr),
        setting<Switch>("copy_unknown", &e.pass_unknown, kExpert, "Copy unknown stream types", nullptr),
        field<Text>("c", kInOut, AT(by_stream.codec), kBasic, "codec name", "codec"),
        field<Text>("codec", kInOut, AT(by_stream.codec), kBasic, "codec name", "codec"),
        field<Text>("pre", kOut, AT(by_stream.preset), kBasic, "preset name", "preset"),
        file_action("map", kOut, on_map, kExpert, "set input stream mapping",
                    "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
        file_action("map_channel", kOut, on_map_channel, kExpert,
                    "map an audio channel from one stream to another",
                    "file.stream.channel[:syncfile.syncstream]"),
        field<Text>("map_metadata", kOut, AT(by_stream.tag_sources), kBasic,
                    "set metadata information of outfile from infile",
                    "outfile[,metadata]:infile[,metadata]"),
        field<Int>("map_chapters", kOut, AT(output.chapters_from), kExpert, "set chapters mapping",
                   "input_file_index"),
        field<Time>("t", kInOut, AT(span.duration), kBasic,
                    "record or transcode \"duration\" seconds of audio/video", "duration"),
        field<Time>("to", kInOut, AT(span.stop), kBasic, "record or transcode stop time", "time_stop"),
        field<Int64>("fs", kOut, AT(output.size_limit), kBasic, "set the limit file size in bytes",
                     "limit_size"),
        field<Time>("ss", kInOut, AT(span.start), kBasic, "set the start time offset", "time_off"),
        field<Time>("sseof", kIn, AT(span.start_from_end), kBasic,
                    "set the start time offset relative to EOF", "time_off"),
        field<Int>("seek_timestamp", kIn, AT(input.seek_by_timestamp), kBasic,
                   "enable/disable seeking by timestamp with -ss", nullptr),
        field<Switch>("accurate_seek", kIn, AT(input.accurate_seek), kExpert,
                      "enable/disable accurate seeking with -ss", nullptr),
        field<Time>("itsoffset", kIn, AT(input.ts_offset), kExpert, "set the input ts offset", "time_off"),
        field<Double>("itsscale", kIn, AT(by_stream.time_scale), kExpert, "set the input ts scale", "scale"),
        file_action("timestamp", kOut, on_recording_timestamp, kBasic,
                    "set the recording timestamp ('now' to set the current time)", "time"),
        field<Text>("metadata", kOut, AT(by_stream.tags), kBasic, "add metadata", "string=string"),
        field<Text>("program", kOut, AT(by_stream.programs), kBasic, "add program with specified streams",
                    "title=string:st=number..."),
        file_action("dframes", kOut, on_data_frames, kExpert, "set the number of data frames to output",
                    "number"),
        setting<Switch>("recast_media", &e.allow_recast, kExpert,
                        "allow recasting stream type in order to force a decoder of different media type",
                        nullptr),
        setting<Switch>("benchmark", &e.bench_run, kExpert, "add timings for benchmarking", nullptr),
        setting<Switch>("benchmark_all", &e.bench_each, kExpert, "add timings for each task", nullptr),
        action("progress", on_progress, kExpert, "write program-readable progress information", "url"),
        setting<Switch>("stdin", &e.read_keys, kExpert, "enable or disable interaction on standard input",
                        nullptr),
        action("timelimit", set_time_limit, kExpert, "set max runtime in seconds in CPU user time", "limit"),
        setting<Switch>("dump", &e.dump_packets, kExpert, "dump each input packet", nullptr),
        setting<Switch>("hex", &e.dump_payload, kExpert, "when dumping packets, also dump the payload",
                        nullptr),
        field<Switch>("re", kIn, AT(input.native_rate), kExpert,
                      "read input at native frame rate; equivalent to -readrate 1", ""),
        field<Float>("readrate", kIn, AT(input.read_rate), kExpert, "read input at specified rate", "speed"),
        file_action("target", kOut, on_target, kBasic,
                    "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional "
                    "prefixes \"pal-\", \"ntsc-\" or \"film-\")",
                    "type"),
        action("vsync", on_vsync, kExpert, "set video sync method globally; deprecated, use -fps_mode", ""),
        setting<Float>("frame_drop_threshold", &e.frame_drop_limit, kExpert, "frame drop threshold", ""),
        setting<Int>("async", &e.audio_sync_mode, kExpert, "audio sync method", ""),
        setting<Float>("adrift_threshold", &e.resample_drift_limit, kExpert, "audio drift threshold",
                       "threshold"),
        setting<Switch>("copyts", &e.keep_timestamps, kExpert, "copy timestamps", nullptr),
        setting<Switch>("start_at_zero", &e.shift_to_zero, kExpert,
                        "shift input timestamps to start at 0 when using copyts", nullptr),
        setting<Int>("copytb", &e.copy_time_base, kExpert, "copy input stream time base when stream copying",
                     "mode"),
        field<Switch>("shortest", kOut, AT(output.shortest), kExpert, "finish encoding within shortest input",
                      nullptr),
        field<Switch>("bitexact", kInOut, AT(bitexact), kExpert, "bitexact mode", nullptr),
        field<Text>("apad", kOut, AT(by_stream.pad_audio), kBasic, "audio pad", ""),
        setting<Float>("dts_delta_threshold", &e.ts_jump_limit, kExpert,
                       "timestamp discontinuity delta threshold", "threshold"),
        setting<Float>("dts_error_threshold", &e.ts_error_limit, kExpert, "timestamp error delta threshold",
                       "threshold"),
        setting<Switch>("xerror", &e.stop_on_error, kExpert, "exit on error", "error"),
        action("abort_on", on_abort_on, kExpert, "abort on the specified condition flags", "flags"),
        field<Switch>("copyinkf", kOut, AT(by_stream.copy_leading_nonkey), kExpert,
                      "copy initial non-keyframes", nullptr),
        field<Int>("copypriorss", kOut, AT(by_stream.copy_before_start), kExpert,
                   "copy or discard frames before start time", nullptr),
        field<Int64>("frames", kOut, AT(by_stream.frame_limit), kBasic, "set the number of frames to output",
                     "number"),
        field<Text>("tag", kInOut, AT(by_stream.codec_tag), kExpert, "force codec tag/fourcc", "fourcc/tag"),
        field<Double>("q", kOut, AT(by_stream.quality), kExpert, "use fixed quality scale (VBR)", "q"),
        file_action("qscale", kOut, on_qscale, kExpert, "use fixed quality scale (VBR)", "q"),
        file_action("profile", kOut, on_profile, kExpert, "set profile", "profile"),
        field<Text>("filter", kOut, AT(by_stream.filter), kBasic, "set stream filtergraph", "filter_graph"),
        setting<Int>("filter_threads", &e.simple_graph_threads, kBasic,
                     "number of non-complex filter threads", nullptr),
        field<Text>("filter_script", kOut, AT(by_stream.filter_file), kBasic,
                    "read stream filtergraph description from a file", "filename"),
        field<Int>("reinit_filter", kIn, AT(by_stream.rebuild_graph), kBasic,
                   "reinit filtergraph on input parameter changes", ""),
        action("filter_complex", on_filter_complex, kExpert, "create a complex filtergraph",
               "graph_description"),
        setting<Int>("filter_complex_threads", &e.graph_threads, kBasic,
                     "number of threads for -filter_complex", nullptr),
        action("lavfi", on_filter_complex, kExpert, "create a complex filtergraph", "graph_description"),
        action("filter_complex_script", on_filter_complex_script, kExpert,
               "read complex filtergraph description from a file", "filename"),
        setting<Switch>("auto_conversion_filters", &e.auto_convert, kExpert,
                        "enable automatic conversion filters globally", nullptr),
        action("stats_period", on_stats_period, kExpert,
               "set the period at which ffmpeg updates stats and -progress output", "time"),
        setting<Switch>("stats", &e.show_stats, kBasic, "print progress report during encoding", nullptr),
        file_action("attach", kOut, on_attach, kExpert, "add an attachment to the output file", "filename"),
        field<Text>("dump_attachment", kIn, AT(by_stream.dump_to), kExpert,
                    "extract an attachment into a file", "filename"),
        field<Int>("stream_loop", kIn, AT(input.loop_count), kExpert,
                   "set number of times input stream shall be looped", "loop count"),
        setting<Switch>("debug_ts", &e.trace_timestamps, kExpert, "print timestamp debugging info", nullptr),
        setting<Float>(
            "max_error_rate", &e.error_rate_limit, kBasic,
            "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns an error "
            "instead of success.",
            "maximum error rate"),
        field<Text>("discard", kIn, AT(by_stream.discard), kBasic, "discard", ""),
        field<Text>("disposition", kOut, AT(by_stream.disposition), kBasic, "disposition", ""),
        field<Int>("thread_queue_size", kIn, AT(input.queue_size), kExpert,
                   "set the maximum number of queued packets from the demuxer", nullptr),
        field<Switch>("find_stream_info", kIn, AT(input.probe_streams), kExpert,
                      "read and decode the streams to fill missing information with heuristics", nullptr),

        // video options
        file_action("vframes", kOut, on_video_frames, kVideo, "set the number of video frames to output",
                    "number"),
        field<Text>("r", kInOut, AT(by_stream.frame_rate), kVideo,
                    "set frame rate (Hz value, fraction or abbreviation)", "rate"),
        field<Text>("fpsmax", kOut, AT(by_stream.max_frame_rate), kVideo,
                    "set max frame rate (Hz value, fraction or abbreviation)", "rate"),
        field<Text>("s", kInOut, AT(by_stream.frame_size), kVideo | kSubtitle,
                    "set frame size (WxH or abbreviation)", "size"),
        field<Text>("aspect", kOut, AT(by_stream.aspect), kVideo,
                    "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
        field<Text>("pix_fmt", kInOut, AT(by_stream.pixel_format), kExpert | kVideo, "set pixel format",
                    "format"),
        setting<Int>("bits_per_raw_sample", &e.raw_sample_bits, kVideo,
                     "set the number of bits per raw sample", "number"),
        setting<Switch>("intra", &e.all_intra, kExpert | kNever | kVideo, "deprecated use -g 1", nullptr),
        field<Switch>("vn", kInOut, AT(without.video), kVideo, "disable video", nullptr),
        field<Text>("rc_override", kOut, AT(by_stream.rate_overrides), kExpert | kVideo,
                    "rate control override for specific intervals", "override"),
        file_action("vcodec", kInOut, on_video_codec, kVideo, "force video codec ('copy' to copy stream)",
                    "codec"),
        switch_action("sameq", on_sameq, kNever | kVideo, "Removed", nullptr),
        switch_action("same_quant", on_sameq, kNever | kVideo, "Removed", nullptr),
        file_action("timecode", kOut, on_timecode, kVideo, "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
        field<Int>("pass", kOut, AT(by_stream.pass_number), kVideo, "select the pass number (1 to 3)", "n"),
        field<Text>("passlogfile", kOut, AT(by_stream.pass_log), kExpert | kVideo,
                    "select two pass log file name prefix", "prefix"),
        setting<Switch>("deinterlace", &e.deinterlace_all, kExpert | kNever | kVideo,
                        "this option is deprecated, use the yadif filter instead", nullptr),
        setting<Switch>("psnr", &e.report_psnr, kExpert | kVideo, "calculate PSNR of compressed frames",
                        nullptr),
        switch_action("vstats", on_vstats, kExpert | kVideo, "dump video coding statistics to file", nullptr),
        action("vstats_file", on_vstats_file, kExpert | kVideo, "dump video coding statistics to file",
               "file"),
        setting<Int>("vstats_version", &e.vstats_format, kExpert | kVideo,
                     "Version of the vstats format to use.", nullptr),
        file_action("vf", kOut, on_video_filters, kVideo, "set video filters", "filter_graph"),
        field<Text>("intra_matrix", kOut, AT(by_stream.intra_matrix), kExpert | kVideo,
                    "specify intra matrix coeffs", "matrix"),
        field<Text>("inter_matrix", kOut, AT(by_stream.inter_matrix), kExpert | kVideo,
                    "specify inter matrix coeffs", "matrix"),
        field<Text>("chroma_intra_matrix", kOut, AT(by_stream.chroma_intra_matrix), kExpert | kVideo,
                    "specify intra matrix coeffs", "matrix"),
        field<Int>("top", kInOut, AT(by_stream.field_order), kExpert | kVideo,
                   "top=1/bottom=0/auto=-1 field first", ""),
        file_action("vtag", kInOut, on_old2new, kExpert | kVideo, "force video tag/fourcc", "fourcc/tag"),
        setting<Switch>("qphist", &e.qp_hist_on, kExpert | kVideo, "show QP histogram", nullptr),
        field<Text>("fps_mode", kOut, AT(by_stream.fps_mode), kExpert | kVideo,
                    "set framerate mode for matching video streams; overrides vsync", ""),
        field<Switch>("force_fps", kOut, AT(by_stream.exact_rate), kExpert | kVideo,
                      "force the selected framerate, disable the best supported framerate selection",
                      nullptr),
        file_action("streamid", kOut, on_streamid, kExpert | kVideo, "set the value of an outfile streamid",
                    "streamIndex:value"),
        field<Text>("force_key_frames", kOut, AT(by_stream.forced_keys), kExpert | kVideo,
                    "force key frames at specified timestamps", "timestamps"),
        file_action("ab", kOut, on_bitrate, kVideo, "audio bitrate (please use -b:a)", "bitrate"),
        file_action("b", kOut, on_bitrate, kVideo, "video bitrate (please use -b:v)", "bitrate"),
        field<Text>("hwaccel", kIn, AT(by_stream.hwaccel), kExpert | kVideo, "use HW accelerated decoding",
                    "hwaccel name"),
        field<Text>("hwaccel_device", kIn, AT(by_stream.hwaccel_device), kExpert | kVideo,
                    "select a device for HW acceleration", "devicename"),
        field<Text>("hwaccel_output_format", kIn, AT(by_stream.hwaccel_format), kExpert | kVideo,
                    "select output format used with HW accelerated decoding", "format"),
        info("hwaccels", info_hwaccels, "show available HW acceleration methods", nullptr),
        with_value(field<Switch>("autorotate", kIn, AT(by_stream.autorotate), kExpert,
                                 "automatically insert correct rotate filters", nullptr)),
        with_value(field<Switch>("autoscale", kOut, AT(by_stream.autoscale), kExpert,
                                 "automatically insert a scale filter at the end of the filter graph",
                                 nullptr)),

        // audio options
        file_action("aframes", kOut, on_audio_frames, kAudio, "set the number of audio frames to output",
                    "number"),
        file_action("aq", kOut, on_audio_qscale, kAudio, "set audio quality (codec-specific)", "quality"),
        field<Int>("ar", kInOut, AT(by_stream.sample_rate), kAudio, "set audio sampling rate (in Hz)",
                   "rate"),
        field<Int>("ac", kInOut, AT(by_stream.channels), kAudio, "set number of audio channels", "channels"),
        field<Switch>("an", kInOut, AT(without.audio), kAudio, "disable audio", nullptr),
        file_action("acodec", kInOut, on_audio_codec, kAudio, "force audio codec ('copy' to copy stream)",
                    "codec"),
        file_action("atag", kOut, on_old2new, kExpert | kAudio, "force audio tag/fourcc", "fourcc/tag"),
        setting<Int>("vol", &e.volume_scale, kAudio, "change audio volume (256=normal)", "volume"),
        field<Text>("sample_fmt", kInOut, AT(by_stream.sample_format), kExpert | kAudio, "set sample format",
                    "format"),
        file_action("channel_layout", kInOut, on_channel_layout, kExpert | kAudio, "set channel layout",
                    "layout"),
        file_action("ch_layout", kInOut, on_channel_layout, kExpert | kAudio, "set channel layout", "layout"),
        file_action("af", kOut, on_audio_filters, kAudio, "set audio filters", "filter_graph"),
        field<Int>("guess_layout_max", kIn, AT(by_stream.layout_guess_limit), kExpert | kAudio,
                   "set the maximum number of channels to try to guess the channel layout", nullptr),

        // subtitle options
        field<Switch>("sn", kInOut, AT(without.subtitle), kSubtitle, "disable subtitle", nullptr),
        file_action("scodec", kInOut, on_subtitle_codec, kSubtitle,
                    "force subtitle codec ('copy' to copy stream)", "codec"),
        file_action("stag", kOut, on_old2new, kExpert | kSubtitle, "force subtitle tag/fourcc", "fourcc/tag"),
        field<Switch>("fix_sub_duration", kIn, AT(by_stream.fix_subtitle_end), kExpert | kSubtitle,
                      "fix subtitles duration", nullptr),
        field<Text>("canvas_size", kIn, AT(by_stream.canvas), kSubtitle,
                    "set canvas size (WxH or abbreviation)", "size"),

        // grab options
        file_action("vc", kIn, on_video_channel, kExpert | kNever | kVideo, "deprecated, use -channel",
                    "channel"),
        file_action("tvstd", kIn, on_video_standard, kExpert | kNever | kVideo, "deprecated, use -standard",
                    "standard"),
        setting<Switch>("isync", &e.input_sync, kExpert | kNever,
                        "this option is deprecated and does nothing", ""),

        // muxer options
        field<Float>("muxdelay", kOut, AT(output.max_delay), kExpert, "set the maximum demux-decode delay",
                     "seconds"),
        field<Float>("muxpreload", kOut, AT(output.preload), kExpert, "set the initial demux-decode delay",
                     "seconds"),
        action("sdp_file", on_sdp_file, kExpert, "specify a file in which to print sdp information", "file"),
        field<Text>("time_base", kOut, AT(by_stream.time_base), kExpert,
                    "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)",
                    "ratio"),
        field<Text>(
            "enc_time_base", kOut, AT(by_stream.encoder_time_base), kExpert,
            "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two "
            "special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match "
            "source time base",
            "ratio"),
        field<Text>("bsf", kOut, AT(by_stream.bsf), kExpert, "A comma-separated list of bitstream filters",
                    "bitstream_filters"),
        file_action("absf", kOut, on_old2new, kExpert | kAudio, "deprecated", "audio bitstream_filters"),
        file_action("vbsf", kOut, on_old2new, kExpert | kVideo, "deprecated", "video bitstream_filters"),
        file_action("apre", kOut, on_preset, kExpert | kAudio,
                    "set the audio options to the indicated preset", "preset"),
        file_action("vpre", kOut, on_preset, kExpert | kVideo,
                    "set the video options to the indicated preset", "preset"),
        file_action("spre", kOut, on_preset, kExpert | kSubtitle,
                    "set the subtitle options to the indicated preset", "preset"),
        file_action("fpre", kOut, on_preset, kExpert, "set options from indicated preset file", "filename"),
        field<Int>(
            "max_muxing_queue_size", kOut, AT(by_stream.header_queue_packets), kExpert,
            "maximum number of packets that can be buffered while waiting for all streams to initialize",
            "packets"),
        field<Int>("muxing_queue_data_threshold", kOut, AT(by_stream.header_queue_bytes), kExpert,
                   "set the threshold after which max_muxing_queue_size is taken into account", "bytes"),

        // data codec support
        file_action("dcodec", kInOut, on_data_codec, kExpert | kData,
                    "force data codec ('copy' to copy stream)", "codec"),
        field<Switch>("dn", kInOut, AT(without.data), kVideo, "disable data", nullptr),

        action("vaapi_device", on_vaapi_device, kExpert,
               "set VAAPI hardware device (DRM path or X11 display name)", "device"),
        action("qsv_device", on_qsv_device, kExpert,
               "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device"),
        action("init_hw_device", on_init_hw_device, kExpert, "initialise hardware device", "args"),
        action("filter_hw_device", on_filter_hw_device, kExpert, "set hardware device used when filtering",
               "device"),

    };
}

#undef AT

std::span<const OptionRow> engine_option_rows() {
    // The table is built on the first call by a function-local static and then returned as a span
    // over the same vector each time. Handlers call this while applying rewritten options, after
    // the table already exists.
    static const std::vector<OptionRow> table = build_options();
    return table;
}

// ---- complex filter graphs and the whole command line ----------------------------------------------------

namespace {

// One file after another, in command-line order: its options applied to a fresh record, then the file
// opened with them.
int open_files(std::vector<FileRequest>& files, const char* side,
               int (*open_file)(FileOptions*, const char*)) {
    for (FileRequest& file : files) {
        FileOptions options;
        // Pointing group at the request makes the handlers that write o->group->dicts fill this
        // file's own dictionaries. options is destroyed at the end of each iteration.
        options.group = &file;
        const char* url = file.url.c_str();
        // Options are applied before the open, so open_file sees every option given for this file.
        // The first file that fails to parse or open stops the loop, and later files are left
        // untouched.
        if (int ret = apply_given(&options, file.side, file.url, file.given); ret < 0) {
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
    // Graphs are prepared in the order they were given. read_command_line runs this only after
    // every input file is open and before any output file is added.
    for (auto& graph : engine().filter_networks)
        if (int ret = prepare_complex_graph(graph.get()); ret < 0)
            return ret;
    return 0;
}

}  // namespace

void install_signal_handlers();

int read_command_line(int argc, char** argv) {
    // a log option refused while the arguments were first scanned has ended the run with its own lines
    if (engine().fatal_tally > 0)
        return AVERROR(EINVAL);
    // Receives the split argument list: global options plus the input and output file requests,
    // each with the options given for it.
    CommandLine given;
    set_help_table(engine_option_rows());
    // Each step names what failed in the closing "Error ...: reason" line.
    struct Step {
        const char* doing;
        std::function<int()> run;
    };
    // Steps run strictly in order and stop at the first negative result. Global options, including
    // -filter_complex, which only records its graph, come first. Inputs must be open before graphs
    // are prepared and before output options such as -map_channel index them.
    // require_graph_outputs_bound runs after every output file is added and reports under the same
    // text.
    const Step steps[] = {
        {"splitting the argument list",
         [&] { return read_arguments(given, argc, argv, engine_option_rows()); }},
        {"parsing global options",
         [&] {
             // Signal handlers are installed only once global options parse without error.
             const int ret = apply_given(nullptr, Placement::Global, "", given.global);
             if (ret >= 0)
                 install_signal_handlers();
             return ret;
         }},
        {"opening input files", [&] { return open_files(given.inputs, "input", open_source_file); }},
        {"initializing complex filters", build_complex_graphs},
        {"opening output files", [&] { return open_files(given.outputs, "output", add_output_file); }},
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
    // The routed dictionaries are dropped on both success and failure, before any error is
    // reported.
    drop_routed_dicts();
    if (!failed)
        return ret;
    // the complex-graph step has a line of its own; the others name the step
    if (!std::strcmp(failed->doing, "initializing complex filters"))
        av_log(nullptr, AV_LOG_FATAL, "Error initializing complex filters.\n");
    else
        av_log(nullptr, AV_LOG_FATAL, "Error %s: ", failed->doing);
    // The other steps' "Error <step>: " line has no newline, so the reason completes it, as in
    // "Error opening input files: <reason>". For the complex-filter step the reason goes on its
    // own line.
    av_log(nullptr, AV_LOG_FATAL, "%s\n", av_err(ret));
    return ret;
}
