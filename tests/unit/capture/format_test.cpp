// SPDX-License-Identifier: GPL-3.0-or-later
// Capture format choice: which capability wins for a target width of 800, and the derived heights.
#include <gtest/gtest.h>

#include "castora/session/capture_format.h"
#include "castora/session/devices.h"
#include "foundation/app_record.h"
#include "log_capture.h"

namespace {

// The field order fps, width, height, pixelFormat is the order of the braced expectations, such as
// {30, 640, 480, "yuyv422"}.
struct Chosen {
    int fps, width, height;
    std::string pixelFormat;
    bool operator==(const Chosen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Chosen& c) {
    return os << c.width << "x" << c.height << "@" << c.fps << " " << c.pixelFormat;
}

// Each call sets the target width to 800 and replaces the global device table with "cam" alone. It
// seeds the outputs with -1 and "x" so any field detectInputParams leaves unwritten shows up in
// the comparison.
Chosen choose(const std::vector<VideoCaps>& caps) {
    updateAppConfig([](AppConfig& c) { c.width = 800; });
    videoDevicesInfo.clear();
    videoDevicesInfo["cam"] = caps;
    Chosen c{-1, -1, -1, "x"};
    detectInputParams("cam", &c.fps, &c.width, &c.height, &c.pixelFormat);
    return c;
}

// The smallest and largest sizes are the same, so the capability offers exactly w by h.
VideoCaps fixed(const char* pix, int w, int h, int fps = 30) {
    return {pix, w, h, w, h, 5, fps};
}

// The smallest height keeps the largest size's aspect in integer math. For 160..1280 by 720 that
// is 160 * 720 / 1280 = 90.
VideoCaps ranged(const char* pix, int minW, int maxW, int maxH, int fps = 30) {
    return {pix, minW, minW * maxH / maxW, maxW, maxH, 5, fps};
}

struct ChoiceCase {
    const char* name;
    std::vector<VideoCaps> caps;
    Chosen expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class FormatChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FormatChoice, PicksTheWidestPictureNotWiderThanTheTarget) {
    EXPECT_EQ(choose(GetParam().caps), GetParam().expected);
}

// For RangeContainingTarget, 800 lies within 160..1280, so the width is 800 and the height is 800
// * 720 / 1280 = 450. For RangeBelowTarget the widest size, 640, is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatChoice,
    ::testing::Values(
        ChoiceCase{"SmallFirst",
                   {fixed("yuyv422", 640, 480), fixed("yuyv422", 1280, 720, 10)},
                   {30, 640, 480, "yuyv422"}},
        ChoiceCase{"LargeFirst",
                   {fixed("yuyv422", 1280, 720, 10), fixed("yuyv422", 640, 480)},
                   {30, 640, 480, "yuyv422"}},
        ChoiceCase{"AllWiderKeepsFirst",
                   {fixed("nv12", 1280, 720, 10), fixed("nv12", 1920, 1080, 5)},
                   {10, 1280, 720, "nv12"}},
        ChoiceCase{"RangeContainingTarget", {ranged("nv12", 160, 1280, 720, 25)}, {25, 800, 450, "nv12"}},
        ChoiceCase{"RangeBelowTarget", {ranged("nv12", 160, 640, 480, 25)}, {25, 640, 480, "nv12"}},
        ChoiceCase{"EqualWidthsKeepFirst",
                   {fixed("yuyv422", 640, 480, 30), fixed("nv12", 640, 480, 15)},
                   {30, 640, 480, "yuyv422"}},
        ChoiceCase{"ExactTargetWidth",
                   {fixed("bgr24", 640, 480), fixed("bgr24", 800, 600, 20)},
                   {20, 800, 600, "bgr24"}},
        ChoiceCase{"TestCamera", testCameraCaps(), {30, 800, 450, "nv12"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Heights derived in single precision for a range containing 800, by largest size.
TEST(FormatChoiceHeights, WorkedHeightsOfCommonAspectRatios) {
    // The height follows 800 divided by the coefficient maxW / maxH. For 1366x768 the coefficient
    // is about 1.778646, giving about 449.78, which truncates to 449. For 1280x1024 it is 1.25,
    // giving 640.
    struct {
        int maxW, maxH, height;
    } cases[] = {{1280, 720, 450},  {1920, 1080, 450}, {1024, 768, 600}, {1600, 1200, 600},
                 {1280, 1024, 640}, {1920, 1200, 500}, {1366, 768, 449}};
    for (const auto& c : cases) {
        Chosen got = choose({{"nv12", 160, 90, c.maxW, c.maxH, 5, 30}});
        EXPECT_EQ(got.width, 800) << c.maxW << "x" << c.maxH;
        EXPECT_EQ(got.height, c.height) << c.maxW << "x" << c.maxH;
    }
}

TEST(FormatChoiceLog, LinesOfARangedChoiceAndOfAnUnknownCamera) {
    LogCapture log;
    // The first range contains 800 and wins. Its coefficient is 1280 / 720, logged as 1.777778.
    // The second range tops out at 640, which is below 800, so it logs the width warning.
    choose({ranged("nv12", 160, 1280, 720, 25), ranged("nv12", 160, 640, 480)});
    EXPECT_TRUE(log.contains("detectInputParams: 160 <> 1280, set resolution to 800x450, coef: 1.777778"));
    EXPECT_TRUE(log.contains("detectInputParams: warning: width outside: 160 <==> 640 (800)"));
    EXPECT_TRUE(log.contains("video params changed: 800x450@25, pixel_format='nv12'"));
    EXPECT_TRUE(log.contains("video params selected: 800x450@25, pixel_format='nv12'"));

    int fps = 1, w = 1, h = 1;
    std::string pix = "x";
    // For a camera absent from the table, the outputs are reset; the sum check expects them no
    // longer at 1, and the pixel format is emptied.
    detectInputParams("unknown camera", &fps, &w, &h, &pix);
    EXPECT_EQ(fps + w + h, 0);
    EXPECT_EQ(pix, "");
    EXPECT_TRUE(log.contains("video info not found for: 'unknown camera'"));
}

}  // namespace
