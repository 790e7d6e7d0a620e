// SPDX-License-Identifier: GPL-3.0-or-later
// The options that decide what the run logs, and where: -loglevel (-v), -report with the FFREPORT
// variable, and the early look at the arguments that puts them (and -hide_banner) in force before
// anything else prints.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "ff/cmdline/report.h"
#include "ff/cmdutils.h"
#include "ff/engine.h"
#include "ff/ffmpeg.h"

using ff::cmdline::report;

namespace {

constexpr std::string_view kProgram = "ffmpeg";

// ---- -loglevel ----

// The level names in rising detail; libav puts them eight apart, "quiet" just below "panic".
constexpr std::string_view kLevels[] = {"quiet", "panic",   "fatal", "error", "warning",
                                        "info",  "verbose", "debug", "trace"};

std::optional<int> named_level(std::string_view word) {
    const auto* hit = std::find(std::begin(kLevels), std::end(kLevels), word);
    if (hit == std::end(kLevels))
        return std::nullopt;
    return AV_LOG_QUIET + 8 * static_cast<int>(hit - std::begin(kLevels));
}
static_assert(AV_LOG_QUIET + 8 * 3 == AV_LOG_ERROR && AV_LOG_QUIET + 8 * 8 == AV_LOG_TRACE);

// "[flags+]level": each flag is "repeat" or "level" with an optional sign. An unsigned first flag
// starts from no flags at all. "+repeat" shows repeated lines, i.e. clears libav's skipping bit.
struct LevelText {
    int flags;
    std::string_view level;
};

LevelText split_level_text(std::string_view text, int flags) {
    for (bool first = true;; first = false) {
        const char sign = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? text[0] : 0;
        const std::string_view word = sign ? text.substr(1) : text;
        const bool repeat = word.starts_with("repeat");
        if (!repeat && !word.starts_with("level"))
            return {flags, text};
        if (first && !sign)
            flags = 0;
        const int bit = repeat ? AV_LOG_SKIP_REPEATED : AV_LOG_PRINT_LEVEL;
        const bool plus = sign != '-';
        flags = (plus != repeat) ? (flags | bit) : (flags & ~bit);
        text = word.substr(repeat ? 6 : 5);
    }
}

// ---- -report ----

// What FFREPORT asks for: "file=TEMPLATE:level=N", items apart by ':'.
struct ReportWish {
    std::string file_template = "%p-%t.log";
    std::optional<int> level;
};

std::optional<ReportWish> read_report_wish(std::string_view env) {
    ReportWish wish;
    std::size_t from = 0;
    while (from <= env.size() && !env.empty()) {
        const std::size_t to = std::min(env.find(':', from), env.size());
        const std::string_view item = env.substr(from, to - from);
        from = to + 1;
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            const std::string key(item.substr(0, eq));
            const std::string value(item.substr(eq + 1));
            if (key == "file") {
                wish.file_template = value;
            } else if (key == "level") {
                char* rest = nullptr;
                const long level = std::strtol(value.c_str(), &rest, 10);
                if (value.empty() || *rest) {
                    report(AV_LOG_FATAL, "Invalid report file level\n");
                    return std::nullopt;
                }
                wish.level = static_cast<int>(level);
            } else {
                report(AV_LOG_ERROR, "Unknown key '%s' in FFREPORT\n", key.c_str());
            }
        }
        if (to == env.size())
            break;
    }
    return wish;
}

// "%p" the program, "%t" the local time, "%%" a percent sign; any other "%x" is dropped.
std::string report_file_name(std::string_view pattern, const std::tm& now) {
    std::string name;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        const char c = pattern[k];
        if (c != '%' || k + 1 == pattern.size()) {
            name.push_back(c);
            continue;
        }
        const char code = pattern[++k];
        if (code == 'p') {
            name += kProgram;
        } else if (code == 't') {
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
            name += stamp;
        } else if (code == '%') {
            name.push_back('%');
        }
    }
    return name;
}

// An argument written so that a shell reads it back: as it is when made of plain bytes only, else in
// double quotes, the shell's specials escaped, control and non-ASCII bytes as \xHH.
std::string shell_word(std::string_view word) {
    const auto plain = [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("+-.:/_,@").find(static_cast<char>(c)) != std::string_view::npos;
    };
    if (std::all_of(word.begin(), word.end(), plain))
        return std::string(word);
    std::string quoted(1, '"');
    for (const unsigned char c : word) {
        if (c < 0x20 || c > 0x7e) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
            continue;
        }
        if (std::string_view("\\\"$`").find(static_cast<char>(c)) != std::string_view::npos)
            quoted.push_back('\\');
        quoted.push_back(static_cast<char>(c));
    }
    quoted.push_back('"');
    return quoted;
}

// The report of the process: opened once, kept for the later runs, fed by the log callback with every
// line at or above its level.
class ReportFile {
public:
    static ReportFile& of_process() {
        static ReportFile file;
        return file;
    }

    int open(const char* env, std::span<char* const> words) {
        if (out_)
            return 0;
        std::optional<ReportWish> wish = env ? read_report_wish(env) : ReportWish{};
        if (!wish) {
            engine_exit(1);
            return AVERROR(EINVAL);
        }
        level_ = wish->level.value_or(level_);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const std::string name = report_file_name(wish->file_template, local);
        out_ = std::fopen(name.c_str(), "w");
        if (!out_) {
            const int code = errno;
            report(AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", name.c_str(), std::strerror(code));
            return AVERROR(code);
        }
        av_log_set_callback(&ReportFile::log_line);
        char when[48];
        std::strftime(when, sizeof when, "%Y-%m-%d at %H:%M:%S", &local);
        report(AV_LOG_INFO, "%.*s started on %s\nReport written to \"%s\"\n",
               static_cast<int>(kProgram.size()), kProgram.data(), when, name.c_str());
        report(AV_LOG_INFO, "Log level: %d\n", level_);
        if (!words.empty())
            write_command_line(words);
        return 0;
    }

private:
    void write_command_line(std::span<char* const> words) {
        std::string text = "Command line:\n";
        for (std::size_t k = 0; k < words.size(); ++k) {
            const bool unnamed = k == 0 && words[0][0] == '\0';
            text += (k ? " " : "") + shell_word(unnamed ? kProgram : std::string_view(words[k]));
        }
        text.push_back('\n');
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
    }

    static void log_line(void* avcl, int level, const char* fmt, va_list args) {
        va_list again;
        va_copy(again, args);
        av_log_default_callback(avcl, level, fmt, args);
        ReportFile& self = of_process();
        char line[1024];
        av_log_format_line(avcl, level, fmt, again, line, sizeof line, &self.line_start_);
        va_end(again);
        if (self.out_ && level <= self.level_) {
            std::fputs(line, self.out_);
            std::fflush(self.out_);
        }
    }

    FILE* out_ = nullptr;
    int level_ = AV_LOG_DEBUG;
    int line_start_ = 1;
};

}  // namespace

int set_log_level(FileOptions*, const char*, const char* arg) {
    // the flags take effect with a valid level (or with none), not when the level is refused
    const LevelText given = split_level_text(arg, av_log_get_flags());
    std::string_view level = given.level;
    if (level.empty()) {
        av_log_set_flags(given.flags);
        return 0;
    }
    if (level.front() == '+')
        level.remove_prefix(1);
    const std::string number(level);
    char* rest = nullptr;
    const long numeric = std::strtol(number.c_str(), &rest, 10);
    std::optional<int> chosen = named_level(level);
    if (!chosen && *rest == '\0')
        chosen = static_cast<int>(numeric);
    if (chosen) {
        av_log_set_flags(given.flags);
        av_log_set_level(*chosen);
        return 0;
    }
    report(AV_LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", number.c_str());
    for (const std::string_view name : kLevels)
        report(AV_LOG_FATAL, "\"%.*s\"\n", static_cast<int>(name.size()), name.data());
    engine_exit(1);
    return AVERROR(EINVAL);
}

int start_report_file(FileOptions*, const char*, const char*) {
    return ReportFile::of_process().open(nullptr, {});
}

// The log level, the report and the banner are in force before the first line prints. The arguments
// are walked as the reader walks them, so that no option's value passes for an option.
void prescan_log_options(int argc, char** argv, std::span<const OptionRow> rows) {
    const std::span<char* const> words(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
    std::size_t level_at = 0, short_level_at = 0;
    bool wants_report = false, hides_banner = false;
    for (std::size_t k = 1; k < words.size(); ++k) {
        const std::string_view word(words[k]);
        if (!word.starts_with('-'))
            continue;
        const std::string_view typed = word.substr(1);
        const OptionRow* row = find_option(rows, typed);
        if (!row && typed.starts_with("no"))
            row = find_option(rows, typed.substr(2));
        const std::string_view name = row ? std::string_view(row->name) : typed;
        if (name == "loglevel" && !level_at)
            level_at = k;
        else if (name == "v" && !short_level_at)
            short_level_at = k;
        wants_report = wants_report || name == "report";
        hides_banner = hides_banner || name == "hide_banner";
        if (!row || row->needs_value)
            ++k;
    }
    const std::size_t level = level_at ? level_at : short_level_at;
    if (level && level + 1 < words.size())
        set_log_level(nullptr, "loglevel", words[level + 1]);
    const char* env = std::getenv("FFREPORT");
    if (env || wants_report)
        ReportFile::of_process().open(env, words);
    if (hides_banner)
        engine().quiet_banner = 1;
}
