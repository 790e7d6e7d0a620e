// Command-line machinery: splitting arguments into option groups, applying them, AVOption routing to the
// codec, format, scaler and resampler layers, number and time parsing, and the informational options.
#include "ff/cmdutils.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavutil/bprint.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/ffversion.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/version.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavdevice/version.h>
#include <libavfilter/version.h>
#include <libswscale/version.h>
#include <libswresample/version.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

static const char program_name[] = "ffmpeg";
static const char program_version[] = "4.3.git";

OptionGroup::OptionGroup(OptionGroup&& other) noexcept
    : group_def(other.group_def),
      arg(std::move(other.arg)),
      opts(std::move(other.opts)),
      codec_opts(other.codec_opts),
      format_opts(other.format_opts),
      sws_dict(other.sws_dict),
      swr_opts(other.swr_opts) {
    other.codec_opts = other.format_opts = other.sws_dict = other.swr_opts = nullptr;
}

OptionGroup& OptionGroup::operator=(OptionGroup&& other) noexcept {
    if (this != &other) {
        this->~OptionGroup();
        new (this) OptionGroup(std::move(other));
    }
    return *this;
}

OptionGroup::~OptionGroup() {
    av_dict_free(&codec_opts);
    av_dict_free(&format_opts);
    av_dict_free(&sws_dict);
    av_dict_free(&swr_opts);
}

OptionDicts& option_dicts() {
    static OptionDicts dicts;
    return dicts;
}

void free_option_dicts() {
    OptionDicts& d = option_dicts();
    av_dict_free(&d.codec_opts);
    av_dict_free(&d.format_opts);
    av_dict_free(&d.sws_dict);
    av_dict_free(&d.swr_opts);
}

void init_option_dicts() {
    av_dict_set(&option_dicts().sws_dict, "flags", "bicubic", 0);
}

static int fatal_exit(int err) {
    engine_exit(1);
    return err;
}

int parse_number(const char* context, const char* numstr, int type, double min, double max, double* out) {
    char* tail = nullptr;
    double d = av_strtod(numstr, &tail);
    const char* error = nullptr;
    if (*tail)
        error = "Expected number for %s but found: %s\n";
    else if (d < min || d > max)
        error = "The value for %s was %s which is not within %f - %f\n";
    else if (type == KIND_INT64 && (int64_t)d != d)
        error = "Expected int64 for %s but found %s\n";
    else if (type == KIND_INT && (int)d != d)
        error = "Expected int for %s but found %s\n";
    if (!error) {
        *out = d;
        return 0;
    }
    av_log(nullptr, AV_LOG_FATAL, error, context, numstr, min, max);
    return fatal_exit(AVERROR(EINVAL));
}

int parse_time(const char* context, const char* timestr, int is_duration, int64_t* out) {
    if (av_parse_time(out, timestr, is_duration) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid %s specification for %s: %s\n",
               is_duration ? "duration" : "date", context, timestr);
        return fatal_exit(AVERROR(EINVAL));
    }
    return 0;
}

const OptionDef* find_option(const OptionDef* po, const char* name) {
    const char* p = strchr(name, ':');
    size_t len = p ? (size_t)(p - name) : strlen(name);
    for (; po->name; po++) {
        if (strlen(po->name) == len && !strncmp(name, po->name, len))
            break;
    }
    return po;
}

static int write_option(OptionsContext* o, const OptionDef* po, const char* opt, const char* arg) {
    void* dst = po->field ? po->field(o) : po->dst;
    SpecifierOpt* so = nullptr;
    if (po->flags & PER_STREAM) {
        auto* list = static_cast<std::vector<SpecifierOpt>*>(dst);
        const char* p = strchr(opt, ':');
        list->emplace_back();
        so = &list->back();
        so->specifier = p ? p + 1 : "";
    }
    double num = 0;
    int ret = 0;
    if (po->flags & KIND_STRING) {
        if (so)
            so->str = arg;
        else
            *static_cast<std::string*>(dst) = arg;
    } else if (po->flags & (KIND_BOOL | KIND_INT)) {
        if ((ret = parse_number(opt, arg, KIND_INT64, INT_MIN, INT_MAX, &num)) < 0)
            return ret;
        if (so)
            so->i = (int)num;
        else
            *static_cast<int*>(dst) = (int)num;
    } else if (po->flags & KIND_INT64) {
        if ((ret = parse_number(opt, arg, KIND_INT64, (double)INT64_MIN, (double)INT64_MAX, &num)) < 0)
            return ret;
        if (so)
            so->i64 = (int64_t)num;
        else
            *static_cast<int64_t*>(dst) = (int64_t)num;
    } else if (po->flags & KIND_TIME) {
        int64_t t = 0;
        if ((ret = parse_time(opt, arg, 1, &t)) < 0)
            return ret;
        if (so)
            so->i64 = t;
        else
            *static_cast<int64_t*>(dst) = t;
    } else if (po->flags & KIND_FLOAT) {
        if ((ret = parse_number(opt, arg, KIND_FLOAT, -INFINITY, INFINITY, &num)) < 0)
            return ret;
        if (so)
            so->f = (float)num;
        else
            *static_cast<float*>(dst) = (float)num;
    } else if (po->flags & KIND_DOUBLE) {
        if ((ret = parse_number(opt, arg, KIND_DOUBLE, -INFINITY, INFINITY, &num)) < 0)
            return ret;
        if (so)
            so->dbl = num;
        else
            *static_cast<double*>(dst) = num;
    } else if (po->func) {
        ret = po->func(o, opt, arg);
        if (ret < 0) {
            char errbuf[AV_ERROR_MAX_STRING_SIZE];
            av_log(nullptr, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", arg, opt,
                   av_make_error_string(errbuf, sizeof(errbuf), ret));
            return ret;
        }
    }
    if (po->flags & INFO_EXIT)
        engine_exit(0);
    return 0;
}

int parse_option(OptionsContext* o, const char* opt, const char* arg, const OptionDef* options) {
    const OptionDef* po = find_option(options, opt);
    if (!po->name) {
        av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'\n", opt);
        return AVERROR(EINVAL);
    }
    return write_option(o, po, opt, arg);
}

int parse_optgroup(OptionsContext* o, OptionGroup* g) {
    av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", g->group_def->name, g->arg.c_str());
    for (const Option& opt : g->opts) {
        if (g->group_def->flags && !(g->group_def->flags & opt.opt->flags)) {
            av_log(
                nullptr, AV_LOG_ERROR,
                "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
                "output file or vice versa. Move this option before the file it belongs to.\n",
                opt.key.c_str(), opt.opt->help, g->group_def->name, g->arg.c_str());
            return AVERROR(EINVAL);
        }
        av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", opt.key.c_str(),
               opt.opt->help, opt.val.c_str());
        int ret = write_option(o, opt.opt, opt.key.c_str(), opt.val.c_str());
        if (ret < 0)
            return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

// Looks an option up like av_opt_find, but an option whose flags are 0 counts as absent.
static const AVOption* opt_find(const void* obj, const char* name, int search_flags) {
    const AVOption* o = av_opt_find(const_cast<void*>(obj), name, nullptr, 0, search_flags);
    if (o && !o->flags)
        return nullptr;
    return o;
}

int route_unknown_option(const char* opt, const char* arg) {
    if (!strcmp(opt, "debug") || !strcmp(opt, "fdebug"))
        av_log_set_level(AV_LOG_DEBUG);

    std::string name(opt);
    size_t colon = name.find(':');
    if (colon != std::string::npos)
        name.resize(colon);

    OptionDicts& d = option_dicts();
    const AVClass* cc = avcodec_get_class();
    const AVClass* fc = avformat_get_class();
    const AVClass* sc = sws_get_class();
    const AVClass* swr_class = swr_get_class();
    const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    auto dict_flags = [arg](const AVOption* o) {
        return (o->type == AV_OPT_TYPE_FLAGS && (arg[0] == '-' || arg[0] == '+')) ? AV_DICT_APPEND : 0;
    };

    bool consumed = false;
    const AVOption* o = opt_find(&cc, name.c_str(), search);
    if (!o && (opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's'))
        o = opt_find(&cc, opt + 1, AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
        av_dict_set(&d.codec_opts, opt, arg, dict_flags(o));
        consumed = true;
    }
    if ((o = opt_find(&fc, name.c_str(), search))) {
        av_dict_set(&d.format_opts, opt, arg, dict_flags(o));
        if (consumed)
            av_log(nullptr, AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", opt);
        consumed = true;
    }
    if (!consumed && (o = opt_find(&sc, opt, search))) {
        if (!strcmp(opt, "srcw") || !strcmp(opt, "srch") || !strcmp(opt, "dstw") || !strcmp(opt, "dsth") ||
            !strcmp(opt, "src_format") || !strcmp(opt, "dst_format")) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Directly using swscale dimensions/format options is not supported, please use the -s or "
                   "-pix_fmt options\n");
            return AVERROR(EINVAL);
        }
        SwsContext* sws = sws_alloc_context();
        int ret = av_opt_set(sws, opt, arg, 0);
        sws_freeContext(sws);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error setting option %s.\n", opt);
            return ret;
        }
        av_dict_set(&d.sws_dict, opt, arg, dict_flags(o));
        consumed = true;
    }
    if (!consumed && (o = opt_find(&swr_class, opt, search))) {
        SwrContext* swr = swr_alloc();
        int ret = av_opt_set(swr, opt, arg, 0);
        swr_free(&swr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error setting option %s.\n", opt);
            return ret;
        }
        av_dict_set(&d.swr_opts, opt, arg, dict_flags(o));
        consumed = true;
    }
    return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

static void finish_group(OptionParseContext* octx, int group_idx, const char* arg) {
    OptionGroupList& l = octx->groups[group_idx];
    OptionGroup g(std::move(octx->cur_group));
    g.group_def = l.group_def;
    g.arg = arg;
    OptionDicts& d = option_dicts();
    g.codec_opts = d.codec_opts;
    g.format_opts = d.format_opts;
    g.sws_dict = d.sws_dict;
    g.swr_opts = d.swr_opts;
    d.codec_opts = d.format_opts = d.sws_dict = d.swr_opts = nullptr;
    l.groups.push_back(std::move(g));
    octx->cur_group = OptionGroup();
    init_option_dicts();
}

static void add_opt(OptionParseContext* octx, const OptionDef* opt, const char* key, const char* val) {
    bool global = !(opt->flags & (PER_FILE | PER_STREAM | IN_FILE_RECORD));
    OptionGroup& g = global ? octx->global_opts : octx->cur_group;
    g.opts.push_back(Option{opt, key, val});
}

static int match_group_separator(const OptionGroupDef* groups, int nb_groups, const char* opt) {
    for (int i = 0; i < nb_groups; i++) {
        if (groups[i].sep && !strcmp(groups[i].sep, opt))
            return i;
    }
    return -1;
}

int split_commandline(OptionParseContext* octx, int argc, char** argv, const OptionDef* options,
                      const OptionGroupDef* groups, int nb_groups) {
    static const OptionGroupDef global_group = {"global", nullptr, 0};
    octx->groups.clear();
    for (int i = 0; i < nb_groups; i++)
        octx->groups.push_back(OptionGroupList{&groups[i], {}});
    octx->global_opts.group_def = &global_group;
    octx->global_opts.arg = "";
    init_option_dicts();

    int optindex = 1;
    int dashdash = -2;
    while (optindex < argc) {
        const char* opt = argv[optindex++];
        av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", opt);

        if (opt[0] == '-' && opt[1] == '-' && !opt[2]) {
            dashdash = optindex;
            continue;
        }
        // An output file name ends the current output group.
        if (opt[0] != '-' || !opt[1] || dashdash + 1 == optindex) {
            finish_group(octx, 0, opt);
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", groups[0].name);
            continue;
        }
        opt++;

        int gi = match_group_separator(groups, nb_groups, opt);
        if (gi >= 0) {
            const char* arg = optindex < argc ? argv[optindex++] : nullptr;
            if (!arg) {
                av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
                return AVERROR(EINVAL);
            }
            finish_group(octx, gi, arg);
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", groups[gi].name, arg);
            continue;
        }

        const OptionDef* po = find_option(options, opt);
        if (po->name) {
            const char* arg;
            if (po->flags & INFO_EXIT) {
                arg = optindex < argc ? argv[optindex++] : nullptr;
                if (!arg)
                    arg = "";
            } else if (po->flags & TAKES_ARG) {
                arg = optindex < argc ? argv[optindex++] : nullptr;
                if (!arg) {
                    av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
                    return AVERROR(EINVAL);
                }
            } else {
                arg = "1";
            }
            add_opt(octx, po, opt, arg);
            av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", po->name,
                   po->help, arg);
            continue;
        }

        if (optindex < argc) {
            int ret = route_unknown_option(opt, argv[optindex]);
            if (ret >= 0) {
                av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", opt,
                       argv[optindex]);
                optindex++;
                continue;
            }
            if (ret != AVERROR_OPTION_NOT_FOUND) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", opt,
                       argv[optindex]);
                return ret;
            }
        }

        if (opt[0] == 'n' && opt[1] == 'o') {
            po = find_option(options, opt + 2);
            if (po->name && (po->flags & KIND_BOOL)) {
                add_opt(octx, po, opt, "0");
                av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", po->name,
                       po->help);
                continue;
            }
        }

        av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'.\n", opt);
        return AVERROR_OPTION_NOT_FOUND;
    }

    OptionDicts& d = option_dicts();
    if (!octx->cur_group.opts.empty() || d.codec_opts || d.format_opts)
        av_log(nullptr, AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
    av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

int match_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec) {
    int ret = avformat_match_stream_specifier(s, st, spec);
    if (ret < 0)
        av_log(s, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
    return ret;
}

int select_codec_options(AVDictionary* opts, enum AVCodecID codec_id, AVFormatContext* s, AVStream* st,
                         const AVCodec* codec, AVDictionary** out) {
    AVDictionary* ret = nullptr;
    int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    const AVClass* cc = avcodec_get_class();

    if (!codec)
        codec = s->oformat ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);

    switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            prefix = 'v';
            flags |= AV_OPT_FLAG_VIDEO_PARAM;
            break;
        case AVMEDIA_TYPE_AUDIO:
            prefix = 'a';
            flags |= AV_OPT_FLAG_AUDIO_PARAM;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            prefix = 's';
            flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
            break;
        default:
            break;
    }

    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = t->key;
        size_t colon = key.find(':');
        if (colon != std::string::npos) {
            int m = match_stream_specifier(s, st, key.c_str() + colon + 1);
            if (m < 0) {
                av_dict_free(&ret);
                return fatal_exit(m);
            }
            if (m == 0)
                continue;
            key.resize(colon);
        }
        if (av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
            (codec->priv_class &&
             av_opt_find((void*)&codec->priv_class, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
            av_dict_set(&ret, key.c_str(), t->value, 0);
        else if (key[0] == prefix &&
                 av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
            av_dict_set(&ret, key.c_str() + 1, t->value, 0);
    }
    *out = ret;
    return 0;
}

int setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts, AVDictionary*** out) {
    *out = nullptr;
    if (!s->nb_streams)
        return 0;
    auto** opts = static_cast<AVDictionary**>(av_calloc(s->nb_streams, sizeof(AVDictionary*)));
    if (!opts)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        int ret = select_codec_options(codec_opts, s->streams[i]->codecpar->codec_id, s, s->streams[i],
                                       nullptr, &opts[i]);
        if (ret < 0) {
            free_stream_info_opts(opts, (int)i);
            return ret;
        }
    }
    *out = opts;
    return 0;
}

void free_stream_info_opts(AVDictionary** opts, int n) {
    if (!opts)
        return;
    for (int i = 0; i < n; i++)
        av_dict_free(&opts[i]);
    av_freep(&opts);
}

double get_rotation(int32_t* displaymatrix) {
    double theta = 0;
    if (displaymatrix)
        theta = -round(av_display_rotation_get(displaymatrix));
    theta -= 360 * floor(theta / 360 + 0.9 / 360);
    if (fabs(theta - 90 * round(theta / 90)) > 2)
        av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\nIf you want to help, upload a sample of this file to "
               "https://streams.videolan.org/upload/ and contact the ffmpeg-devel mailing list. "
               "(ffmpeg-devel@ffmpeg.org)");
    return theta;
}

bool read_yesno() {
    int c = getchar();
    bool yes = (c == 'y' || c == 'Y');
    while (c != '\n' && c != EOF)
        c = getchar();
    return yes;
}

std::string read_file_text(const char* filename, int* err) {
    std::string out;
    AVIOContext* pb = nullptr;
    *err = avio_open(&pb, filename, AVIO_FLAG_READ);
    if (*err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", filename);
        return out;
    }
    char buf[4096];
    int n;
    while ((n = avio_read(pb, reinterpret_cast<unsigned char*>(buf), sizeof(buf))) > 0)
        out.append(buf, n);
    avio_closep(&pb);
    *err = 0;
    return out;
}

// ---- log options --------------------------------------------------------------------------------------

int opt_loglevel(OptionsContext*, const char*, const char* arg) {
    static const struct {
        const char* name;
        int level;
    } log_levels[] = {
        {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
        {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
        {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},     {"trace", AV_LOG_TRACE},
    };
    int flags = av_log_get_flags();
    int level = av_log_get_level();
    int i = 0;
    const char* token = arg;
    while (*token) {
        char cmd = 0;
        if (*token == '+' || *token == '-')
            cmd = *token++;
        if (!i && !cmd)
            flags = 0;
        if (!strncmp(token, "repeat", 6)) {
            if (cmd == '-')
                flags |= AV_LOG_SKIP_REPEATED;
            else
                flags &= ~AV_LOG_SKIP_REPEATED;
            token += 6;
        } else if (!strncmp(token, "level", 5)) {
            if (cmd == '-')
                flags &= ~AV_LOG_PRINT_LEVEL;
            else
                flags |= AV_LOG_PRINT_LEVEL;
            token += 5;
        } else {
            token -= cmd ? 1 : 0;
            break;
        }
        i++;
    }
    if (!*token) {
        av_log_set_flags(flags);
        return 0;
    }
    if (*token == '+')
        token++;
    else if (!i)
        flags = av_log_get_flags();
    av_log_set_flags(flags);
    for (const auto& l : log_levels) {
        if (!strcmp(l.name, token)) {
            av_log_set_level(l.level);
            return 0;
        }
    }
    char* tail = nullptr;
    long v = strtol(token, &tail, 10);
    if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", token);
        for (const auto& l : log_levels)
            av_log(nullptr, AV_LOG_FATAL, "\"%s\"\n", l.name);
        return fatal_exit(AVERROR(EINVAL));
    }
    (void)level;
    av_log_set_level((int)v);
    return 0;
}

static FILE* report_file = nullptr;
static int report_file_level = AV_LOG_DEBUG;

static void log_callback_report(void* ptr, int level, const char* fmt, va_list vl) {
    va_list vl2;
    va_copy(vl2, vl);
    av_log_default_callback(ptr, level, fmt, vl);
    static int print_prefix = 1;
    char line[1024];
    av_log_format_line(ptr, level, fmt, vl2, line, sizeof(line), &print_prefix);
    va_end(vl2);
    if (report_file && report_file_level >= level) {
        fputs(line, report_file);
        fflush(report_file);
    }
}

static int init_report(const char* env) {
    if (report_file)  // stays open for the life of the process
        return 0;
    std::string filename_template = "%p-%t.log";
    if (env) {
        std::string spec(env);
        size_t pos = 0;
        while (pos < spec.size()) {
            size_t end = spec.find(':', pos);
            std::string kv = spec.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            size_t eq = kv.find('=');
            if (eq != std::string::npos) {
                std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
                if (k == "file")
                    filename_template = v;
                else if (k == "level")
                    report_file_level = atoi(v.c_str());
                else
                    av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in FFREPORT\n", k.c_str());
            }
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::string filename;
    for (size_t i = 0; i < filename_template.size(); i++) {
        char c = filename_template[i];
        if (c == '%' && i + 1 < filename_template.size()) {
            char n = filename_template[++i];
            char buf[64];
            if (n == 'p') {
                filename += program_name;
            } else if (n == 't') {
                snprintf(buf, sizeof(buf), "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
                filename += buf;
            } else if (n == '%') {
                filename += '%';
            }
        } else {
            filename += c;
        }
    }
    report_file = fopen(filename.c_str(), "w");
    if (!report_file) {
        int ret = AVERROR(errno);
        av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", filename.c_str(),
               strerror(errno));
        return ret;
    }
    av_log_set_callback(log_callback_report);
    av_log(nullptr, AV_LOG_INFO, "%s started on %04d-%02d-%02d at %02d:%02d:%02d\nReport written to \"%s\"\n",
           program_name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           filename.c_str());
    return 0;
}

int opt_report(OptionsContext*, const char*, const char*) {
    return init_report(nullptr);
}

int opt_max_alloc(OptionsContext*, const char*, const char* arg) {
    char* tail = nullptr;
    size_t max = strtol(arg, &tail, 10);
    if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
        return fatal_exit(AVERROR(EINVAL));
    }
    av_max_alloc(max);
    return 0;
}

int opt_cpuflags(OptionsContext*, const char*, const char* arg) {
    unsigned flags = av_get_cpu_flags();
    int ret = av_parse_cpu_caps(&flags, arg);
    if (ret < 0)
        return ret;
    av_force_cpu_flags((int)flags);
    return 0;
}

int opt_timelimit(OptionsContext*, const char* opt, const char* arg) {
    double lim = 0;
    int ret = parse_number(opt, arg, KIND_INT64, 0, INT_MAX, &lim);
    if (ret < 0)
        return ret;
    struct rlimit rl = {(rlim_t)lim, (rlim_t)lim + 1};
    if (setrlimit(RLIMIT_CPU, &rl))
        perror("setrlimit");
    return 0;
}

void prescan_log_options(int argc, char** argv, const OptionDef* options) {
    auto locate = [&](const char* optname) -> int {
        for (int i = 1; i < argc; i++) {
            const char* cur = argv[i];
            if (*cur++ != '-')
                continue;
            const OptionDef* po = find_option(options, cur);
            if (!po->name && cur[0] == 'n' && cur[1] == 'o')
                po = find_option(options, cur + 2);
            if ((!po->name && !strcmp(cur, optname)) || (po->name && !strcmp(optname, po->name)))
                return i;
            if (!po->name || (po->flags & TAKES_ARG))
                i++;
        }
        return 0;
    };
    int idx = locate("loglevel");
    if (!idx)
        idx = locate("v");
    if (idx && idx + 1 < argc)
        opt_loglevel(nullptr, "loglevel", argv[idx + 1]);
    idx = locate("report");
    const char* env = getenv("FFREPORT");
    if (env || idx)
        init_report(env);
    idx = locate("hide_banner");
    if (idx)
        engine().hide_banner = 1;
}

// ---- informational options ------------------------------------------------------------------------------

static void log_callback_help(void*, int, const char* fmt, va_list vl) {
    vfprintf(stdout, fmt, vl);
}

static const OptionDef* help_options = nullptr;

void set_help_options_table(const OptionDef* options) {
    help_options = options;
}

#define PRINT_LIB_INFO(libname, LIBNAME)                                                        \
    do {                                                                                        \
        unsigned v = libname##_version();                                                       \
        printf("lib%-11s %2d.%3d.%3d / %2d.%3d.%3d\n", #libname, LIB##LIBNAME##_VERSION_MAJOR,  \
               LIB##LIBNAME##_VERSION_MINOR, LIB##LIBNAME##_VERSION_MICRO, AV_VERSION_MAJOR(v), \
               AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));                                       \
    } while (0)

int show_version(OptionsContext*, const char*, const char*) {
    av_log_set_callback(log_callback_help);
    printf("%s version %s Copyright (c) 2000-2020 the FFmpeg developers\n", program_name, program_version);
    printf("configuration: %s\n", avutil_configuration());
    PRINT_LIB_INFO(avutil, AVUTIL);
    PRINT_LIB_INFO(avcodec, AVCODEC);
    PRINT_LIB_INFO(avformat, AVFORMAT);
    PRINT_LIB_INFO(avdevice, AVDEVICE);
    PRINT_LIB_INFO(avfilter, AVFILTER);
    PRINT_LIB_INFO(swscale, SWSCALE);
    PRINT_LIB_INFO(swresample, SWRESAMPLE);
    return 0;
}

int show_buildconf(OptionsContext*, const char*, const char*) {
    av_log_set_callback(log_callback_help);
    printf("  configuration:\n");
    std::string conf = avutil_configuration();
    size_t pos = 0;
    while (pos < conf.size()) {
        size_t sp = conf.find(" --", pos + 1);
        printf("    %s\n", conf.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos).c_str());
        if (sp == std::string::npos)
            break;
        pos = sp + 1;
    }
    return 0;
}

int show_license(OptionsContext*, const char*, const char*) {
    printf(
        "%s is free software; you can redistribute it and/or modify\n"
        "it under the terms of the GNU Lesser General Public License as published by\n"
        "the Free Software Foundation; either version 2.1 of the License, or\n"
        "(at your option) any later version.\n",
        program_name);
    return 0;
}

static void print_options(const OptionDef* po, int req_flags, int rej_flags, const char* title) {
    bool first = true;
    for (; po->name; po++) {
        if (((po->flags & req_flags) != req_flags) || (po->flags & rej_flags))
            continue;
        if (first) {
            printf("%s\n", title);
            first = false;
        }
        char buf[64];
        snprintf(buf, sizeof(buf), "-%s%s%s", po->name, (po->flags & TAKES_ARG) ? " " : "",
                 (po->flags & TAKES_ARG) ? (po->argname ? po->argname : "value") : "");
        printf("%-19s %s\n", buf, po->help ? po->help : "");
    }
    if (!first)
        printf("\n");
}

static void show_class_help(const AVClass* cls) {
    if (cls)
        av_opt_show2(&cls, nullptr, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM, 0);
}

int show_help(OptionsContext*, const char*, const char* arg) {
    av_log_set_callback(log_callback_help);
    std::string topic = arg ? arg : "";
    std::string par;
    size_t eq = topic.find('=');
    if (eq != std::string::npos) {
        par = topic.substr(eq + 1);
        topic.resize(eq);
    }
    if (topic.empty() || topic == "long" || topic == "full") {
        printf("Hyper fast Audio and Video encoder\n");
        printf("usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n\n",
               program_name);
        if (!help_options)
            return 0;
        int expert = topic.empty() ? LIST_EXPERT : 0;
        print_options(help_options, INFO_EXIT, 0, "Getting help:");
        print_options(help_options, 0,
                      INFO_EXIT | PER_FILE | IN_FILE_RECORD | PER_STREAM | GROUP_VIDEO | GROUP_AUDIO |
                          GROUP_SUBTITLE | GROUP_DATA | expert,
                      "Global options (affect whole program instead of just one file):");
        print_options(help_options, PER_FILE, GROUP_VIDEO | GROUP_AUDIO | GROUP_SUBTITLE | expert,
                      "Per-file main options:");
        print_options(help_options, GROUP_VIDEO, expert | GROUP_AUDIO, "Video options:");
        print_options(help_options, GROUP_AUDIO, expert | GROUP_VIDEO, "Audio options:");
        print_options(help_options, GROUP_SUBTITLE, expert, "Subtitle options:");
        if (topic == "full") {
            show_class_help(avcodec_get_class());
            show_class_help(avformat_get_class());
            show_class_help(sws_get_class());
            show_class_help(swr_get_class());
        }
        return 0;
    }
    const char* name = par.c_str();
    if (topic == "decoder" || topic == "encoder") {
        const AVCodec* c =
            topic == "decoder" ? avcodec_find_decoder_by_name(name) : avcodec_find_encoder_by_name(name);
        if (!c) {
            av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by FFmpeg.\n", name);
            return 0;
        }
        printf("%s %s [%s]:\n", topic == "decoder" ? "Decoder" : "Encoder", c->name,
               c->long_name ? c->long_name : "");
        show_class_help(c->priv_class);
    } else if (topic == "demuxer") {
        const AVInputFormat* f = av_find_input_format(name);
        if (!f) {
            av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name);
            return 0;
        }
        printf("Demuxer %s [%s]:\n", f->name, f->long_name ? f->long_name : "");
        show_class_help(f->priv_class);
    } else if (topic == "muxer") {
        const AVOutputFormat* f = av_guess_format(name, nullptr, nullptr);
        if (!f) {
            av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name);
            return 0;
        }
        printf("Muxer %s [%s]:\n", f->name, f->long_name ? f->long_name : "");
        show_class_help(f->priv_class);
    } else if (topic == "filter") {
        const AVFilter* f = avfilter_get_by_name(name);
        if (!f) {
            av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", name);
            return 0;
        }
        printf("Filter %s\n  %s\n", f->name, f->description ? f->description : "");
        show_class_help(f->priv_class);
    } else if (topic == "bsf") {
        const AVBitStreamFilter* f = av_bsf_get_by_name(name);
        if (!f) {
            av_log(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", name);
            return 0;
        }
        printf("Bit stream filter %s\n", f->name);
        show_class_help(f->priv_class);
    } else if (topic == "protocol") {
        const AVClass* cls = avio_protocol_get_class(name);
        if (!cls) {
            av_log(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", name);
            return 0;
        }
        show_class_help(cls);
    } else {
        av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic.c_str());
    }
    return 0;
}

static int show_formats_devices(int device_only, int muxdemuxers) {
    printf(
        "%s\n"
        " D. = Demuxing supported\n"
        " .E = Muxing supported\n"
        " --\n",
        device_only ? "Devices:" : "File formats:");
    struct Row {
        std::string name;
        std::string long_name;
        bool d = false, e = false;
    };
    std::vector<Row> rows;
    auto add = [&](const char* name, const char* long_name, bool d) {
        for (Row& r : rows) {
            if (r.name == name) {
                (d ? r.d : r.e) = true;
                return;
            }
        }
        Row r{name, long_name ? long_name : "", d, !d};
        rows.push_back(r);
    };
    void* it = nullptr;
    if (muxdemuxers != 1) {
        const AVOutputFormat* of;
        while ((of = av_muxer_iterate(&it))) {
            bool dev = of->priv_class && AV_IS_OUTPUT_DEVICE(of->priv_class->category);
            if (!device_only || dev)
                add(of->name, of->long_name, false);
        }
    }
    it = nullptr;
    if (muxdemuxers != 2) {
        const AVInputFormat* ifmt;
        while ((ifmt = av_demuxer_iterate(&it))) {
            bool dev = ifmt->priv_class && AV_IS_INPUT_DEVICE(ifmt->priv_class->category);
            if (!device_only || dev)
                add(ifmt->name, ifmt->long_name, true);
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    for (const Row& r : rows)
        printf(" %c%c %-15s %s\n", r.d ? 'D' : ' ', r.e ? 'E' : ' ', r.name.c_str(), r.long_name.c_str());
    return 0;
}

int show_formats(OptionsContext*, const char*, const char*) {
    return show_formats_devices(0, 0);
}
int show_muxers(OptionsContext*, const char*, const char*) {
    return show_formats_devices(0, 2);
}
int show_demuxers(OptionsContext*, const char*, const char*) {
    return show_formats_devices(0, 1);
}
int show_devices(OptionsContext*, const char*, const char*) {
    return show_formats_devices(1, 0);
}

static char media_type_char(AVMediaType t) {
    switch (t) {
        case AVMEDIA_TYPE_VIDEO:
            return 'V';
        case AVMEDIA_TYPE_AUDIO:
            return 'A';
        case AVMEDIA_TYPE_DATA:
            return 'D';
        case AVMEDIA_TYPE_SUBTITLE:
            return 'S';
        case AVMEDIA_TYPE_ATTACHMENT:
            return 'T';
        default:
            return '?';
    }
}

int show_codecs(OptionsContext*, const char*, const char*) {
    printf(
        "Codecs:\n"
        " D..... = Decoding supported\n"
        " .E.... = Encoding supported\n"
        " ..V... = Video codec\n"
        " ..A... = Audio codec\n"
        " ..S... = Subtitle codec\n"
        " ...I.. = Intra frame-only codec\n"
        " ....L. = Lossy compression\n"
        " .....S = Lossless compression\n"
        " -------\n");
    const AVCodecDescriptor* desc = nullptr;
    while ((desc = avcodec_descriptor_next(desc))) {
        if (strstr(desc->name, "_deprecated"))
            continue;
        printf(" %c%c%c%c%c%c %-20s %s\n", avcodec_find_decoder(desc->id) ? 'D' : '.',
               avcodec_find_encoder(desc->id) ? 'E' : '.', media_type_char(desc->type),
               (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
               (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
               (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.', desc->name,
               desc->long_name ? desc->long_name : "");
    }
    return 0;
}

static int print_codecs(bool encoder) {
    printf(
        "%s:\n"
        " V..... = Video\n"
        " A..... = Audio\n"
        " S..... = Subtitle\n"
        " .F.... = Frame-level multithreading\n"
        " ..S... = Slice-level multithreading\n"
        " ...X.. = Codec is experimental\n"
        " ....B. = Supports draw_horiz_band\n"
        " .....D = Supports direct rendering method 1\n"
        " ------\n",
        encoder ? "Encoders" : "Decoders");
    void* it = nullptr;
    const AVCodec* c;
    while ((c = av_codec_iterate(&it))) {
        if (encoder ? !av_codec_is_encoder(c) : !av_codec_is_decoder(c))
            continue;
        printf(" %c%c%c%c%c%c %-20s %s\n", media_type_char(c->type),
               (c->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
               (c->capabilities & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
               (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
               (c->capabilities & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.',
               (c->capabilities & AV_CODEC_CAP_DR1) ? 'D' : '.', c->name, c->long_name ? c->long_name : "");
    }
    return 0;
}

int show_decoders(OptionsContext*, const char*, const char*) {
    return print_codecs(false);
}
int show_encoders(OptionsContext*, const char*, const char*) {
    return print_codecs(true);
}

int show_bsfs(OptionsContext*, const char*, const char*) {
    printf("Bitstream filters:\n");
    void* it = nullptr;
    const AVBitStreamFilter* bsf;
    while ((bsf = av_bsf_iterate(&it)))
        printf("%s\n", bsf->name);
    printf("\n");
    return 0;
}

int show_protocols(OptionsContext*, const char*, const char*) {
    printf("Supported file protocols:\nInput:\n");
    void* opaque = nullptr;
    const char* name;
    while ((name = avio_enum_protocols(&opaque, 0)))
        printf("  %s\n", name);
    printf("Output:\n");
    opaque = nullptr;
    while ((name = avio_enum_protocols(&opaque, 1)))
        printf("  %s\n", name);
    return 0;
}

int show_filters(OptionsContext*, const char*, const char*) {
    printf(
        "Filters:\n"
        "  T.. = Timeline support\n"
        "  .S. = Slice threading\n"
        "  ..C = Command support\n"
        "  A = Audio input/output\n"
        "  V = Video input/output\n"
        "  N = Dynamic number and/or type of input/output\n"
        "  | = Source or sink filter\n");
    void* it = nullptr;
    const AVFilter* f;
    while ((f = av_filter_iterate(&it))) {
        auto pads = [](const AVFilterPad* p, unsigned n, bool dyn) {
            std::string s;
            for (unsigned i = 0; i < n; i++)
                s += avfilter_pad_get_type(p, (int)i) == AVMEDIA_TYPE_AUDIO ? 'A' : 'V';
            if (dyn)
                s += 'N';
            if (s.empty())
                s = "|";
            return s;
        };
        std::string in =
            pads(f->inputs, avfilter_filter_pad_count(f, 0), f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS);
        std::string out =
            pads(f->outputs, avfilter_filter_pad_count(f, 1), f->flags & AVFILTER_FLAG_DYNAMIC_OUTPUTS);
        printf(" %c%c%c %-17s %s->%s %s\n", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
               (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->process_command ? 'C' : '.', f->name,
               in.c_str(), out.c_str(), f->description ? f->description : "");
    }
    return 0;
}

int show_pix_fmts(OptionsContext*, const char*, const char*) {
    printf(
        "Pixel formats:\n"
        "I.... = Supported Input  format for conversion\n"
        ".O... = Supported Output format for conversion\n"
        "..H.. = Hardware accelerated format\n"
        "...P. = Paletted format\n"
        "....B = Bitstream format\n"
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL\n"
        "-----\n");
    const AVPixFmtDescriptor* d = nullptr;
    while ((d = av_pix_fmt_desc_next(d))) {
        AVPixelFormat f = av_pix_fmt_desc_get_id(d);
        printf("%c%c%c%c%c %-16s       %d            %2d\n", sws_isSupportedInput(f) ? 'I' : '.',
               sws_isSupportedOutput(f) ? 'O' : '.', (d->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
               (d->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
               (d->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', d->name, d->nb_components,
               av_get_bits_per_pixel(d));
    }
    return 0;
}

int show_layouts(OptionsContext*, const char*, const char*) {
    printf("Individual channels:\nNAME           DESCRIPTION\n");
    for (int i = 0; i < 63; i++) {
        char name[32], desc[128];
        if (av_channel_name(name, sizeof(name), (AVChannel)i) < 0 || !strncmp(name, "USR", 3))
            continue;
        av_channel_description(desc, sizeof(desc), (AVChannel)i);
        printf("%-14s %s\n", name, desc);
    }
    printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void* it = nullptr;
    const AVChannelLayout* l;
    while ((l = av_channel_layout_standard(&it))) {
        char name[128];
        av_channel_layout_describe(l, name, sizeof(name));
        printf("%-14s ", name);
        for (int c = 0; c < l->nb_channels; c++) {
            char cn[32];
            av_channel_name(cn, sizeof(cn), av_channel_layout_channel_from_index(l, (unsigned)c));
            printf("%s%s", c ? "+" : "", cn);
        }
        printf("\n");
    }
    return 0;
}

int show_sample_fmts(OptionsContext*, const char*, const char*) {
    char buf[64];
    for (int i = -1; i < AV_SAMPLE_FMT_NB; i++)
        printf("%s\n", av_get_sample_fmt_string(buf, sizeof(buf), (AVSampleFormat)i));
    return 0;
}

int show_dispositions(OptionsContext*, const char*, const char*) {
    for (int i = 0; i < 32; i++) {
        const char* name = av_disposition_to_string(1 << i);
        if (name)
            printf("%s\n", name);
    }
    return 0;
}

int show_colors(OptionsContext*, const char*, const char*) {
    printf("%-32s #RRGGBB\n", "name");
    const char* name;
    const uint8_t* rgb;
    for (int i = 0; (name = av_get_known_color_name(i, &rgb)); i++)
        printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}

static int print_device_list(const char* arg, bool sources) {
    std::string dev = arg ? arg : "";
    size_t comma = dev.find(',');
    if (comma != std::string::npos)
        dev.resize(comma);
    if (dev.empty()) {
        printf("Auto-detected %s:\n  (none given)\n", sources ? "sources" : "sinks");
        return 0;
    }
    AVDeviceInfoList* list = nullptr;
    int ret;
    if (sources) {
        const AVInputFormat* f = av_find_input_format(dev.c_str());
        if (!f) {
            printf("No such device: %s\n", dev.c_str());
            return 0;
        }
        printf("Auto-detected sources for %s:\n", f->name);
        ret = avdevice_list_input_sources(f, nullptr, nullptr, &list);
    } else {
        const AVOutputFormat* f = av_guess_format(dev.c_str(), nullptr, nullptr);
        if (!f) {
            printf("No such device: %s\n", dev.c_str());
            return 0;
        }
        printf("Auto-detected sinks for %s:\n", f->name);
        ret = avdevice_list_output_sinks(f, nullptr, nullptr, &list);
    }
    if (ret < 0) {
        printf("Cannot list %s. Not implemented.\n", sources ? "sources" : "sinks");
    } else {
        for (int i = 0; i < list->nb_devices; i++)
            printf("%s %s [%s]\n", list->default_device == i ? "*" : " ", list->devices[i]->device_name,
                   list->devices[i]->device_description);
    }
    avdevice_free_list_devices(&list);
    return 0;
}

int show_sources(OptionsContext*, const char*, const char* arg) {
    return print_device_list(arg, true);
}
int show_sinks(OptionsContext*, const char*, const char* arg) {
    return print_device_list(arg, false);
}

int show_hwaccels(OptionsContext*, const char*, const char*) {
    printf("Hardware acceleration methods:\n");
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
        printf("%s\n", av_hwdevice_get_type_name(type));
    printf("\n");
    return 0;
}
