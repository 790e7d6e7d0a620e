// SPDX-License-Identifier: GPL-3.0-or-later
// The texts a run shows about itself: the progress line with its "-progress" key list, and the totals
// after the last report. Pure formatting from plain figures, so each byte can be checked in a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ffreport {

// Signal-to-noise ratios in dB of the luma, the two chroma planes and all planes together.
struct Psnr {
    double y = 0, u = 0, v = 0, all = 0;
};

// One video output stream as the progress line shows it. Streams of other media add nothing to the line.
struct VideoFigures {
    int file = 0;
    int index = 0;
    float q = -1;              // quantiser of the last encoded frame; -1 when the stream is copied
    int frames = 0;            // only shown for the first video stream
    std::optional<Psnr> psnr;  // only shown for the first video stream
};

// Output time for a report that has none at all (the line shows "N/A").
inline constexpr int64_t kNoTime = INT64_MIN;

struct ProgressFigures {
    bool last = false;
    double elapsed = 0;          // seconds since the transcode started
    int64_t bytes = -1;          // size of the first output file; negative when it has no file
    int64_t out_time = kNoTime;  // microseconds of output written
    int dup = 0;
    int drop = 0;
    std::vector<VideoFigures> videos;  // in output order
    std::string qp_histogram;          // 32 hex digits after the first stream's figures, or empty
};

struct ProgressText {
    std::string line;  // without the trailing spaces and the carriage return or line feed
    std::string keys;  // "key=value\n" lines for -progress, ending with "progress=continue" or "end"
};

ProgressText format_progress(const ProgressFigures& f);

// "[-]HH:MM:SS.hh", or with six fraction digits for the key list; the hours field wraps as an int.
std::string clock_text(int64_t us, bool micro_digits);

// Bytes written per kind of stream over a whole run.
struct PayloadTotals {
    uint64_t video = 0, audio = 0, subtitle = 0, other = 0;
    uint64_t headers = 0;          // codec extradata of every output stream
    bool first_pass_only = false;  // every stream encodes a first pass only: no payload expected
    uint64_t payload() const { return video + audio + subtitle + other; }
};

// "video:..kB audio:..kB ... muxing overhead: <percent>%\n" for a first output file of total_bytes.
std::string format_payload_summary(const PayloadTotals& t, int64_t total_bytes);
// The warning for a run that wrote nothing, or empty when something was written.
std::string format_empty_output_warning(const PayloadTotals& t);

// One stream's counts for the verbose per-file statistics.
struct StreamCounts {
    int file = 0;
    int index = 0;
    const char* media = nullptr;  // media type name; may be null
    bool coded = false;           // went through a decoder or an encoder
    bool audio = false;
    uint64_t packets = 0, bytes = 0, frames = 0, samples = 0;
};

std::string format_input_stream_counts(const StreamCounts& c);
std::string format_output_stream_counts(const StreamCounts& c);
std::string format_file_heading(bool output, int file, const char* url);
std::string format_file_total(bool output, uint64_t packets, uint64_t bytes);

}  // namespace ffreport
