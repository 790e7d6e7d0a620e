// SPDX-License-Identifier: GPL-3.0-or-later
// One stream capability of a camera: a pixel format with its size range and frame-rate range.
#pragma once

#include <string>

struct VideoCaps {
    std::string pixelFormat;  // FFmpeg's pixel format name ("yuyv422", "nv12", ...)
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    int minFps = 0;  // frames per second, truncated towards zero; 0 when the driver does not say
    int maxFps = 0;

    bool operator==(const VideoCaps&) const = default;
};
