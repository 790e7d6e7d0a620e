// SPDX-License-Identifier: GPL-3.0-or-later
// The test picture and its packing into the camera formats.
#include "picture.h"

#include "clock_stamp.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace v4l2emu {

namespace {

// One limited-range sample; the canvas keeps Y at full resolution and U and V at half width but
// full height.
struct Yuv {
    std::uint8_t y, u, v;
};

// Full-intensity colour bars in limited-range BT.601: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
// kWhite and kInk equal the white and black bars; the moving block, the digits and the stamp use
// them.
constexpr Yuv kWhite = {235, 128, 128};
constexpr Yuv kInk = {16, 128, 128};

// 5x7 digits, one byte per row, bit 4 = leftmost column.
constexpr std::uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};

}  // namespace

// YUYV packs 2 bytes per pixel; MJPEG is compressed and reports no line pitch; the 4:2:0 formats
// give the luma row width.
std::uint32_t bytesPerLine(std::uint32_t fourcc, std::uint32_t width) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            return width * 2;
        case V4L2_PIX_FMT_MJPEG:
            return 0;
        default:
            return width;
    }
}

// MJPEG gets the YUYV size as its buffer bound; 4:2:0 needs 1.5 bytes per pixel, e.g. 640x480
// gives 460800.
std::uint32_t imageSize(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_MJPEG:
            return width * height * 2;
        default:
            return width * height * 3 / 2;
    }
}

// Clips to the picture first, so callers may pass rectangles that run off its edges or are empty.
void Picture::fill(int x0, int y0, int x1, int y1, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min<int>(x1, static_cast<int>(w_));
    y1 = std::min<int>(y1, static_cast<int>(h_));
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int row = y0; row < y1; ++row) {
        std::memset(&y_[static_cast<size_t>(row) * w_ + x0], y, static_cast<size_t>(x1 - x0));
        size_t c = static_cast<size_t>(row) * (w_ / 2);
        // The chroma span runs from x0/2 to (x1+1)/2: for x0=3, x1=6 it covers samples 1 and 2, so
        // a shared sample at an odd edge is painted too.
        std::memset(&u_[c + x0 / 2], u, static_cast<size_t>((x1 + 1) / 2 - x0 / 2));
        std::memset(&v_[c + x0 / 2], v, static_cast<size_t>((x1 + 1) / 2 - x0 / 2));
    }
}

void Picture::draw(std::uint32_t width, std::uint32_t height, std::uint64_t number,
                   std::optional<std::uint32_t> stampMs) {
    // Planes are reallocated only on a size change; otherwise the bars below overwrite every pixel
    // of the previous frame.
    if (width != w_ || height != h_) {
        w_ = width;
        h_ = height;
        y_.assign(static_cast<size_t>(w_) * h_, 0);
        u_.assign(static_cast<size_t>(w_ / 2) * h_, 0);
        v_.assign(static_cast<size_t>(w_ / 2) * h_, 0);
    }
    const int w = static_cast<int>(w_), h = static_cast<int>(h_);
    // Bar edges use integer division, e.g. width 100 gives edges 0, 12, 25, 37 and so on.
    for (int i = 0; i < 8; ++i)
        fill(w * i / 8, 0, w * (i + 1) / 8, h, kBars[i].y, kBars[i].u, kBars[i].v);

    // The block crosses the picture in about four seconds at 30 frames per second.
    int block = std::max(8, h / 4);
    // Example at 640x480: block 120, travel 520, step 5; frame 200 puts the block at 1000 % 520 =
    // 480.
    int travel = std::max(1, w - block);
    int step = std::max(2, w / 120);
    int x =
        static_cast<int>((number * static_cast<std::uint64_t>(step)) % static_cast<std::uint64_t>(travel));
    fill(x, h / 2, x + block, h / 2 + block, kWhite.y, kWhite.u, kWhite.v);

    char digits[24];
    // Zero-padded to at least six digits; larger numbers print more, and 24 bytes hold the twenty
    // digits of the largest 64-bit value.
    int count = std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(number));
    // Each digit cell is 5 glyph columns plus one gap; the white box is 11 scales tall: a 2-scale
    // margin, 7 rows and a 2-scale margin.
    int scale = std::max(2, h / 80);
    int cell = 6 * scale;
    fill(0, 0, 2 * scale + count * cell, 11 * scale, kWhite.y, kWhite.u, kWhite.v);
    for (int d = 0; d < count; ++d) {
        // snprintf wrote only decimal digits, so the index is 0 to 9.
        const std::uint8_t* glyph = kDigits[digits[d] - '0'];
        int left = 2 * scale + d * cell;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyph[row] & (0x10 >> col))
                    fill(left + col * scale, 2 * scale + row * scale, left + (col + 1) * scale,
                         2 * scale + (row + 1) * scale, kInk.y, kInk.u, kInk.v);
    }
    if (stampMs) {
        const std::uint64_t code = stampCode(*stampMs);
        for (int bit = 0; bit < kStampBits; ++bit) {
            // Bit 0 takes code bit 39, the top of the check byte, matching the order in which
            // readStamp shifts bits in.
            const Yuv& c = (code >> (kStampBits - 1 - bit)) & 1 ? kWhite : kInk;
            StampBlock b = stampBlock(bit, w, h);
            fill(b.x0, b.y0, b.x1, b.y1, c.y, c.u, c.v);
        }
    }
}

// libjpeg allocates the memory destination; the result is copied only if it fits capacity,
// otherwise 0 is returned and nothing is written.
size_t Picture::encodeJpeg(std::uint8_t* out, size_t capacity) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = w_;
    cinfo.image_height = h_;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    // 4:2:2 like the MJPEG of USB cameras.
    cinfo.comp_info[0].h_samp_factor = 2;
    // Luma at twice the horizontal and equal vertical sampling makes the chroma halved
    // horizontally only.
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_set_quality(&cinfo, 75, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_compress(&cinfo, TRUE);
    // One interleaved YCbCr row, reused for every scanline.
    jpeg_.resize(static_cast<size_t>(w_) * 3);
    // JPEG samples are full range; the canvas is limited range.
    std::uint8_t luma[256], chroma[256];
    // Lookup tables stretch limited to full range, e.g. luma 16 → 0 and 235 → 255, chroma 240 →
    // 255, with clamping outside.
    for (int i = 0; i < 256; ++i) {
        luma[i] = static_cast<std::uint8_t>(std::clamp((i - 16) * 255 / 219, 0, 255));
        chroma[i] = static_cast<std::uint8_t>(std::clamp(128 + (i - 128) * 255 / 224, 0, 255));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        size_t row = cinfo.next_scanline;
        const std::uint8_t* y = &y_[row * w_];
        const std::uint8_t* u = &u_[row * (w_ / 2)];
        const std::uint8_t* v = &v_[row * (w_ / 2)];
        for (std::uint32_t i = 0; i < w_; ++i) {
            jpeg_[3 * i] = luma[y[i]];
            // Neighbouring pixel pairs share one chroma sample of the half-width planes.
            jpeg_[3 * i + 1] = chroma[u[i / 2]];
            jpeg_[3 * i + 2] = chroma[v[i / 2]];
        }
        JSAMPROW rows[1] = {jpeg_.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    size_t written = 0;
    if (size <= capacity) {
        std::memcpy(out, data, size);
        written = size;
    }
    std::free(data);
    return written;
}

size_t Picture::render(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height, std::uint64_t number,
                       std::uint8_t* out, size_t capacity, std::optional<std::uint32_t> stampMs) {
    // The canvas is redrawn on every call; MJPEG skips the imageSize check because encodeJpeg
    // checks its own output size.
    draw(width, height, number, stampMs);
    if (fourcc == V4L2_PIX_FMT_MJPEG)
        return encodeJpeg(out, capacity);
    size_t need = imageSize(fourcc, width, height);
    if (need > capacity)
        return 0;
    const size_t cw = w_ / 2;
    if (fourcc == V4L2_PIX_FMT_YUYV) {
        for (size_t row = 0; row < h_; ++row) {
            const std::uint8_t* y = &y_[row * w_];
            const std::uint8_t* u = &u_[row * cw];
            const std::uint8_t* v = &v_[row * cw];
            std::uint8_t* o = out + row * w_ * 2;
            for (size_t i = 0; i < cw; ++i) {
                // Each pixel pair becomes Y0 U Y1 V.
                o[4 * i] = y[2 * i];
                o[4 * i + 1] = u[i];
                o[4 * i + 2] = y[2 * i + 1];
                o[4 * i + 3] = v[i];
            }
        }
        return need;
    }
    // The luma plane goes out as is; chroma is halved vertically by taking only even canvas rows
    // (2*row).
    std::memcpy(out, y_.data(), y_.size());
    std::uint8_t* chroma = out + y_.size();
    for (size_t row = 0; row < h_ / 2; ++row) {
        const std::uint8_t* u = &u_[2 * row * cw];
        const std::uint8_t* v = &v_[2 * row * cw];
        // NV12 interleaves U and V in one plane with a row pitch of w_; any other planar format
        // gets a whole U plane followed by a whole V plane.
        if (fourcc == V4L2_PIX_FMT_NV12) {
            std::uint8_t* o = chroma + row * w_;
            for (size_t i = 0; i < cw; ++i) {
                o[2 * i] = u[i];
                o[2 * i + 1] = v[i];
            }
        } else {
            std::memcpy(chroma + row * cw, u, cw);
            std::memcpy(chroma + (h_ / 2) * cw + row * cw, v, cw);
        }
    }
    return need;
}

}  // namespace v4l2emu
