// SPDX-License-Identifier: GPL-3.0-or-later
// Differential runs for subtitles and two-pass encoding: castora-engine and the stock ffmpeg command get
// the same argument vectors and must write the same bytes (subtitle files, muxed streams, framemd5 of the
// subtitle canvas and of overlays, two-pass log files and second-pass output).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "engine_run.h"

#ifndef CASTORA_ENGINE_BIN
#error CASTORA_ENGINE_BIN must name the castora-engine executable
#endif

namespace {

// The stock command, found on PATH; used to make the shared fixtures and as the reference side of
// every case.
const char kStock[] = "ffmpeg";

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line runs.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A raw PGS (HDMV presentation graphics) stream: two pictures, each shown and then cleared by an empty
// composition, on a 720x480 plane, both inside the top-left 320x240 that the overlay cases show. Small
// enough to write by hand, decoded by the bitmap subtitle path.
std::string pgs_stream() {
    // Appends the low `bytes` bytes of v, most significant first: be(s, 720, 2) appends 0x02 0xD0.
    auto be = [](std::string& s, uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // Each segment is "PG", a four-byte pts, a second four-byte field left zero, a one-byte type
    // and a two-byte payload length, then the payload; payloads must stay under 65536 bytes for
    // the length to fit.
    auto segment = [&](uint32_t pts, int type, const std::string& payload) {
        std::string s = "PG";
        be(s, pts, 4);
        be(s, 0, 4);
        be(s, type, 1);
        be(s, payload.size(), 2);
        return s + payload;
    };
    // The payload is 11 bytes with no object (2+2+1+2+1+2+1) and 19 with one, the last eight
    // holding the object reference, crop flag and position.
    auto composition = [&](int number, int state, int objects, int x, int y) {
        std::string p;
        be(p, 720, 2);
        be(p, 480, 2);
        be(p, 0x10, 1);
        be(p, number, 2);
        be(p, state, 1);
        be(p, 0, 2);  // palette update flag, palette id
        be(p, objects, 1);
        if (objects) {
            be(p, 0, 3);  // object id, window id
            be(p, 0, 1);  // not cropped
            be(p, x, 2);
            be(p, y, 2);
        }
        return p;
    };
    // Always 10 bytes: two single bytes, then x, y, w and h in two bytes each.
    auto window = [&](int x, int y, int w, int h) {
        std::string p;
        be(p, 1, 1);
        be(p, 0, 1);
        be(p, x, 2);
        be(p, y, 2);
        be(p, w, 2);
        be(p, h, 2);
        return p;
    };
    // Emits five segments at one pts: the composition (state 0x80, one object at x, y), its
    // window, the palette, the object and a closing segment with an empty payload.
    auto show = [&](uint32_t pts, int number, int x, int y, int w, int h, int color) {
        std::string pal;
        be(pal, 0, 2);
        for (int v : {1, 235, 128, 128, 255, 2, 81, 90, 240, 255})
            be(pal, v, 1);
        // For show(45000, 0, 20, 30, 200, 40, 1) the bitmap is 4 header bytes plus 40 rows of 6
        // bytes, 244 bytes in all; w must stay below 0x4000 so it does not reach the two top bits
        // OR'd in.
        std::string rle;
        be(rle, w, 2);
        be(rle, h, 2);
        for (int row = 0; row < h; row++) {
            // one run of w pixels of the colour, then the end of the line
            be(rle, 0, 1);
            be(rle, 0xC000 | w, 2);
            be(rle, color, 1);
            be(rle, 0, 2);
        }
        // The object payload is seven bytes of header (two, one, one, then a three-byte length)
        // followed by the bitmap, 251 bytes for the first picture.
        std::string obj;
        be(obj, 0, 2);
        be(obj, 0, 1);
        be(obj, 0xC0, 1);  // first and last fragment
        be(obj, rle.size(), 3);
        obj += rle;
        return segment(pts, 0x16, composition(number, 0x80, 1, x, y)) +
               segment(pts, 0x17, window(x, y, w, h)) + segment(pts, 0x14, pal) + segment(pts, 0x15, obj) +
               segment(pts, 0x80, "");
    };
    // Clears the picture with an object-less composition; a window segment is still written.
    auto clear = [&](uint32_t pts, int number) {
        return segment(pts, 0x16, composition(number, 0, 0, 0, 0)) +
               segment(pts, 0x17, window(0, 0, 10, 10)) + segment(pts, 0x80, "");
    };
    // Composition numbers rise 0, 1, 2, 3 across the four displays; the pictures reach (220, 70)
    // and (290, 180), both inside 320x240.
    return show(45000, 0, 20, 30, 200, 40, 1) + clear(135000, 1) + show(180000, 2, 40, 150, 250, 30, 2) +
           clear(270000, 3);
}

// Three cues with a gap before each, the first with italic markup and the second on two rows; the
// source of most text cases and of subs.mkv.
const char kSrt[] =
    "1\n00:00:00,500 --> 00:00:01,500\nHello <i>world</i>\n\n"
    "2\n00:00:02,000 --> 00:00:03,200\nSecond line\ntwo rows\n\n"
    "3\n00:00:04,000 --> 00:00:04,800\nThird\n";

// Overlapping events: the first one lasts past the start of the second.
const char kOverlapSrt[] =
    "1\n00:00:00,500 --> 00:00:05,000\nLong first\n\n"
    "2\n00:00:02,000 --> 00:00:03,000\nSecond\n\n"
    "3\n00:00:04,000 --> 00:00:09,000\nThird\n";

// The same first two events as kSrt, in ASS form, for the reverse conversion.
const char kAss[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Hello {\\i1}world{\\i0}\n"
    "Dialogue: 0,0:00:02.00,0:00:03.20,Default,,0,0,0,,Second\\Nline\n";

// Fixtures shared by every case: text files written here, bitmap and muxed ones made with the stock tool.
class Fixtures : public ::testing::Environment {
public:
    // One folder for the whole run, made on first use and removed at program exit, so every case
    // and both sides read the same fixtures.
    static const TempDir& dir() {
        static TempDir d;
        return d;
    }
    // Runs once before any test: the hand-written files first, because the stock-made ones below
    // are built from a.srt and s.sup.
    void SetUp() override {
        const TempDir& d = dir();
        write_text(d.file("a.srt"), kSrt);
        write_text(d.file("overlap.srt"), kOverlapSrt);
        write_text(d.file("b.ass"), kAss);
        write_text(d.file("s.sup"), pgs_stream());
        // subs.mkv holds the SRT copied into Matroska, dvd.mkv and dvb.ts the PGS stream as dvdsub
        // and dvbsub, and mix.mkv a four-second video with the dvdsub stream, for the same-file
        // overlay and looped cases.
        const std::vector<std::vector<std::string>> made = {
            {"-i", d.file("a.srt"), "-c:s", "copy", d.file("subs.mkv")},
            {"-i", d.file("s.sup"), "-c:s", "dvdsub", d.file("dvd.mkv")},
            {"-i", d.file("s.sup"), "-c:s", "dvbsub", d.file("dvb.ts")},
            {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:d=4", "-i", d.file("s.sup"), "-map", "0",
             "-map", "1", "-c:v", "mpeg4", "-c:s", "dvdsub", d.file("mix.mkv")},
        };
        for (const auto& args : made) {
            // Only errors are printed, stdin is never read and existing files are overwritten; the
            // first failing command ends SetUp with its standard error shown, and later fixtures
            // are not made.
            std::vector<std::string> argv = {kStock, "-v", "error", "-nostdin", "-y"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::string err;
            ASSERT_EQ(run_command(argv, nullptr, &err), 0) << err;
        }
    }
};

// Registering in a static initializer puts the environment in place before the tests run;
// googletest takes ownership of the object.
const ::testing::Environment* const kFixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

// Replaces every occurrence of each key; with side "stock", "{tmp}/{side}_log" becomes
// "<tmp>/stock_log" and "{out}" becomes "<tmp>/stock_out". No value contains its own key, so the
// replace loop ends.
std::string expand(std::string a, const std::string& side) {
    const std::string tmp = Fixtures::dir().path;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{out2}", tmp + "/" + side + "_out2"},
                              {"{out}", tmp + "/" + side + "_out"},
                              {"{side}", side},
                              {"{tmp}", tmp}}) {
        for (size_t p; (p = a.find(key)) != std::string::npos;)
            a.replace(p, key.size(), value);
    }
    return a;
}

// Runs one step of one side; returns its exit code and keeps standard error.
int run_step(const std::string& side, const std::vector<std::string>& args, std::string* err) {
    // Any side name other than "stock" runs the engine; the name also goes into {side} and {out},
    // so the two sides never write the same file.
    std::vector<std::string> argv = {side == "stock" ? kStock : CASTORA_ENGINE_BIN, "-hide_banner",
                                     "-nostdin"};
    for (const std::string& a : args)
        argv.push_back(expand(a, side));
    return run_command(argv, nullptr, err);
}

struct SubCase {
    const char* name;
    std::vector<std::vector<std::string>> steps;  // run in order on each side
    std::vector<std::string> files;               // compared after the last step ({side} expands)
    const char* engine_message = nullptr;         // must be in the engine's last standard error
};

// Lets googletest print a failing case by its name.
void PrintTo(const SubCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineSubtitleDiff : public ::testing::TestWithParam<SubCase> {};

TEST_P(EngineSubtitleDiff, SameOutputAsStockTool) {
    const SubCase& c = GetParam();
    std::string err_engine, err_stock;
    // Each step runs on the stock side first, then on the engine; a differing exit code stops the
    // case there, so a second pass never runs on a first pass that already diverged.
    for (const auto& step : c.steps) {
        int rc_stock = run_step("stock", step, &err_stock);
        int rc_engine = run_step("engine", step, &err_engine);
        ASSERT_EQ(rc_engine, rc_stock) << "engine:\n" << err_engine << "\nstock:\n" << err_stock;
    }
    // Only the output of the last step survives in err_stock and err_engine; the files are read
    // back under each side's name.
    for (const std::string& f : c.files) {
        std::string stock = read_file(expand("{tmp}/" + f, "stock"));
        std::string engine = read_file(expand("{tmp}/" + f, "engine"));
        // read_file returns an empty string for a file that cannot be opened, so this catches a
        // stock run that wrote nothing, which would make an empty engine file look equal.
        EXPECT_FALSE(stock.empty()) << f << ": the stock tool wrote nothing\n" << err_stock;
        EXPECT_EQ(engine.size(), stock.size()) << f;
        // EXPECT_TRUE rather than EXPECT_EQ keeps googletest from printing whole binary outputs;
        // only the first 1500 bytes of each are shown.
        EXPECT_TRUE(engine == stock) << f << " differs\n--- engine:\n"
                                     << engine.substr(0, 1500) << "\n--- stock:\n"
                                     << stock.substr(0, 1500) << "\n--- engine log:\n"
                                     << err_engine;
    }
    // Cases that expect a refusal list no files, so for them only the exit codes and this message
    // are checked.
    if (c.engine_message) {
        EXPECT_NE(err_engine.find(c.engine_message), std::string::npos) << err_engine;
    }
}

// The test source is always input 0, so the subtitle input given here is input 1 and the graphs
// name it [1:s].
std::vector<std::string> overlay_on_testsrc(std::vector<std::string> sub_input, const char* graph) {
    std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:d=4"};
    a.insert(a.end(), sub_input.begin(), sub_input.end());
    for (const char* s : {"-filter_complex", graph, "-f", "framemd5", "-y", "{out}"})
        a.push_back(s);
    return a;
}

// Shared by the two refusal cases, text to bitmap and bitmap to text.
const char kMismatch[] = "Subtitle encoding currently only possible from text to text or bitmap to bitmap";

INSTANTIATE_TEST_SUITE_P(
    Subtitles, EngineSubtitleDiff,
    ::testing::Values(
        SubCase{"SrtToAss", {{"-i", "{tmp}/a.srt", "-f", "ass", "-y", "{out}"}}, {"{side}_out"}},
        SubCase{"AssToSrt", {{"-i", "{tmp}/b.ass", "-f", "srt", "-y", "{out}"}}, {"{side}_out"}},
        SubCase{"SrtToWebvtt", {{"-i", "{tmp}/a.srt", "-f", "webvtt", "-y", "{out}"}}, {"{side}_out"}},
        SubCase{"SrtToMovTextInMp4",
                {{"-i", "{tmp}/a.srt", "-c:s", "mov_text", "-bitexact", "-f", "mp4", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"MatroskaSubripReencodedToAss",
                {{"-i", "{tmp}/subs.mkv", "-bitexact", "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"TwoSubtitleEncodersFirstIsDefault",
                {{"-i", "{tmp}/a.srt", "-map", "0", "-map", "0", "-c:s:0", "ass", "-c:s:1", "srt",
                  "-bitexact", "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"TwoSubtitleEncodersAfterAnOutputStart",
                {{"-i", "{tmp}/a.srt", "-map", "0", "-map", "0", "-ss", "1", "-c:s:0", "ass", "-c:s:1", "srt",
                  "-bitexact", "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"TwoAudioStreamsFirstIsDefault",
                {{"-f", "lavfi", "-i", "sine=d=1", "-map", "0", "-map", "0", "-c:a", "pcm_s16le", "-bitexact",
                  "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"AnyDispositionGivenNoDefaultChosen",
                {{"-f", "lavfi", "-i", "sine=d=1", "-map", "0", "-map", "0", "-c:a", "pcm_s16le",
                  "-disposition:a:1", "forced", "-bitexact", "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"ComplexGraphStreamsNoDefaultOfTheirOwn",
                {{"-i", "{tmp}/mix.mkv", "-filter_complex", "[0:v][0:s]overlay", "-map", "0:s", "-c:v",
                  "mpeg4", "-threads", "1", "-c:s", "dvdsub", "-bitexact", "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"OutputDurationAndStart",
                {{"-i", "{tmp}/a.srt", "-ss", "1", "-t", "3", "-f", "srt", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"PgsToDvdsub",
                {{"-i", "{tmp}/s.sup", "-c:s", "dvdsub", "-bitexact", "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"DvdsubReencoded",
                {{"-i", "{tmp}/dvd.mkv", "-c:s", "dvdsub", "-bitexact", "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"DvdsubToDvbsubTwoPacketsPerPicture",
                {{"-i", "{tmp}/dvd.mkv", "-c:s", "dvbsub", "-bitexact", "-f", "mpegts", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"DvbsubEndsWhereTheNextStarts",
                {{"-i", "{tmp}/dvb.ts", "-c:s", "dvdsub", "-s", "720x576", "-bitexact", "-f", "matroska",
                  "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"DvbsubFilteredAndEncoded",
                {{"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:d=4", "-i", "{tmp}/dvb.ts",
                  "-filter_complex", "[0:v][1:s]overlay", "-map", "1:s", "-c:s", "dvdsub", "-s", "720x576",
                  "-bitexact", "-f", "matroska", "-y", "{out}"}},
                {"{side}_out"},
                "Warning using DVB subtitles for filtering and output at the same time"},
        SubCase{"TextToBitmapRefused",
                {{"-i", "{tmp}/a.srt", "-c:s", "dvdsub", "-f", "matroska", "-y", "{out}"}},
                {},
                kMismatch},
        SubCase{"BitmapToTextRefused",
                {{"-i", "{tmp}/s.sup", "-c:s", "srt", "-f", "srt", "-y", "{out}"}},
                {},
                kMismatch},
        SubCase{"BitmapCanvasFrames",
                {{"-i", "{tmp}/s.sup", "-filter_complex", "[0:s]null", "-f", "framemd5", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"BitmapOverlayFromOtherFile",
                {overlay_on_testsrc({"-i", "{tmp}/s.sup"}, "[0:v][1:s]overlay")},
                {"{side}_out"}},
        SubCase{"BitmapOverlayFromSameFile",
                {{"-i", "{tmp}/mix.mkv", "-filter_complex", "[0:v][0:s]overlay", "-f", "framemd5", "-y",
                  "{out}"}},
                {"{side}_out"}},
        SubCase{"LoopedInputCanvasEndsWithTheFirstPass",
                {{"-stream_loop", "1", "-i", "{tmp}/mix.mkv", "-filter_complex", "[0:v][0:s]overlay", "-f",
                  "framemd5", "-y", "{out}"}},
                {"{side}_out"}},
        SubCase{"TextCanvasWithCanvasSize",
                {{"-canvas_size", "320x240", "-i", "{tmp}/a.srt", "-filter_complex", "[0:s]null", "-f",
                  "framemd5", "-y", "{out}"}},
                {"{side}_out"},
                "sub2video: non-bitmap subtitle"},
        SubCase{"TextOverlayCanvas",
                {overlay_on_testsrc({"-i", "{tmp}/overlap.srt"}, "[0:v][1:s]overlay")},
                {"{side}_out"}},
        SubCase{"TextRenderedByLibraryFilter",
                {{"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:d=3", "-vf", "subtitles={tmp}/a.srt",
                  "-f", "framemd5", "-y", "{out}"}},
                {"{side}_out"}}),
    [](const ::testing::TestParamInfo<SubCase>& info) { return std::string(info.param.name); });

// Two-pass: the first pass writes PREFIX-N.log (N: the output stream's index in the run), the second reads
// it; libx264 gets the same file name as its own stats file.
const std::vector<std::string> kTwoPassInput = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=2"};

// Both passes get the same -passlogfile prefix, so pass 2 reads the log pass 1 wrote: with one
// video stream at index 0 that is {side}_log-0.log.
std::vector<std::string> pass(int n, const char* codec, const char* out) {
    std::vector<std::string> a = kTwoPassInput;
    for (const char* s : {"-c:v", codec, "-b:v", "150k", "-threads", "1", "-bitexact", "-pass"})
        a.push_back(s);
    a.push_back(std::to_string(n));
    for (const char* s : {"-passlogfile", "{tmp}/{side}_log", "-f", "matroska", "-y", out})
        a.push_back(s);
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    TwoPass, EngineSubtitleDiff,
    ::testing::Values(SubCase{"Mpeg4WritesAndReadsTheLog",
                              {pass(1, "mpeg4", "{out}"), pass(2, "mpeg4", "{out2}")},
                              {"{side}_log-0.log", "{side}_out2"}},
                      SubCase{"Libx264UsesThePrefixForItsStats",
                              {pass(1, "libx264", "{out}"), pass(2, "libx264", "{out2}")},
                              {"{side}_log-0.log", "{side}_out2"}},
                      SubCase{"LogIndexIsTheOutputStreamIndex",
                              {{"-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=160x120:rate=25:d=1",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=d=1",
                                "-map",
                                "1:a",
                                "-map",
                                "0:v",
                                "-c:v",
                                "mpeg4",
                                "-pass",
                                "1",
                                "-passlogfile",
                                "{tmp}/{side}_idx",
                                "-f",
                                "null",
                                "-"}},
                              {"{side}_idx-1.log"}},
                      SubCase{
                          "SecondPassWithoutLogFails",
                          {{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1", "-c:v", "mpeg4", "-pass",
                            "2", "-passlogfile", "{tmp}/{side}_missing", "-f", "matroska", "-y", "{out}"}},
                          {},
                          "Error reading log file '"}),
    [](const ::testing::TestParamInfo<SubCase>& info) { return std::string(info.param.name); });

// -fix_sub_duration ends each subtitle where the next one starts. The stock tool never writes the last one
// (it waits for a next subtitle that does not come); the engine writes it with its own duration.
TEST(EngineSubtitleFixDuration, MatchesStockToolAndKeepsTheLastSubtitle) {
    // Stock runs first; both must succeed before the outputs are compared.
    std::string err_engine, err_stock;
    std::vector<std::string> args = {
        "-fix_sub_duration", "-i", "{tmp}/overlap.srt", "-f", "srt", "-y", "{out}"};
    ASSERT_EQ(run_step("stock", args, &err_stock), 0) << err_stock;
    ASSERT_EQ(run_step("engine", args, &err_engine), 0) << err_engine;
    std::string stock = read_file(expand("{out}", "stock"));
    std::string engine = read_file(expand("{out}", "engine"));
    // The first cue of overlap.srt runs from 0.5 s to 5 s; with the second starting at 2 s, it
    // must now end at 00:00:02,000.
    ASSERT_NE(stock.find("00:00:00,500 --> 00:00:02,000"), std::string::npos) << stock;
    // The engine's file is the stock one plus the third cue, which keeps its own end of
    // 00:00:09,000 from overlap.srt.
    EXPECT_EQ(engine, stock + "3\n00:00:04,000 --> 00:00:09,000\nThird\n\n") << err_engine;
}

}  // namespace
