// SPDX-License-Identifier: GPL-3.0-or-later
// Run-wide options that reach into the process (-max_alloc, -cpuflags, -cpucount, -timelimit), the
// option records used to read a value the libraries' way, and a few helpers the stages share: the
// display matrix as an angle, a yes/no question on the terminal, a whole file as text.
#include "ff/cmdutils.h"

#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

// ---- helpers of the stages ----

double rotation_degrees(int32_t* matrix) {
    // libav measures the turn counter-clockwise, the rotate filters want it clockwise, folded into
    // [0, 360) where anything within 0.9 of a whole turn counts as none
    const double clockwise = matrix ? -std::round(av_display_rotation_get(matrix)) : 0.0;
    const double folded = clockwise - 360.0 * std::floor((clockwise + 0.9) / 360.0);
    const bool square = std::fabs(std::remainder(folded, 90.0)) <= 2.0;
    if (!square)
        av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\nIf you want to help, upload a sample of this file to "
               "https://streams.videolan.org/upload/ and contact the ffmpeg-devel mailing list. "
               "(ffmpeg-devel@ffmpeg.org)");
    return folded;
}

bool ask_yes_no() {
    // one whole line is read; its first character answers
    std::unique_ptr<char, decltype(&std::free)> line(nullptr, &std::free);
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&buffer, &capacity, stdin);
    line.reset(buffer);
    return length > 0 && std::string_view("yY").find(buffer[0]) != std::string_view::npos;
}

std::string read_file_text(const char* filename, int* err) {
    // avio accepts the same names as media do ("file:" and the like)
    AVIOContext* opened = nullptr;
    *err = avio_open(&opened, filename, AVIO_FLAG_READ);
    if (*err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", filename);
        return {};
    }
    const std::unique_ptr<AVIOContext, int (*)(AVIOContext*)> source(opened, &avio_close);
    std::string text;
    std::array<unsigned char, 8192> block{};
    int got = 0;
    while ((got = avio_read(source.get(), block.data(), static_cast<int>(block.size()))) > 0)
        text.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(got));
    *err = 0;
    return text;
}

// ---- process-wide resources ----

int set_max_alloc(FileOptions*, const char*, const char* arg) {
    // bytes, as a decimal number with nothing after it
    char* past = nullptr;
    const long long bytes = std::strtoll(arg, &past, 10);
    if (*past == '\0') {
        av_max_alloc(static_cast<std::size_t>(bytes));
        return 0;
    }
    av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
    engine_exit(1);
    return AVERROR(EINVAL);
}

int set_cpu_flags(FileOptions*, const char*, const char* arg) {
    unsigned wanted = av_get_cpu_flags();
    if (const int refused = av_parse_cpu_caps(&wanted, arg); refused < 0)
        return refused;
    av_force_cpu_flags(static_cast<int>(wanted));
    return 0;
}

AVOption value_option(const char* name, AVOptionType type, int64_t def, double min, double max,
                      const char* unit) {
    AVOption option{};
    std::tie(option.name, option.type, option.min, option.max, option.unit) =
        std::tie(name, type, min, max, unit);
    option.default_val.i64 = def;
    return option;
}

AVClass value_class(const char* name, const AVOption* options) {
    AVClass described{};
    std::tie(described.class_name, described.item_name, described.option, described.version) =
        std::make_tuple(name, av_default_item_name, options, LIBAVUTIL_VERSION_INT);
    return described;
}

// The count is read as an option of a class named after it: expressions work, and a bad value is
// refused with the libraries' own line.
int set_cpu_count(FileOptions*, const char*, const char* arg) {
    static const AVOption count[] = {value_option("count", AV_OPT_TYPE_INT, -1, -1, INT_MAX), {}};
    static const AVClass cpucount = value_class("cpucount", count);
    const AVClass* object = &cpucount;
    int cores = 0;
    const int status = av_opt_eval_int(&object, count, arg, &cores);
    if (status >= 0)
        av_cpu_force_count(cores);
    return status;
}

int set_time_limit(FileOptions*, const char* opt, const char* arg) {
    double seconds = 0;
    if (const int refused = read_number(opt, arg, ValueKind::Int64, 0, INT_MAX, &seconds); refused < 0)
        return refused;
    const auto soft = static_cast<rlim_t>(seconds);
    const rlimit cpu_time{.rlim_cur = soft, .rlim_max = soft + 1};
    if (setrlimit(RLIMIT_CPU, &cpu_time) != 0)
        std::perror("setrlimit");
    return 0;
}
