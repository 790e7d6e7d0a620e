// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the command line, traced at the debug level: castora-engine and the stock ffmpeg command must
// take every argument the same way ("Reading option ... matched as ..."), apply each file's options in
// the same order, report the same problems and end with the same status.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_run.h"

#ifndef CASTORA_ENGINE_BIN
#error CASTORA_ENGINE_BIN must name the castora-engine executable
#endif

namespace {

// The lines of the command-line layer; lines of libav objects carry addresses and are left out.
std::string parse_trace(const std::string& err) {
    static const char* const kMarks[] = {"Reading option",         "Parsing a group of options",
                                         "Applying option",        "Successfully parsed a group",
                                         "Finished splitting",     "Unrecognized option",
                                         "Trailing option(s)",     "Missing argument",
                                         "cannot be applied to",   "Expected ",
                                         "which is not within",    "specification for",
                                         "Routing option",         "Error splitting",
                                         "Error parsing option '", "Error parsing global options",
                                         "Failed to set value",    "swscale dimensions"};
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.find("@ 0x") != std::string::npos)
            continue;
        for (const char* mark : kMarks) {
            if (line.find(mark) != std::string::npos) {
                out += line + "\n";
                break;
            }
        }
    }
    return out;
}

struct ParseCase {
    const char* name;
    std::vector<std::string> args;  // after the common options
};

class ParseTraceDiff : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTraceDiff, ArgumentsAreTakenAsByStockTool) {
    std::string trace[2];
    int rc[2] = {0, 0};
    for (int side = 0; side < 2; side++) {
        std::vector<std::string> argv = {side ? "ffmpeg" : CASTORA_ENGINE_BIN, "-hide_banner", "-nostdin",
                                         "-v", "debug"};
        argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
        std::string err;
        rc[side] = run_command(argv, nullptr, &err);
        trace[side] = parse_trace(err);
    }
    EXPECT_NE(trace[1].find("Reading option '-v' ... matched as option 'v'"), std::string::npos) << trace[1];
    EXPECT_EQ(trace[0], trace[1]);
    EXPECT_EQ(rc[0], rc[1]);
}

const std::vector<std::string> kIn = {"-f", "lavfi", "-i", "testsrc=d=0.1:size=32x32"};

std::vector<std::string> in_then(std::vector<std::string> tail) {
    std::vector<std::string> v = kIn;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTraceDiff,
    ::testing::Values(
        // every kind of row, the old short names, libav options for codecs, formats, the scaler and
        // the resampler, a switch turned off and a switch that takes a value
        ParseCase{"EveryKindOfArgument",
                  {"-noy",
                   "-autorotate",
                   "0",
                   "-thread_queue_size",
                   "8",
                   "-f",
                   "lavfi",
                   "-i",
                   "testsrc=d=0.1:size=32x32",
                   "-vframes",
                   "2",
                   "-b:v",
                   "100k",
                   "-vb",
                   "200k",
                   "-strict",
                   "1",
                   "-sws_dither",
                   "ed",
                   "-filter_type",
                   "cubic",
                   "-q:v",
                   "3",
                   "-ss",
                   "0",
                   "-metadata",
                   "title=x",
                   "-disposition:v",
                   "default",
                   "-f",
                   "null",
                   "-"}},
        ParseCase{"SeparatorAndTrailingOptions", in_then({"-f", "null", "-", "--", "-", "-t", "1"})},
        ParseCase{"UnknownOptionWithValue", in_then({"-bogus", "1", "-f", "null", "-"})},
        ParseCase{"UnknownOptionLast", in_then({"-f", "null", "-", "-bogus"})},
        ParseCase{"NoPrefixOnAValueOption", in_then({"-nof", "null", "-f", "null", "-"})},
        ParseCase{"MissingValue", in_then({"-f", "null", "-", "-t"})},
        ParseCase{"InputOptionOnOutput", in_then({"-thread_queue_size", "4", "-f", "null", "-"})},
        ParseCase{"OutputOptionOnInput",
                  {"-frames:v", "1", "-f", "lavfi", "-i", "testsrc=d=0.1", "-f", "null", "-"}},
        ParseCase{"FractionForAnInteger", in_then({"-frames:v", "1.5", "-f", "null", "-"})},
        ParseCase{"BadDuration", in_then({"-t", "x", "-f", "null", "-"})},
        ParseCase{"ScalerGeometryKey", in_then({"-srcw", "5", "-f", "null", "-"})},
        ParseCase{"HandlerFailure", in_then({"-stats_period", "-1", "-f", "null", "-"})}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A refused log level (on the command line, or for the report in FFREPORT) ends the run where it is
// first read: its lines once, with the level's flags not yet in force, and status 1.
TEST(ParseTraceDiff, RefusedLogLevelEndsTheRunAtOnce) {
    struct Refused {
        const char* report_env;  // FFREPORT, or null
        const char* level;
        const char* line;
    };
    const Refused cases[] = {{nullptr, "bogus", "Possible levels are numbers or:"},
                             {nullptr, "level+bogus", "Possible levels are numbers or:"},
                             {nullptr, "repeat+12x", "Possible levels are numbers or:"},
                             {"level=x", "info", "Invalid report file level"}};
    for (const Refused& c : cases) {
        std::string err[2];
        int rc[2] = {0, 0};
        for (int side = 0; side < 2; side++) {
            std::vector<std::string> argv = {"env", "-u", "FFREPORT"};
            if (c.report_env)
                argv = {"env", std::string("FFREPORT=") + c.report_env};
            const std::vector<std::string> tail = {side ? "ffmpeg" : CASTORA_ENGINE_BIN,
                                                   "-hide_banner",
                                                   "-nostdin",
                                                   "-v",
                                                   c.level,
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   "testsrc=d=0.1",
                                                   "-f",
                                                   "null",
                                                   "-"};
            argv.insert(argv.end(), tail.begin(), tail.end());
            rc[side] = run_command(argv, nullptr, &err[side]);
        }
        EXPECT_NE(err[1].find(c.line), std::string::npos) << err[1];
        EXPECT_EQ(err[0], err[1]) << c.level;
        EXPECT_EQ(rc[0], rc[1]) << c.level;
    }
}

}  // namespace
