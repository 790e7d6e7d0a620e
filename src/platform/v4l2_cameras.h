// SPDX-License-Identifier: GPL-3.0-or-later
// Camera discovery through V4L2: which /dev/videoN nodes capture video, their card names, and the
// formats, sizes and frame intervals each one offers, turned into VideoCaps records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video_caps.h"

// The three system calls the enumeration needs. The real one forwards to open/ioctl/close; tests
// answer the ioctls from tables of what real drivers report.
class V4l2Io {
public:
    virtual ~V4l2Io() = default;
    // A descriptor, or -1 with errno set.
    virtual int open(const std::string& path) = 0;
    // 0 on success, -1 with errno set (EINVAL ends every VIDIOC_ENUM_* list).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void close(int fd) = 0;
};

// open(O_RDWR | O_NONBLOCK), ioctl retried on EINTR, close.
V4l2Io& systemV4l2Io();

// One capture format of a camera as the catalogue needs it: either a usable raw format with its
// size and rate ranges, or a format the engine cannot take raw (compressed or unknown FourCC).
struct CameraFormat {
    bool supported = false;
    VideoCaps caps;   // when supported
    int codecId = 0;  // when not supported: FFmpeg's codec id of the format, 0 when unknown
    std::uint32_t fourcc = 0;
};

struct V4l2Camera {
    std::string path;  // "/dev/videoN": what the engine's v4l2 input opens
    std::string card;  // VIDIOC_QUERYCAP card name, the name shown and saved
    std::vector<CameraFormat> formats;
};

// The "/dev/videoN" entries of `devDir` (character devices or not), in number order.
std::vector<std::string> listVideoNodes(const std::string& devDir = "/dev");

// The nodes among `nodes` whose device capabilities include video capture, in the given order.
// Per raw pixel format: one record per discrete size, one per stepwise or continuous range. A node
// that cannot be opened or queried is left out and logged.
std::vector<V4l2Camera> listV4l2Cameras(V4l2Io& io, const std::vector<std::string>& nodes);

// Our FourCC table: FFmpeg's pixel format name for a raw V4L2 format, or nullptr.
const char* pixelFormatForFourcc(std::uint32_t fourcc);
// FFmpeg's codec id for a compressed V4L2 format (MJPEG, H.264, ...), or 0.
int codecIdForFourcc(std::uint32_t fourcc);

// Frames per second of a frame interval of num/den seconds, truncated towards zero; a quotient that
// does not fit an int (num 0) gives INT_MIN.
int fpsOfInterval(std::uint32_t num, std::uint32_t den);
