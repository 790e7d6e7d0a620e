// SPDX-License-Identifier: GPL-3.0-or-later
// The "Stream mapping:" listing of castora-engine against the stock command for each kind of line: a
// decoded and encoded stream, a copy, inputs and outputs of one and of several complex graphs, a sync
// stream and an attached file.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_run.h"

namespace {

struct MappingCase {
    const char* name;
    std::vector<std::string> args;  // inputs and options; the output file is added
    const char* output;             // file name in the test folder
};

// The listing's heading and its indented lines, from a run's standard error.
std::string mapping_block(const std::string& err) {
    size_t at = err.find("Stream mapping:\n");
    if (at == std::string::npos)
        return {};
    std::string block = "Stream mapping:\n";
    size_t line = at + block.size();
    while (line < err.size() && err.compare(line, 2, "  ") == 0) {
        size_t end = err.find('\n', line);
        end = end == std::string::npos ? err.size() : end + 1;
        block += err.substr(line, end - line);
        line = end;
    }
    return block;
}

class MappingDiff : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingDiff, SameLinesAsStockTool) {
    TempDir dir;
    std::ofstream(dir.file("notes.txt"), std::ios::binary) << "attached\n";
    std::string block[2];
    for (int side = 0; side < 2; side++) {
        std::vector<std::string> argv = {side ? "ffmpeg" : CASTORA_ENGINE_BIN, "-hide_banner", "-nostdin"};
        for (const std::string& a : GetParam().args)
            argv.push_back(a == "NOTES" ? dir.file("notes.txt") : a);
        argv.insert(argv.end(),
                    {"-y", dir.file(std::string(side ? "stock-" : "engine-") + GetParam().output)});
        std::string err;
        ASSERT_EQ(run_command(argv, nullptr, &err), 0) << err;
        block[side] = mapping_block(err);
        ASSERT_NE(block[side].find("\n  "), std::string::npos) << err;
    }
    EXPECT_EQ(block[0], block[1]);
}

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:d=0.4"};
const std::vector<std::string> kAudio = {"-f", "lavfi", "-i", "sine=d=0.4"};

INSTANTIATE_TEST_SUITE_P(
    Kinds, MappingDiff,
    ::testing::Values(
        MappingCase{"Encoded", join_args({kVideo, {"-c:v", "mpeg4"}}), "a.nut"},
        MappingCase{"Copied", join_args({kVideo, {"-c", "copy", "-f", "null"}}), "a.null"},
        MappingCase{
            "OneComplexGraph",
            join_args({kVideo,
                       {"-filter_complex", "[0:v]scale=16:12[small]", "-map", "[small]", "-c:v", "mpeg4"}}),
            "a.nut"},
        MappingCase{
            "GraphWithTwoInputs",
            join_args({kVideo,
                       kVideo,
                       {"-filter_complex", "[0:v][1:v]overlay[out]", "-map", "[out]", "-c:v", "mpeg4"}}),
            "a.nut"},
        MappingCase{"TwoComplexGraphs",
                    join_args({kVideo,
                               kAudio,
                               {"-filter_complex", "[0:v]null[v]", "-filter_complex", "[1:a]anull[a]", "-map",
                                "[v]", "-map", "[a]", "-c:v", "mpeg4", "-c:a", "pcm_s16le"}}),
                    "a.nut"},
        MappingCase{"SyncStream",
                    join_args({kVideo,
                               kAudio,
                               {"-map", "0:v", "-map", "1:a,0:v", "-c:v", "mpeg4", "-c:a", "pcm_s16le"}}),
                    "a.nut"},
        MappingCase{
            "AttachedFile",
            join_args({kVideo,
                       {"-attach", "NOTES", "-metadata:s:t", "mimetype=text/plain", "-c:v", "mpeg4"}}),
            "a.mkv"}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

}  // namespace
