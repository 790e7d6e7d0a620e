// SPDX-License-Identifier: GPL-3.0-or-later
// V4L2 camera discovery: capture nodes, card names and every raw format's sizes and frame rates.
#include "platform/v4l2_cameras.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixdesc.h>
}

#include "foundation/log.h"

namespace {

class SystemV4l2Io : public V4l2Io {
public:
    int open(const std::string& path) override {
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    // Retries on EINTR. Every enumeration loop here stops at the first negative return, so a
    // signal would otherwise cut a list short.
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        do {
            r = ::ioctl(fd, request, arg);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    void close(int fd) override { ::close(fd); }
};

struct RawFormat {
    std::uint32_t fourcc;
    AVPixelFormat pixelFormat;
};

// Raw formats the engine's v4l2 input can deliver, with the FFmpeg pixel format of their memory layout.
constexpr RawFormat kRawFormats[] = {
    {V4L2_PIX_FMT_YUYV, AV_PIX_FMT_YUYV422},       {V4L2_PIX_FMT_UYVY, AV_PIX_FMT_UYVY422},
    {V4L2_PIX_FMT_YUV420, AV_PIX_FMT_YUV420P},     {V4L2_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P},
    {V4L2_PIX_FMT_YUV411P, AV_PIX_FMT_YUV411P},    {V4L2_PIX_FMT_YUV410, AV_PIX_FMT_YUV410P},
    {V4L2_PIX_FMT_NV12, AV_PIX_FMT_NV12},          {V4L2_PIX_FMT_GREY, AV_PIX_FMT_GRAY8},
    {V4L2_PIX_FMT_Y16, AV_PIX_FMT_GRAY16LE},       {V4L2_PIX_FMT_RGB24, AV_PIX_FMT_RGB24},
    {V4L2_PIX_FMT_BGR24, AV_PIX_FMT_BGR24},        {V4L2_PIX_FMT_RGB565, AV_PIX_FMT_RGB565LE},
    {V4L2_PIX_FMT_RGB565X, AV_PIX_FMT_RGB565BE},   {V4L2_PIX_FMT_RGB555, AV_PIX_FMT_RGB555LE},
    {V4L2_PIX_FMT_RGB555X, AV_PIX_FMT_RGB555BE},   {V4L2_PIX_FMT_BGR32, AV_PIX_FMT_BGR0},
    {V4L2_PIX_FMT_RGB32, AV_PIX_FMT_0RGB},         {V4L2_PIX_FMT_XBGR32, AV_PIX_FMT_BGR0},
    {V4L2_PIX_FMT_XRGB32, AV_PIX_FMT_0RGB},        {V4L2_PIX_FMT_ABGR32, AV_PIX_FMT_BGRA},
    {V4L2_PIX_FMT_ARGB32, AV_PIX_FMT_ARGB},        {V4L2_PIX_FMT_SBGGR8, AV_PIX_FMT_BAYER_BGGR8},
    {V4L2_PIX_FMT_SGBRG8, AV_PIX_FMT_BAYER_GBRG8}, {V4L2_PIX_FMT_SGRBG8, AV_PIX_FMT_BAYER_GRBG8},
    {V4L2_PIX_FMT_SRGGB8, AV_PIX_FMT_BAYER_RGGB8},
};

// Compressed fourccs are absent from kRawFormats. pixelFormatForFourcc therefore returns null for
// them, and readFormats records them with only this codec id.
struct CompressedFormat {
    std::uint32_t fourcc;
    AVCodecID codecId;
};

constexpr CompressedFormat kCompressedFormats[] = {
    {V4L2_PIX_FMT_MJPEG, AV_CODEC_ID_MJPEG},      {V4L2_PIX_FMT_JPEG, AV_CODEC_ID_MJPEG},
    {V4L2_PIX_FMT_H264, AV_CODEC_ID_H264},        {V4L2_PIX_FMT_H264_NO_SC, AV_CODEC_ID_H264},
    {V4L2_PIX_FMT_HEVC, AV_CODEC_ID_HEVC},        {V4L2_PIX_FMT_MPEG4, AV_CODEC_ID_MPEG4},
    {V4L2_PIX_FMT_H263, AV_CODEC_ID_H263},        {V4L2_PIX_FMT_MPEG1, AV_CODEC_ID_MPEG1VIDEO},
    {V4L2_PIX_FMT_MPEG2, AV_CODEC_ID_MPEG2VIDEO}, {V4L2_PIX_FMT_VP8, AV_CODEC_ID_VP8},
    {V4L2_PIX_FMT_VP9, AV_CODEC_ID_VP9},          {V4L2_PIX_FMT_CPIA1, AV_CODEC_ID_CPIA},
    {V4L2_PIX_FMT_DV, AV_CODEC_ID_DVVIDEO},
};

// A frame interval in seconds, num/den.
struct Interval {
    std::uint32_t num = 0;
    std::uint32_t den = 0;
};

// Compares num/den fractions by cross-multiplying in 64 bits, with no division and no overflow.
// Example: 1/30 against 1/15 gives 1×15 < 1×30, so 1/30 is shorter.
bool shorter(const Interval& a, const Interval& b) {
    return std::uint64_t(a.num) * b.den < std::uint64_t(b.num) * a.den;
}

// The shortest and longest frame intervals the driver offers at one size.
struct IntervalRange {
    bool known = false;
    Interval shortest;
    Interval longest;

    // Intervals with a zero denominator are skipped. The first one accepted sets both ends of the
    // range.
    void add(const Interval& i) {
        if (i.den == 0)
            return;
        if (!known || shorter(i, shortest))
            shortest = i;
        if (!known || shorter(longest, i))
            longest = i;
        known = true;
    }
};

void addIntervalsAt(V4l2Io& io, int fd, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
                    IntervalRange& range) {
    // Indexes climb until the driver rejects one. A discrete size may list many intervals, while
    // stepwise and continuous ranges exist only at index 0.
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmivalenum ival{};
        ival.index = index;
        ival.pixel_format = fourcc;
        ival.width = width;
        ival.height = height;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0)
            return;
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            range.add({ival.discrete.numerator, ival.discrete.denominator});
            continue;
        }
        // Stepwise and continuous ranges come as one entry.
        range.add({ival.stepwise.min.numerator, ival.stepwise.min.denominator});
        range.add({ival.stepwise.max.numerator, ival.stepwise.max.denominator});
        return;
    }
}

// The shortest interval is the highest rate. 1/30 s gives maxFps 30, and 1/5 s gives minFps 5.
// Without any interval, the caps keep their rate defaults.
void setRates(VideoCaps& caps, const IntervalRange& range) {
    if (!range.known)
        return;
    caps.maxFps = fpsOfInterval(range.shortest.num, range.shortest.den);
    caps.minFps = fpsOfInterval(range.longest.num, range.longest.den);
}

VideoCaps sizedCaps(const char* pixelFormat, std::uint32_t minW, std::uint32_t minH, std::uint32_t maxW,
                    std::uint32_t maxH) {
    VideoCaps caps;
    caps.pixelFormat = pixelFormat;
    caps.minWidth = static_cast<int>(minW);
    caps.minHeight = static_cast<int>(minH);
    caps.maxWidth = static_cast<int>(maxW);
    caps.maxHeight = static_cast<int>(maxH);
    return caps;
}

// One record per discrete size, one per stepwise or continuous range, in the driver's order.
void addRawFormat(V4l2Io& io, int fd, std::uint32_t fourcc, const char* pixelFormat,
                  std::vector<CameraFormat>& out) {
    // Discrete sizes come one per index until the driver rejects the next index.
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = fourcc;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0)
            return;
        CameraFormat format;
        format.supported = true;
        format.fourcc = fourcc;
        IntervalRange rates;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            const auto& d = size.discrete;
            format.caps = sizedCaps(pixelFormat, d.width, d.height, d.width, d.height);
            addIntervalsAt(io, fd, fourcc, d.width, d.height, rates);
            setRates(format.caps, rates);
            out.push_back(format);
            continue;
        }
        const auto& s = size.stepwise;
        format.caps = sizedCaps(pixelFormat, s.min_width, s.min_height, s.max_width, s.max_height);
        // Rates usually depend on the size: the range over both ends covers the whole span.
        addIntervalsAt(io, fd, fourcc, s.min_width, s.min_height, rates);
        addIntervalsAt(io, fd, fourcc, s.max_width, s.max_height, rates);
        setRates(format.caps, rates);
        out.push_back(format);
        // A stepwise or continuous range is the only entry, so enumeration ends after it.
        return;
    }
}

// Every capture format the driver lists is recorded. Those without a raw pixel format are kept
// with only their fourcc and codec id, which is AV_CODEC_ID_NONE when neither table knows the
// fourcc.
std::vector<CameraFormat> readFormats(V4l2Io& io, int fd) {
    std::vector<CameraFormat> formats;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc desc{};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io.ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0)
            break;
        const char* pixelFormat = pixelFormatForFourcc(desc.pixelformat);
        if (!pixelFormat) {
            CameraFormat skipped;
            skipped.fourcc = desc.pixelformat;
            skipped.codecId = codecIdForFourcc(desc.pixelformat);
            formats.push_back(skipped);
            continue;
        }
        addRawFormat(io, fd, desc.pixelformat, pixelFormat, formats);
    }
    return formats;
}

std::string cardName(const v4l2_capability& cap) {
    const char* card = reinterpret_cast<const char*>(cap.card);
    // The card field is a fixed-size byte array that need not end in a NUL, so strnlen bounds the
    // copy.
    return std::string(card, strnlen(card, sizeof cap.card));
}

// Number of a "videoN" entry, or -1.
long videoNodeNumber(const std::string& name) {
    constexpr const char* prefix = "video";
    // Plain "video" without digits is rejected. Example: "video12" gives 12, while "video1a" and
    // "videox" give -1.
    if (name.rfind(prefix, 0) != 0 || name.size() == 5)
        return -1;
    long n = 0;
    for (size_t i = 5; i < name.size(); ++i) {
        // Checking before multiplying keeps `n` from overflowing on long digit strings.
        if (name[i] < '0' || name[i] > '9' || n > 1000000)
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

}  // namespace

// A single function-local instance, created on first use.
V4l2Io& systemV4l2Io() {
    static SystemV4l2Io io;
    return io;
}

// Returns FFmpeg's name for the pixel format, or null for fourccs not in kRawFormats.
const char* pixelFormatForFourcc(std::uint32_t fourcc) {
    for (const auto& f : kRawFormats) {
        if (f.fourcc == fourcc)
            return av_get_pix_fmt_name(f.pixelFormat);
    }
    return nullptr;
}

int codecIdForFourcc(std::uint32_t fourcc) {
    for (const auto& f : kCompressedFormats) {
        if (f.fourcc == fourcc)
            return f.codecId;
    }
    return AV_CODEC_ID_NONE;
}

// An interval is num/den seconds, so the rate is den/num, truncated toward zero. Example:
// 1001/30000 gives 29.97, which becomes 29. A zero `num` gives infinity or NaN, which returns
// INT_MIN.
int fpsOfInterval(std::uint32_t num, std::uint32_t den) {
    double fps = static_cast<double>(den) / static_cast<double>(num);
    double truncated = std::trunc(fps);
    if (!std::isfinite(truncated) || truncated > INT_MAX || truncated < INT_MIN)
        return INT_MIN;
    return static_cast<int>(truncated);
}

// The error_code overload turns a missing or unreadable directory into an empty list instead of an
// exception. Sorting by node number puts video2 before video10.
std::vector<std::string> listVideoNodes(const std::string& devDir) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(devDir, ec)) {
        std::string name = entry.path().filename().string();
        long n = videoNodeNumber(name);
        if (n >= 0)
            found.emplace_back(n, entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    for (auto& f : found)
        nodes.push_back(std::move(f.second));
    return nodes;
}

// Nodes that fail to open or to answer VIDIOC_QUERYCAP are logged and skipped. Every node that was
// opened is closed before moving to the next.
std::vector<V4l2Camera> listV4l2Cameras(V4l2Io& io, const std::vector<std::string>& nodes) {
    std::vector<V4l2Camera> cameras;
    for (const auto& path : nodes) {
        int fd = io.open(path);
        if (fd < 0) {
            WRITE_LOG(LOG_ERROR, "open %s: %s", path.c_str(), strerror(errno));
            continue;
        }
        v4l2_capability cap{};
        if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
            WRITE_LOG(LOG_ERROR, "VIDIOC_QUERYCAP %s: %s", path.c_str(), strerror(errno));
            io.close(fd);
            continue;
        }
        // When the driver reports per-node caps, device_caps describes this node alone. The
        // capabilities field describes the whole device.
        std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        // Metadata and output nodes of the same hardware have no video capture capability.
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) {
            io.close(fd);
            continue;
        }
        V4l2Camera camera;
        camera.path = path;
        camera.card = cardName(cap);
        camera.formats = readFormats(io, fd);
        io.close(fd);
        cameras.push_back(std::move(camera));
    }
    return cameras;
}
