// SPDX-License-Identifier: GPL-3.0-or-later
// Informational options: castora-engine and the stock ffmpeg command, linked with the same libraries,
// must print the same bytes on standard output and end with the same status; the -report file must
// start with the same header lines.
#include <gtest/gtest.h>

#include <cctype>

#include <cstdlib>
#include <regex>

#include "engine_run.h"

#ifndef CASTORA_ENGINE_BIN
#error CASTORA_ENGINE_BIN must name the castora-engine executable
#endif

namespace {

const char kStock[] = "ffmpeg";

struct Side {
    int rc = 0;
    std::string out, err;
};

Side run_side(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program, "-hide_banner"};
    argv.insert(argv.end(), args.begin(), args.end());
    Side s;
    s.rc = run_command(argv, &s.out, &s.err);
    return s;
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The first line where two texts part, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    size_t start = a.rfind('\n', i == 0 ? 0 : i - 1);
    start = start == std::string::npos ? 0 : start + 1;
    auto line = [&](const std::string& t) { return t.substr(start, t.find('\n', start) - start); };
    return "at byte " + std::to_string(i) + "\n  engine: " + line(a) + "\n  stock:  " + line(b);
}

class ListingDiff : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ListingDiff, SameBytesAsStockTool) {
    const std::vector<std::string>& args = GetParam();
    Side stock = run_side(kStock, args);
    Side engine = run_side(CASTORA_ENGINE_BIN, args);
    ASSERT_FALSE(stock.out.empty() && stock.err.empty())
        << "the stock command printed nothing for " << joined(args);
    EXPECT_EQ(engine.rc, stock.rc) << joined(args) << "\n" << engine.err;
    EXPECT_TRUE(engine.out == stock.out)
        << joined(args) << ": " << engine.out.size() << " bytes against " << stock.out.size() << ", "
        << first_difference(engine.out, stock.out);
}

// Every listing, help on every kind of component (with the component features that change the layout:
// hardware devices, frame rates, channel layouts, dynamic pads, timeline, slice threads, child classes),
// and the ways a help topic can be wrong.
INSTANTIATE_TEST_SUITE_P(
    Informational, ListingDiff,
    ::testing::Values(
        std::vector<std::string>{"-formats"}, std::vector<std::string>{"-muxers"},
        std::vector<std::string>{"-demuxers"}, std::vector<std::string>{"-devices"},
        std::vector<std::string>{"-codecs"}, std::vector<std::string>{"-decoders"},
        std::vector<std::string>{"-encoders"}, std::vector<std::string>{"-bsfs"},
        std::vector<std::string>{"-protocols"}, std::vector<std::string>{"-filters"},
        std::vector<std::string>{"-pix_fmts"}, std::vector<std::string>{"-layouts"},
        std::vector<std::string>{"-sample_fmts"}, std::vector<std::string>{"-dispositions"},
        std::vector<std::string>{"-colors"}, std::vector<std::string>{"-hwaccels"},
        std::vector<std::string>{"-buildconf"}, std::vector<std::string>{"-L"},
        std::vector<std::string>{"-sources"}, std::vector<std::string>{"-sinks"},
        std::vector<std::string>{"-sources", "lavfi"}, std::vector<std::string>{"-sinks", "opengl"},
        std::vector<std::string>{"-sources", "pulse,server=127.0.0.1:1"},
        std::vector<std::string>{"-sources", "pulse,server=a:port=1"},
        std::vector<std::string>{"-h", "encoder=libx264"}, std::vector<std::string>{"-h", "encoder=aac"},
        std::vector<std::string>{"-h", "encoder=ac3"}, std::vector<std::string>{"-h", "encoder=mpeg1video"},
        std::vector<std::string>{"-h", "encoder=h264_vaapi"},
        std::vector<std::string>{"-h", "encoder=h264_nvenc"}, std::vector<std::string>{"-h", "encoder=ass"},
        std::vector<std::string>{"-h", "encoder=h264"}, std::vector<std::string>{"-h", "decoder=h264"},
        std::vector<std::string>{"-h", "decoder=rawvideo"}, std::vector<std::string>{"-h", "decoder=hevc"},
        std::vector<std::string>{"-h", "demuxer=mov"}, std::vector<std::string>{"-h", "demuxer=v4l2"},
        std::vector<std::string>{"-h", "muxer=mp4"}, std::vector<std::string>{"-h", "muxer=srt"},
        std::vector<std::string>{"-h", "filter=scale"}, std::vector<std::string>{"-h", "filter=amix"},
        std::vector<std::string>{"-h", "filter=concat"}, std::vector<std::string>{"-h", "filter=nullsrc"},
        std::vector<std::string>{"-h", "filter=overlay"}, std::vector<std::string>{"-h", "filter=hflip"},
        std::vector<std::string>{"-h", "filter=buffersink"},
        std::vector<std::string>{"-h", "bsf=h264_mp4toannexb"}, std::vector<std::string>{"-h", "bsf=null"},
        std::vector<std::string>{"-h", "protocol=tcp"}, std::vector<std::string>{"-h", "protocol=rtmp"},
        std::vector<std::string>{"-h", "filter=nosuch"}, std::vector<std::string>{"-h", "encoder=nosuch"},
        std::vector<std::string>{"-h", "decoder="}, std::vector<std::string>{"-h", "muxer"},
        std::vector<std::string>{"-h", "bsf"}, std::vector<std::string>{"-h", "protocol"},
        std::vector<std::string>{"-h", "filter"}, std::vector<std::string>{"-formats", "-codecs"}),
    // The case's name is its arguments, letters and digits kept and each run of others made one '_'.
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
        std::string name;
        for (const std::string& arg : info.param)
            for (char c : " " + arg) {
                const bool kept = std::isalnum(static_cast<unsigned char>(c));
                if (kept)
                    name += c;
                else if (!name.empty() && name.back() != '_')
                    name += '_';
            }
        return name;
    });

// -version names the program's build: its compiler and year are this build's, the rest (release, library
// configuration and versions) is the linked libraries' and must be the stock command's.
TEST(ListingDiff, VersionMatchesStockToolApartFromTheBuild) {
    Side stock = run_side(kStock, {"-version"});
    Side engine = run_side(CASTORA_ENGINE_BIN, {"-version"});
    auto normalise = [](const std::string& s) {
        std::string t =
            std::regex_replace(s, std::regex("Copyright \\(c\\) 2000-[0-9]{4}"), "Copyright (c) 2000-YEAR");
        return std::regex_replace(t, std::regex("\nbuilt with [^\n]*"), "\nbuilt with COMPILER");
    };
    EXPECT_EQ(engine.rc, stock.rc);
    EXPECT_EQ(normalise(engine.out), normalise(stock.out));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        v.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return v;
}

// -h, -h long and -h full list the engine's own option table in the stock layout: every line the engine
// prints is the stock command's line, in the same order, and the only stock lines it lacks are options that
// the stock command has and the engine does not accept (yet).
TEST(ListingDiff, HelpListsOptionsInTheStockLayout) {
    const std::vector<std::string> not_in_engine = {"-isync ", "-bits_per_raw_sample "};
    for (const char* topic : {"", "long", "full"}) {
        std::vector<std::string> args = {"-h"};
        if (*topic)
            args.push_back(topic);
        std::vector<std::string> stock = lines(run_side(kStock, args).out);
        std::vector<std::string> engine = lines(run_side(CASTORA_ENGINE_BIN, args).out);
        size_t si = 0;
        for (const std::string& line : engine) {
            // a global option of the engine that the stock command has per stream
            if (line.rfind("-bits_per_raw_sample ", 0) == 0)
                continue;
            while (si < stock.size() && stock[si] != line) {
                bool known = false;
                for (const std::string& opt : not_in_engine)
                    known |= stock[si].rfind(opt, 0) == 0;
                EXPECT_TRUE(known) << "-h " << topic << ": the engine lacks the stock line: " << stock[si];
                si++;
            }
            ASSERT_LT(si, stock.size()) << "-h " << topic << ": not a stock line, or out of order: " << line;
            si++;
        }
    }
}

// The report file starts with the program's start line, the file name, the file's log level and the
// command line, quoted for a shell, exactly as the stock command writes them.
TEST(ReportDiff, HeaderLinesMatchStockTool) {
    TempDir dir;
    const std::vector<std::string> args = {"-nostdin",
                                           "-loglevel",
                                           "quiet",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc=d=0.1",
                                           "-metadata",
                                           "title=a b \"c\" $d `e` \\f",
                                           "-metadata",
                                           "x=\xc3\xa9\t",
                                           "-metadata",
                                           "y=a:b,c@d+e",
                                           "-f",
                                           "null",
                                           "-"};
    std::string headers[2];
    for (int side = 0; side < 2; side++) {
        std::string file = dir.file(side ? "stock.log" : "engine.log");
        setenv("FFREPORT", ("file=" + file + ":level=40").c_str(), 1);
        Side s = run_side(side ? kStock : CASTORA_ENGINE_BIN, args);
        unsetenv("FFREPORT");
        ASSERT_EQ(s.rc, 0) << s.err;
        std::string text = read_file(file);
        // lines 3 to 5: "Log level: ...", "Command line:", the command line with its first word (the
        // program as invoked) dropped
        size_t p = text.find('\n', text.find('\n') + 1) + 1;
        std::string h = text.substr(p);
        size_t cmd = h.find("Command line:\n");
        ASSERT_NE(cmd, std::string::npos) << text.substr(0, 500);
        size_t first_word = h.find(' ', cmd + 14);
        size_t eol = h.find('\n', first_word);
        headers[side] = h.substr(0, cmd + 14) + h.substr(first_word, eol - first_word);
    }
    EXPECT_EQ(headers[0], headers[1]);
    EXPECT_NE(headers[1].find("Log level: 40\n"), std::string::npos) << headers[1];
}

}  // namespace

namespace {

// Standard error of a transcode with its carriage returns as line ends, and the parts that differ by
// necessity removed: object addresses, timings, the output's name and the progress lines (whose first
// one the engine prints only after its first report period).
std::string diagnostic_lines(const std::string& err) {
    std::string text = std::regex_replace(err, std::regex("\r"), "\n");
    text = std::regex_replace(text, std::regex("@ 0x[0-9a-f]+"), "@ 0x");
    text = std::regex_replace(text, std::regex("bench: +[0-9]+ user +[0-9]+ sys +[0-9]+ real"), "bench:");
    std::string out, previous;
    std::smatch m;
    static const std::regex repeated("    Last message repeated ([0-9]+) times");
    for (const std::string& line : lines(text)) {
        // identical lines collapse by chance (equal timings): written out again
        if (std::regex_match(line, m, repeated)) {
            for (int i = std::stoi(m[1]); i > 0; i--)
                out += previous;
            continue;
        }
        if (line.rfind("frame=", 0) == 0 || line.rfind("size=", 0) == 0 || line.rfind("Output #0", 0) == 0 ||
            line.rfind("video:", 0) == 0 || line.find("Qavg") != std::string::npos)
            continue;
        previous = line + "\n";
        out += previous;
    }
    return out;
}

struct DiagCase {
    const char* name;
    std::vector<std::string> args;  // between the common options and the output file
};

class DiagnosticDiff : public ::testing::TestWithParam<DiagCase> {};

// -debug_ts (demuxer, demuxer+ffmpeg, decoder, filter, encoder and muxer lines) and -benchmark_all (the
// task of every measurement) trace the same steps in the same order as the stock command.
TEST_P(DiagnosticDiff, TraceLinesMatchStockTool) {
    TempDir dir;
    std::string stock_err, engine_err;
    for (int side = 0; side < 2; side++) {
        std::vector<std::string> args = {"-nostdin", "-bitexact", "-threads", "1"};
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        args.insert(args.end(),
                    {"-debug_ts", "-benchmark_all", "-y", dir.file(side ? "stock.mp4" : "engine.mp4")});
        Side s = run_side(side ? kStock : CASTORA_ENGINE_BIN, args);
        ASSERT_EQ(s.rc, 0) << s.err;
        (side ? stock_err : engine_err) = diagnostic_lines(s.err);
    }
    EXPECT_NE(stock_err.find("demuxer+ffmpeg -> "), std::string::npos);
    EXPECT_EQ(engine_err, stock_err);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, DiagnosticDiff,
    ::testing::Values(
        DiagCase{"IntraVideo", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:d=1", "-c:v", "mpeg4"}},
        DiagCase{"DelayedVideo", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:d=2", "-c:v", "libx264"}},
        DiagCase{"Audio", {"-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "aac"}}),
    [](const ::testing::TestParamInfo<DiagCase>& info) { return std::string(info.param.name); });

// -psnr puts the encoder's PSNR in the progress line (the stream totals in the last one) and in each
// -vstats line; -qphist adds the histogram of quantisers after the last report's "L".
TEST(DiagnosticDiff, PsnrAndVstatsMatchStockTool) {
    TempDir dir;
    std::string last_line[2], vstats[2];
    for (int side = 0; side < 2; side++) {
        std::string stats = dir.file(side ? "stock.vstats" : "engine.vstats");
        Side s = run_side(side ? kStock : CASTORA_ENGINE_BIN,
                          {"-nostdin", "-bitexact", "-threads", "1", "-f", "lavfi", "-i",
                           "testsrc=size=64x48:rate=5:d=1", "-c:v", "mpeg4", "-psnr", "-qphist",
                           "-vstats_file", stats, "-y", dir.file(side ? "stock.mp4" : "engine.mp4")});
        ASSERT_EQ(s.rc, 0) << s.err;
        std::smatch m;
        std::string err = std::regex_replace(s.err, std::regex("\r"), "\n");
        ASSERT_TRUE(std::regex_search(err, m, std::regex("q=[0-9.]+ L([0-9A-F]{32})(PSNR=[^s]*)size=")))
            << err;
        last_line[side] = m[2];
        // the last report's quantiser (2) is counted
        EXPECT_EQ(m[1].str().substr(0, 3), "001") << m[1];
        vstats[side] = read_file(stats);
    }
    EXPECT_EQ(last_line[0], last_line[1]);
    EXPECT_NE(vstats[1].find("PSNR="), std::string::npos);
    EXPECT_EQ(vstats[0], vstats[1]);
}

}  // namespace

namespace {

// Keyboard commands typed during a run (?, c, C, D, then q): the same help, prompts, filter command replies,
// parse errors and debug modes as the stock command. The source never ends, so only 'q' ends each run,
// whatever the machine's load.
TEST(KeyboardDiff, CommandsAnswerAsStockTool) {
    const std::string keys =
        "(sleep 0.5; printf '?'; sleep 0.2; printf 'c'; sleep 0.2; printf 'all -1 hue h 90\\n'; sleep 0.3; "
        "printf 'C'; sleep 0.2; printf 'hue 1.5 h 10\\n'; sleep 0.2; printf 'c'; sleep 0.2; printf "
        "'bogus\\n'; "
        "sleep 0.2; printf 'D'; sleep 0.2; printf 'D'; sleep 0.3; printf 'q') | timeout -s KILL 60 ";
    const std::string run = " -re -f lavfi -i testsrc=size=32x24:rate=5 -vf hue -f null - 2>&1";
    std::string out[2];
    for (int side = 0; side < 2; side++) {
        std::string cmd =
            keys +
            (side ? std::string(kStock) + " -hide_banner" : std::string(CASTORA_ENGINE_BIN) + " -stdin") +
            run;
        std::string text;
        ASSERT_EQ(run_command({"sh", "-c", cmd}, &text), 0) << text;
        text = std::regex_replace(text, std::regex("\r"), "\n");
        text = std::regex_replace(text, std::regex("@ 0x[0-9a-f]+"), "@ 0x");
        size_t start = text.find("Press [q] to stop");
        ASSERT_NE(start, std::string::npos) << text;
        for (const std::string& line : lines(text.substr(start))) {
            // progress, stream dumps and the debug traces of the filter and decoder differ in count with
            // timing; the 5.1 decoder summary at debug level is not in the engine
            if (line.rfind("frame=", 0) == 0 || line.rfind("  ", 0) == 0 || line.rfind("Output #0", 0) == 0 ||
                line.rfind("video:", 0) == 0 || line.find("Parsed_hue") != std::string::npos ||
                line.find("PACKET SIZE") != std::string::npos ||
                line.find("frames successfully decoded") != std::string::npos)
                continue;
            out[side] += line + "\n";
        }
    }
    EXPECT_NE(out[1].find("Command reply for stream 0: ret:"), std::string::npos) << out[1];
    EXPECT_NE(out[1].find("debug=2"), std::string::npos) << out[1];
    EXPECT_EQ(out[0], out[1]);
}

}  // namespace
