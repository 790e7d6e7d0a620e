// SPDX-License-Identifier: GPL-3.0-or-later
// The capture moment written into a picture as blocks, so that a reader at the other end of an encoder
// and a network can tell how old the picture is: the low 32 bits of CLOCK_MONOTONIC in milliseconds and
// an 8-bit check, 40 black or white blocks in two rows across the bottom eighth of the picture. The
// blocks are large enough to survive scaling and lossy coding.
#pragma once

#include <cstdint>

namespace v4l2emu {

constexpr int kStampColumns = 20, kStampRows = 2, kStampBits = kStampColumns * kStampRows;

inline std::uint8_t stampCheck(std::uint32_t ms) {
    return static_cast<std::uint8_t>((ms ^ (ms >> 8) ^ (ms >> 16) ^ (ms >> 24) ^ 0xa5) & 0xff);
}

inline std::uint64_t stampCode(std::uint32_t ms) {
    return (std::uint64_t{stampCheck(ms)} << 32) | ms;
}

// Block `bit` (most significant first) of a width x height picture: [x0, x1) x [y0, y1).
struct StampBlock {
    int x0, y0, x1, y1;
};
inline StampBlock stampBlock(int bit, int width, int height) {
    const int column = bit % kStampColumns, row = bit / kStampColumns;
    const int top = height - height / 8;
    return {width * column / kStampColumns, top + (height / 8) * row / kStampRows,
            width * (column + 1) / kStampColumns, top + (height / 8) * (row + 1) / kStampRows};
}

// Reads the stamp from a luma plane (limited or full range); false when a block is unclear or the check
// does not match.
inline bool readStamp(const std::uint8_t* luma, int stride, int width, int height, std::uint32_t& ms) {
    std::uint64_t code = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
        StampBlock b = stampBlock(bit, width, height);
        // The middle half of the block, away from edges the coding smears.
        const int qx = (b.x1 - b.x0) / 4, qy = (b.y1 - b.y0) / 4;
        long sum = 0, count = 0;
        for (int y = b.y0 + qy; y < b.y1 - qy; ++y)
            for (int x = b.x0 + qx; x < b.x1 - qx; ++x, ++count)
                sum += luma[static_cast<long>(y) * stride + x];
        if (count == 0)
            return false;
        const long mean = sum / count;
        if (mean > 96 && mean < 160)
            return false;
        code = (code << 1) | (mean >= 160 ? 1 : 0);
    }
    ms = static_cast<std::uint32_t>(code & 0xffffffffu);
    return (code >> 32) == stampCheck(ms);
}

}  // namespace v4l2emu
