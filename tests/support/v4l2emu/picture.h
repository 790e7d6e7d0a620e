// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated cameras' test picture: eight colour bars, a white block that moves with time and the
// frame number in large digits on a white label at the top left; on request the capture moment as blocks
// across the bottom (clock_stamp.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace v4l2emu {

class Picture {
public:
    // Draws frame `number` at the given size and writes it in `fourcc` (YUYV, NV12, YU12 or MJPG) into
    // `out`; returns the bytes written, 0 when it does not fit `capacity`. `stampMs`: the capture moment
    // (CLOCK_MONOTONIC milliseconds) to write into the picture.
    size_t render(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height, std::uint64_t number,
                  std::uint8_t* out, size_t capacity, std::optional<std::uint32_t> stampMs = std::nullopt);

private:
    void draw(std::uint32_t width, std::uint32_t height, std::uint64_t number,
              std::optional<std::uint32_t> stampMs);
    void fill(int x0, int y0, int x1, int y1, std::uint8_t y, std::uint8_t u, std::uint8_t v);
    size_t encodeJpeg(std::uint8_t* out, size_t capacity);

    // 4:2:2 canvas: full-width luma, half-width chroma, every row.
    std::uint32_t w_ = 0, h_ = 0;
    std::vector<std::uint8_t> y_, u_, v_;
    std::vector<std::uint8_t> jpeg_;
};

// Bytes per line and image size the driver reports for a format at a size (MJPG: the largest frame).
std::uint32_t bytesPerLine(std::uint32_t fourcc, std::uint32_t width);
std::uint32_t imageSize(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height);

}  // namespace v4l2emu
