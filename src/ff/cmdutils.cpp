// SPDX-License-Identifier: GPL-3.0-or-later
// Small pieces shared by the command-line modules: the dictionaries a group of options owns, the
// process-wide log options (-loglevel, -report and FFREPORT, -max_alloc, -cpuflags, -cpucount,
// -timelimit) and a few helpers the stages use (display-matrix angle, a yes/no prompt, reading a file).
#include "ff/cmdutils.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

namespace {

constexpr const char* kToolName = "ffmpeg";

}  // namespace

void RoutedDicts::swap(RoutedDicts& other) noexcept {
    std::swap(codec, other.codec);
    std::swap(format, other.format);
    std::swap(scaler, other.scaler);
    std::swap(resampler, other.resampler);
}

void RoutedDicts::clear() {
    for (AVDictionary** d : {&codec, &format, &scaler, &resampler})
        av_dict_free(d);
}

RoutedDicts& routed_dicts() {
    static RoutedDicts pending;
    return pending;
}

void drop_routed_dicts() {
    routed_dicts().clear();
}

void begin_routed_dicts() {
    // the scaler's default differs from libswscale's own
    av_dict_set(&routed_dicts().scaler, "flags", "bicubic", 0);
}

// ---- helpers used by the stages -------------------------------------------------------------------

double rotation_degrees(int32_t* displaymatrix) {
    // The matrix turns counter-clockwise; the filters want clockwise degrees in [0, 360), where a value
    // just under a whole turn counts as no turn at all.
    double degrees = 0.0;
    if (displaymatrix)
        degrees = -std::round(av_display_rotation_get(displaymatrix));
    degrees -= 360.0 * std::floor((degrees + 0.9) / 360.0);
    const double off_grid = std::fabs(std::remainder(degrees, 90.0));
    if (off_grid > 2.0)
        av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\nIf you want to help, upload a sample of this file to "
               "https://streams.videolan.org/upload/ and contact the ffmpeg-devel mailing list. "
               "(ffmpeg-devel@ffmpeg.org)");
    return degrees;
}

bool ask_yes_no() {
    // The answer is the first character of the line; the rest of the line is consumed.
    char* line = nullptr;
    size_t capacity = 0;
    const ssize_t got = ::getline(&line, &capacity, stdin);
    const bool yes = got > 0 && (line[0] == 'y' || line[0] == 'Y');
    std::free(line);
    return yes;
}

std::string read_file_text(const char* filename, int* err) {
    // Through avio, so that the names accepted are the same as for media ("file:" and friends).
    struct Closer {
        void operator()(AVIOContext* io) const { avio_close(io); }
    };
    std::string text;
    AVIOContext* raw = nullptr;
    if ((*err = avio_open(&raw, filename, AVIO_FLAG_READ)) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", filename);
        return text;
    }
    std::unique_ptr<AVIOContext, Closer> io(raw);
    std::array<unsigned char, 8192> chunk;
    for (;;) {
        const int got = avio_read(io.get(), chunk.data(), (int)chunk.size());
        if (got <= 0)
            break;
        text.append(reinterpret_cast<const char*>(chunk.data()), (size_t)got);
    }
    *err = 0;
    return text;
}

// ---- -loglevel -------------------------------------------------------------------------------------

namespace {

// The named levels in rising order of detail; libav spaces them eight apart from "panic" at zero, with
// "quiet" one step below.
constexpr std::string_view kLevelNames[] = {"quiet", "panic",   "fatal", "error", "warning",
                                            "info",  "verbose", "debug", "trace"};
constexpr int level_at(size_t rank) {
    return AV_LOG_PANIC + 8 * (static_cast<int>(rank) - 1);
}
static_assert(level_at(0) == AV_LOG_QUIET && level_at(3) == AV_LOG_ERROR && level_at(8) == AV_LOG_TRACE);

// A flag word before the level. "repeat" is the inverse of the library bit: +repeat shows repeated lines.
struct FlagWord {
    std::string_view word;
    int bit;
    bool on_when_plus;
};
constexpr FlagWord kFlagWords[] = {
    {"repeat", AV_LOG_SKIP_REPEATED, false},
    {"level", AV_LOG_PRINT_LEVEL, true},
};

const FlagWord* flag_word_at(std::string_view s) {
    for (const FlagWord& f : kFlagWords)
        if (s.substr(0, f.word.size()) == f.word)
            return &f;
    return nullptr;
}

std::optional<int> level_named(std::string_view s) {
    const auto* hit = std::find(std::begin(kLevelNames), std::end(kLevelNames), s);
    if (hit == std::end(kLevelNames))
        return std::nullopt;
    return level_at(static_cast<size_t>(hit - std::begin(kLevelNames)));
}

}  // namespace

// Syntax: [flags+]level where flags are "repeat" and "level", each with an optional '+' or '-'. A first
// flag without a sign replaces the current flags; signed flags adjust them.
int set_log_level(FileOptions*, const char*, const char* arg) {
    std::string_view rest(arg);
    int flags = av_log_get_flags();
    int words = 0;
    while (!rest.empty()) {
        const bool signed_word = rest[0] == '+' || rest[0] == '-';
        const char sign = signed_word ? rest[0] : '+';
        const FlagWord* f = flag_word_at(rest.substr(signed_word ? 1 : 0));
        if (!f)
            break;
        if (words++ == 0 && !signed_word)
            flags = 0;
        const bool set = (sign == '+') == f->on_when_plus;
        flags = set ? (flags | f->bit) : (flags & ~f->bit);
        rest.remove_prefix((signed_word ? 1 : 0) + f->word.size());
    }
    av_log_set_flags(flags);
    if (rest.empty())
        return 0;
    if (rest[0] == '+')
        rest.remove_prefix(1);
    if (std::optional<int> named = level_named(rest)) {
        av_log_set_level(*named);
        return 0;
    }
    const std::string number(rest);
    char* end = nullptr;
    const long numeric = std::strtol(number.c_str(), &end, 10);
    if (*end == '\0') {
        av_log_set_level((int)numeric);
        return 0;
    }
    av_log(nullptr, AV_LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n",
           number.c_str());
    for (std::string_view name : kLevelNames)
        av_log(nullptr, AV_LOG_FATAL, "\"%.*s\"\n", static_cast<int>(name.size()), name.data());
    engine_exit(1);
    return AVERROR(EINVAL);
}

// ---- -report and FFREPORT --------------------------------------------------------------------------

namespace {

// The report file lives as long as the process: later runs in the same process keep writing to it.
struct ReportLog {
    FILE* file = nullptr;
    int level = AV_LOG_DEBUG;
};
ReportLog& report_log() {
    static ReportLog log;
    return log;
}

void log_to_report_too(void* avcl, int level, const char* fmt, va_list args) {
    va_list for_file;
    va_copy(for_file, args);
    av_log_default_callback(avcl, level, fmt, args);
    static int at_line_start = 1;
    char text[1024];
    av_log_format_line(avcl, level, fmt, for_file, text, sizeof text, &at_line_start);
    va_end(for_file);
    ReportLog& r = report_log();
    if (r.file && level <= r.level) {
        std::fputs(text, r.file);
        std::fflush(r.file);
    }
}

// FFREPORT holds key=value pairs separated by ':'; "file" is a name template, "level" a number.
struct ReportSettings {
    std::string name_template = "%p-%t.log";
    std::optional<int> level;
    bool ok = true;
};

ReportSettings parse_report_settings(std::string_view env) {
    ReportSettings out;
    while (!env.empty()) {
        const size_t colon = env.find(':');
        const std::string_view item = env.substr(0, colon);
        env = colon == std::string_view::npos ? std::string_view() : env.substr(colon + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key(item.substr(0, eq));
        const std::string value(item.substr(eq + 1));
        if (key == "file") {
            out.name_template = value;
        } else if (key == "level") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
                out.ok = false;
                return out;
            }
            out.level = (int)n;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in FFREPORT\n", key.c_str());
        }
    }
    return out;
}

// %p is the program name, %t the local start time, %% a percent sign; other escapes vanish.
std::string expand_report_name(const std::string& pattern, const std::tm& when) {
    std::string name;
    for (size_t k = 0; k < pattern.size(); ++k) {
        if (pattern[k] != '%' || k + 1 == pattern.size()) {
            name += pattern[k];
            continue;
        }
        switch (pattern[++k]) {
            case 'p':
                name += kToolName;
                break;
            case 't': {
                char stamp[32];
                std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &when);
                name += stamp;
                break;
            }
            case '%':
                name += '%';
                break;
            default:
                break;
        }
    }
    return name;
}

// One argument as a shell would read it back: bare when every byte is plain, otherwise double-quoted
// with the shell's specials escaped and control or non-ASCII bytes as \xHH.
std::string quoted_for_report(std::string_view a) {
    static constexpr std::string_view plain_marks = "+-.:/_,@";
    bool plain = true;
    for (unsigned char c : a)
        plain = plain && (std::isalnum(c) || plain_marks.find((char)c) != std::string_view::npos);
    if (plain)
        return std::string(a);
    std::string q = "\"";
    for (unsigned char c : a) {
        if (c < 0x20 || c > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            q += hex;
        } else {
            if (c == '\\' || c == '"' || c == '$' || c == '`')
                q += '\\';
            q += (char)c;
        }
    }
    return q + "\"";
}

int start_report(const char* env, int argc, char** argv) {
    ReportLog& r = report_log();
    if (r.file)
        return 0;
    ReportSettings settings = env ? parse_report_settings(env) : ReportSettings{};
    if (!settings.ok) {
        engine_exit(1);
        return AVERROR(EINVAL);
    }
    if (settings.level)
        r.level = *settings.level;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string name = expand_report_name(settings.name_template, local);
    r.file = std::fopen(name.c_str(), "w");
    if (!r.file) {
        const int code = errno;
        av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", name.c_str(),
               std::strerror(code));
        return AVERROR(code);
    }
    av_log_set_callback(log_to_report_too);
    char started[48];
    std::strftime(started, sizeof started, "%Y-%m-%d at %H:%M:%S", &local);
    av_log(nullptr, AV_LOG_INFO, "%s started on %s\nReport written to \"%s\"\n", kToolName, started,
           name.c_str());
    av_log(nullptr, AV_LOG_INFO, "Log level: %d\n", r.level);
    if (argc <= 0)
        return 0;
    std::string line = "Command line:\n";
    for (int k = 0; k < argc; ++k) {
        const bool unnamed_program = k == 0 && argv[0][0] == '\0';
        if (k)
            line += ' ';
        line += quoted_for_report(unnamed_program ? kToolName : argv[k]);
    }
    line += '\n';
    std::fputs(line.c_str(), r.file);
    std::fflush(r.file);
    return 0;
}

}  // namespace

int start_report_file(FileOptions*, const char*, const char*) {
    return start_report(nullptr, 0, nullptr);
}

// ---- resource and cpu options ----------------------------------------------------------------------

int set_max_alloc(FileOptions*, const char*, const char* arg) {
    // a whole decimal number of bytes, nothing after it
    char* end = nullptr;
    const long long limit = std::strtoll(arg, &end, 10);
    if (end != arg + std::strlen(arg)) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
        engine_exit(1);
        return AVERROR(EINVAL);
    }
    av_max_alloc(static_cast<size_t>(limit));
    return 0;
}

int set_cpu_flags(FileOptions*, const char*, const char* arg) {
    unsigned forced = av_get_cpu_flags();
    const int parsed = av_parse_cpu_caps(&forced, arg);
    if (parsed >= 0)
        av_force_cpu_flags(static_cast<int>(forced));
    return parsed < 0 ? parsed : 0;
}

AVOption value_option(const char* name, AVOptionType type, int64_t def, double min, double max,
                      const char* unit) {
    AVOption entry{};
    std::tie(entry.name, entry.type, entry.min, entry.max, entry.unit) = std::tie(name, type, min, max, unit);
    entry.default_val.i64 = def;
    return entry;
}

AVClass value_class(const char* name, const AVOption* options) {
    AVClass klass{};
    std::tie(klass.class_name, klass.option) = std::tie(name, options);
    klass.item_name = av_default_item_name;
    klass.version = LIBAVUTIL_VERSION_INT;
    return klass;
}

// Read through a class named after the option, so that expressions work and a bad value gets the
// libraries' own error line.
int set_cpu_count(FileOptions*, const char*, const char* arg) {
    static const AVOption table[] = {value_option("count", AV_OPT_TYPE_INT, -1, -1, INT_MAX), {}};
    static const AVClass klass = value_class("cpucount", table);
    const AVClass* holder = &klass;
    int threads = 0;
    const int outcome = av_opt_eval_int(&holder, table, arg, &threads);
    if (outcome < 0)
        return outcome;
    av_cpu_force_count(threads);
    return outcome;
}

int set_time_limit(FileOptions*, const char* opt, const char* arg) {
    double seconds = 0;
    if (int ret = read_number(opt, arg, kOptInt64, 0, INT_MAX, &seconds); ret < 0)
        return ret;
    rlimit cpu{};
    cpu.rlim_cur = (rlim_t)seconds;
    cpu.rlim_max = cpu.rlim_cur + 1;
    if (setrlimit(RLIMIT_CPU, &cpu) != 0)
        std::perror("setrlimit");
    return 0;
}

// ---- options that act before the command line is split -------------------------------------------

// The log level, the report and the banner must be in force before anything else prints, so they are
// looked for first. Each argument is read the way the splitter will read it, so that an option's value
// is never mistaken for an option.
void prescan_log_options(int argc, char** argv, const OptionRow* options) {
    std::vector<std::pair<std::string_view, int>> seen;  // option name as written or as tabled, index
    for (int k = 1; k < argc; ++k) {
        if (argv[k][0] != '-')
            continue;
        const char* written = argv[k] + 1;
        const OptionRow* def = lookup_option(options, written);
        if (!def->name && std::strncmp(written, "no", 2) == 0)
            def = lookup_option(options, written + 2);
        seen.emplace_back(def->name ? std::string_view(def->name) : std::string_view(written), k);
        if (!def->name || (def->flags & kOptTakesValue))
            ++k;
    }
    auto first = [&](std::string_view name) {
        for (const auto& [n, at] : seen)
            if (n == name)
                return at;
        return 0;
    };
    int at = first("loglevel");
    if (!at)
        at = first("v");
    if (at && at + 1 < argc)
        set_log_level(nullptr, "loglevel", argv[at + 1]);
    const char* env = std::getenv("FFREPORT");
    if (env || first("report"))
        start_report(env, argc, argv);
    if (first("hide_banner"))
        engine().quiet_banner = 1;
}
