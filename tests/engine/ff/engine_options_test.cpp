// SPDX-License-Identifier: GPL-3.0-or-later
// Bad command lines and bad inputs: each run ends with the tool's message and failure status, and the
// next run in the same process works.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

extern "C" {
#include <libavutil/log.h>
}

#include "engine_run.h"
#include "ff/engine.h"
#include "ff/ffmpeg.h"

namespace {

// One failing command line. name becomes the test's name, so it must be a valid test identifier.
struct BadCase {
    const char* name;
    std::vector<std::string> args;  // "{tmp}" is replaced by the test's folder
    // Looked up as a substring, so a message can also span several log lines.
    const char* message;            // expected in the run's log
};

// Replaces only the first "{tmp}" in each argument. For example "{tmp}/missing.mp4" becomes
// dir.path followed by "/missing.mp4". Arguments without the marker are copied unchanged.
std::vector<std::string> expand(const std::vector<std::string>& args, const TempDir& dir) {
    std::vector<std::string> out;
    for (std::string a : args) {
        size_t p = a.find("{tmp}");
        if (p != std::string::npos)
            a.replace(p, 5, dir.path);
        out.push_back(a);
    }
    return out;
}

class EngineBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(EngineBadInput, RunEndsWithToolMessageAndNextRunWorks) {
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    {
        // a truncated file: the first bytes of a real MP4 whose index is at the end
        EngineRun made = run_engine(
            {"-f", "lavfi", "-i", "testsrc=d=1:size=64x48", "-c:v", "mpeg4", dir.file("whole.mp4")});
        ASSERT_EQ(made.status, 0) << made.log;
        std::string whole = read_file(dir.file("whole.mp4"));
        // Keeps the first third of the file. The index is at the end, so the cut file has no
        // index.
        std::ofstream(dir.file("truncated.mp4"), std::ios::binary) << whole.substr(0, whole.size() / 3);
    }
    const BadCase& c = GetParam();
    // Every case runs in the same process as the setup run and the good run, so any state a failed
    // run leaves behind shows up in the good run.
    EngineRun bad = run_engine(expand(c.args, dir));
    EXPECT_NE(bad.log.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in:\n"
                                                          << bad.log;
    EXPECT_EQ(bad.status, 1) << bad.log;
    EXPECT_EQ(bad.ret, 0) << "option and open failures end the run with result 0";

    // A good run straight after the failure shows that the failure left no state behind that would
    // break the next run.
    EngineRun good = run_engine(
        {"-f", "lavfi", "-i", "testsrc=d=0.2:size=64x48", "-f", "framemd5", "-y", dir.file("good.md5")});
    EXPECT_EQ(good.status, 0) << good.log;
    // The first data row of stream 0 at time 0, which proves the good run really decoded and wrote
    // frames.
    EXPECT_NE(read_file(dir.file("good.md5")).find("0,          0,          0,        1,"),
              std::string::npos);
}

// A short, finite source, so the cases that get as far as transcoding end quickly.
const std::vector<std::string> kLavfi = {"-f", "lavfi", "-i", "testsrc=d=0.2:size=64x48"};

// Puts the shared lavfi input first and the case's own options after it. tail is taken by value
// and appended.
std::vector<std::string> with_input(std::vector<std::string> tail) {
    std::vector<std::string> v = kLavfi;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// UnknownOption and UnknownOptionWithoutArgument cover an unknown name before and after the
// output. OutputOptionOnInput puts -vframes ahead of -i. UnreachableRtmpHost targets port 1 on
// loopback and expects the connection to be refused. SplitFailureNamesItsStep repeats the
// MissingArgument command but also checks the closing line that follows the message. The last
// lambda turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineBadInput,
    ::testing::Values(
        BadCase{"UnknownOption", with_input({"-bogus_option", "1", "-f", "null", "-"}),
                "Unrecognized option 'bogus_option'."},
        BadCase{"UnknownOptionWithoutArgument", with_input({"-f", "null", "-", "-bogus_flag"}),
                "Unrecognized option 'bogus_flag'."},
        BadCase{
            "InputOptionOnOutput", with_input({"-thread_queue_size", "8", "-f", "null", "-"}),
            "cannot be applied to output url - -- you are trying to apply an input option to an output file"},
        BadCase{"OutputOptionOnInput",
                {"-vframes", "3", "-f", "lavfi", "-i", "testsrc=d=0.2", "-f", "null", "-"},
                "cannot be applied to input url testsrc=d=0.2"},
        BadCase{"MalformedNumber", with_input({"-frames:v", "abc", "-f", "null", "-"}),
                "Expected number for frames:v but found: abc"},
        BadCase{"NumberOutOfRange", with_input({"-max_muxing_queue_size", "1e12", "-f", "null", "-"}),
                "which is not within"},
        BadCase{"MalformedTime", with_input({"-t", "1:2:x", "-f", "null", "-"}),
                "Invalid duration specification for t: 1:2:x"},
        BadCase{"BadStreamSpecifierInMap", with_input({"-map", "0:x", "-f", "null", "-"}),
                "Stream map '0:x' matches no streams."},
        BadCase{"MapOfMissingFile", with_input({"-map", "3:v", "-f", "null", "-"}),
                "Invalid input file index: 3."},
        BadCase{"BadSpecifierInCodecOption", with_input({"-b:q", "100k", "-f", "null", "-"}),
                "Invalid stream specifier: q."},
        BadCase{"BadSpecifierInPerStreamOption", with_input({"-c:q", "rawvideo", "-f", "null", "-"}),
                "Invalid stream specifier: q."},
        BadCase{"MissingInput", {"-i", "{tmp}/missing.mp4", "-f", "null", "-"}, "No such file or directory"},
        BadCase{"UnknownInputFormat",
                {"-f", "nosuchformat", "-i", "x", "-f", "null", "-"},
                "Unknown input format: 'nosuchformat'"},
        BadCase{"InputProtocolTypo",
                {"-i", "rtmpx://127.0.0.1/live/x", "-f", "null", "-"},
                "Did you mean file:rtmpx://127.0.0.1/live/x?"},
        BadCase{"OutputProtocolTypo", with_input({"-f", "flv", "rtmpx://127.0.0.1/live/x"}),
                "rtmpx://127.0.0.1/live/x: Protocol not found"},
        BadCase{"UnreachableRtmpHost",
                with_input({"-c:v", "libx264", "-f", "flv", "rtmp://127.0.0.1:1/live/x"}),
                "Connection refused"},
        BadCase{"UnwritableOutput", with_input({"-y", "{tmp}/no/such/dir/out.nut"}),
                "No such file or directory"},
        BadCase{"TruncatedInput", {"-i", "{tmp}/truncated.mp4", "-f", "null", "-"}, "moov atom not found"},
        BadCase{"MissingArgument", with_input({"-f", "null", "-", "-i"}), "Missing argument for option 'i'."},
        BadCase{"UnknownEncoder", with_input({"-c:v", "nosuchcodec", "-f", "null", "-"}),
                "Unknown encoder 'nosuchcodec'"},
        BadCase{"UnknownPixelFormat", with_input({"-pix_fmt", "nosuchfmt", "-f", "null", "-"}),
                "Unknown pixel format requested: nosuchfmt."},
        BadCase{"NoOutputFile", kLavfi, "At least one output file must be specified"},
        BadCase{"BadFilterGraph", with_input({"-vf", "nosuchfilter", "-f", "null", "-"}),
                "Error reinitializing filters!"},
        BadCase{"StopBeforeStart", with_input({"-ss", "2", "-to", "1", "-f", "null", "-"}),
                "-to value smaller than -ss; aborting."},
        // the old names of the capture options reach the input that follows, whose demuxer has neither
        BadCase{"OldChannelOptionReachesTheInput",
                {"-vc", "1", "-f", "lavfi", "-i", "testsrc=d=0.2", "-f", "null", "-"},
                "Option channel not found."},
        BadCase{"OldStandardOptionReachesTheInput",
                {"-tvstd", "pal", "-f", "lavfi", "-i", "testsrc=d=0.2", "-f", "null", "-"},
                "Option standard not found."},
        // the closing line names the step of the command line that failed, as the stock tool's does
        BadCase{"SplitFailureNamesItsStep", with_input({"-f", "null", "-", "-i"}),
                "Missing argument for option 'i'.\nError splitting the argument list: Invalid argument\n"},
        BadCase{"GlobalOptionFailureNamesItsStep", with_input({"-stats_period", "-1", "-f", "null", "-"}),
                "Failed to set value '-1' for option 'stats_period': Invalid argument\n"
                "Error parsing global options: Invalid argument\n"},
        BadCase{"ComplexGraphFailureHasItsOwnLine",
                with_input({"-filter_complex", "nosuchfilter", "-f", "null", "-"}),
                "Error initializing complex filters.\nInvalid argument\n"},
        BadCase{"UnconnectedGraphOutput",
                with_input({"-filter_complex", "split=2[a][b]", "-map", "[a]", "-f", "null", "-"}),
                "Filter split has an unconnected output"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// A device belongs to its run, also to a run that failed: the next run may make one of the same name.
// (OpenCL on the processor, package pocl-opencl-icd.)
TEST(EngineDevices, ReleasedAtTheEndOfAFailedRun) {
    // The first run creates an OpenCL device named x and then fails on the missing input. The
    // second run creates a device of the same name, which only works if the failed run released
    // it.
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    EngineRun failed =
        run_engine({"-init_hw_device", "opencl=x", "-i", dir.file("missing.mp4"), "-f", "null", "-"});
    ASSERT_EQ(failed.status, 1) << failed.log;
    // If device creation itself failed, the check below would show nothing about release. So the
    // test stops here and names the package it needs.
    ASSERT_EQ(failed.log.find("Device creation failed"), std::string::npos)
        << "OpenCL on the processor (pocl-opencl-icd) is needed:\n"
        << failed.log;
    EngineRun next =
        run_engine({"-init_hw_device", "opencl=x", "-f", "lavfi", "-i", "testsrc=d=0.2:size=64x48", "-vf",
                    "format=yuv420p,hwupload,hwdownload,format=yuv420p", "-f", "null", "-"});
    EXPECT_EQ(next.status, 0) << next.log;
}

// Same shape as BadCase, except that the run must succeed and message is a warning or a line that
// only a successful setup prints.
struct WarningCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class EngineWarnings : public ::testing::TestWithParam<WarningCase> {};

// Each case must print its message and still end with status 0.
TEST_P(EngineWarnings, RunSucceedsWithWarning) {
    capture_engine_log(AV_LOG_INFO);
    const WarningCase& c = GetParam();
    EngineRun r = run_engine(c.args);
    EXPECT_NE(r.log.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in:\n" << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
}

// SampleRateOnOutputIsAccepted checks only that the output header is printed, which shows
// -sample_rate on an output did not fail. PresetIsNotPre checks that the libx264 mapping line
// appears, which shows -preset reached the encoder instead of being matched to -pre.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineWarnings,
    ::testing::Values(
        WarningCase{"AmbiguousBitrate", with_input({"-b", "100k", "-f", "null", "-"}),
                    "Please use -b:a or -b:v, -b is ambiguous"},
        WarningCase{"TrailingOptions", with_input({"-f", "null", "-", "-t", "1"}),
                    "Trailing option(s) found in the command: may be ignored."},
        WarningCase{"DurationAndStop", with_input({"-t", "1", "-to", "2", "-f", "null", "-"}),
                    "-t and -to cannot be used together; using -t."},
        WarningCase{
            "PerStreamOptionTwice", with_input({"-c:v", "rawvideo", "-c", "rawvideo", "-f", "null", "-"}),
            "Multiple c options specified for stream 0, only the last option '-c rawvideo' will be used."},
        WarningCase{"SampleRateOnOutputIsAccepted",
                    {"-f", "lavfi", "-i", "sine=d=0.2", "-sample_rate", "44100", "-f", "null", "-"},
                    "Output #0, null"},
        WarningCase{"PresetIsNotPre",
                    with_input({"-c:v", "libx264", "-preset", "veryfast", "-f", "null", "-"}),
                    "Stream #0:0 -> #0:0 (rawvideo (native) -> h264 (libx264))"}),
    [](const ::testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

// The client's publish options are placed after both inputs and before out.flv, so they apply to
// that output. -pix_fmt comes after out.flv and belongs to the null output. The run passes only if
// no option is reported as unused or unrecognized and the flv output gets libx264 video and aac
// audio.
TEST(EngineOptions, EveryClientOptionIsRoutedWithoutUnusedWarnings) {
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    EngineRun r =
        run_engine(join_args({{"-f", "lavfi", "-rtbufsize", "1K", "-i", "testsrc=size=160x90:rate=30:d=1",
                               "-f", "lavfi", "-rtbufsize", "1K", "-i", "sine=d=1"},
                              client_publish_options(),
                              {"-y", dir.file("out.flv"), "-pix_fmt", "yuv420p", "-f", "null", "-"}}));
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.log.find("has not been used"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Unrecognized"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Stream #0:0 -> #0:0 (rawvideo (native) -> h264 (libx264))"), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("Stream #1:0 -> #0:1 (pcm_s16le (native) -> aac (native))"), std::string::npos)
        << r.log;
}

TEST(EngineOptions, InformationalOptionEndsRunWithSuccess) {
    capture_engine_log(AV_LOG_INFO);
    // -version prints its information and ends the run with success.
    EngineRun r = run_engine({"-version"});
    EXPECT_EQ(r.status, 0) << r.log;
    // The flag stays raised after the run. BackgroundRun and the loop tests lower it before their
    // own runs.
    EXPECT_EQ(app_exit_requested.load(), 1) << "informational options raise the stop flag";
    // a run with files and an informational option leaves the loop at once: with an endless source it
    // returns only because of that
    r = run_engine({"-f", "lavfi", "-i", "testsrc", "-f", "null", "-", "-version"});
    EXPECT_EQ(r.status, 0);
    capture_engine_log(AV_LOG_INFO);  // the informational options install their own log callback
}

TEST(EngineOptions, TableKnowsEveryToolOptionWithItsKind) {
    const char* const names[] = {"L",
                                 "h",
                                 "?",
                                 "help",
                                 "-help",
                                 "version",
                                 "buildconf",
                                 "formats",
                                 "muxers",
                                 "demuxers",
                                 "devices",
                                 "codecs",
                                 "decoders",
                                 "encoders",
                                 "bsfs",
                                 "protocols",
                                 "filters",
                                 "pix_fmts",
                                 "layouts",
                                 "sample_fmts",
                                 "colors",
                                 "sources",
                                 "sinks",
                                 "hwaccels",
                                 "loglevel",
                                 "v",
                                 "report",
                                 "max_alloc",
                                 "cpuflags",
                                 "hide_banner",
                                 "y",
                                 "n",
                                 "ignore_unknown",
                                 "copy_unknown",
                                 "benchmark",
                                 "benchmark_all",
                                 "progress",
                                 "stdin",
                                 "timelimit",
                                 "dump",
                                 "hex",
                                 "vsync",
                                 "frame_drop_threshold",
                                 "async",
                                 "adrift_threshold",
                                 "copyts",
                                 "start_at_zero",
                                 "copytb",
                                 "dts_delta_threshold",
                                 "dts_error_threshold",
                                 "xerror",
                                 "abort_on",
                                 "filter_threads",
                                 "filter_complex",
                                 "filter_complex_threads",
                                 "lavfi",
                                 "filter_complex_script",
                                 "auto_conversion_filters",
                                 "stats",
                                 "debug_ts",
                                 "max_error_rate",
                                 "bits_per_raw_sample",
                                 "intra",
                                 "sameq",
                                 "same_quant",
                                 "deinterlace",
                                 "psnr",
                                 "vstats",
                                 "vstats_file",
                                 "vstats_version",
                                 "qphist",
                                 "vol",
                                 "vc",
                                 "tvstd",
                                 "isync",
                                 "sdp_file",
                                 "init_hw_device",
                                 "filter_hw_device",
                                 "f",
                                 "c",
                                 "codec",
                                 "t",
                                 "to",
                                 "ss",
                                 "bitexact",
                                 "tag",
                                 "r",
                                 "s",
                                 "pix_fmt",
                                 "vn",
                                 "vcodec",
                                 "top",
                                 "vtag",
                                 "ar",
                                 "ac",
                                 "an",
                                 "acodec",
                                 "sample_fmt",
                                 "channel_layout",
                                 "sn",
                                 "scodec",
                                 "dcodec",
                                 "dn",
                                 "sseof",
                                 "seek_timestamp",
                                 "accurate_seek",
                                 "itsoffset",
                                 "itsscale",
                                 "re",
                                 "reinit_filter",
                                 "dump_attachment",
                                 "stream_loop",
                                 "discard",
                                 "thread_queue_size",
                                 "find_stream_info",
                                 "hwaccel",
                                 "hwaccel_device",
                                 "hwaccel_output_format",
                                 "autorotate",
                                 "guess_layout_max",
                                 "fix_sub_duration",
                                 "canvas_size",
                                 "pre",
                                 "map",
                                 "map_channel",
                                 "map_metadata",
                                 "map_chapters",
                                 "fs",
                                 "timestamp",
                                 "metadata",
                                 "program",
                                 "dframes",
                                 "target",
                                 "shortest",
                                 "apad",
                                 "copyinkf",
                                 "copypriorss",
                                 "frames",
                                 "q",
                                 "qscale",
                                 "profile",
                                 "filter",
                                 "filter_script",
                                 "attach",
                                 "disposition",
                                 "vframes",
                                 "aspect",
                                 "rc_override",
                                 "timecode",
                                 "pass",
                                 "passlogfile",
                                 "vf",
                                 "intra_matrix",
                                 "inter_matrix",
                                 "chroma_intra_matrix",
                                 "force_fps",
                                 "streamid",
                                 "force_key_frames",
                                 "ab",
                                 "b",
                                 "autoscale",
                                 "aframes",
                                 "aq",
                                 "atag",
                                 "af",
                                 "stag",
                                 "muxdelay",
                                 "muxpreload",
                                 "time_base",
                                 "enc_time_base",
                                 "bsf",
                                 "absf",
                                 "vbsf",
                                 "apre",
                                 "vpre",
                                 "spre",
                                 "fpre",
                                 "max_muxing_queue_size",
                                 "muxing_queue_data_threshold",
                                 "fps_mode",
                                 "stats_period",
                                 "recast_media",
                                 "ch_layout",
                                 "dispositions"};
    // Each name must have a row in the engine's option table.
    for (const char* name : names)
        EXPECT_NE(find_option(engine_option_rows(), name), nullptr) << name;
    // the 179 rows of the tool's line, and the options that the tool of the linked libraries added
    EXPECT_GE(engine_option_rows().size(), 179u);
    EXPECT_NE(find_option(engine_option_rows(), "dispositions"), nullptr);

    struct Kind {
        const char* name;
        ValueKind kind;
        Placement placement;
        bool needs_value;
        bool per_stream;
    };
    // Expected kind, placement, whether a value is needed, and whether the option is set per
    // stream, for a sample of rows.
    const Kind kinds[] = {
        {"thread_queue_size", ValueKind::Int, Placement::Input, true, false},
        {"b", ValueKind::Action, Placement::Output, true, false},
        {"force_key_frames", ValueKind::Text, Placement::Output, true, true},
        {"pix_fmt", ValueKind::Text, Placement::AnyFile, true, true},
        {"stats", ValueKind::Switch, Placement::Global, false, false},
        {"autorotate", ValueKind::Switch, Placement::Input, true, true},
        {"t", ValueKind::Time, Placement::AnyFile, true, false},
        {"version", ValueKind::Info, Placement::Global, false, false},
    };
    for (const Kind& k : kinds) {
        const OptionRow* row = find_option(engine_option_rows(), k.name);
        ASSERT_NE(row, nullptr) << k.name;
        EXPECT_EQ(row->kind, k.kind) << k.name;
        EXPECT_EQ(row->placement, k.placement) << k.name;
        EXPECT_EQ(row->needs_value, k.needs_value) << k.name;
        // An option counts as per stream exactly when its row's target holds a StreamList.
        EXPECT_EQ(std::holds_alternative<StreamList>(row->target), k.per_stream) << k.name;
    }
    // "-preset" is not "-pre": names are compared whole up to a ':'
    EXPECT_EQ(find_option(engine_option_rows(), "preset"), nullptr);
    // The lookup drops the stream specifier after ':', so "b:v" finds the row named "b".
    EXPECT_STREQ(find_option(engine_option_rows(), "b:v")->name, "b");
}

// -y and -n are process-wide and keep the last value given; "-noy" clears a -y of an earlier run.
TEST(EngineOptions, ExistingOutputNeedsOverwriteWhichThenCarriesOver) {
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    // A one-byte file, so the output name already exists.
    std::ofstream(dir.file("exists.nut"), std::ios::binary) << "x";
    // -noy clears any -y left by earlier runs in this process, so the existing file stops the run
    // with status 1.
    EngineRun r = run_engine(with_input({"-noy", dir.file("exists.nut")}));
    EXPECT_NE(r.log.find("File '" + dir.file("exists.nut") + "' already exists. Exiting."), std::string::npos)
        << r.log;
    EXPECT_EQ(r.status, 1);
    r = run_engine(with_input({"-y", dir.file("exists.nut")}));
    EXPECT_EQ(r.status, 0) << r.log;
    // No -y is given here. The run still overwrites because the -y of the previous run is still in
    // force.
    r = run_engine(with_input({dir.file("exists.nut")}));
    EXPECT_EQ(r.status, 0) << "-y given once stays in force: " << r.log;
}

}  // namespace
