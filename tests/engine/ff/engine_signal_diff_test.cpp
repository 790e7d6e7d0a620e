// SPDX-License-Identifier: GPL-3.0-or-later
// The stand-alone command under SIGINT and SIGTERM, against the stock command: the run ends through its
// end sequence (last report, totals), says which signal ended it, and the exit status is 255.
#include <gtest/gtest.h>

#include <regex>

#include "engine_run.h"

namespace {

struct SignalCase {
    const char* name;
    const char* signal;
    int number;
};

struct SignalledRun {
    int status = -1;
    std::string err;
};

// Starts the program on an endless paced source, waits (bounded) for its first progress line, sends the
// signal and waits for the end.
SignalledRun run_until_signalled(const std::string& program, const SignalCase& c, const TempDir& dir) {
    const std::string err = dir.file(program == "ffmpeg" ? "stock.err" : "engine.err");
    const std::string script =
        "'" + program + "' -hide_banner -nostdin -re -f lavfi -i testsrc=size=32x24:rate=10 " +
        "-f null - 2>'" + err + "' & p=$!; " + "i=0; while [ $i -lt 400 ] && ! grep -q 'frame=' '" + err +
        "'; do sleep 0.05; i=$((i+1)); done; " + "kill -" + c.signal + " $p; wait $p; echo $?";
    SignalledRun r;
    std::string out;
    if (run_command({"sh", "-c", script}, &out) != 0)
        return r;
    r.status = std::stoi(out);
    r.err = std::regex_replace(read_file(err), std::regex("\r"), "\n");
    return r;
}

class SignalDiff : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDiff, RunEndsThroughItsEndSequenceWithStatus255) {
    TempDir dir;
    const std::string last_line =
        "Exiting normally, received signal " + std::to_string(GetParam().number) + ".\n";
    for (const std::string& program : {std::string("ffmpeg"), std::string(CASTORA_ENGINE_BIN)}) {
        SignalledRun r = run_until_signalled(program, GetParam(), dir);
        EXPECT_EQ(r.status, 255) << program << "\n" << r.err;
        ASSERT_GE(r.err.size(), last_line.size()) << program;
        EXPECT_EQ(r.err.substr(r.err.size() - last_line.size()), last_line) << program << "\n" << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(Lsize=N/A time=\S+ bitrate=N/A speed=)")))
            << program << "\n"
            << r.err;
        EXPECT_NE(r.err.find("muxing overhead: unknown\n"), std::string::npos) << program << "\n" << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDiff,
                         ::testing::Values(SignalCase{"Interrupt", "INT", 2},
                                           SignalCase{"Terminate", "TERM", 15}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
