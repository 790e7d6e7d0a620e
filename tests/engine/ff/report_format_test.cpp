// SPDX-License-Identifier: GPL-3.0-or-later
// The progress line, its -progress keys and the end-of-run totals, byte for byte, from plain figures.
// Expected texts are the stock command's (taken from its runs) for the same figures.
#include <gtest/gtest.h>

#include "ff/report_format.h"

using namespace ffreport;

namespace {

// file and index default to 0 and name the stream in the -progress keys, as in stream_0_1_q.
VideoFigures video(int frames, float q, int file = 0, int index = 0) {
    VideoFigures v;
    v.frames = frames;
    v.q = q;
    v.file = file;
    v.index = index;
    return v;
}

// elapsed is in seconds, bytes is the output size with -1 for unknown, out_time is in
// microseconds, and last marks the final report; dup and drop default to 0.
ProgressFigures figures(std::vector<VideoFigures> videos, double elapsed, int64_t bytes, int64_t out_time,
                        bool last = false, int dup = 0, int drop = 0) {
    ProgressFigures f;
    f.videos = std::move(videos);
    f.elapsed = elapsed;
    f.bytes = bytes;
    f.out_time = out_time;
    f.last = last;
    f.dup = dup;
    f.drop = drop;
    return f;
}

struct LineCase {
    const char* name;
    ProgressFigures in;
    const char* line;
};

class ProgressLine : public ::testing::TestWithParam<LineCase> {};

// Only the human-readable line is compared here; the key text is checked by the tests below.
TEST_P(ProgressLine, HasTheToolsBytes) {
    EXPECT_EQ(format_progress(GetParam().in).line, GetParam().line);
}

// Size is bytes/1024 rounded (1937 gives 2kB); bitrate is bytes*8 over out_time in kilobits of
// 1000 bits (1937*8/0.02322 s gives 667.4); speed is out_time over elapsed, with three significant
// digits in a field at least four wide (0.02322/0.5 gives 0.0464x). fps stays 0.0 up to one second
// here (0.5 s and 1.0 s) and is frames over elapsed afterwards, with one decimal below 10 and
// whole numbers from 10. dup and drop appear only when one of them is non-zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLine,
    ::testing::Values(
        // a run's first second shows no rate yet; the bit rate field keeps its width
        LineCase{"FirstSecond", figures({video(1, 2.8f)}, 0.5, 1937, 23220),
                 "frame=    1 fps=0.0 q=2.8 size=       2kB time=00:00:00.02 bitrate= 667.4kbits/s "
                 "speed=0.0464x"},
        LineCase{
            "WholeFramesPerSecondFromTen", figures({video(50, 2.0f)}, 2.0, 97403, 2000000),
            "frame=   50 fps= 25 q=2.0 size=      95kB time=00:00:02.00 bitrate= 389.6kbits/s speed=   1x"},
        LineCase{
            "OneDecimalBelowTen", figures({video(19, 31.0f)}, 2.0, 0, 2000000),
            "frame=   19 fps=9.5 q=31.0 size=       0kB time=00:00:02.00 bitrate=   0.0kbits/s speed=   1x"},
        // the last report marks the first stream with L; further video streams add their quantiser only
        LineCase{"LastWithSecondVideo",
                 figures({video(75, 1.6f), video(70, -1.0f, 1, 0)}, 3.0, 1 << 20, 3000000, true),
                 "frame=   75 fps= 25 q=1.6 Lq=-1.0 size=    1024kB time=00:00:03.00 bitrate=2796.2kbits/s "
                 "speed=   1x"},
        LineCase{"NoFileNoSizeNoBitrate", figures({video(25, 0.0f)}, 1.0, -1, 1000000, true),
                 "frame=   25 fps=0.0 q=0.0 Lsize=N/A time=00:00:01.00 bitrate=N/A speed=   1x"},
        LineCase{"NothingWrittenYet", figures({video(0, 0.0f)}, 0.2, -1, 0, true),
                 "frame=    0 fps=0.0 q=0.0 Lsize=N/A time=00:00:00.00 bitrate=N/A speed=   0x"},
        LineCase{"AudioOnly", figures({}, 4.0, 65536, 10000000),
                 "size=      64kB time=00:00:10.00 bitrate=  52.4kbits/s speed= 2.5x"},
        // before the start of the output: no bit rate and no speed
        LineCase{"NegativeTime", figures({}, 1.0, 4096, -1500000),
                 "size=       4kB time=-00:00:01.50 bitrate=N/A speed=N/A"},
        LineCase{"NoOutputTime", figures({}, 1.0, 4096, kNoTime),
                 "size=       4kB time=N/A bitrate=N/A speed=N/A"},
        // no stream has an end time: the most negative time, its seconds narrowed to an int; an empty
        // file then has a bit rate of minus zero, which is not below zero and so is printed
        LineCase{"NoStreamEnded", figures({}, 1.0, 0, INT64_MIN + 1),
                 "size=       0kB time=-577014:32:22.77 bitrate=  -0.0kbits/s speed=N/A"},
        LineCase{
            "Duplicates", figures({video(40, 1.0f)}, 2.0, 2048, 2000000, false, 3, 0),
            "frame=   40 fps= 20 q=1.0 size=       2kB time=00:00:02.00 bitrate=   8.2kbits/s dup=3 drop=0 "
            "speed=   1x"},
        LineCase{
            "Drops", figures({video(10, 1.0f)}, 2.0, 2048, 1000000, false, 0, 20),
            "frame=   10 fps=5.0 q=1.0 size=       2kB time=00:00:01.00 bitrate=  16.4kbits/s dup=0 drop=20 "
            "speed= 0.5x"},
        LineCase{"FastSpeedInExponent", figures({}, 0.001, 0, 3600000000LL),
                 "size=       0kB time=01:00:00.00 bitrate=   0.0kbits/s speed=3.6e+06x"},
        LineCase{"LongRun", figures({}, 360000.0, 1LL << 40, 360000LL * 1000000),
                 "size=1073741824kB time=100:00:00.00 bitrate=24433.6kbits/s speed=   1x"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The figure of the stock run above: the quantiser histogram follows the "L", the PSNR follows it.
TEST(ProgressLine, HistogramAndPsnrFollowTheFirstStream) {
    // On the last report a bare L follows the first stream's q with no space, so the next text is
    // glued to it: here the histogram, elsewhere Lq= or Lsize=. The line rounds 75/1.4 = 53.57 to
    // 54 while the fps key keeps two decimals, and size and bitrate are N/A because bytes is -1.
    ProgressFigures f = figures({video(75, 2.0f), video(75, 3.0f, 0, 1)}, 1.4, -1, 3000000, true);
    f.videos[0].psnr = Psnr{45.35, 43.38, 43.66, 44.65};
    f.qp_histogram = "00100000000000000000000000000000";
    ProgressText t = format_progress(f);
    EXPECT_EQ(
        t.line,
        "frame=   75 fps= 54 q=2.0 L00100000000000000000000000000000PSNR=Y:45.35 U:43.38 V:43.66 *:44.65 "
        "q=3.0 size=N/A time=00:00:03.00 bitrate=N/A speed=2.14x");
    EXPECT_EQ(t.keys,
              "frame=75\nfps=53.57\nstream_0_0_q=2.0\nstream_0_0_psnr_y=45.35\nstream_0_0_psnr_u=43.38\n"
              "stream_0_0_psnr_v=43.66\nstream_0_0_psnr_all=44.65\nstream_0_1_q=3.0\nbitrate=N/A\n"
              "total_size=N/A\nout_time_us=3000000\nout_time_ms=3000000\nout_time=00:00:03.000000\n"
              "dup_frames=0\ndrop_frames=0\nspeed=2.14x\nprogress=end\n");
}

// The keys keep the line's padded bitrate text but give total_size in plain bytes; out_time_ms
// repeats the microsecond value, out_time has six decimals, and progress reads continue or end
// according to last. With no video stream the frame, fps and stream keys are left out, and an
// unknown size or time reads N/A.
TEST(ProgressKeys, CarryTheLineFiguresAndUnknowns) {
    EXPECT_EQ(
        format_progress(figures({video(1, 2.8f)}, 0.5, 1937, 23220)).keys,
        "frame=1\nfps=0.00\nstream_0_0_q=2.8\nbitrate= 667.4kbits/s\ntotal_size=1937\nout_time_us=23220\n"
        "out_time_ms=23220\nout_time=00:00:00.023220\ndup_frames=0\ndrop_frames=0\nspeed=0.0464x\n"
        "progress=continue\n");
    EXPECT_EQ(format_progress(figures({}, 0, -1, kNoTime, true, 2, 1)).keys,
              "bitrate=N/A\ntotal_size=N/A\nout_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\ndup_frames=2\n"
              "drop_frames=1\nspeed=N/A\nprogress=end\n");
}

// One time in microseconds with its two expected texts: hundredths for the line and microseconds
// for the keys.
struct ClockCase {
    const char* name;
    int64_t us;
    const char* hundredths;
    const char* micro;
};

class ClockText : public ::testing::TestWithParam<ClockCase> {};

// The fraction is cut, not rounded (59999999 µs gives .99 and .999999), a negative time gets a
// leading minus before its magnitude, and hours are neither wrapped at 24 nor limited to two
// digits (INT64_MIN gives 577014 hours).
TEST_P(ClockText, SplitsAndTruncates) {
    EXPECT_EQ(clock_text(GetParam().us, false), GetParam().hundredths);
    EXPECT_EQ(clock_text(GetParam().us, true), GetParam().micro);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockText,
    ::testing::Values(ClockCase{"Zero", 0, "00:00:00.00", "00:00:00.000000"},
                      ClockCase{"FractionTruncated", 59999999, "00:00:59.99", "00:00:59.999999"},
                      ClockCase{"OneHour", 3600000000LL, "01:00:00.00", "01:00:00.000000"},
                      ClockCase{"Negative", -61010000, "-00:01:01.01", "-00:01:01.010000"},
                      ClockCase{"MostNegative", INT64_MIN, "-577014:32:22.77", "-577014:32:22.775807"}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// totals holds payload bytes per stream kind, file_bytes is the whole output file with -1 for
// unknown, and warning is empty when no warning is expected.
struct SummaryCase {
    const char* name;
    PayloadTotals totals;
    int64_t file_bytes;
    const char* summary;
    const char* warning;
};

// first_pass_only defaults to false, which keeps the -ss / -t / -frames hint in the empty-output
// warning.
PayloadTotals totals(uint64_t video, uint64_t audio, uint64_t subtitle, uint64_t other, uint64_t headers,
                     bool first_pass_only = false) {
    PayloadTotals t;
    t.video = video;
    t.audio = audio;
    t.subtitle = subtitle;
    t.other = other;
    t.headers = headers;
    t.first_pass_only = first_pass_only;
    return t;
}

class RunTotals : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(RunTotals, SummaryAndEmptyWarning) {
    EXPECT_EQ(format_payload_summary(GetParam().totals, GetParam().file_bytes), GetParam().summary);
    EXPECT_EQ(format_empty_output_warning(GetParam().totals), GetParam().warning);
}

// Each kB figure is bytes/1024 rounded to nearest with ties to even: 512 gives 0kB and 1536 gives
// 2kB. Overhead is file bytes over the summed totals minus one, in percent: 97403/(8349+88200)
// gives 0.884525%. It is unknown when the file size is unknown, when the file is smaller than the
// totals (2000 against 3048) or when the totals sum to zero. The empty warning comes only when
// every total, headers included, is zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunTotals,
    ::testing::Values(
        // the overhead is held in single precision: the stock command's 0.884525% for this file
        SummaryCase{"Overhead", totals(8349, 88200, 0, 0, 0), 97403,
                    "video:8kB audio:86kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
                    "0.884525%\n",
                    ""},
        SummaryCase{"NoFile", totals(8349, 0, 0, 0, 47), -1,
                    "video:8kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
                    "unknown\n",
                    ""},
        SummaryCase{"FileSmallerThanPayload", totals(1000, 0, 512, 1536, 0), 2000,
                    "video:1kB audio:0kB subtitle:0kB other streams:2kB global headers:0kB muxing overhead: "
                    "unknown\n",
                    ""},
        SummaryCase{
            "NothingEncoded", totals(0, 0, 0, 0, 0), 0,
            "video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
            "unknown\n",
            "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)\n"},
        SummaryCase{"FirstPassOnly", totals(0, 0, 0, 0, 0, true), 0,
                    "video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
                    "unknown\n",
                    "Output file is empty, nothing was encoded \n"},
        SummaryCase{"HeadersOnlyIsNotEmpty", totals(0, 0, 0, 0, 1500), 0,
                    "video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:1kB muxing overhead: "
                    "unknown\n",
                    ""}),
    [](const ::testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

// The brace fields run file, index, type name, two flags, packet count and bytes, then frame count
// and samples; the cases show the first flag adds the decoded or encoded part and the second adds
// its sample count. Input lines put packets read before frames decoded, output lines put frames
// encoded before packets muxed, a null type prints as (null), and every part ends with "; ".
TEST(RunTotals, PerFileAndPerStreamLines) {
    StreamCounts audio_in{1, 0, "audio", true, true, 44, 88200, 44, 44100};
    EXPECT_EQ(
        format_input_stream_counts(audio_in),
        "  Input stream #1:0 (audio): 44 packets read (88200 bytes); 44 frames decoded (44100 samples); \n");
    StreamCounts copied_in{0, 2, "video", false, false, 25, 230400, 0, 0};
    EXPECT_EQ(format_input_stream_counts(copied_in),
              "  Input stream #0:2 (video): 25 packets read (230400 bytes); \n");
    StreamCounts video_out{0, 0, "video", true, false, 25, 8349, 25, 0};
    EXPECT_EQ(format_output_stream_counts(video_out),
              "  Output stream #0:0 (video): 25 frames encoded; 25 packets muxed (8349 bytes); \n");
    StreamCounts audio_out{0, 1, "audio", true, true, 44, 88200, 44, 44100};
    EXPECT_EQ(format_output_stream_counts(audio_out),
              "  Output stream #0:1 (audio): 44 frames encoded (44100 samples); 44 packets muxed (88200 "
              "bytes); \n");
    StreamCounts unnamed{0, 3, nullptr, false, false, 1, 10, 0, 0};
    EXPECT_EQ(format_output_stream_counts(unnamed),
              "  Output stream #0:3 ((null)): 1 packets muxed (10 bytes); \n");

    // Headings give the file number and name; totals say demuxed for inputs and muxed for outputs.
    EXPECT_EQ(format_file_heading(false, 1, "sine=d=1"), "Input file #1 (sine=d=1):\n");
    EXPECT_EQ(format_file_heading(true, 0, "/tmp/o.nut"), "Output file #0 (/tmp/o.nut):\n");
    EXPECT_EQ(format_file_total(false, 25, 230400), "  Total: 25 packets (230400 bytes) demuxed\n");
    EXPECT_EQ(format_file_total(true, 69, 96549), "  Total: 69 packets (96549 bytes) muxed\n");
}

}  // namespace
