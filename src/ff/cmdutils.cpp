// Command-line helpers around the option groups: the group records, stream specifiers and per-stream
// codec options, the log and report options; splitting, applying and routing live in src/ff/cmdline.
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

// One argument of the report's command line: bare when it holds only characters a shell takes literally,
// otherwise in double quotes with the shell's specials escaped and control or non-ASCII bytes as \xHH.
static void write_report_argument(FILE* f, const char* a) {
    bool bare = true;
    for (const char* p = a; *p; p++) {
        if (!isalnum((unsigned char)*p) && !strchr("+-.:/_,@", *p)) {
            bare = false;
            break;
        }
    }
    if (bare) {
        fputs(a, f);
        return;
    }
    fputc('"', f);
    for (const unsigned char* p = (const unsigned char*)a; *p; p++) {
        if (*p < 32 || *p >= 127)
            fprintf(f, "\\x%02x", *p);
        else if (strchr("\\\"$`", *p))
            fprintf(f, "\\%c", *p);
        else
            fputc(*p, f);
    }
    fputc('"', f);
}

static int init_report(const char* env, int argc, char** argv) {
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
                else if (k == "level") {
                    char* tail = nullptr;
                    long level = strtol(v.c_str(), &tail, 10);
                    if (v.empty() || *tail) {
                        av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
                        return fatal_exit(AVERROR(EINVAL));
                    }
                    report_file_level = (int)level;
                } else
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
    av_log(nullptr, AV_LOG_INFO, "Log level: %d\n", report_file_level);
    if (argc > 0) {
        fputs("Command line:\n", report_file);
        for (int i = 0; i < argc; i++) {
            if (i)
                fputc(' ', report_file);
            write_report_argument(report_file, i == 0 && !*argv[0] ? program_name : argv[0 + i]);
        }
        fputc('\n', report_file);
        fflush(report_file);
    }
    return 0;
}

int opt_report(OptionsContext*, const char*, const char*) {
    return init_report(nullptr, 0, nullptr);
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

AVOption value_option(const char* name, AVOptionType type, int64_t def, double min, double max,
                      const char* unit) {
    AVOption o{};
    o.name = name;
    o.type = type;
    o.default_val.i64 = def;
    o.min = min;
    o.max = max;
    o.unit = unit;
    return o;
}

AVClass value_class(const char* name, const AVOption* options) {
    AVClass c{};
    c.class_name = name;
    c.item_name = av_default_item_name;
    c.option = options;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}

// A class named after the option: expressions are accepted, and a bad value is the libraries' error,
// returned.
int opt_cpucount(OptionsContext*, const char*, const char* arg) {
    static const AVOption opts[] = {value_option("count", AV_OPT_TYPE_INT, -1, -1, INT_MAX), {}};
    static const AVClass cls = value_class("cpucount", opts);
    const AVClass* pclass = &cls;
    int count = 0;
    int ret = av_opt_eval_int(&pclass, opts, arg, &count);
    if (ret >= 0)
        av_cpu_force_count(count);
    return ret;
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
        init_report(env, argc, argv);
    idx = locate("hide_banner");
    if (idx)
        engine().hide_banner = 1;
}
