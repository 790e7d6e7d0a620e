// SPDX-License-Identifier: GPL-3.0-or-later
// Reading an argument vector into the typed command line: which file each option ends up with, under
// which key and value, and what the libav layers took for the file. Shown as one line per case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ff/cmdutils.h"

namespace {

// Joins the options as key=value, separated by single spaces, in the order given; an empty list
// gives an empty string.
std::string shown(const std::vector<GivenOption>& given) {
    std::string s;
    for (const GivenOption& g : given)
        s += (s.empty() ? "" : " ") + g.key + "=" + g.value;
    return s;
}

std::string shown(const AVDictionary* d) {
    std::string s;
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // continues after it, so this walks the whole dictionary; a null dictionary yields nothing.
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        s += (s.empty() ? "" : " ") + std::string(e->key) + "=" + e->value;
    return s;
}

// For example, an input "a" with probesize=5000 in its format dictionary and no given options
// shows as in(a)[]{format probesize=5000}; absent dictionaries are left out.
std::string shown(const FileRequest& file) {
    std::string s =
        (file.side == Placement::Input ? "in(" : "out(") + file.url + ")[" + shown(file.given) + "]";
    if (file.dicts.codec)
        s += "{codec " + shown(file.dicts.codec) + "}";
    if (file.dicts.format)
        s += "{format " + shown(file.dicts.format) + "}";
    return s;
}

struct ReadCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    int status;                     // what reading returns
    const char* layout;             // global options, then the inputs, then the outputs
};

std::string read_layout(const std::vector<std::string>& args, int* status) {
    // argv[0] is the program name, as in a full argument vector; words owns the strings that argv
    // points into, so it must stay alive while reading.
    std::vector<std::string> words = {"ffmpeg"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    CommandLine line;
    *status = read_arguments(line, static_cast<int>(argv.size()), argv.data(), engine_option_rows());
    drop_routed_dicts();
    // The layout lists the global options first, then every input, then every output, each
    // separated by one space.
    std::string s = "global[" + shown(line.global) + "]";
    for (const FileRequest& f : line.inputs)
        s += " " + shown(f);
    for (const FileRequest& f : line.outputs)
        s += " " + shown(f);
    return s;
}

class CommandLineRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CommandLineRead, FilesCollectTheirOptions) {
    // Quiet logging keeps the parse errors expected from the failing rows out of the test output.
    av_log_set_level(AV_LOG_QUIET);
    const ReadCase& c = GetParam();
    int status = 0;
    const std::string layout = read_layout(c.args, &status);
    EXPECT_EQ(status, c.status);
    // For failing rows only the status is compared; their layout is left empty in the table.
    if (c.status >= 0) {
        EXPECT_EQ(layout, c.layout);
    }
}

// Among the rows, -noy gives noy=0, keeping the "no" in the key with value 0. "-h long" takes the
// following word, and "-version" at the end gets an empty value. A "no" prefix on an option that
// takes a value, or an unknown option, reads as not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRead,
    ::testing::Values(
        ReadCase{"RunWideAndPerFileOptions",
                 {"-y", "-f", "lavfi", "-i", "testsrc", "-c:v", "libx264", "-t", "1", "out.mp4"},
                 0,
                 "global[y=1] in(testsrc)[f=lavfi] out(out.mp4)[c:v=libx264 t=1]"},
        ReadCase{"DashAndWordsAfterTheSeparatorAreOutputs",
                 {"-i", "a", "-f", "null", "-", "--", "-weird"},
                 0,
                 "global[] in(a)[] out(-)[f=null] out(-weird)[]"},
        ReadCase{"NoPrefixTurnsASwitchOff",
                 {"-noy", "-nostdin", "-i", "a", "b"},
                 0,
                 "global[noy=0 nostdin=0] in(a)[] out(b)[]"},
        ReadCase{"SwitchThatTakesAValue",
                 {"-autorotate", "0", "-i", "a", "b"},
                 0,
                 "global[] in(a)[autorotate=0] out(b)[]"},
        ReadCase{
            "LibavOptionsTravelWithTheirFile",
            {"-probesize", "5000", "-i", "a", "-crf", "20", "-movflags", "+faststart", "b"},
            0,
            "global[] in(a)[]{format probesize=5000} out(b)[]{codec crf=20}{format movflags=+faststart}"},
        ReadCase{"ListingTakesTheNextWordIfAny", {"-h", "long"}, 0, "global[h=long]"},
        ReadCase{"ListingAtTheEnd", {"-version"}, 0, "global[version=]"},
        ReadCase{"MissingValue", {"-i", "a", "b", "-t"}, AVERROR(EINVAL), ""},
        ReadCase{"MissingInputName", {"-i"}, AVERROR(EINVAL), ""},
        ReadCase{"UnknownOptionLast", {"-i", "a", "b", "-nosuch"}, AVERROR_OPTION_NOT_FOUND, ""},
        ReadCase{"NoPrefixOnAValueOption", {"-i", "a", "-nof", "x", "b"}, AVERROR_OPTION_NOT_FOUND, ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
