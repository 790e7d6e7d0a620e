// SPDX-License-Identifier: GPL-3.0-or-later
// Differential runs: the same argument vector through castora-engine and the stock ffmpeg command must give
// the same frames (framemd5), the same bytes for stream copies, and the same stream parameters and key
// frames for the client's encoded broadcast.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_run.h"

#ifndef CASTORA_ENGINE_BIN
#error CASTORA_ENGINE_BIN must name the castora-engine executable
#endif

namespace {

// The stock command's name; it starts the fixture runs and is one side of every comparison.
// run_side compares a program against it by content to decide whether to add the stock-only
// options.
const char kStock[] = "ffmpeg";

// One parameter of the differential test. status, message and absent have defaults, so a case that
// only lists its arguments expects exit code 0 and checks no standard-error text. name becomes the
// gtest test name through the name generator at the end of the instantiation.
struct DiffCase {
    const char* name;
    std::vector<std::string> args;  // {tmp}: the test folder; {out}, {out2}: output files of this side
    int status = 0;                 // the exit status both sides must give
    const char* message = nullptr;  // a line both sides must print
    const char* absent = nullptr;   // a text neither side prints
};

// Gives each side its own output paths from the same case arguments. For example, with side
// "engine", "{out}" becomes dir.file("engine_out") and "{out2}" becomes dir.file("engine_out2").
// Either side's files can then be read and compared after both have run.
std::vector<std::string> expand(const std::vector<std::string>& args, const TempDir& dir,
                                const std::string& side) {
    std::vector<std::string> out;
    // The loop variable is a copy, so the case's own arguments keep their placeholders and can be
    // expanded again for the other side.
    for (std::string a : args) {
        // "{out}" is not a substring of "{out2}" (the closing brace follows "out" only in the
        // first), so the order of the three keys does not change the result.
        for (auto [key, value] : {std::pair<std::string, std::string>{"{out2}", dir.file(side + "_out2")},
                                  {"{out}", dir.file(side + "_out")},
                                  {"{tmp}", dir.path}}) {
            // Only the first occurrence of each key in an argument is replaced. An argument naming
            // the same placeholder twice would keep the second one literally.
            size_t p = a.find(key);
            if (p != std::string::npos)
                a.replace(p, key.size(), value);
        }
        out.push_back(a);
    }
    return out;
}

// Exit status of a side that ran past the bound of one run (what timeout(1) returns).
constexpr int kRanPastBound = 124;

// Runs one side, bounded in time; returns its exit code and keeps standard error for messages.
int run_side(const std::string& program, const std::vector<std::string>& args, std::string* err) {
    // timeout(1) sends a termination signal to the program after 120 seconds and kills it 10
    // seconds later if it still runs. A side that hangs therefore ends with a status instead of
    // blocking the whole test binary.
    std::vector<std::string> argv = {"timeout", "-k", "10", "120", program};
    // Only the stock side gets these two options. They are inserted before the case's arguments,
    // so they act as global options, while the engine side receives the case arguments unchanged.
    if (program == kStock) {
        argv.push_back("-hide_banner");
        argv.push_back("-nostdin");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // The second argument (standard output) is not kept here. probe shows that, when given, it
    // receives what the command prints.
    return run_command(argv, nullptr, err);
}

// Inputs the cases read, made once per test with the stock command: a clip, the clip with stream tags and
// titled chapters, and a user preset folder (AVCONV_DATADIR) with one preset.
void make_fixtures(const TempDir& dir) {
    std::string err;
    // Source clip for most cases: 2 seconds at 25 fps (50 frames, the count
    // DecodedFrameCountAtDebugLevel expects) with a sine audio track. -g 10 caps the distance
    // between H.264 key frames at 10 frames, which is 0.4 s at this rate.
    ASSERT_EQ(run_command({kStock, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=2",
                           "-f", "lavfi", "-i", "sine=d=2", "-c:v", "libx264", "-g", "10", "-c:a", "aac",
                           "-y", dir.file("src.mp4")},
                          nullptr, &err),
              0)
        << err;
    // FFMETADATA text: a global title and two chapters in a 1/1000 time base, 0–1000 and 1000–2000
    // ms, titled First and Second. The map_metadata cases use chapter index 1 as an existing
    // chapter and index 5 as a missing one.
    FILE* meta = fopen(dir.file("meta.txt").c_str(), "w");
    ASSERT_TRUE(meta);
    fputs(
        ";FFMETADATA1\ntitle=Global\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=First\n"
        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Second\n",
        meta);
    fclose(meta);
    // tagged.mkv copies every stream of src.mp4 (-map 0) and takes its global tags and chapters
    // from the metadata file (input 1). It adds a video title and an audio language, so the
    // -map_metadata -1 cases have stream tags, chapter titles and global tags to strip.
    ASSERT_EQ(run_command({kStock,
                           "-v",
                           "error",
                           "-i",
                           dir.file("src.mp4"),
                           "-i",
                           dir.file("meta.txt"),
                           "-map",
                           "0",
                           "-map_metadata",
                           "1",
                           "-map_chapters",
                           "1",
                           "-metadata:s:v",
                           "title=Picture",
                           "-metadata:s:a",
                           "language=eng",
                           "-c",
                           "copy",
                           "-y",
                           dir.file("tagged.mkv")},
                          nullptr, &err),
              0)
        << err;
    // Preset file for "-c:v mpeg4 -pre gop": the file name joins the codec name and the preset
    // name. The line starting with '#' is a comment, and g=5 is the one option it sets.
    FILE* preset = fopen(dir.file("mpeg4-gop.avpreset").c_str(), "w");
    ASSERT_TRUE(preset);
    fputs("# key frames every 5 frames\ng=5\n", preset);
    fclose(preset);
    // Preset whose only option does not exist. PresetWithAnUnknownOption expects both sides to
    // fail on it with "Option no_such_option not found."
    preset = fopen(dir.file("mpeg4-unknown.avpreset").c_str(), "w");
    ASSERT_TRUE(preset);
    fputs("no_such_option=5\n", preset);
    fclose(preset);
    // The variable is set in this process, so both sides started afterwards by run_command look
    // for user presets in this test's folder. Each test that calls make_fixtures points it at its
    // own folder.
    setenv("AVCONV_DATADIR", dir.path.c_str(), 1);
}

// An MPEG-4 clip whose last three quarters are damaged every 31 bytes: about one decoding call in six
// fails (the rest give frames, some concealed), the same calls for both sides with one decoding thread.
void make_damaged_clip(const TempDir& dir) {
    std::string err;
    // -g 100 is larger than the 50 frames of the 2-second clip, so only the first frame is a key
    // frame. -threads 1 and -bitexact keep the encoded bytes independent of the machine.
    ASSERT_EQ(
        run_command({kStock, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=2", "-c:v",
                     "mpeg4", "-g", "100", "-threads", "1", "-bitexact", "-y", dir.file("whole.avi")},
                    nullptr, &err),
        0)
        << err;
    // The damage is applied to the bytes after writing, so both sides later read the same damaged
    // file.
    std::string bytes = read_file(dir.file("whole.avi"));
    // With at least 4000 bytes the damaged range below is not empty. For example, with exactly
    // 4000 bytes it starts at 1000 and stops before 2000.
    ASSERT_GT(bytes.size(), 4000u);
    // Inverts every 31st byte from one quarter into the file up to 2000 bytes before its end. The
    // first quarter and the last 2000 bytes stay intact. Writing the bound as i + 2000 < size
    // avoids the unsigned underflow that size - 2000 would give for a short file. For a 40000-byte
    // file, bytes 10000, 10031, … up to 37999 are flipped, about 900 of them.
    for (size_t i = bytes.size() / 4; i + 2000 < bytes.size(); i += 31)
        bytes[i] = (char)~bytes[i];
    FILE* f = fopen(dir.file("damaged.avi").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The clip with its audio track damaged: an unknown codec with no channels and no samples (still marked
// default); only packets would make such a track a candidate for automatic selection.
void make_empty_audio_track(const TempDir& dir) {
    std::string bytes = read_file(dir.file("src.mp4"));
    // Finds a box tag at or after from. A missing tag records a non-fatal failure and yields
    // offset 0, so the replacements below overwrite the file's start instead of calling replace
    // with npos, which would throw.
    auto at = [&](const char* tag, size_t from = 0) {
        size_t p = bytes.find(tag, from);
        EXPECT_NE(p, std::string::npos) << tag;
        return p == std::string::npos ? 0 : p;
    };
    // The first "mp4a" is the audio sample entry. Renaming it to "zzzz" leaves the track with a
    // codec type no decoder knows.
    size_t entry = at("mp4a");
    bytes.replace(entry, 4, "zzzz");
    // Offset 20 from the type tag skips 6 reserved bytes, the 2-byte data reference index and 8
    // bytes of version, revision and vendor, landing on the 2-byte field.
    bytes.replace(entry + 20, 2, std::string(2, '\0'));  // channel count
    // Renaming the esds box hides the audio decoder configuration as well.
    bytes.replace(at("esds"), 4, "yyyy");
    // The inner search finds the first stsz box and the outer one starts 4 bytes past it, so this
    // is the second stsz in file order. That is the audio track only while the video track's box
    // comes first, as it does in the clip make_fixtures writes.
    size_t sizes = at("stsz", at("stsz") + 4);          // the audio track's sample sizes
    // Past the stsz tag come 4 bytes of version and flags; offset 8 is the 4-byte sample size and
    // offset 12 the 4-byte sample count. Zeroing both leaves the track with no samples, and so
    // with no packets.
    bytes.replace(sizes + 8, 8, std::string(8, '\0'));  // sample size and count
    FILE* f = fopen(dir.file("empty_audio.mp4").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The clip with its video track damaged: an unknown codec with no picture size and no samples (still
// marked default). Like the audio case, only packets would make it a candidate for automatic selection.
void make_empty_video_track(const TempDir& dir) {
    std::string bytes = read_file(dir.file("src.mp4"));
    // Same lookup as in make_empty_audio_track: a missing tag records a failure and yields offset
    // 0 instead of npos.
    auto at = [&](const char* tag, size_t from = 0) {
        size_t p = bytes.find(tag, from);
        EXPECT_NE(p, std::string::npos) << tag;
        return p == std::string::npos ? 0 : p;
    };
    // Searching from the first stsd box skips the "avc1" brand that the ftyp box at the start of
    // the file may carry.
    size_t entry = at("avc1", at("stsd"));  // the sample entry, not the brand in ftyp
    bytes.replace(entry, 4, "zzzz");
    // Offset 28 from the type tag skips 6 reserved bytes, the 2-byte data reference index and 16
    // bytes of pre-defined and reserved fields, reaching the 2-byte width followed by the 2-byte
    // height.
    bytes.replace(entry + 28, 4, std::string(4, '\0'));  // width and height
    // Renaming avcC hides the H.264 decoder configuration, so no parameters can be read from it.
    bytes.replace(at("avcC"), 4, "yyyy");
    // The first stsz is the video track's because that track comes first in the file written by
    // make_fixtures. This is the same ordering the audio variant relies on when it takes the
    // second stsz.
    size_t sizes = at("stsz");                          // the video track's sample sizes
    bytes.replace(sizes + 8, 8, std::string(8, '\0'));  // sample size and count
    FILE* f = fopen(dir.file("empty_video.mp4").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Holds no state; each DiffCase arrives through GetParam.
class EngineDiff : public ::testing::TestWithParam<DiffCase> {};

// For one case: build the inputs, run both sides, then check the statuses, the standard-error
// texts and the bytes of both output files.
TEST_P(EngineDiff, SameOutputAsStockTool) {
    // A fresh folder per case, so no output or fixture from another case can be read by mistake.
    TempDir dir;
    make_fixtures(dir);
    const DiffCase& c = GetParam();
    // The costly damaged-file fixtures are only made when an argument names them. The check uses
    // the unexpanded arguments, where the names follow "{tmp}/".
    for (const std::string& a : c.args) {
        if (a.find("damaged.avi") != std::string::npos)
            make_damaged_clip(dir);
        if (a.find("empty_audio.mp4") != std::string::npos)
            make_empty_audio_track(dir);
        if (a.find("empty_video.mp4") != std::string::npos)
            make_empty_video_track(dir);
    }
    std::string err_engine, err_stock;
    // Both sides run one after the other in the same folder. Their outputs differ only in the side
    // prefix that expand gives them.
    int rc_engine = run_side(CASTORA_ENGINE_BIN, expand(c.args, dir, "engine"), &err_engine);
    int rc_stock = run_side(kStock, expand(c.args, dir, "stock"), &err_stock);
    // The expected status is checked against the stock tool first, so a wrong case is reported as
    // such rather than as an engine difference.
    ASSERT_EQ(rc_stock, c.status) << "the case itself must be valid:\n" << err_stock;
    // Checked before the equality below so that a hanging engine gets its own message. The stock
    // side has already passed the status check above.
    ASSERT_NE(rc_engine, kRanPastBound) << "the engine did not end where the stock tool did\n" << err_engine;
    // The engine must end with the stock tool's status, whatever that status is.
    ASSERT_EQ(rc_engine, rc_stock) << err_engine;
    // The text is searched in each side's standard error independently; it may appear anywhere in
    // that output.
    if (c.message) {
        EXPECT_NE(err_stock.find(c.message), std::string::npos) << err_stock;
        EXPECT_NE(err_engine.find(c.message), std::string::npos) << err_engine;
    }
    // absent guards against extra failure lines. For example, LoneNegativeMapMatchesNoStreams
    // expects "Stream map '0:a' matches no streams." but no "Failed to set value" from either
    // side.
    if (c.absent) {
        EXPECT_EQ(err_stock.find(c.absent), std::string::npos) << err_stock;
        EXPECT_EQ(err_engine.find(c.absent), std::string::npos) << err_engine;
    }
    // Both output names are compared for every case, including cases whose arguments name only one
    // output or none.
    for (const char* out : {"_out", "_out2"}) {
        std::string stock = read_file(dir.file(std::string("stock") + out));
        std::string engine = read_file(dir.file(std::string("engine") + out));
        // The size check gives a short message; the full comparison below adds the first 2000
        // bytes of each file and the engine's standard error.
        EXPECT_EQ(engine.size(), stock.size()) << out;
        EXPECT_TRUE(engine == stock) << out << " differs\n--- engine:\n"
                                     << engine.substr(0, 2000) << "\n--- stock:\n"
                                     << stock.substr(0, 2000) << "\n"
                                     << err_engine;
    }
}

// Arguments that open a libavfilter source as one input.
std::vector<std::string> lavfi(const char* src) {
    return {"-f", "lavfi", "-i", src};
}

// Joins two argument lists in order, taking the first by value so it can be extended and returned.
// Nesting cat builds the case's command line from left to right: options before an -i apply to
// that input, options after the last input apply to the output that follows them.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes one checksum line per packet of every output stream to {out}, overwriting any existing
// file. Differences in frames, timestamps or sizes then show up as differing bytes.
const std::vector<std::string> kMd5 = {"-f", "framemd5", "-y", "{out}"};
// A small, short clip for the OpenCL cases: 0.2 s at 64x48.
const std::vector<std::string> kOpenClClip = {"-f", "lavfi", "-i", "testsrc=d=0.2:size=64x48"};
// Converts to yuv420p, uploads the frames to the filter device, blurs them on it and downloads
// them back. hwupload needs a device reference, which is why FilterDeviceMissing expects "A
// hardware device reference is required to upload frames to."
const char kOpenClBlur[] = "format=yuv420p,hwupload,avgblur_opencl=sizeX=3,hwdownload,format=yuv420p";

// Cases that set a non-zero status expect that exit code from both sides, for example 69 for the
// decoding error rate or 1 for refused options. Each is also checked against the given message.
// The final lambda names every test after its DiffCase, so names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDiff,
    ::testing::Values(
        DiffCase{"SizeAndPixelFormat", cat(lavfi("testsrc=size=320x240:rate=25:d=2"),
                                           cat({"-s", "160x120", "-pix_fmt", "yuv420p"}, kMd5))},
        DiffCase{"PixelFormatChosenByEncoder", cat(lavfi("testsrc=size=64x48:rate=25:d=1"),
                                                   cat({"-c:v", "rawvideo", "-pix_fmt", "nv12"}, kMd5))},
        DiffCase{"AudioResampleAndChannels",
                 cat(lavfi("sine=f=440:d=2:sample_rate=48000"), cat({"-ar", "22050", "-ac", "2"}, kMd5))},
        DiffCase{"AudioFixedFrameSize",
                 cat(lavfi("sine=d=1"), {"-c:a", "aac", "-bitexact", "-f", "framemd5", "-y", "{out}"})},
        DiffCase{"RateDownDropsFrames",
                 cat(lavfi("testsrc=size=64x48:rate=30:d=2"), cat({"-r", "10"}, kMd5))},
        DiffCase{
            "RateUpConstantDuplicates",
            cat({"-vsync", "cfr"}, cat(lavfi("testsrc=size=64x48:rate=10:d=2"), cat({"-r", "25"}, kMd5)))},
        DiffCase{"OutputSeekAndDuration",
                 cat(lavfi("testsrc=size=64x48:rate=25:d=3"), cat({"-ss", "1", "-t", "1"}, kMd5))},
        DiffCase{"InputSeekAndStop", cat({"-ss", "0.5"}, cat(lavfi("testsrc=size=64x48:rate=25:d=3"),
                                                             cat({"-to", "1.2"}, kMd5)))},
        DiffCase{"FrameLimit", cat(lavfi("testsrc=size=64x48:d=1"), cat({"-frames:v", "7"}, kMd5))},
        DiffCase{"MapTwoInputs", cat(cat(lavfi("testsrc=size=64x48:d=1"), lavfi("sine=d=1")),
                                     cat({"-map", "1:a", "-map", "0:v"}, kMd5))},
        DiffCase{"AutomaticSelectionLargestPictureMostChannels",
                 cat(cat(cat(lavfi("testsrc=size=64x48:d=1"), lavfi("testsrc2=size=96x64:d=1")),
                         cat(lavfi("sine=d=1"), lavfi("sine=d=1,pan=stereo|c0=c0|c1=c0"))),
                     kMd5)},
        DiffCase{"SimpleFilterChain",
                 cat(lavfi("testsrc=size=64x48:d=1"), cat({"-vf", "hflip,scale=32:24"}, kMd5))},
        DiffCase{"ComplexGraphTwoOutputs",
                 cat(cat(lavfi("testsrc=size=64x48:d=1"), lavfi("sine=d=1")),
                     {"-filter_complex", "[0:v]split[a][b];[b]scale=32:24[c];[1:a]volume=0.5[d]", "-map",
                      "[a]", "-f", "framemd5", "-y", "{out}", "-map", "[c]", "-map", "[d]", "-f", "framemd5",
                      "-y", "{out2}"})},
        DiffCase{"DecodeFile", cat({"-i", "{tmp}/src.mp4"}, kMd5)},
        DiffCase{"AudioTrackWithoutChannelsOrPacketsIsNotSelected",
                 cat({"-i", "{tmp}/empty_audio.mp4"}, kMd5)},
        DiffCase{"AudioTrackWithoutChannelsMappedFails",
                 cat({"-i", "{tmp}/empty_audio.mp4", "-map", "0:a"}, kMd5), 1,
                 "Decoder (codec none) not found for input stream #0:1"},
        DiffCase{"VideoTrackWithoutCodecSizeOrPacketsIsNotSelected",
                 cat({"-i", "{tmp}/empty_video.mp4"}, kMd5)},
        DiffCase{"VideoTrackWithoutCodecSizeOrPacketsIsNotSelectedForCopy",
                 cat({"-i", "{tmp}/empty_video.mp4", "-c", "copy"}, kMd5)},
        // A map without a file index reads its stream specifier against the first input.
        DiffCase{
            "MapSpecifierWithoutFileIndexReadsFirstInput",
            cat(cat({"-i", "{tmp}/src.mp4"}, lavfi("sine=d=1")), cat({"-map", "a:0", "-map", "v"}, kMd5))},
        DiffCase{"MapSpecifierWithoutFileIndexOptional", cat(cat({"-i", "{tmp}/src.mp4"}, lavfi("sine=d=1")),
                                                             cat({"-map", "s?", "-map", "a"}, kMd5))},
        DiffCase{"MapSpecifierWithoutFileIndexMatchingNothing",
                 cat(cat(lavfi("sine=d=1"), {"-i", "{tmp}/src.mp4"}), cat({"-map", "v"}, kMd5)), 1,
                 "Stream map 'v' matches no streams."},
        DiffCase{"StreamCopyPackets", cat({"-i", "{tmp}/src.mp4", "-c", "copy"}, kMd5)},
        DiffCase{"StreamCopyRemuxToMpegts",
                 {"-i", "{tmp}/src.mp4", "-c", "copy", "-f", "mpegts", "-y", "{out}"}},
        DiffCase{"StreamCopyRemuxToFlv", {"-i", "{tmp}/src.mp4", "-c", "copy", "-f", "flv", "-y", "{out}"}},
        DiffCase{"StreamCopyWithDuration", cat({"-i", "{tmp}/src.mp4", "-c:v", "copy", "-t", "1"}, kMd5)},
        // Output side: copy windows, bitstream filters on output, the held packets and the DTS repair.
        DiffCase{"StreamCopyFromAnOutputStart",
                 cat({"-i", "{tmp}/src.mp4", "-c", "copy", "-ss", "0.5"}, kMd5)},
        DiffCase{"StreamCopyInitialNonKeyFrames",
                 cat({"-i", "{tmp}/src.mp4", "-c", "copy", "-ss", "0.5", "-copyinkf"}, kMd5)},
        DiffCase{"StreamCopyNothingBeforeTheStart",
                 cat({"-i", "{tmp}/src.mp4", "-c", "copy", "-ss", "0.5", "-copypriorss", "0"}, kMd5)},
        DiffCase{"StreamCopyKeepsInputStampsWithCopyts",
                 cat({"-copyts", "-ss", "0.7", "-i", "{tmp}/src.mp4", "-c", "copy"}, kMd5)},
        DiffCase{
            "OutputBitstreamFilterRewritesEveryPacket",
            cat({"-i", "{tmp}/src.mp4", "-c", "copy", "-bsf:v", "setts=ts=PTS*2"}, kMd5), 0,
            "Non-monotonous DTS in output stream 0:0; previous: 27648, current: 26624; changing to 27648."},
        DiffCase{"OutputBitstreamFilterKeepsEveryPacket",
                 cat({"-i", "{tmp}/src.mp4", "-c", "copy", "-bsf:v", "setts=ts=PTS"}, kMd5)},
        DiffCase{"OutputBitstreamFilterOnEncodedVideo",
                 cat(lavfi("testsrc=size=64x48:rate=25:d=1"),
                     cat({"-c:v", "mpeg4", "-bitexact", "-bsf:v", "setts=pts=PTS+25:dts=DTS+25"}, kMd5))},
        // Runs that fail in the loop: the engine still ends its files (it does not exit), so only the
        // status and the message are compared.
        DiffCase{"FallingDtsAbortsWithXerror",
                 {"-xerror", "-i", "{tmp}/src.mp4", "-c", "copy", "-bsf:v", "setts=ts=PTS*2", "-f",
                  "framemd5", "-y", "/dev/null"},
                 1,
                 "Non-monotonous DTS in output stream 0:0; previous: 13312, current: 11264; aborting."},
        // Encoding: frame-rate modes, forced key frames.
        DiffCase{"ConstantRateFillsTheStartGap",
                 cat(lavfi("testsrc=size=64x48:rate=25:d=2,setpts=PTS+3/TB"),
                     cat({"-c:v", "mpeg4", "-bitexact", "-vsync", "cfr"}, kMd5))},
        DiffCase{"PassthroughKeepsEveryFrame", cat(lavfi("testsrc=size=64x48:rate=25:d=2"),
                                                   cat({"-vsync", "passthrough", "-r", "50"}, kMd5))},
        DiffCase{"DropModeWritesNoStamps",
                 cat(lavfi("testsrc=size=64x48:rate=25:d=2"), cat({"-vsync", "drop"}, kMd5))},
        DiffCase{"VariableRateDropsToTheOutputRate",
                 cat(lavfi("testsrc=size=64x48:rate=25:d=2"), cat({"-vsync", "vfr", "-r", "7"}, kMd5))},
        DiffCase{"ForcedKeyFramesAtTimes", cat({"-i", "{tmp}/src.mp4", "-an", "-c:v", "mpeg4", "-bitexact",
                                                "-force_key_frames", "0.3,1.1"},
                                               kMd5)},
        DiffCase{"ForcedKeyFramesFromTheSource", cat({"-i", "{tmp}/src.mp4", "-an", "-c:v", "mpeg4",
                                                      "-bitexact", "-force_key_frames", "source"},
                                                     kMd5)},
        DiffCase{"ForcedKeyFramesByExpression",
                 cat({"-i", "{tmp}/src.mp4", "-c:v", "libx264", "-threads", "1", "-force_key_frames",
                      "expr:gte(t,n_forced*0.5)", "-c:a", "aac", "-bitexact"},
                     kMd5)},
        DiffCase{"HeldPacketsWrittenAfterTheHeader",
                 cat({"-i", "{tmp}/src.mp4", "-vf", "trim=start=1", "-c:a", "copy"}, kMd5)},
        DiffCase{"HeldPacketsOverTheirLimit",
                 {"-i", "{tmp}/src.mp4", "-vf", "trim=start=1", "-c:a", "copy", "-max_muxing_queue_size", "8",
                  "-muxing_queue_data_threshold", "0", "-f", "null", "-"},
                 1,
                 "Too many packets buffered for output stream 0:1."},
        DiffCase{"StreamLoop", cat({"-stream_loop", "1", "-i", "{tmp}/src.mp4"}, kMd5)},
        // Output streams that never get a frame while the other stream goes on or ends: each run ends
        // as the stock tool's does, the encoder opened from the graph's parameters.
        DiffCase{"InputSeekPastTheEnd", cat({"-ss", "100", "-i", "{tmp}/src.mp4"}, kMd5)},
        DiffCase{"OutputSeekPastTheEnd", cat({"-i", "{tmp}/src.mp4", "-ss", "100"}, kMd5)},
        DiffCase{"FilterDropsEveryFrame", cat({"-i", "{tmp}/src.mp4", "-vf", "trim=start=100"}, kMd5)},
        DiffCase{"ComplexGraphOutputWithoutFrames",
                 cat({"-i", "{tmp}/src.mp4", "-filter_complex", "[0:v]trim=start=100[v]", "-map", "[v]",
                      "-map", "0:a"},
                     kMd5)},
        DiffCase{"EmptyInputIntoOverlay",
                 cat(cat(lavfi("testsrc2=size=64x48:d=0"), {"-i", "{tmp}/src.mp4"}),
                     cat({"-filter_complex", "[0:v][1:v]overlay", "-map", "1:a"}, kMd5))},
        // Option table: values, refusals and the options of this machine's stock tool.
        DiffCase{"AutoscaleTakesItsValue",
                 cat({"-i", "{tmp}/src.mp4", "-autoscale", "0", "-s", "80x60"}, kMd5)},
        DiffCase{"AutorotateTakesItsValue", cat({"-autorotate", "0", "-i", "{tmp}/src.mp4"}, kMd5)},
        DiffCase{"NegativeMapRemovesMappedStreams",
                 cat({"-i", "{tmp}/src.mp4", "-map", "0", "-map", "-0:a"}, kMd5)},
        DiffCase{"LoneNegativeMapMatchesNoStreams", cat({"-i", "{tmp}/src.mp4", "-map", "-0:a"}, kMd5), 1,
                 "Stream map '0:a' matches no streams.", "Failed to set value"},
        DiffCase{"VsyncAutoIsRefused", cat({"-i", "{tmp}/src.mp4", "-vsync", "auto"}, kMd5), 1,
                 "-vsync is deprecated. Use -fps_mode"},
        DiffCase{"VsyncNumberStillWorks", cat({"-i", "{tmp}/src.mp4", "-vsync", "1", "-r", "10"}, kMd5), 0,
                 "Passing a number to -vsync is deprecated"},
        DiffCase{"FpsModePerStream", cat({"-i", "{tmp}/src.mp4", "-fps_mode:v", "cfr", "-r", "10"}, kMd5)},
        DiffCase{"FpsModePassthrough", cat({"-i", "{tmp}/src.mp4", "-fps_mode", "passthrough"}, kMd5)},
        DiffCase{"FpsModeUnknown", cat({"-i", "{tmp}/src.mp4", "-fps_mode", "often"}, kMd5), 1,
                 "Invalid value often specified for fps_mode of #0:0."},
        DiffCase{"StatsPeriod", cat({"-stats_period", "0.1", "-i", "{tmp}/src.mp4"}, kMd5), 0,
                 "ffmpeg stats and -progress period set to 0.1."},
        DiffCase{"StatsPeriodMustBePositive", cat({"-stats_period", "0", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "stats_period 0 must be positive."},
        DiffCase{"ChannelLayoutUpmix", cat({"-i", "{tmp}/src.mp4", "-ch_layout", "stereo"}, kMd5)},
        DiffCase{"ChannelLayoutUnknown", cat({"-i", "{tmp}/src.mp4", "-ch_layout", "wide"}, kMd5), 1,
                 "Unknown channel layout: wide", "Failed to set value"},
        DiffCase{"OptionNumberMalformed", cat({"-timelimit", "x", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Expected number for timelimit but found: x", "Failed to set value"},
        DiffCase{"FpsMaxCapsTheRate", cat({"-i", "{tmp}/src.mp4", "-fpsmax", "10"}, kMd5)},
        DiffCase{"FpsMaxOverTheRate",
                 cat({"-i", "{tmp}/src.mp4", "-an", "-vf", "fps=50", "-fpsmax", "30"}, kMd5)},
        DiffCase{"FpsMaxWithRate", cat({"-i", "{tmp}/src.mp4", "-fpsmax", "10", "-r", "20"}, kMd5), 1,
                 "Only one of -fpsmax and -r can be set for a stream."},
        DiffCase{"ReadRate", cat({"-readrate", "8", "-i", "{tmp}/src.mp4"}, kMd5)},
        DiffCase{"ReadRateOverRe", cat({"-re", "-readrate", "8", "-i", "{tmp}/src.mp4"}, kMd5), 0,
                 "Both -readrate and -re set for Input #1. Using -readrate 8.000."},
        DiffCase{"ReadRateNegative", cat({"-readrate", "-1", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Option -readrate for Input #1 is -1.000; it must be non-negative."},
        DiffCase{"CpuCount", cat({"-cpucount", "1", "-i", "{tmp}/src.mp4"}, kMd5)},
        DiffCase{"CpuCountExpression", cat({"-cpucount", "1+1", "-i", "{tmp}/src.mp4"}, kMd5)},
        DiffCase{"CpuCountMalformed", cat({"-cpucount", "x", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Failed to set value 'x' for option 'cpucount': Invalid argument"},
        DiffCase{"AbortOnFlagsRelative",
                 cat({"-abort_on", "empty_output_stream", "-abort_on", "-empty_output_stream+empty_output",
                      "-i", "{tmp}/src.mp4", "-ss", "100"},
                     kMd5),
                 1, "Empty output"},
        DiffCase{"AbortOnUnknownFlag", cat({"-abort_on", "empty_output+x", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Undefined constant or missing '(' in 'x'"},
        DiffCase{"RecastMediaAccepted", cat({"-recast_media", "-i", "{tmp}/src.mp4"}, kMd5)},
        DiffCase{"ApadWithoutShortestDoesNotPad",
                 cat({"-i", "{tmp}/src.mp4", "-apad", "whole_len=100000"}, kMd5)},
        DiffCase{"ApadWithShortestPads",
                 cat({"-i", "{tmp}/src.mp4", "-apad", "whole_len=100000", "-shortest"}, kMd5)},
        DiffCase{"PresetFromTheUsersFolder", cat({"-i", "{tmp}/src.mp4", "-an", "-c:v", "mpeg4", "-pre",
                                                  "gop", "-threads", "1", "-bitexact"},
                                                 kMd5)},
        DiffCase{"PresetWithAnUnknownOption",
                 cat({"-i", "{tmp}/src.mp4", "-an", "-c:v", "mpeg4", "-pre", "unknown"}, kMd5), 1,
                 "Option no_such_option not found.", "Error initializing output stream"},
        DiffCase{"DecodedFrameCountAtDebugLevel",
                 cat({"-loglevel", "debug", "-i", "{tmp}/src.mp4", "-an"}, kMd5), 0,
                 "50 frames successfully decoded, 0 decoding errors"},
        DiffCase{"SystemPresetFile",
                 cat(lavfi("testsrc=size=64x48:d=0.5"), {"-c:v", "libvpx", "-vpre", "360p", "-threads", "1",
                                                         "-bitexact", "-f", "webm", "-y", "{out}"})},
        // -target sets the format, the codecs and their options through the option table and the codec
        // layer at once
        DiffCase{"TargetDvdWithAudio",
                 cat(cat(lavfi("testsrc=size=64x48:d=0.5"), lavfi("sine=d=0.5")),
                     {"-target", "pal-dvd", "-bitexact", "-threads", "1", "-y", "{out}"})},
        DiffCase{"TargetVcdFrames", cat(cat(lavfi("testsrc=size=64x48:d=0.5"),
                                            {"-target", "film-vcd", "-bitexact", "-threads", "1"}),
                                        kMd5)},
        DiffCase{"HwaccelWithoutTheDevice", cat({"-hwaccel", "vaapi", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Device setup failed for decoder on input stream #0:0"},
        DiffCase{"HwaccelAutoFallsBackToSoftware", cat({"-hwaccel", "auto", "-i", "{tmp}/src.mp4"}, kMd5)},
        // -map_metadata with a negative input strips what the output side names, or everything.
        DiffCase{"MapMetadataMinusOneStripsStreamTagsAndChapterTitles",
                 {"-i", "{tmp}/tagged.mkv", "-map_metadata", "-1", "-c", "copy", "-bitexact", "-f",
                  "matroska", "-y", "{out}"}},
        DiffCase{"MapMetadataMinusOneForStreamsOnly",
                 {"-i", "{tmp}/tagged.mkv", "-map_metadata:s:v", "-1", "-c", "copy", "-bitexact", "-f",
                  "matroska", "-y", "{out}"}},
        DiffCase{"MapMetadataMinusOneForGlobalOnly",
                 {"-i", "{tmp}/tagged.mkv", "-map_metadata:g", "-1", "-c", "copy", "-bitexact", "-f",
                  "matroska", "-y", "{out}"}},
        DiffCase{"MapMetadataFromAChapterToStreams",
                 {"-i", "{tmp}/tagged.mkv", "-map_metadata:s:v", "0:c:1", "-c", "copy", "-bitexact", "-f",
                  "matroska", "-y", "{out}"}},
        // A chapter or program that does not exist ends the run; output chapters and programs do not
        // exist yet while the maps are read.
        DiffCase{"MapMetadataFromAMissingChapter",
                 {"-i", "{tmp}/tagged.mkv", "-map_metadata", "0:c:5", "-c", "copy", "-f", "ffmetadata", "-y",
                  "{out}"},
                 1,
                 "Invalid chapter index 5 while processing metadata maps."},
        DiffCase{"MapMetadataIntoAnOutputChapter",
                 {"-i", "{tmp}/tagged.mkv", "-map_metadata:c:0", "0:c:1", "-c", "copy", "-f", "ffmetadata",
                  "-y", "{out}"},
                 1,
                 "Invalid chapter index 0 while processing metadata maps."},
        DiffCase{"MapMetadataFromAMissingProgram",
                 {"-i", "{tmp}/tagged.mkv", "-map_metadata", "0:p:0", "-c", "copy", "-f", "ffmetadata", "-y",
                  "{out}"},
                 1,
                 "Invalid program index 0 while processing metadata maps."},
        DiffCase{"MapMetadataIntoAProgramMadeLater",
                 {"-i", "{tmp}/tagged.mkv", "-map_metadata:p:0", "0", "-program", "title=P:st=0", "-c",
                  "copy", "-f", "mpegts", "-y", "{out}"},
                 1,
                 "Invalid program index 0 while processing metadata maps."},
        // -max_error_rate: the share of failed decoding calls above which the run's status is 69.
        DiffCase{"DecodingErrorsUnderTheDefaultRate",
                 cat({"-threads", "1", "-i", "{tmp}/damaged.avi"}, kMd5)},
        DiffCase{"DecodingErrorsOverTheRate",
                 cat({"-max_error_rate", "0.1", "-threads", "1", "-i", "{tmp}/damaged.avi"}, kMd5), 69,
                 "Conversion failed!"},
        DiffCase{"DecodingErrorsUnderTheRate",
                 cat({"-max_error_rate", "0.3", "-threads", "1", "-i", "{tmp}/damaged.avi"}, kMd5)},
        DiffCase{"DecodingErrorNamesTheStream", cat({"-threads", "1", "-i", "{tmp}/damaged.avi"}, kMd5), 0,
                 "Error while decoding stream #0:0: Invalid data found when processing input\n"},
        DiffCase{"StreamCopyDecodesNothing",
                 cat({"-max_error_rate", "0", "-i", "{tmp}/damaged.avi", "-c", "copy"}, kMd5)},
        // -map_channel: one pan channel per map, -ac converting after it; an output stream named after
        // the colon; '?' keeping a map of a missing channel; complex graph outputs.
        DiffCase{"MapChannelThenChannelCount", cat(lavfi("sine=d=1,pan=stereo|c0=c0|c1=0.5*c0"),
                                                   cat({"-map_channel", "0.0.1", "-ac", "2"}, kMd5))},
        DiffCase{"MapChannelsSwappedIntoMono",
                 cat(lavfi("sine=d=1,pan=stereo|c0=c0|c1=0.5*c0"),
                     cat({"-map_channel", "0.0.1", "-map_channel", "0.0.0", "-ac", "1"}, kMd5))},
        DiffCase{"MapChannelMutedBeside", cat(lavfi("sine=d=1,pan=stereo|c0=c0|c1=0.5*c0"),
                                              cat({"-map_channel", "-1", "-map_channel", "0.0.1"}, kMd5))},
        DiffCase{
            "MapChannelForOneOutputStream",
            cat({"-i", "{tmp}/src.mp4", "-map", "0:a", "-map", "0:a", "-map_channel", "0.1.0:0.1"}, kMd5)},
        DiffCase{"MapChannelMutedForOneOutputStream",
                 cat({"-i", "{tmp}/src.mp4", "-map", "0:a", "-map", "0:a", "-map_channel", "-1:0.1"}, kMd5)},
        DiffCase{"MapChannelOutputPartIncomplete",
                 cat({"-i", "{tmp}/src.mp4", "-map_channel", "0.1.0:0"}, kMd5), 1,
                 "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]"},
        DiffCase{"MapChannelMissingChannel", cat({"-i", "{tmp}/src.mp4", "-map_channel", "0.1.5"}, kMd5), 1,
                 "To ignore this, add a trailing '?' to the map_channel."},
        DiffCase{"MapChannelMissingChannelKept",
                 cat({"-i", "{tmp}/src.mp4", "-map_channel", "0.1.5?"}, kMd5)},
        // The graph reads one stream, yet its output takes none of that stream's dispositions (Matroska
        // writes the default flag).
        DiffCase{"SingleInputComplexGraphOutputHasNoDisposition",
                 {"-i", "{tmp}/src.mp4", "-filter_complex", "[0:v]hflip[v]", "-map", "[v]", "-map", "0:a",
                  "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-t", "1", "-bitexact", "-f", "matroska", "{out}"}},
        DiffCase{"MapChannelOnAComplexGraphOutput",
                 cat({"-i", "{tmp}/src.mp4", "-filter_complex", "[0:a]anull[o]", "-map", "0:v", "-map", "[o]",
                      "-map_channel", "-1", "-map_channel", "0.1.0"},
                     kMd5),
                 0, "Cannot determine input stream for channel mapping 0.1"},
        // Hardware devices, on OpenCL of the processor (pocl): filters get the -filter_hw_device device or
        // the last one made; -hwaccel keeps its device for the filters and decodes in software where the
        // decoder cannot use the device.
        DiffCase{"FilterDeviceNamed",
                 cat(cat({"-init_hw_device", "opencl=ocl", "-filter_hw_device", "ocl"}, kOpenClClip),
                     cat({"-vf", kOpenClBlur}, kMd5))},
        DiffCase{"FilterDeviceIsTheLastMade",
                 cat(cat({"-init_hw_device", "opencl=a", "-init_hw_device", "opencl=b@a"}, kOpenClClip),
                     cat({"-vf", kOpenClBlur}, kMd5))},
        DiffCase{"FilterDeviceNamedBeforeItIsMade",
                 cat(cat({"-filter_hw_device", "ocl", "-init_hw_device", "opencl=ocl"}, kOpenClClip), kMd5),
                 1, "Invalid filter device ocl."},
        DiffCase{"FilterDeviceMissing", cat(kOpenClClip, cat({"-vf", kOpenClBlur}, kMd5)), 1,
                 "A hardware device reference is required to upload frames to."},
        DiffCase{"DeviceNameTaken",
                 cat(cat({"-init_hw_device", "opencl=x", "-init_hw_device", "opencl=x"}, kOpenClClip), kMd5),
                 1, "Invalid device specification \"opencl=x\": named device already exists"},
        DiffCase{"DeviceDerivedFromAnUnknownDevice",
                 cat({"-init_hw_device", "vaapi@nosuch", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Invalid device specification \"vaapi@nosuch\": invalid source device name"},
        DiffCase{"DeviceThatCannotBeOpened",
                 cat({"-init_hw_device", "vaapi:/dev/nosuch", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Device creation failed: -22."},
        DiffCase{"DeviceOfAnUnknownType", cat({"-init_hw_device", "nosuchtype", "-i", "{tmp}/src.mp4"}, kMd5),
                 1, "Invalid device specification \"nosuchtype\": unknown device type"},
        DiffCase{"DeviceOptionsThatDoNotParse",
                 cat(cat({"-init_hw_device", "opencl:0.0,foo"}, kOpenClClip), kMd5), 1,
                 "Invalid device specification \"opencl:0.0,foo\": failed to parse options"},
        DiffCase{"DeviceOptionsReachTheDevice",
                 cat(cat({"-init_hw_device", "opencl=k:0.0,platform_name=nosuch"}, kOpenClClip), kMd5), 1,
                 "Device creation failed: -19."},
        DiffCase{"DeviceOnAPathServesTheFilters",
                 cat(cat({"-init_hw_device", "opencl:0.0"}, kOpenClClip), cat({"-vf", kOpenClBlur}, kMd5))},
        DiffCase{"VaapiDeviceThatCannotBeOpened",
                 cat({"-vaapi_device", "/dev/nosuch", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Failed to set value '/dev/nosuch' for option 'vaapi_device': Invalid argument"},
        DiffCase{"QsvDeviceThatCannotBeOpened",
                 cat({"-qsv_device", "/dev/nosuch", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Failed to set value '/dev/nosuch' for option 'qsv_device': Invalid argument"},
        DiffCase{"HwaccelDeviceServesTheFilters",
                 cat({"-hwaccel", "opencl", "-i", "{tmp}/src.mp4", "-an", "-vf", kOpenClBlur}, kMd5)},
        DiffCase{"HwaccelOnANamedDevice", cat({"-init_hw_device", "opencl=foo", "-hwaccel", "opencl",
                                               "-hwaccel_device", "foo", "-i", "{tmp}/src.mp4"},
                                              kMd5)},
        DiffCase{"HwaccelDeviceThatCannotBeOpened",
                 cat({"-hwaccel", "opencl", "-hwaccel_device", "nosuch", "-i", "{tmp}/src.mp4"}, kMd5), 1,
                 "Device setup failed for decoder on input stream #0:0 : Invalid argument"},
        // Graphs whose options are only checked when the first frame builds them: the run fails once,
        // with the tool's closing line, and the failed graph is not built a second time.
        DiffCase{"VideoGraphFailsAtItsFirstFrame",
                 cat(lavfi("testsrc=size=64x48:d=1"), cat({"-vf", "crop=1000:1000"}, kMd5)), 1,
                 "Conversion failed!", "Error configuring filter graph"},
        DiffCase{"AudioGraphFailsAtItsFirstFrame", cat(lavfi("sine=d=1"), cat({"-af", "asetrate=0"}, kMd5)),
                 1, "Conversion failed!", "time=-"},
        DiffCase{"ComplexGraphFailsAtItsFirstFrame",
                 cat(cat(lavfi("testsrc=size=64x48:d=1"), lavfi("sine=d=1")),
                     cat({"-filter_complex", "[0:v]crop=1000:1000[v]", "-map", "[v]", "-map", "1:a"}, kMd5)),
                 1, "Conversion failed!", "Error configuring filter graph"},
        // -shortest ends the file with its copied video; the mixed audio runs on past its shorter input.
        DiffCase{"ShortestWithCopiedVideoAndMixedAudio",
                 cat(cat({"-i", "{tmp}/src.mp4"}, cat(lavfi("sine=d=2"), lavfi("sine=f=880:d=1"))),
                     cat({"-filter_complex", "[1:a][2:a]amix[a]", "-map", "0:v", "-map", "[a]", "-c:v",
                          "copy", "-shortest"},
                         kMd5))},
        DiffCase{"PublishingCameraEndsBeforeItsFirstFrame",
                 cat(cat(lavfi("testsrc2=size=320x240:rate=25:d=0"), lavfi("sine=d=2")),
                     {"-c:v", "libx264", "-c:a", "aac", "-threads", "1", "-bitexact", "-f", "flv", "-y",
                      "{out}"})}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

// What probe reads back from one output file for comparison.
struct ProbeResult {
    // The selected stream fields of every stream, as ffprobe's compact text, compared as a whole.
    std::string streams;
    // Presentation times in seconds of the key-frame packets of the video streams, in file order.
    std::vector<double> key_times;
};

// Runs ffprobe twice: once for the stream parameters and once for the video packets' times and
// flags. The exit codes of both runs are not checked.
ProbeResult probe(const std::string& file) {
    ProbeResult r;
    // The field list fixes which parameters must agree. bit_rate is included, so both encoders
    // must also report the same rate.
    run_command({"ffprobe", "-v", "error", "-show_entries",
                 "stream=codec_name,profile,width,height,pix_fmt,r_frame_rate,sample_rate,channels,bit_rate",
                 "-of", "compact", file},
                &r.streams);
    std::string keys;
    // csv=p=0 prints each packet as "pts_time,flags" with no section prefix; for example, a key
    // frame at 2 s prints "2.000000,K" followed by further flag characters.
    run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time,flags",
                 "-of", "csv=p=0", file},
                &keys);
    std::stringstream ss(keys);
    // Reads one packet line at a time.
    for (std::string line; std::getline(ss, line);) {
        // Only lines whose flags start with K count. std::stod reads the leading time and stops at
        // the comma, so "2.000000,K__" gives 2.0.
        if (line.find(",K") != std::string::npos)
            r.key_times.push_back(std::stod(line));
    }
    return r;
}

// Encodes 7 seconds of 640x360 video at 30 fps plus a sine tone with the client's publishing
// options on both sides. It then compares stream parameters and key-frame times read by ffprobe
// rather than bytes.
TEST(EngineDiffBroadcast, ClientEncodingMatchesStockToolStreamsAndKeyFrames) {
    TempDir dir;
    // -rtbufsize is given before each -i, so it applies to that lavfi input. The client's options
    // sit between the inputs and the output, where output options go.
    std::vector<std::string> args =
        join_args({{"-f", "lavfi", "-rtbufsize", "1K", "-i", "testsrc=size=640x360:rate=30:d=7", "-f",
                    "lavfi", "-rtbufsize", "1K", "-i", "sine=d=7"},
                   client_publish_options(),
                   {"-y", "{out}"}});
    std::string err;
    // Each side must succeed on its own before their outputs are compared.
    ASSERT_EQ(run_side(CASTORA_ENGINE_BIN, expand(args, dir, "engine"), &err), 0) << err;
    ASSERT_EQ(run_side(kStock, expand(args, dir, "stock"), &err), 0) << err;
    // The files are named by expand from the "{out}" placeholder and the side.
    ProbeResult engine = probe(dir.file("engine_out"));
    ProbeResult stock = probe(dir.file("stock_out"));
    // Compares every probed field of every stream in one string.
    EXPECT_EQ(engine.streams, stock.streams);
    // Beyond agreeing with the stock tool, the video must be H.264 High profile at 640x360 in
    // yuv420p.
    EXPECT_NE(engine.streams.find("codec_name=h264|profile=High|width=640|height=360|pix_fmt=yuv420p"),
              std::string::npos)
        << engine.streams;
    // Both sides must place key frames at the same times.
    EXPECT_EQ(engine.key_times, stock.key_times);
    // Four key frames over 7 seconds, at 0, 2, 4 and 6 s, one every 60 frames at 30 fps.
    ASSERT_EQ(engine.key_times.size(), 4u) << "key frames at 0, 2, 4 and 6 s";
}

// Only exit statuses are compared here; no case names an expected value or an output file.
TEST(EngineDiffCommand, ExitCodesMatchStockTool) {
    struct Case {
        std::vector<std::string> args;
    };
    // Cases in order: a valid run to the null muxer, an unknown option, an input that cannot be
    // opened, an input with no output file, and two informational options.
    const Case cases[] = {
        {{"-f", "lavfi", "-i", "testsrc=d=0.2", "-f", "null", "-"}},
        {{"-f", "lavfi", "-i", "testsrc=d=0.2", "-bogus", "1", "-f", "null", "-"}},
        {{"-i", "/nonexistent/input.mp4", "-f", "null", "-"}},
        {{"-f", "lavfi", "-i", "testsrc=d=0.2"}},
        {{"-version"}},
        {{"-dispositions"}},
    };
    // Both sides receive the arguments without placeholder expansion, since none of these cases
    // writes a file.
    for (const Case& c : cases) {
        std::string e1, e2;
        int rc_engine = run_side(CASTORA_ENGINE_BIN, c.args, &e1);
        int rc_stock = run_side(kStock, c.args, &e2);
        EXPECT_EQ(rc_engine, rc_stock) << c.args[0] << " ...\n" << e1;
    }
}

// --repeat is passed to the engine alone: it must run the same argument vector three times in one
// process.
TEST(EngineDiffCommand, RepeatRunsTheVectorInOneProcess) {
    TempDir dir;
    std::string err;
    // Called directly rather than through run_side, so this run has no time bound and receives no
    // stock-only options.
    int rc = run_command({CASTORA_ENGINE_BIN, "--repeat", "3", "-f", "lavfi", "-i",
                          "testsrc=d=0.1:size=64x48", "-f", "framemd5", "-y", dir.file("o.md5")},
                         nullptr, &err);
    EXPECT_EQ(rc, 0) << err;
    size_t n = 0;
    // Counts how many times the input is announced in standard error. Advancing p by one after
    // each match makes the next search start past the previous hit.
    for (size_t p = 0; (p = err.find("Input #0, lavfi", p)) != std::string::npos; p++)
        n++;
    // One input announcement per run: three runs give three.
    EXPECT_EQ(n, 3u) << err;
}

}  // namespace

// Two-pass encoding: the first pass's log file and the second pass's frames are the stock tool's.
TEST(EngineDiffCommand, TwoPassLogAndSecondPassMatchStockTool) {
    // make_fixtures provides src.mp4 for both passes.
    TempDir dir;
    make_fixtures(dir);
    // Each side runs both passes with its own log prefix and output name before the other side
    // starts.
    for (const std::string side : {"engine", "stock"}) {
        // Only the engine path differs between the two sides; both go through run_side, so the
        // stock side also gets its stock-only options.
        const std::string program = side == "engine" ? CASTORA_ENGINE_BIN : kStock;
        // The log prefix is per side, so the stock passes cannot read the engine's log or the
        // reverse.
        const std::string log = dir.file(side + "_2pass");
        std::string err;
        // Pass 1 writes the log under the prefix, and pass 2 reads it. Pass 2 uses the same output
        // name with -y, so only the second pass's checksums remain in the side's output file.
        for (const char* pass : {"1", "2"}) {
            // Arguments are built with real paths instead of placeholders, so they are not passed
            // through expand.
            std::vector<std::string> args = {"-i",           dir.file("src.mp4"),
                                             "-an",          "-c:v",
                                             "mpeg4",        "-b:v",
                                             "100k",         "-bitexact",
                                             "-pass",        pass,
                                             "-passlogfile", log,
                                             "-f",           "framemd5",
                                             "-y",           dir.file(side + "_out")};
            // A failing pass stops the test at once, naming the side and the pass.
            ASSERT_EQ(run_side(program, args, &err), 0) << side << " pass " << pass << "\n" << err;
        }
    }
    // The log name is the prefix with "-0.log" appended, as the stock tool wrote it for this
    // single output stream.
    const std::string engine_log = read_file(dir.file("engine_2pass-0.log"));
    // Guards against an empty log, which would otherwise pass if the stock log were empty too.
    EXPECT_FALSE(engine_log.empty());
    EXPECT_EQ(engine_log, read_file(dir.file("stock_2pass-0.log")));
    // The second pass's checksums on both sides must be byte for byte the same.
    EXPECT_EQ(read_file(dir.file("engine_out")), read_file(dir.file("stock_out")));
}
