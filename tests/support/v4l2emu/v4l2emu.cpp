// SPDX-License-Identifier: GPL-3.0-or-later
// Preloadable V4L2 camera emulator: the character-device nodes named in $CASTORA_V4L2EMU answer the
// C library's open/ioctl/mmap/poll/select/read/close the way a UVC camera driver does, for every
// caller in the process. Everything else passes through to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/version.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "picture.h"
#include "profile.h"

namespace v4l2emu {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock of the buffers' time stamps

// Finds the next definition of name after this library in the lookup order, the C library's, so
// intercepted calls can be forwarded.
template <typename F>
F realFunction(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
// Declares a function-local static pointer real_NAME with the original function's type, looked up
// once on first use.
#define REAL(name) static auto real_##name = realFunction<decltype(&::name)>(#name)

// The emulator's settings as the process started with them. With CASTORA_V4L2EMU_SCOPE=process the
// emulator serves this process only: at load it keeps its settings here and takes them, and itself, out
// of the environment, so that nothing the process starts (a browser opener, a helper) is preloaded with
// it or sees its settings.
struct StartSettings {
    // Hold CASTORA_V4L2EMU and CASTORA_V4L2EMU_TRACE when the process scope took them out of the
    // environment; empty otherwise.
    std::string config;
    std::string trace;
};

StartSettings& startSettings() {
    // A function-local static, so it exists before the load-time constructor writes to it.
    static StartSettings s;
    return s;
}

// $NAME, else what it held at load when the process scope took it out of the environment.
const char* setting(const char* name) {
    if (const char* value = std::getenv(name))
        return value;
    const StartSettings& s = startSettings();
    // Any name other than CASTORA_V4L2EMU falls back to the kept trace value.
    const std::string& kept = std::strcmp(name, "CASTORA_V4L2EMU") == 0 ? s.config : s.trace;
    return kept.empty() ? nullptr : kept.c_str();
}

// LD_PRELOAD without the entries that name this library.
std::string preloadWithoutUs(const std::string& preload) {
    Dl_info info{};
    // dladdr on one of this library's own functions gives its file name; only the part after the
    // last slash is compared.
    const char* self = dladdr(reinterpret_cast<void*>(&preloadWithoutUs), &info) ? info.dli_fname : nullptr;
    const char* base = self ? std::strrchr(self, '/') : nullptr;
    base = base ? base + 1 : self;
    std::string kept;
    size_t start = 0;
    // Entries are split on spaces and colons, both allowed in LD_PRELOAD, and compared by base
    // name, so this library is dropped whatever directory names it. E.g. "/lib/a.so
    // /opt/self.so:b.so" with base "self.so" gives "/lib/a.so:b.so". Empty entries vanish; if
    // dladdr fails nothing else is removed. The <= also reads the entry after the last separator.
    while (start <= preload.size()) {
        size_t end = preload.find_first_of(" :", start);
        if (end == std::string::npos)
            end = preload.size();
        std::string entry = preload.substr(start, end - start);
        const size_t slash = entry.rfind('/');
        const std::string entryBase = slash == std::string::npos ? entry : entry.substr(slash + 1);
        if (!entry.empty() && !(base && entryBase == base)) {
            if (!kept.empty())
                kept += ':';
            kept += entry;
        }
        start = end + 1;
    }
    return kept;
}

// Runs when the library is loaded, before main. The values are copied before unsetenv, which
// setting then relies on.
__attribute__((constructor)) void takeProcessScope() {
    const char* scope = std::getenv("CASTORA_V4L2EMU_SCOPE");
    if (!scope || std::strcmp(scope, "process") != 0)
        return;
    StartSettings& s = startSettings();
    if (const char* v = std::getenv("CASTORA_V4L2EMU"))
        s.config = v;
    if (const char* v = std::getenv("CASTORA_V4L2EMU_TRACE"))
        s.trace = v;
    unsetenv("CASTORA_V4L2EMU");
    unsetenv("CASTORA_V4L2EMU_TRACE");
    unsetenv("CASTORA_V4L2EMU_SCOPE");
    // LD_PRELOAD is rewritten rather than dropped so that other preloaded libraries still reach
    // the processes started from here.
    if (const char* preload = std::getenv("LD_PRELOAD")) {
        std::string rest = preloadWithoutUs(preload);
        if (rest.empty())
            unsetenv("LD_PRELOAD");
        else
            setenv("LD_PRELOAD", rest.c_str(), 1);
    }
}

// requestBuffers clamps every request to 2..kMaxBuffers.
constexpr std::uint32_t kMaxBuffers = 32;  // what UVC and videobuf2 allow

struct Buffer {
    // queued and done mirror membership in the Device's deques; QBUF refuses a buffer that has
    // either flag, so a buffer is in at most one of them.
    bool queued = false;
    bool done = false;
    std::uint32_t bytesused = 0;
    std::uint32_t sequence = 0;
    timeval timestamp{};
};

// One emulated camera, kept in State.devices by the rdev of its node across configuration reads,
// opens and unplugs.
struct Device {
    NodeConfig config;
    size_t format = 0;  // index into config.profile.formats
    std::uint32_t width = 0, height = 0;
    Fract interval;
    int owner = -1;  // the descriptor that set the format or holds the buffers
    bool gone = false;

    std::vector<Buffer> buffers;
    // Buffer i lives at memory + stride * i, and stride * i is the offset QUERYBUF reports and
    // mmap accepts.
    size_t stride = 0;  // bytes between buffers in the shared memory, page aligned
    size_t length = 0;  // bytes of one buffer
    // One memfd backs all buffers; the caller's mmap maps the same memfd, so frames written
    // through memory appear in its mappings.
    int memfd = -1;
    std::uint8_t* memory = nullptr;
    // queued holds indexes in QBUF order, waiting for a frame slot; done holds filled ones in fill
    // order, waiting for DQBUF.
    std::deque<std::uint32_t> queued, done;

    bool streaming = false;
    // Slot s is due at firstDue + s * interval, set at STREAMON.
    Clock::time_point firstDue;
    std::uint64_t slot = 0;      // the next frame slot of the sensor
    std::uint64_t captured = 0;  // frames written into buffers since STREAMON
    Picture picture;

    const Format* currentFormat() const {
        // Null only for a metadata-only profile without formats; refreshConfig keeps format in
        // range otherwise.
        return config.profile.formats.empty() ? nullptr : &config.profile.formats[format];
    }
    Clock::duration intervalDuration() const {
        // E.g. 1001/30000 gives 1001e9 / 30000 = 33366666 ns; a zero denominator counts as 1.
        return std::chrono::nanoseconds(static_cast<long long>(interval.num) * 1000000000LL /
                                        std::max<std::uint32_t>(interval.den, 1));
    }
    Clock::time_point due(std::uint64_t s) const { return firstDue + intervalDuration() * s; }
};

struct State {
    // The mutex guards the maps, the devices and the configuration and trace fields; changed wakes
    // DQBUF waiters on QBUF, STREAMOFF, close and unplug.
    std::mutex mutex;
    std::condition_variable changed;
    std::string configPath;
    timespec configTime{};
    ino_t configInode = 0;
    bool configTried = false;
    std::map<dev_t, std::unique_ptr<Device>> devices;
    // Each emulated descriptor points to its device; several descriptors may share one device.
    std::map<int, Device*> files;
    // Atomic so that close, munmap and isEmulated can skip the lock while no emulated descriptor
    // is open.
    std::atomic<int> openFiles{0};
    int traceFd = -1;
    bool traceTried = false;
    // Limits configuration reads during DQBUF to one per 200 ms.
    Clock::time_point lastRefresh;
};

State& state() {
    static State* s = new State;  // never destroyed: callers may still run at exit
    return *s;
}

thread_local bool t_inside = false;  // our own calls into the C library pass straight through

// Base name of the module holding the address, "?" when it cannot be found.
std::string callerOf(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fname)
        return "?";
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

// One line per call on an emulated node into $CASTORA_V4L2EMU_TRACE: caller module, call, result.
void trace(State& s, const void* caller, const char* format, ...) __attribute__((format(printf, 3, 4)));
void trace(State& s, const void* caller, const char* format, ...) {
    // The path is looked at once, on the first trace; it is opened with the real open so the
    // emulator does not intercept its own file. Callers hold the mutex, which guards these two
    // fields.
    if (!s.traceTried) {
        s.traceTried = true;
        const char* path = setting("CASTORA_V4L2EMU_TRACE");
        REAL(open);
        if (path && *path)
            s.traceFd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (s.traceFd < 0)
        return;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%d %ld %s: ", getpid(), static_cast<long>(gettid()),
                          callerOf(caller).c_str());
    va_list args;
    va_start(args, format);
    n += std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    // vsnprintf reports the length it would have written, so n is clamped to keep the newline
    // inside the 512-byte line; a longer message is cut.
    n = std::min<int>(n, sizeof line - 2);
    line[n++] = '\n';
    // A single write on an O_APPEND descriptor keeps lines from several threads or processes
    // whole.
    ssize_t ignored = write(s.traceFd, line, static_cast<size_t>(n));
    (void)ignored;
}

void complain(const std::string& text) {
    // Goes straight to descriptor 2 with one write.
    std::string line = "v4l2emu: " + text + "\n";
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
}

// ---- formats, sizes and rates ----

const Format* findFormat(const Device& d, std::uint32_t fourcc) {
    // Null when the profile does not offer the code.
    for (const auto& f : d.config.profile.formats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// Null when the format does not offer the size. Stepwise sizes must lie in range and on the step
// grid from the minimum: with min 160 and step 16, 320 is offered and 330 is not. Discrete sizes
// must match exactly.
const Rates* ratesAt(const Format& f, std::uint32_t w, std::uint32_t h) {
    if (f.stepwise) {
        const StepwiseSizes& s = f.steps;
        if (w < s.minWidth || w > s.maxWidth || h < s.minHeight || h > s.maxHeight ||
            (w - s.minWidth) % s.stepWidth || (h - s.minHeight) % s.stepHeight)
            return nullptr;
        return &s.rates;
    }
    for (const auto& size : f.sizes)
        if (size.width == w && size.height == h)
            return &size.rates;
    return nullptr;
}

double seconds(const Fract& f) {
    return f.den ? static_cast<double>(f.num) / f.den : 0.0;
}

Fract defaultInterval(const Rates& r) {
    // The fastest interval: the range's short end, or the first listed rate, which parseRates
    // guarantees exists.
    return r.continuous ? r.shortest : r.discrete.front();
}

// The interval the driver takes for a request: the nearest it offers.
Fract nearestInterval(const Rates& r, const Fract& wanted) {
    // A zero numerator or denominator asks for the default. A continuous range clamps the request
    // and keeps it unchanged inside the range. A discrete list takes the closest in seconds, the
    // first one on a tie: with 1/30 and 1/15 offered, 1/25 gives 1/30.
    if (wanted.num == 0 || wanted.den == 0)
        return defaultInterval(r);
    double want = seconds(wanted);
    if (r.continuous) {
        if (want < seconds(r.shortest))
            return r.shortest;
        if (want > seconds(r.longest))
            return r.longest;
        return wanted;
    }
    Fract best = r.discrete.front();
    for (const auto& f : r.discrete)
        if (std::abs(seconds(f) - want) < std::abs(seconds(best) - want))
            best = f;
    return best;
}

// The size the driver takes for a request: UVC's nearest by area difference, or the stepwise range's.
void nearestSize(const Format& f, std::uint32_t& w, std::uint32_t& h) {
    // Clamp, then round down onto the grid: min 160, max 1920, step 16 and 1000 asked give 160 +
    // 840 / 16 * 16 = 992.
    if (f.stepwise) {
        const StepwiseSizes& s = f.steps;
        auto fit = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
            v = std::clamp(v, lo, hi);
            return lo + (v - lo) / step * step;
        };
        w = fit(w, s.minWidth, s.maxWidth, s.stepWidth);
        h = fit(h, s.minHeight, s.maxHeight, s.stepHeight);
        return;
    }
    std::uint64_t best = UINT64_MAX;
    std::uint32_t bw = f.sizes.front().width, bh = f.sizes.front().height;
    for (const auto& size : f.sizes) {
        std::uint64_t common = std::uint64_t(std::min(size.width, w)) * std::min(size.height, h);
        // The area the two rectangles do not share: for 800x600 asked, 640x480 scores 307200 +
        // 480000 - 614400 = 172800 and 1280x720 scores 921600 + 480000 - 960000 = 441600, so
        // 640x480 wins. Ties keep the earlier size; loadProfile guarantees at least one.
        std::uint64_t d = std::uint64_t(size.width) * size.height + std::uint64_t(w) * h - 2 * common;
        if (d < best) {
            best = d;
            bw = size.width;
            bh = size.height;
        }
    }
    w = bw;
    h = bh;
}

// The first format at its largest stepwise size or its first discrete size, with the fastest
// interval; nothing changes when the profile has no formats.
void resetFormat(Device& d) {
    d.format = 0;
    const Format* f = d.currentFormat();
    if (!f)
        return;
    if (f->stepwise) {
        d.width = f->steps.maxWidth;
        d.height = f->steps.maxHeight;
        d.interval = defaultInterval(f->steps.rates);
    } else {
        d.width = f->sizes.front().width;
        d.height = f->sizes.front().height;
        d.interval = defaultInterval(f->sizes.front().rates);
    }
}

void fillPix(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height, v4l2_pix_format& pix) {
    // Zeroed first so unset fields read 0; the private magic tells the caller that the extended
    // fields are filled.
    pix = v4l2_pix_format{};
    pix.width = width;
    pix.height = height;
    pix.pixelformat = fourcc;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = bytesPerLine(fourcc, width);
    pix.sizeimage = imageSize(fourcc, width, height);
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
}

// ---- buffers and streaming ----

void freeBuffers(Device& d) {
    // The real functions keep these calls out of the trace; calling it with nothing allocated only
    // clears the lists.
    REAL(munmap);
    REAL(close);
    if (d.memory)
        real_munmap(d.memory, d.stride * d.buffers.size());
    if (d.memfd >= 0)
        real_close(d.memfd);  // the caller's own mappings keep the memory alive
    d.memory = nullptr;
    d.memfd = -1;
    d.buffers.clear();
    d.queued.clear();
    d.done.clear();
}

void stopStreaming(Device& d) {
    // The buffers stay allocated and mapped; every one of them returns to the caller, neither
    // queued nor done.
    d.streaming = false;
    d.queued.clear();
    d.done.clear();
    for (auto& b : d.buffers)
        b.queued = b.done = false;
}

// Called with the mutex held. The device stays in State.devices marked gone; the next
// configuration read no longer finds the node, and waiters woken here return ENODEV.
void unplug(State& s, Device& d) {
    d.gone = true;
    REAL(unlink);
    real_unlink(d.config.node.c_str());  // udev removes the node of a device that went away
    trace(s, nullptr, "%s unplugged after %llu frames", d.config.node.c_str(),
          static_cast<unsigned long long>(d.captured));
    s.changed.notify_all();
}

// Runs the sensor up to `now`: every due frame slot fills the oldest queued buffer or is lost.
void advance(State& s, Device& d, Clock::time_point now) {
    const Faults& faults = d.config.faults;
    // Slots that came due meanwhile are handled all at once: a caller that looks again after 100
    // ms at 1/30 runs about three slots here.
    while (d.streaming && !d.gone && d.due(d.slot) <= now) {
        // Checked before a slot is used, so unplug-after=10 unplugs at the first due slot after
        // ten frames were written.
        if (faults.unplugAfter >= 0 && d.captured >= static_cast<std::uint64_t>(faults.unplugAfter)) {
            unplug(s, d);
            return;
        }
        std::uint64_t slot = d.slot++;
        // drop-every=3 loses slots 2, 5, 8 and so on, each leaving a gap in the sequence numbers.
        if (faults.dropEvery > 0 && (slot + 1) % static_cast<std::uint64_t>(faults.dropEvery) == 0)
            continue;
        // With no queued buffer the slot is lost too, so a slow caller also sees gaps.
        if (d.queued.empty())
            continue;
        std::uint32_t index = d.queued.front();
        d.queued.pop_front();
        Buffer& b = d.buffers[index];
        const Format* f = d.currentFormat();
        std::optional<std::uint32_t> stamp;
        // Milliseconds of the due moment cut to 32 bits, wrapping after about 49.7 days of
        // monotonic time.
        if (faults.clockStamp)
            stamp = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(d.due(slot).time_since_epoch())
                    .count());
        // render returns 0 when the picture does not fit d.length, which then becomes bytesused.
        b.bytesused = static_cast<std::uint32_t>(d.picture.render(
            f->fourcc, d.width, d.height, slot, d.memory + d.stride * index, d.length, stamp));
        // The slot, not the count of written frames, so every lost slot shows as a gap.
        b.sequence = static_cast<std::uint32_t>(slot);
        // The due moment rather than the time advance runs, so time stamps stay evenly spaced
        // however late the caller looks.
        auto since = std::chrono::duration_cast<std::chrono::microseconds>(d.due(slot).time_since_epoch());
        b.timestamp.tv_sec = static_cast<time_t>(since.count() / 1000000);
        b.timestamp.tv_usec = static_cast<suseconds_t>(since.count() % 1000000);
        b.queued = false;
        b.done = true;
        d.done.push_back(index);
        ++d.captured;
    }
}

// The offset reported here is the one mmapEmulated accepts; the flags say the time stamp is
// monotonic and taken at start of exposure.
void fillBuffer(const Device& d, std::uint32_t index, v4l2_buffer& buf) {
    const Buffer& b = d.buffers[index];
    buf.index = index;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.length = static_cast<std::uint32_t>(d.length);
    buf.m.offset = static_cast<std::uint32_t>(d.stride * index);
    buf.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (b.queued)
        buf.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.done)
        buf.flags |= V4L2_BUF_FLAG_DONE;
    buf.field = V4L2_FIELD_NONE;
    buf.bytesused = b.bytesused;
    buf.sequence = b.sequence;
    buf.timestamp = b.timestamp;
}

// ---- configuration ----

// Reads the configuration again when its file changed. Devices keep their state across reads.
void refreshConfig(State& s) {
    // Called with the mutex held and t_inside set, so the loader's own file reads pass straight
    // through.
    const char* path = setting("CASTORA_V4L2EMU");
    if (!path || !*path)
        return;
    struct stat st {};
    if (stat(path, &st) != 0) {
        // A missing file is reported once per path, not on each look.
        if (!s.configTried || s.configPath != path)
            complain(std::string(path) + ": cannot be read");
        s.configTried = true;
        s.configPath = path;
        return;
    }
    // Writers replace the file (a new inode), so a change within one clock tick is seen too.
    if (s.configTried && s.configPath == path && st.st_ino == s.configInode &&
        st.st_mtim.tv_sec == s.configTime.tv_sec && st.st_mtim.tv_nsec == s.configTime.tv_nsec)
        return;
    // The time and inode are recorded before parsing, so a broken file is reported once and read
    // again only after it changes.
    s.configTried = true;
    s.configPath = path;
    s.configTime = st.st_mtim;
    s.configInode = st.st_ino;
    std::vector<NodeConfig> nodes;
    std::string error;
    if (!loadConfig(path, V4L2EMU_PROFILE_DIR, nodes, error)) {
        complain(error);
        return;
    }
    // Devices whose lines vanished stay in devices with their last configuration.
    for (auto& node : nodes) {
        auto& slot = s.devices[node.rdev];
        if (!slot)
            slot = std::make_unique<Device>();
        Device& d = *slot;
        // An idle device takes the new profile's defaults; an owned or streaming one keeps its
        // format unless its index no longer exists. Faults are replaced either way, so a fault
        // added to the file reaches a camera in mid-stream.
        bool idle = d.owner < 0 && !d.streaming;
        d.config = std::move(node);
        if (idle || d.format >= d.config.profile.formats.size()) {
            d.format = 0;
            resetFormat(d);
        }
    }
}

Device* deviceFor(State& s, int fd) {
    auto it = s.files.find(fd);
    return it == s.files.end() ? nullptr : it->second;
}

// Reads the flag from the memfd that openEmulated created and the caller may change with fcntl.
bool nonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// ---- the ioctls ----

std::uint32_t deviceCaps(const Device& d) {
    // The node's own caps; QUERYCAP's capabilities field reports both node kinds.
    if (d.config.profile.metadataOnly)
        return V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    return V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
}

void copyName(std::uint8_t* to, size_t size, const std::string& from) {
    // Zero-filled and cut to size - 1 bytes, so the name is always terminated.
    std::memset(to, 0, size);
    std::memcpy(to, from.data(), std::min(size - 1, from.size()));
}

// Another descriptor holds the device, or the busy fault says another program does.
bool heldElsewhere(const Device& d, int fd) {
    return d.config.faults.busy || (d.owner >= 0 && d.owner != fd);
}

int setFormat(Device& d, int fd, v4l2_format& fmt, bool apply) {
    // Checks run in this order, and the busy test only for S_FMT, so TRY_FMT is answered while
    // another descriptor holds the camera. A camera with buffers, even the caller's own, refuses
    // S_FMT.
    if (fmt.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d.config.profile.metadataOnly)
        return -EINVAL;
    const Faults& faults = d.config.faults;
    std::uint32_t fourcc = fmt.fmt.pix.pixelformat;
    if (faults.refuseAll ||
        std::find(faults.refused.begin(), faults.refused.end(), fourcc) != faults.refused.end())
        return -EINVAL;
    if (apply && (heldElsewhere(d, fd) || !d.buffers.empty()))
        return -EBUSY;
    const Format* f = findFormat(d, fourcc);
    if (!f)
        f = &d.config.profile.formats.front();  // UVC falls back to the default format
    std::uint32_t w = fmt.fmt.pix.width, h = fmt.fmt.pix.height;
    nearestSize(*f, w, h);
    fillPix(f->fourcc, w, h, fmt.fmt.pix);
    if (!apply)
        return 0;
    d.format = static_cast<size_t>(f - d.config.profile.formats.data());
    d.width = w;
    d.height = h;
    // UVC keeps the current interval when the new size offers it, else takes the nearest one.
    d.interval = nearestInterval(*ratesAt(*f, w, h), d.interval);
    // The descriptor that sets a format becomes the holder, and others get EBUSY.
    d.owner = fd;
    return 0;
}

int enumFrameSizes(const Device& d, v4l2_frmsizeenum& e) {
    const Format* f = findFormat(d, e.pixel_format);
    if (!f)
        return -EINVAL;
    if (f->stepwise) {
        // A stepwise format is one entry at index 0; steps of 1 in both directions are reported as
        // continuous.
        if (e.index != 0)
            return -EINVAL;
        const StepwiseSizes& s = f->steps;
        e.type =
            s.stepWidth == 1 && s.stepHeight == 1 ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
        e.stepwise = {s.minWidth, s.maxWidth, s.stepWidth, s.minHeight, s.maxHeight, s.stepHeight};
        return 0;
    }
    if (e.index >= f->sizes.size())
        return -EINVAL;
    e.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    e.discrete = {f->sizes[e.index].width, f->sizes[e.index].height};
    return 0;
}

int enumFrameIntervals(const Device& d, v4l2_frmivalenum& e) {
    const Format* f = findFormat(d, e.pixel_format);
    const Rates* r = f ? ratesAt(*f, e.width, e.height) : nullptr;
    if (!r)
        return -EINVAL;
    // A continuous range is one entry at index 0 with a step of 1/1.
    if (r->continuous) {
        if (e.index != 0)
            return -EINVAL;
        e.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
        e.stepwise.min = {r->shortest.num, r->shortest.den};
        e.stepwise.max = {r->longest.num, r->longest.den};
        e.stepwise.step = {1, 1};
        return 0;
    }
    if (e.index >= r->discrete.size())
        return -EINVAL;
    e.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    e.discrete = {r->discrete[e.index].num, r->discrete[e.index].den};
    return 0;
}

int requestBuffers(Device& d, int fd, v4l2_requestbuffers& req) {
    if (req.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req.memory != V4L2_MEMORY_MMAP ||
        d.config.profile.metadataOnly)
        return -EINVAL;
    // A count of 0 only releases buffers, so it is let through here.
    if (heldElsewhere(d, fd) && req.count > 0)
        return -EBUSY;
    if (d.streaming)
        return -EBUSY;
    // Old buffers go before new ones are made; the caller's own mappings of them remain valid
    // memory.
    freeBuffers(d);
    req.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    if (req.count == 0) {
        return 0;
    }
    // 1 becomes 2, 64 becomes 32, and the count taken is written back.
    std::uint32_t count = std::clamp<std::uint32_t>(req.count, 2, kMaxBuffers);
    const Format* f = d.currentFormat();
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    d.length = imageSize(f->fourcc, d.width, d.height);
    // Rounded up to whole pages so each buffer can be mapped at its own offset: with 4096-byte
    // pages a 1000-byte image takes a 4096-byte stride.
    d.stride = (d.length + page - 1) / page * page;
    d.memfd = memfd_create("v4l2emu-buffers", MFD_CLOEXEC);
    REAL(mmap);
    if (d.memfd < 0 || ftruncate(d.memfd, static_cast<off_t>(d.stride * count)) != 0)
        return -ENOMEM;
    void* memory = real_mmap(nullptr, d.stride * count, PROT_READ | PROT_WRITE, MAP_SHARED, d.memfd, 0);
    if (memory == MAP_FAILED) {
        freeBuffers(d);
        return -ENOMEM;
    }
    d.memory = static_cast<std::uint8_t*>(memory);
    d.buffers.assign(count, Buffer{});
    // Taking buffers makes this descriptor the holder.
    d.owner = fd;
    req.count = count;
    return 0;
}

int checkBuffer(const Device& d, const v4l2_buffer& buf) {
    // Only the capture type with MMAP memory and an index below the buffer count pass.
    if (buf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf.memory != V4L2_MEMORY_MMAP ||
        buf.index >= d.buffers.size())
        return -EINVAL;
    return 0;
}

// The lock is released while waiting, so the checks repeat on each pass: the camera may be
// unplugged, streaming may stop, or the descriptor may be closed meanwhile, which deviceFor no
// longer mapping fd to this device detects.
int dequeue(State& s, std::unique_lock<std::mutex>& lock, Device& d, int fd, v4l2_buffer& buf) {
    if (buf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf.memory != V4L2_MEMORY_MMAP)
        return -EINVAL;
    for (;;) {
        if (d.gone)
            return -ENODEV;
        if (!d.streaming || deviceFor(s, fd) != &d)
            return -EINVAL;
        advance(s, d, Clock::now());
        if (!d.done.empty()) {
            std::uint32_t index = d.done.front();
            d.done.pop_front();
            d.buffers[index].done = false;
            fillBuffer(d, index, buf);
            return 0;
        }
        if (d.gone)
            return -ENODEV;
        // Non-blocking callers get EAGAIN only after advance ran, so a frame that is already due
        // is returned.
        if (nonBlocking(fd))
            return -EAGAIN;
        // With nothing queued no frame can complete, so only a notify (QBUF, STREAMOFF, close,
        // unplug) ends the wait; otherwise it ends at the next slot.
        if (d.queued.empty())
            s.changed.wait(lock);
        else
            s.changed.wait_until(lock, d.due(d.slot));
    }
}

// Null for requests not listed; the trace then shows the request in hex.
const char* ioctlName(unsigned long request) {
    switch (request) {
#define NAME(r) \
    case r:     \
        return #r;
        NAME(VIDIOC_QUERYCAP)
        NAME(VIDIOC_ENUM_FMT)
        NAME(VIDIOC_ENUM_FRAMESIZES)
        NAME(VIDIOC_ENUM_FRAMEINTERVALS)
        NAME(VIDIOC_G_FMT)
        NAME(VIDIOC_S_FMT)
        NAME(VIDIOC_TRY_FMT)
        NAME(VIDIOC_G_PARM)
        NAME(VIDIOC_S_PARM)
        NAME(VIDIOC_ENUMINPUT)
        NAME(VIDIOC_G_INPUT)
        NAME(VIDIOC_S_INPUT)
        NAME(VIDIOC_G_STD)
        NAME(VIDIOC_S_STD)
        NAME(VIDIOC_ENUMSTD)
        NAME(VIDIOC_QUERYSTD)
        NAME(VIDIOC_QUERYCTRL)
        NAME(VIDIOC_QUERY_EXT_CTRL)
        NAME(VIDIOC_QUERYMENU)
        NAME(VIDIOC_G_CTRL)
        NAME(VIDIOC_S_CTRL)
        NAME(VIDIOC_G_EXT_CTRLS)
        NAME(VIDIOC_S_EXT_CTRLS)
        NAME(VIDIOC_TRY_EXT_CTRLS)
        NAME(VIDIOC_REQBUFS)
        NAME(VIDIOC_QUERYBUF)
        NAME(VIDIOC_QBUF)
        NAME(VIDIOC_DQBUF)
        NAME(VIDIOC_STREAMON)
        NAME(VIDIOC_STREAMOFF)
#undef NAME
        default:
            return nullptr;
    }
}

// A few words on what the call asked and got, for the trace.
std::string detail(unsigned long request, const void* arg, int result) {
    // The text starts with a space so it can be appended to the trace line; it stays empty for
    // other requests, and ENUM_FMT and DQBUF show their answers only on success.
    char text[160] = "";
    switch (request) {
        case VIDIOC_ENUM_FMT: {
            auto* e = static_cast<const v4l2_fmtdesc*>(arg);
            std::snprintf(text, sizeof text, " index=%u%s%s", e->index, result == 0 ? " " : "",
                          result == 0 ? fourccText(e->pixelformat).c_str() : "");
            break;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* e = static_cast<const v4l2_frmsizeenum*>(arg);
            std::snprintf(text, sizeof text, " %s index=%u", fourccText(e->pixel_format).c_str(), e->index);
            break;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* e = static_cast<const v4l2_frmivalenum*>(arg);
            std::snprintf(text, sizeof text, " %s %ux%u index=%u", fourccText(e->pixel_format).c_str(),
                          e->width, e->height, e->index);
            break;
        }
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            auto* f = static_cast<const v4l2_format*>(arg);
            std::snprintf(text, sizeof text, " %s %ux%u", fourccText(f->fmt.pix.pixelformat).c_str(),
                          f->fmt.pix.width, f->fmt.pix.height);
            break;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* p = static_cast<const v4l2_streamparm*>(arg);
            std::snprintf(text, sizeof text, " %u/%u", p->parm.capture.timeperframe.numerator,
                          p->parm.capture.timeperframe.denominator);
            break;
        }
        case VIDIOC_REQBUFS:
            std::snprintf(text, sizeof text, " count=%u",
                          static_cast<const v4l2_requestbuffers*>(arg)->count);
            break;
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
            std::snprintf(text, sizeof text, " index=%u", static_cast<const v4l2_buffer*>(arg)->index);
            break;
        case VIDIOC_DQBUF: {
            auto* b = static_cast<const v4l2_buffer*>(arg);
            if (result == 0)
                std::snprintf(text, sizeof text, " index=%u sequence=%u bytes=%u", b->index, b->sequence,
                              b->bytesused);
            break;
        }
        default:
            break;
    }
    return text;
}

// Entered with the mutex held through lock; only DQBUF, inside dequeue, releases it while waiting.
int handleIoctl(State& s, std::unique_lock<std::mutex>& lock, Device& d, int fd, unsigned long request,
                void* arg) {
    // Faults may change while a camera streams (an unplug in the middle of a run): a streaming caller
    // dequeues many times a second, so the configuration is looked at again every 200 ms.
    if (request == VIDIOC_DQBUF && Clock::now() - s.lastRefresh > std::chrono::milliseconds(200)) {
        s.lastRefresh = Clock::now();
        t_inside = true;
        refreshConfig(s);
        t_inside = false;
    }
    // After an unplug every request, QUERYCAP included, fails ENODEV until the node is opened
    // again.
    if (d.gone)
        return -ENODEV;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = v4l2_capability{};
            copyName(cap->driver, sizeof cap->driver, d.config.profile.driver);
            copyName(cap->card, sizeof cap->card, d.config.profile.card);
            copyName(cap->bus_info, sizeof cap->bus_info, d.config.profile.bus);
            cap->version = LINUX_VERSION_CODE;
            cap->device_caps = deviceCaps(d);
            cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                                V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* e = static_cast<v4l2_fmtdesc*>(arg);
            // A metadata-only profile without formats fails already at index 0.
            if (e->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || e->index >= d.config.profile.formats.size())
                return -EINVAL;
            const Format& f = d.config.profile.formats[e->index];
            // The index is saved because the struct is zeroed before the answer is written.
            std::uint32_t index = e->index;
            *e = v4l2_fmtdesc{};
            e->index = index;
            e->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            e->flags = f.compressed ? V4L2_FMT_FLAG_COMPRESSED : 0;
            copyName(e->description, sizeof e->description, f.description);
            e->pixelformat = f.fourcc;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES:
            return enumFrameSizes(d, *static_cast<v4l2_frmsizeenum*>(arg));
        case VIDIOC_ENUM_FRAMEINTERVALS:
            return enumFrameIntervals(d, *static_cast<v4l2_frmivalenum*>(arg));
        case VIDIOC_G_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d.config.profile.metadataOnly)
                return -EINVAL;
            // currentFormat is not null here: loadProfile requires a format when the profile is
            // not metadata-only.
            fillPix(d.currentFormat()->fourcc, d.width, d.height, fmt->fmt.pix);
            return 0;
        }
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT:
            return setFormat(d, fd, *static_cast<v4l2_format*>(arg), request == VIDIOC_S_FMT);
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d.config.profile.metadataOnly)
                return -EINVAL;
            if (request == VIDIOC_S_PARM) {
                // A new interval is refused while streaming; the request is moved to the nearest
                // interval the current size offers, and the reply reports the one taken.
                if (heldElsewhere(d, fd) || d.streaming)
                    return -EBUSY;
                const Rates* rates = ratesAt(*d.currentFormat(), d.width, d.height);
                v4l2_fract& t = p->parm.capture.timeperframe;
                d.interval = nearestInterval(*rates, Fract{t.numerator, t.denominator});
                d.owner = fd;
            }
            p->parm.capture = v4l2_captureparm{};
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {d.interval.num, d.interval.den};
            return 0;
        }
        case VIDIOC_ENUMINPUT: {
            auto* input = static_cast<v4l2_input*>(arg);
            if (input->index != 0)
                return -EINVAL;
            *input = v4l2_input{};
            copyName(input->name, sizeof input->name, "Camera 1");
            input->type = V4L2_INPUT_TYPE_CAMERA;
            return 0;
        }
        case VIDIOC_G_INPUT:
            *static_cast<int*>(arg) = 0;
            return 0;
        case VIDIOC_S_INPUT:
            return *static_cast<int*>(arg) == 0 ? 0 : -EINVAL;
        // A camera has no analogue TV standard and, in these profiles, no controls.
        case VIDIOC_G_STD:
        case VIDIOC_S_STD:
        case VIDIOC_ENUMSTD:
        case VIDIOC_QUERYSTD:
            return -ENOTTY;
        case VIDIOC_QUERYCTRL:
        case VIDIOC_QUERY_EXT_CTRL:
        case VIDIOC_QUERYMENU:
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL:
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS:
            return -EINVAL;
        case VIDIOC_REQBUFS:
            return requestBuffers(d, fd, *static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->index >= d.buffers.size())
                return -EINVAL;
            fillBuffer(d, buf->index, *buf);
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            if (int r = checkBuffer(d, *buf))
                return r;
            // Only the holder may queue; a buffer already queued or waiting to be dequeued fails
            // EINVAL.
            if (d.owner != fd)
                return -EBUSY;
            Buffer& b = d.buffers[buf->index];
            if (b.queued || b.done)
                return -EINVAL;
            b.queued = true;
            d.queued.push_back(buf->index);
            fillBuffer(d, buf->index, *buf);
            // Wakes a dequeue waiting with nothing queued, which now has a slot to wait for.
            s.changed.notify_all();
            return 0;
        }
        case VIDIOC_DQBUF:
            // A descriptor that holds no buffers cannot dequeue.
            if (d.owner != fd)
                return -EBUSY;
            return dequeue(s, lock, d, fd, *static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return -EINVAL;
            // The busy fault also refuses STREAMOFF.
            if (heldElsewhere(d, fd))
                return -EBUSY;
            if (request == VIDIOC_STREAMOFF) {
                stopStreaming(d);
                s.changed.notify_all();
                return 0;
            }
            // STREAMON needs buffers; a repeated STREAMON keeps the running schedule.
            if (d.buffers.empty())
                return -EINVAL;
            if (!d.streaming) {
                d.streaming = true;
                d.slot = 0;
                d.captured = 0;
                const long firstMs = d.config.faults.firstFrameMs;
                // first-frame-ms=500 at 1/30 puts slot 0 at 500 ms and then one slot every 33.3 ms
                // after it; without the fault slot 0 comes one interval after STREAMON.
                d.firstDue =
                    Clock::now() + (firstMs >= 0 ? std::chrono::milliseconds(firstMs) : d.intervalDuration());
            }
            return 0;
        }
        default:
            // Unsupported requests fail ENOTTY.
            return -ENOTTY;
    }
}

// ---- the intercepted entry points ----

// Opens an emulated node, or returns -2 when the path is not one.
int openEmulated(const char* entry, int dirfd, const char* path, int flags, const void* caller) {
    if (t_inside || !path || !setting("CASTORA_V4L2EMU"))
        return -2;
    struct stat st {};
    if (fstatat(dirfd, path, &st, 0) != 0 || !S_ISCHR(st.st_mode))
        return -2;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    t_inside = true;
    refreshConfig(s);
    t_inside = false;
    auto it = s.devices.find(st.st_rdev);
    if (it == s.devices.end() || it->second->config.node.empty())
        return -2;
    Device& d = *it->second;
    // refreshConfig found the node present again, so the camera starts over: no holder, no
    // buffers, default format.
    if (d.gone) {
        // The node is back: the camera was plugged in again.
        d.gone = false;
        d.owner = -1;
        stopStreaming(d);
        freeBuffers(d);
        resetFormat(d);
    }
    // A memfd gives a real descriptor the kernel will not hand out again while it is open, and on
    // which fcntl and close work.
    int fd = memfd_create("v4l2emu-node", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    // Kept on the memfd so nonBlocking can read it later.
    if (flags & O_NONBLOCK)
        fcntl(fd, F_SETFL, O_NONBLOCK);
    s.files[fd] = &d;
    ++s.openFiles;
    trace(s, caller, "%s(%s, %s%s) = %d", entry, path, (flags & O_ACCMODE) == O_RDWR ? "O_RDWR" : "O_RDONLY",
          (flags & O_NONBLOCK) ? "|O_NONBLOCK" : "", fd);
    return fd;
}

// Without emulated descriptors the answer comes without taking the lock.
bool isEmulated(int fd) {
    // The emulator's own file reads (configuration, profiles) pass straight through, lock held.
    if (t_inside || state().openFiles.load() == 0)
        return false;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.files.count(fd) != 0;
}

// poll over emulated and real descriptors: the emulated ones are ready when a frame is done (or the
// device is gone or not streaming); the wait ends at the next frame slot to look again.
int pollMixed(pollfd* fds, nfds_t count, int timeout, const void* caller, const char* entry) {
    REAL(poll);
    State& s = state();
    auto end = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        int ready = 0;
        Clock::time_point wake = Clock::time_point::max();
        std::vector<pollfd> real;
        std::vector<nfds_t> realIndex;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            for (nfds_t i = 0; i < count; ++i) {
                fds[i].revents = 0;
                Device* d = fds[i].fd >= 0 ? deviceFor(s, fds[i].fd) : nullptr;
                if (!d) {
                    if (fds[i].fd >= 0) {
                        real.push_back(fds[i]);
                        realIndex.push_back(i);
                    }
                    continue;
                }
                if (d->gone) {
                    fds[i].revents = POLLERR | POLLHUP;
                } else if (!d->streaming) {
                    // A camera that is not streaming reports an error at once, so a caller polling
                    // before STREAMON is not left waiting.
                    fds[i].revents = POLLERR;
                } else {
                    advance(s, *d, Clock::now());
                    if (d->gone)
                        fds[i].revents = POLLERR | POLLHUP;
                    else if (!d->done.empty())
                        fds[i].revents = static_cast<short>(fds[i].events & (POLLIN | POLLRDNORM));
                    else
                        wake = std::min(wake, d->due(d->slot));
                }
                if (fds[i].revents)
                    ++ready;
            }
        }
        int wait = 0;
        auto now = Clock::now();
        if (ready == 0) {
            // E.g. a 100 ms timeout and a slot due in 12.3 ms give a 13 ms wait; rounding up keeps
            // the real poll from waking just before the slot and passing again.
            auto until = timeout < 0 ? wake : std::min(wake, end);
            if (until == Clock::time_point::max())
                wait = -1;
            else if (until > now)
                wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        }
        // With something ready the wait is 0, so the real descriptors are only sampled.
        int r = real_poll(real.data(), real.size(), wait);
        if (r < 0)
            return r;
        for (size_t j = 0; j < real.size(); ++j) {
            fds[realIndex[j]].revents = real[j].revents;
            if (real[j].revents)
                ++ready;
        }
        // A timeout of 0 returns after one pass; a negative timeout loops until something is
        // ready.
        if (ready > 0 || (timeout >= 0 && Clock::now() >= end)) {
            std::lock_guard<std::mutex> lock(s.mutex);
            trace(s, caller, "%s(%lu fds, %d ms) = %d", entry, static_cast<unsigned long>(count), timeout,
                  ready);
            return ready;
        }
    }
}

bool anyEmulated(const pollfd* fds, nfds_t count) {
    for (nfds_t i = 0; i < count; ++i)
        if (isEmulated(fds[i].fd))
            return true;
    return false;
}

// Returns -2 for descriptors that are not emulated. Closing the holder stops streaming and frees
// the buffers; closing another descriptor of the same camera leaves them.
int closeEmulated(int fd, const void* caller) {
    if (t_inside)
        return -2;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Device* d = deviceFor(s, fd);
    if (!d)
        return -2;
    if (d->owner == fd) {
        stopStreaming(*d);
        freeBuffers(*d);
        d->owner = -1;
    }
    s.files.erase(fd);
    --s.openFiles;
    // Wakes a dequeue on this descriptor in another thread, which then finds it gone and fails
    // EINVAL.
    s.changed.notify_all();
    trace(s, caller, "close(%d)", fd);
    REAL(close);
    return real_close(fd);
}

// Accepts only an offset QUERYBUF reported (a multiple of stride below the buffer count) and at
// most one buffer's length, and maps the camera's buffer memfd instead of the descriptor's own.
// Before REQBUFS stride is 0 and every request fails EINVAL.
void* mmapEmulated(const char* entry, void* addr, size_t length, int prot, int flags, int fd, off_t offset,
                   const void* caller) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Device* d = deviceFor(s, fd);
    void* result = MAP_FAILED;
    int error = EINVAL;
    if (!d) {
        error = EBADF;
    } else if (d->gone) {
        error = ENODEV;
    } else if (d->stride && offset >= 0 && static_cast<size_t>(offset) % d->stride == 0 &&
               static_cast<size_t>(offset) / d->stride < d->buffers.size() && length <= d->length) {
        REAL(mmap);
        result = real_mmap(addr, length, prot, flags, d->memfd, offset);
        // errno is saved at once, since trace may change it.
        error = errno;
    }
    trace(s, caller, "%s(%zu bytes, fd %d, offset %lld) = %s", entry, length, fd,
          static_cast<long long>(offset), result == MAP_FAILED ? strerror(error) : "mapped");
    if (result == MAP_FAILED)
        errno = error;
    return result;
}

}  // namespace
}  // namespace v4l2emu

using namespace v4l2emu;

extern "C" {

// Lets a program see that the emulator is loaded.
__attribute__((visibility("default"))) int castora_v4l2emu_loaded = 1;

// Reads the mode argument only when the flags call for one, since reading an absent variadic
// argument is undefined.
#define OPEN_MODE(flags, mode)                         \
    mode_t mode = 0;                                   \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {           \
        va_list args;                                  \
        va_start(args, flags);                         \
        mode = static_cast<mode_t>(va_arg(args, int)); \
        va_end(args);                                  \
    }

// Every open variant below asks openEmulated first and forwards to the C library when it returns
// -2.
int open(const char* path, int flags, ...) {
    OPEN_MODE(flags, mode);
    int fd = openEmulated("open", AT_FDCWD, path, flags, __builtin_return_address(0));
    if (fd != -2)
        return fd;
    REAL(open);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    OPEN_MODE(flags, mode);
    int fd = openEmulated("open64", AT_FDCWD, path, flags, __builtin_return_address(0));
    if (fd != -2)
        return fd;
    REAL(open64);
    return real_open64(path, flags, mode);
}

// The C library's checked variants, which fortified programs call instead of open; they take no
// mode.
int __open_2(const char* path, int flags) {
    int fd = openEmulated("__open_2", AT_FDCWD, path, flags, __builtin_return_address(0));
    if (fd != -2)
        return fd;
    static auto real = realFunction<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    int fd = openEmulated("__open64_2", AT_FDCWD, path, flags, __builtin_return_address(0));
    if (fd != -2)
        return fd;
    static auto real = realFunction<int (*)(const char*, int)>("__open64_2");
    return real(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
    OPEN_MODE(flags, mode);
    int fd = openEmulated("openat", dirfd, path, flags, __builtin_return_address(0));
    if (fd != -2)
        return fd;
    REAL(openat);
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    OPEN_MODE(flags, mode);
    int fd = openEmulated("openat64", dirfd, path, flags, __builtin_return_address(0));
    if (fd != -2)
        return fd;
    REAL(openat64);
    return real_openat64(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char* path, int flags) {
    int fd = openEmulated("__openat_2", dirfd, path, flags, __builtin_return_address(0));
    if (fd != -2)
        return fd;
    static auto real = realFunction<int (*)(int, const char*, int)>("__openat_2");
    return real(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
    int fd = openEmulated("__openat64_2", dirfd, path, flags, __builtin_return_address(0));
    if (fd != -2)
        return fd;
    static auto real = realFunction<int (*)(int, const char*, int)>("__openat64_2");
    return real(dirfd, path, flags);
}

int close(int fd) {
    // Without emulated descriptors every close goes straight to the C library.
    if (state().openFiles.load() != 0) {
        int r = closeEmulated(fd, __builtin_return_address(0));
        if (r != -2)
            return r;
    }
    REAL(close);
    return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    // V4L2 requests pass one pointer argument, which is all that is read and forwarded.
    void* arg = va_arg(args, void*);
    va_end(args);
    if (isEmulated(fd)) {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        // Looked up again under the lock, since the descriptor may have been closed after
        // isEmulated answered.
        if (Device* d = deviceFor(s, fd)) {
            // Requests the driver may change are traced as asked -> answered.
            std::string asked;
            // The request is described before the handler, which overwrites arg with the answer.
            if (request == VIDIOC_S_FMT || request == VIDIOC_TRY_FMT || request == VIDIOC_S_PARM)
                asked = detail(request, arg, 0) + " ->";
            int r = handleIoctl(s, lock, *d, fd, request, arg);
            const char* name = ioctlName(request);
            char unknown[32];
            if (!name) {
                std::snprintf(unknown, sizeof unknown, "ioctl 0x%08lx", request);
                name = unknown;
            }
            trace(s, __builtin_return_address(0), "ioctl(%d, %s%s%s) = %s", fd, name, asked.c_str(),
                  r == 0 ? detail(request, arg, r).c_str() : "", r == 0 ? "0" : strerror(-r));
            if (r == 0)
                return 0;
            // Errors follow the ioctl convention: -1 with errno set.
            errno = -r;
            return -1;
        }
    }
    REAL(ioctl);
    return real_ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // Anonymous mappings (fd -1) skip the lookup.
    if (fd >= 0 && isEmulated(fd))
        return mmapEmulated("mmap", addr, length, prot, flags, fd, offset, __builtin_return_address(0));
    REAL(mmap);
    return real_mmap(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    if (fd >= 0 && isEmulated(fd))
        return mmapEmulated("mmap64", addr, length, prot, flags, fd, offset, __builtin_return_address(0));
    REAL(mmap64);
    return real_mmap64(addr, length, prot, flags, fd, offset);
}

// Always unmapped by the C library, since emulated mappings are ordinary memfd mappings; the call
// is only traced while emulated descriptors are open.
int munmap(void* addr, size_t length) {
    REAL(munmap);
    int r = real_munmap(addr, length);
    if (!t_inside && state().openFiles.load() != 0) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        trace(s, __builtin_return_address(0), "munmap(%zu bytes) = %d", length, r);
    }
    return r;
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    if (anyEmulated(fds, count))
        return pollMixed(fds, count, timeout, __builtin_return_address(0), "poll");
    REAL(poll);
    return real_poll(fds, count, timeout);
}

// The length check of the checked variant is skipped.
int __poll_chk(pollfd* fds, nfds_t count, int timeout, size_t /*fdslen*/) {
    if (anyEmulated(fds, count))
        return pollMixed(fds, count, timeout, __builtin_return_address(0), "__poll_chk");
    REAL(poll);
    return real_poll(fds, count, timeout);
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* timeout) {
    bool emulated = false;
    // The scan stops at the first emulated descriptor; if there is one, all descriptors, real ones
    // included, go through pollMixed.
    for (int fd = 0; fd < nfds && !emulated; ++fd)
        emulated = ((readfds && FD_ISSET(fd, readfds)) || (writefds && FD_ISSET(fd, writefds)) ||
                    (exceptfds && FD_ISSET(fd, exceptfds))) &&
                   isEmulated(fd);
    if (!emulated) {
        REAL(select);
        return real_select(nfds, readfds, writefds, exceptfds, timeout);
    }
    std::vector<pollfd> fds;
    for (int fd = 0; fd < nfds; ++fd) {
        short events = 0;
        if (readfds && FD_ISSET(fd, readfds))
            events |= POLLIN;
        if (writefds && FD_ISSET(fd, writefds))
            events |= POLLOUT;
        if (exceptfds && FD_ISSET(fd, exceptfds))
            events |= POLLPRI;
        if (events)
            fds.push_back({fd, events, 0});
    }
    // Microseconds round up: {0, 1500} waits 2 ms; a null timeout waits without end.
    int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000) : -1;
    int r = pollMixed(fds.data(), fds.size(), ms, __builtin_return_address(0), "select");
    if (r < 0)
        return r;
    // Counts set bits across the three sets, as select does, not descriptors.
    int bits = 0;
    for (auto* set : {readfds, writefds, exceptfds})
        if (set)
            FD_ZERO(set);
    for (const auto& p : fds) {
        // An error or hang-up makes a descriptor readable for select, as the kernel does.
        if (readfds && (p.revents & (POLLIN | POLLERR | POLLHUP)) && (p.events & POLLIN)) {
            FD_SET(p.fd, readfds);
            ++bits;
        }
        if (writefds && (p.revents & (POLLOUT | POLLERR)) && (p.events & POLLOUT)) {
            FD_SET(p.fd, writefds);
            ++bits;
        }
        if (exceptfds && (p.revents & POLLPRI)) {
            FD_SET(p.fd, exceptfds);
            ++bits;
        }
    }
    return bits;
}

// These cameras stream only (no V4L2_CAP_READWRITE): read fails as the V4L2 core makes it fail.
ssize_t read(int fd, void* buffer, size_t size) {
    if (isEmulated(fd)) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        trace(s, __builtin_return_address(0), "read(%d, %zu) = Invalid argument", fd, size);
        errno = EINVAL;
        return -1;
    }
    REAL(read);
    return real_read(fd, buffer, size);
}

// Fortified reads come here and are answered like read; the buffer length is not checked.
ssize_t __read_chk(int fd, void* buffer, size_t size, size_t /*buflen*/) {
    return read(fd, buffer, size);
}

}  // extern "C"
