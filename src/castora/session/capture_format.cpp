// SPDX-License-Identifier: GPL-3.0-or-later
// Capture format selection over a camera's capability records.
#include "castora/session/capture_format.h"

#include <cmath>

#include "castora/session/devices.h"
#include "foundation/app_record.h"
#include "foundation/log.h"

// The selection's lines carry the name the log's readers know it by, also from its helpers.
#define SELECTION_LOG(level, ...) writeLog(__FILE__, __LINE__, "detectInputParams", (level), __VA_ARGS__)

namespace {

// The width and height one capability record yields for the target width.
struct Candidate {
    int width = 0;
    int height = 0;
};

// A fixed-size record (equal minimum and maximum width) and a ranged record that cannot reach the
// target both give their maximum size. A ranged record that can reach it gives the target width,
// with the height scaled by the maximum size's ratio and rounded down. For example, a 1600x800
// maximum gives coef 2, so target 1000 gives 1000x500.
Candidate candidateFor(const VideoCaps& r, int target) {
    if (r.maxWidth == r.minWidth)
        return {r.maxWidth, r.maxHeight};
    if (r.minWidth > target || r.maxWidth < target) {
        SELECTION_LOG(LOG_INFO, "warning: width outside: %d <==> %d (%d)", r.minWidth, r.maxWidth, target);
        return {r.maxWidth, r.maxHeight};
    }
    // Single precision on purpose: the derived heights (1366x768 -> 449) depend on it.
    float coef = static_cast<float>(r.maxWidth) / static_cast<float>(r.maxHeight);
    float derived = static_cast<float>(target) / coef;
    int height = static_cast<int>(std::floor(derived));
    SELECTION_LOG(LOG_INFO, "%d <> %d, set resolution to %dx%d, coef: %f", r.minWidth, r.maxWidth, target,
                  height, static_cast<double>(coef));
    return {target, height};
}

// With target 1280: current 1920 and candidate 640 replaces; current 640 and candidate 1280
// replaces; current 1280 and candidate 1920 does not. An equal width never replaces, so the
// earlier record wins.
bool replaces(const Candidate& c, int currentWidth, int target) {
    if (currentWidth == 0)
        return true;
    if (c.width > currentWidth && c.width <= target)
        return true;
    return currentWidth > target && c.width <= target;
}

}  // namespace

void detectInputParams(std::string cameraName, int* frameRate, int* width, int* height,
                       std::string* pixelFormat) {
    *frameRate = 0;
    *width = 0;
    *height = 0;
    // The outputs are cleared first, so an unknown camera leaves them 0 and empty.
    pixelFormat->clear();

    auto found = videoDevicesInfo.find(cameraName);
    if (found == videoDevicesInfo.end()) {
        WRITE_LOG(LOG_ERROR, "video info not found for: '%s'", cameraName.c_str());
        return;
    }
    const int target = copyAppConfig().width;
    // The rate and pixel format come from the same record that supplied the size.
    for (const VideoCaps& r : found->second) {
        Candidate c = candidateFor(r, target);
        if (!replaces(c, *width, target))
            continue;
        *width = c.width;
        *height = c.height;
        *frameRate = r.maxFps;
        *pixelFormat = r.pixelFormat;
        WRITE_LOG(LOG_INFO, "video params changed: %dx%d@%d, pixel_format='%s'", *width, *height, *frameRate,
                  pixelFormat->c_str());
    }
    WRITE_LOG(LOG_INFO, "video params selected: %dx%d@%d, pixel_format='%s'", *width, *height, *frameRate,
              pixelFormat->c_str());
}
