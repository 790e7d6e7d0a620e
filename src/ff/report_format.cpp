// SPDX-License-Identifier: GPL-3.0-or-later
// Formatting of the progress line, the -progress keys and the end-of-run totals; see report_format.h.
#include "ff/report_format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace ffreport {
namespace {

// The format attribute lets the compiler check each call's arguments against its printf format
// (the format is argument 2, the values start at 3).
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats into a 256-byte stack buffer first; vsnprintf returns the full length the text needs, so
// a longer text is formatted a second time into a heap buffer of exactly that size. A negative
// length (a formatting error) appends nothing.
void appendf(std::string& out, const char* fmt, ...) {
    char small[256];
    va_list va;
    va_start(va, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, va);
    va_end(va);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(small)) {
        out.append(small, n);
        return;
    }
    // One byte more than the text for the terminator vsnprintf writes; only the n text bytes are
    // appended.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it is started again for the second pass.
    va_start(va, fmt);
    vsnprintf(big.data(), big.size(), fmt, va);
    va_end(va);
    out.append(big.data(), n);
}

// Printing a null text the way the C library's printf does, which is what a log line shows for it.
const char* or_null(const char* s) {
    return s ? s : "(null)";
}

// Only the first video stream shows its frame count, rate, the 'L' of the last report, the
// histogram and PSNR; the PSNR goes into both texts only when the stream has it.
void append_first_video(ProgressText& t, const VideoFigures& v, const ProgressFigures& f) {
    // The rate is a float on purpose: its rounding decides the printed digits.
    float fps = f.elapsed > 1 ? static_cast<float>(v.frames / f.elapsed) : 0.0f;
    // Below 9.95 the rate keeps one decimal ("9.9"); from there it prints whole (9.96 gives "
    // 10"), so the field width holds. Within the first second the rate is 0 and prints "0.0".
    int decimals = fps < 9.95f ? 1 : 0;
    appendf(t.line, "frame=%5d fps=%3.*f q=%3.1f ", v.frames, decimals, fps, v.q);
    appendf(t.keys, "frame=%d\nfps=%.2f\nstream_%d_%d_q=%.1f\n", v.frames, fps, v.file, v.index, v.q);
    if (f.last)
        t.line += 'L';
    t.line += f.qp_histogram;
    if (!v.psnr)
        return;
    const Psnr& p = *v.psnr;
    appendf(t.line, "PSNR=Y:%2.2f U:%2.2f V:%2.2f *:%2.2f ", p.y, p.u, p.v, p.all);
    appendf(t.keys,
            "stream_%d_%d_psnr_y=%2.2f\nstream_%d_%d_psnr_u=%2.2f\nstream_%d_%d_psnr_v=%2.2f\n"
            "stream_%d_%d_psnr_all=%2.2f\n",
            v.file, v.index, p.y, v.file, v.index, p.u, v.file, v.index, p.v, v.file, v.index, p.all);
}

}  // namespace

std::string clock_text(int64_t us, bool micro_digits) {
    // The magnitude of the most negative time is taken as the largest positive one, and the whole
    // seconds are narrowed to an int: a report with no output time at all shows that wrapped value.
    const bool negative = us < 0;
    const int64_t magnitude = negative ? (us == INT64_MIN ? INT64_MAX : -us) : us;
    const int total_seconds = static_cast<int>(magnitude / 1000000);
    const int fraction = static_cast<int>(magnitude % 1000000);
    // For example, 3723450000 us gives 3723 whole seconds and fraction 450000: 01:02:03.45, or
    // 01:02:03.450000 with micro digits.
    const int seconds = total_seconds % 60;
    const int minutes = total_seconds / 60 % 60;
    const int hours = total_seconds / 3600;
    std::string s;
    if (micro_digits)
        appendf(s, "%s%02d:%02d:%02d.%06d", negative ? "-" : "", hours, minutes, seconds, fraction);
    else
        appendf(s, "%s%02d:%02d:%02d.%02d", negative ? "-" : "", hours, minutes, seconds, fraction / 10000);
    return s;
}

// Builds the console line and the key list together, in the same order; video streams after the
// first add only their quantiser.
ProgressText format_progress(const ProgressFigures& f) {
    ProgressText t;
    bool first = true;
    for (const VideoFigures& v : f.videos) {
        if (first) {
            append_first_video(t, v, f);
            first = false;
            continue;
        }
        appendf(t.line, "q=%2.1f ", v.q);
        appendf(t.keys, "stream_%d_%d_q=%.1f\n", v.file, v.index, v.q);
    }

    const bool have_time = f.out_time != kNoTime;
    // Bits over milliseconds is kbit/s: 1000000 bytes after 8000000 us give 8000000 / 8000 =
    // 1000.0. A missing time, a zero time or no file gives -1, shown as N/A.
    const double bitrate =
        (have_time && f.out_time != 0 && f.bytes >= 0) ? f.bytes * 8 / (f.out_time / 1000.0) : -1;
    // Output seconds per wall-clock second: 10 s written in 5 s is 2x. No time or no elapsed time
    // gives -1.
    const double speed = (have_time && f.elapsed != 0) ? f.out_time / 1e6 / f.elapsed : -1;

    if (f.bytes < 0)
        t.line += "size=N/A time=";
    else
        appendf(t.line, "size=%8.0fkB time=", f.bytes / 1024.0);
    t.line += have_time ? clock_text(f.out_time, false) + " " : "N/A ";

    if (bitrate < 0) {
        t.line += "bitrate=N/A";
        t.keys += "bitrate=N/A\n";
    } else {
        appendf(t.line, "bitrate=%6.1fkbits/s", bitrate);
        appendf(t.keys, "bitrate=%6.1fkbits/s\n", bitrate);
    }
    if (f.bytes < 0)
        t.keys += "total_size=N/A\n";
    else
        appendf(t.keys, "total_size=%" PRId64 "\n", f.bytes);
    if (have_time) {
        // out_time_ms has always carried microseconds; readers of the key list rely on it
        appendf(t.keys, "out_time_us=%" PRId64 "\nout_time_ms=%" PRId64 "\n", f.out_time, f.out_time);
        t.keys += "out_time=" + clock_text(f.out_time, true) + "\n";
    } else {
        t.keys += "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n";
    }

    // The line shows dup and drop only once one is non-zero; the key list always carries both.
    if (f.dup || f.drop)
        appendf(t.line, " dup=%d drop=%d", f.dup, f.drop);
    appendf(t.keys, "dup_frames=%d\ndrop_frames=%d\n", f.dup, f.drop);

    if (speed < 0) {
        t.line += " speed=N/A";
        t.keys += "speed=N/A\n";
    } else {
        // Three significant digits: 1.2345 prints " 1.23x".
        appendf(t.line, " speed=%4.3gx", speed);
        appendf(t.keys, "speed=%4.3gx\n", speed);
    }
    t.keys += f.last ? "progress=end\n" : "progress=continue\n";
    return t;
}

std::string format_payload_summary(const PayloadTotals& t, int64_t total_bytes) {
    std::string s;
    appendf(s, "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global headers:%1.0fkB",
            t.video / 1024.0, t.audio / 1024.0, t.subtitle / 1024.0, t.other / 1024.0, t.headers / 1024.0);
    s += " muxing overhead: ";
    const uint64_t payload = t.payload();
    // The percentage needs a payload to divide by and a file at least that large, as the
    // difference is unsigned: 1050000 bytes over a payload of 1000000 give 5.000000%.
    if (payload && total_bytes > 0 && static_cast<uint64_t>(total_bytes) >= payload) {
        // held in single precision, which decides the sixth decimal
        float overhead = static_cast<float>(100.0 * (total_bytes - payload) / payload);
        appendf(s, "%f%%\n", overhead);
    } else {
        s += "unknown\n";
    }
    return s;
}

std::string format_empty_output_warning(const PayloadTotals& t) {
    // Codec headers alone count as output, so a run that wrote only extradata gets no warning.
    if (t.payload() + t.headers != 0)
        return {};
    std::string s = "Output file is empty, nothing was encoded ";
    // A first-pass-only run is expected to be empty, so the hint about -ss / -t / -frames is left
    // out.
    s += t.first_pass_only ? "\n" : "(check -ss / -t / -frames parameters if used)\n";
    return s;
}

std::string format_input_stream_counts(const StreamCounts& c) {
    std::string s;
    appendf(s, "  Input stream #%d:%d (%s): %" PRIu64 " packets read (%" PRIu64 " bytes); ", c.file, c.index,
            or_null(c.media), c.packets, c.bytes);
    // Frames, and for audio samples, appear only for streams that went through a decoder; the
    // output line puts them before the packets, this one after.
    if (c.coded) {
        appendf(s, "%" PRIu64 " frames decoded", c.frames);
        if (c.audio)
            appendf(s, " (%" PRIu64 " samples)", c.samples);
        s += "; ";
    }
    s += '\n';
    return s;
}

std::string format_output_stream_counts(const StreamCounts& c) {
    std::string s;
    appendf(s, "  Output stream #%d:%d (%s): ", c.file, c.index, or_null(c.media));
    if (c.coded) {
        appendf(s, "%" PRIu64 " frames encoded", c.frames);
        if (c.audio)
            appendf(s, " (%" PRIu64 " samples)", c.samples);
        s += "; ";
    }
    appendf(s, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); \n", c.packets, c.bytes);
    return s;
}

std::string format_file_heading(bool output, int file, const char* url) {
    std::string s;
    appendf(s, "%s file #%d (%s):\n", output ? "Output" : "Input", file, or_null(url));
    return s;
}

// The same totals line serves both kinds of file; only the closing word tells muxed from demuxed.
std::string format_file_total(bool output, uint64_t packets, uint64_t bytes) {
    std::string s;
    appendf(s, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) %s\n", packets, bytes,
            output ? "muxed" : "demuxed");
    return s;
}

}  // namespace ffreport
