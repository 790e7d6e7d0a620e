// SPDX-License-Identifier: GPL-3.0-or-later
// The publishing output's bitrate, dropping and packet notes (see publish_control.h).
#include "ff/publish_control.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

namespace {

struct Watched {
    std::mutex mutex;                         // guards url and output
    std::string url;                          // empty: nothing watched
    const AVFormatContext* output = nullptr;  // the context found to carry url, once seen
    std::atomic<PublishPacketObserver> observer{nullptr};
    std::atomic<std::int64_t> bitrate{0};  // 0: leave the encoder as it was opened
    std::atomic<bool> dropping{false};
    std::atomic<std::int64_t> dropped{0};
    std::atomic<bool> keyAfterGap{false};  // the next picture encoded follows dropped ones
    // The address's opens: the context's own open, and the back-off (both under mutex).
    int (*open)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
    // The context's own closes, seen when the output was adopted; the filters in front of the
    // connections of a resumed broadcast, by the context the muxer writes to (all under mutex).
    int (*close)(AVFormatContext*, AVIOContext*) = nullptr;
    void (*closeDefault)(AVFormatContext*, AVIOContext*) = nullptr;
    std::vector<std::pair<AVIOContext*, struct Filtered*>> filtered;
    RetryBackoff backoff;
    bool connectedBefore = false;  // a connection of the watched output took since it began (under mutex)
    bool unanswered = false;       // the last attempt found no TCP answer (under mutex)
    std::atomic<PublishRetryObserver> retryObserver{nullptr};
};

Watched& watched() {
    static Watched* w = new Watched;  // used by engine threads that may outlive static destruction
    return *w;
}

bool isWatched(const AVFormatContext* output) {
    Watched& w = watched();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.url.empty() || !output)
        return false;
    if (w.output == output)
        return true;
    if (output->url && w.url == output->url) {
        w.output = output;
        return true;
    }
    return false;
}

}  // namespace

void publish_control_begin(const char* url, PublishPacketObserver observer) {
    Watched& w = watched();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.url = url ? url : "";
    w.output = nullptr;
    w.observer = observer;
    w.bitrate = 0;
    w.dropping = false;
    w.dropped = 0;
    w.keyAfterGap = false;
    w.backoff.reset();
    w.connectedBefore = false;
    w.unanswered = false;
}

void publish_control_end() {
    Watched& w = watched();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.url.clear();
    w.output = nullptr;
    w.observer = nullptr;
    w.dropping = false;
}

void RetryBackoff::reset() {
    wait_ = 0;
    next_at_ = 0;
}

std::int64_t RetryBackoff::failed(std::int64_t now_ms) {
    wait_ = wait_ == 0 ? first_ : std::min(cap_, wait_ + wait_ / 2);
    next_at_ = now_ms + wait_;
    return wait_;
}

bool FlvSessionFilter::keep(std::size_t dataBytes) {
    const std::uint8_t type = head_[0] & 0x1f;
    const std::uint32_t stamp = std::uint32_t(head_[7]) << 24 | std::uint32_t(head_[4]) << 16 |
                                std::uint32_t(head_[5]) << 8 | head_[6];
    if (type == 9) {
        // Frame type 1 is a key picture; AVC packet type 0 its decoder settings, which start no picture.
        const bool settings = (head_[11] & 0x0f) == 7 && dataBytes >= 2 && head_[12] == 0;
        if (!keySeen_ && dataBytes >= 1 && head_[11] >> 4 == 1 && !settings) {
            keySeen_ = true;
            keyStamp_ = stamp;
        }
        return true;
    }
    if (type != 8)
        return true;
    // AAC's packet type 0 is the decoder's settings: without them no sound after it decodes.
    if (dataBytes >= 2 && head_[11] >> 4 == 10 && head_[12] == 0)
        return true;
    return keySeen_ && stamp >= keyStamp_;
}

void publish_set_retry_observer(PublishRetryObserver observer) {
    watched().retryObserver = observer;
}

namespace {

// How long a connection attempt waits for the ingest's TCP answer before the full connect is tried, and
// how long a probe between attempts waits (the queue's sender asks again every quarter second).
constexpr int kTcpProbeMs = 2000;
constexpr int kEarlyProbeMs = 200;

bool interrupted(const AVFormatContext* s) {
    const AVIOInterruptCB& interrupt = s->interrupt_callback;
    return interrupt.callback && interrupt.callback(interrupt.opaque);
}

// A plain TCP connect to the address's host and port, closed at once (with a reset): 0 when the ingest
// answered within timeoutMs, else the error an attempt reports. With the link down a full connect would
// sit in the kernel's SYN retries for many seconds and hold up every attempt after the link returns; the
// probe costs one round trip and gives up soon, so the next attempt comes on time.
int probeTcp(const AVFormatContext* s, const char* url, int timeoutMs) {
    char scheme[16], host[256], path[8];
    int port = -1;
    av_url_split(scheme, sizeof scheme, nullptr, 0, host, sizeof host, &port, path, sizeof path, url);
    if (!host[0])
        return 0;  // nothing to probe: the full open says what is wrong
    if (port <= 0)
        port = strcmp(scheme, "rtmps") == 0 || strcmp(scheme, "rtmpts") == 0 ? 443 : 1935;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0)
        return 0;  // the full open reports the name that does not resolve
    int result = AVERROR(ETIMEDOUT);
    for (addrinfo* a = found; a && result != 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = 0;
        } else if (errno != EINPROGRESS) {
            result = AVERROR(errno);
        } else {
            const std::int64_t until = av_gettime_relative() + timeoutMs * 1000LL;
            while (av_gettime_relative() < until && !interrupted(s)) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 50) == 0)
                    continue;
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                result = error ? AVERROR(error) : 0;
                break;
            }
            if (interrupted(s))
                result = AVERROR_EXIT;
        }
        close(fd);
    }
    freeaddrinfo(found);
    return result;
}

// A connection of a resumed broadcast: the muxer writes into `front`, whose bytes go through the filter
// into the real connection, flushed at every write so nothing waits in two buffers.
struct Filtered {
    AVIOContext* real = nullptr;
    AVIOContext* front = nullptr;
    FlvSessionFilter filter{true};
};

constexpr int kFilteredBufferBytes = 32 * 1024;

int writeFiltered(void* opaque, std::uint8_t* data, int size) {
    Filtered& f = *static_cast<Filtered*>(opaque);
    const int rc =
        f.filter.feed(data, static_cast<std::size_t>(size), [&f](const std::uint8_t* run, std::size_t n) {
            avio_write(f.real, run, static_cast<int>(n));
            return f.real->error;
        });
    if (rc < 0)
        return rc;
    avio_flush(f.real);
    return f.real->error < 0 ? f.real->error : size;
}

// Puts a filter in front of the connection just opened; the connection as it was when it cannot.
AVIOContext* filterConnection(AVIOContext* real) {
    auto* f = new Filtered;
    f->real = real;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kFilteredBufferBytes));
    f->front = buffer
                   ? avio_alloc_context(buffer, kFilteredBufferBytes, 1, f, nullptr, writeFiltered, nullptr)
                   : nullptr;
    if (!f->front) {
        av_free(buffer);
        delete f;
        return real;
    }
    f->front->seekable = 0;
    Watched& w = watched();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.filtered.emplace_back(f->front, f);
    return f->front;
}

int closeWatched(AVFormatContext* s, AVIOContext* pb) {
    Watched& w = watched();
    Filtered* f = nullptr;
    decltype(w.close) close = nullptr;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        close = w.close;
        const auto found = std::find_if(w.filtered.begin(), w.filtered.end(),
                                        [pb](const auto& entry) { return entry.first == pb; });
        if (found != w.filtered.end()) {
            f = found->second;
            w.filtered.erase(found);
        }
    }
    if (!close)
        return AVERROR(EINVAL);
    if (!f)
        return close(s, pb);
    avio_flush(f->front);  // what the muxer wrote last goes out before the connection closes
    const std::int64_t dropped = f->filter.droppedTags();
    av_freep(&f->front->buffer);
    avio_context_free(&f->front);
    AVIOContext* real = f->real;
    delete f;
    if (dropped > 0)
        av_log(s, AV_LOG_VERBOSE, "%lld audio packets left out before the first key frame of the session\n",
               static_cast<long long>(dropped));
    return close(s, real);
}

int openWithBackoff(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                    AVDictionary** options) {
    Watched& w = watched();
    decltype(w.open) open = nullptr;
    bool ours = false;
    bool early = false;  // the back-off's wait is not over: only a TCP answer lets this attempt through
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        open = w.open;
        ours = url && !w.url.empty() && w.url == url;
        early = ours && !w.backoff.may_try(av_gettime_relative() / 1000);
        // Waits spare a server that answers and refuses; one that did not answer on TCP is probed
        // between attempts, so the connection comes back as soon as the link does.
        if (early && !w.unanswered)
            return interrupted(s) ? AVERROR_EXIT : AVERROR(ECONNREFUSED);
    }
    if (!open)
        return AVERROR(EINVAL);
    // A full connect (TCP, TLS, the RTMP handshake) only once the ingest answers on TCP.
    const int probe = ours ? probeTcp(s, url, early ? kEarlyProbeMs : kTcpProbeMs) : 0;
    if (probe == AVERROR_EXIT || (early && probe < 0))
        return interrupted(s) ? AVERROR_EXIT : AVERROR(ECONNREFUSED);
    if (probe < 0) {
        char reason[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(probe, reason, sizeof reason);
        av_log(s, AV_LOG_ERROR, "Connection to %s failed: %s\n", url, reason);
    }
    const int rc = probe < 0 ? probe : open(s, pb, url, flags, options);
    if (!ours)
        return rc;
    std::int64_t wait = 0;
    bool resumed = false;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.unanswered = probe < 0;
        // Only a context that closes through closeWatched can be handed a filtered connection.
        resumed = rc >= 0 && w.connectedBefore && s->io_close2 == closeWatched &&
                  (!s->io_close || s->io_close == w.closeDefault);
        if (rc >= 0) {
            w.backoff.reset();
            // A queue that opened a fresh connection sends from the next key frame on: the next picture
            // is made one, rather than the viewer waiting up to the cadence's two seconds for it. The
            // first connection starts at the stream's first picture, a key frame already.
            if (w.connectedBefore)
                w.keyAfterGap = true;
            w.connectedBefore = true;
        } else
            wait = w.backoff.failed(av_gettime_relative() / 1000);
    }
    if (rc < 0 && rc != AVERROR_EXIT)
        if (PublishRetryObserver observer = w.retryObserver.load())
            observer(wait);
    // A resumed broadcast starts its sound with its first picture, a key frame: the sound queued before
    // it, and the packet whose write failed when the connection broke, are left out. The muxer flushes
    // after every packet, as it does into the connection itself.
    if (resumed) {
        *pb = filterConnection(*pb);
        s->flush_packets = 1;
    }
    return rc;
}

}  // namespace

void publish_adopt_output(AVFormatContext* output) {
    if (!output || !output->url || !isWatched(output))
        return;
    Watched& w = watched();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (output->io_open == openWithBackoff)
        return;
    w.open = output->io_open;
    output->io_open = openWithBackoff;
    if (output->io_close2) {
        w.close = output->io_close2;
        w.closeDefault = output->io_close;
        output->io_close2 = closeWatched;
    }
}

void publish_set_video_bitrate(std::int64_t bits_per_second) {
    watched().bitrate = bits_per_second;
}

void publish_set_dropping(bool on) {
    watched().dropping = on;
}

std::int64_t publish_dropped_frames() {
    return watched().dropped.load();
}

bool publish_skips_frame(const AVFormatContext* output, AVCodecContext* encoder, AVFrame* frame,
                         std::int64_t* muxed_dts, AVRational muxed_base) {
    if (!frame || !encoder || encoder->codec_type != AVMEDIA_TYPE_VIDEO || !isWatched(output))
        return false;
    Watched& w = watched();
    // libx264 compares these with its running settings before every frame and reconfigures on a change.
    const std::int64_t rate = w.bitrate.load();
    if (rate > 0 && rate != encoder->bit_rate) {
        encoder->bit_rate = rate;
        encoder->rc_max_rate = rate + rate / 2;
        encoder->rc_buffer_size = static_cast<int>(rate);
    }
    // Key frames pass: the cadence holds, and a queue that reconnects resumes at one.
    const bool key = frame->pict_type == AV_PICTURE_TYPE_I || encoder->frame_number == 0;
    if (w.dropping.load() && !key) {
        ++w.dropped;
        w.keyAfterGap = true;
        if (muxed_dts && *muxed_dts != AV_NOPTS_VALUE && frame->pts != AV_NOPTS_VALUE)
            *muxed_dts = std::max(*muxed_dts, av_rescale_q(frame->pts, encoder->time_base, muxed_base));
        return true;
    }
    if (w.keyAfterGap.exchange(false) && !key)
        frame->pict_type = AV_PICTURE_TYPE_I;
    return false;
}

void publish_note_packet(const AVFormatContext* output, const AVPacket* packet, int time_base_num,
                         int time_base_den) {
    PublishPacketObserver observer = watched().observer.load();
    if (!observer || !packet || !isWatched(output))
        return;
    const std::int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (stamp == AV_NOPTS_VALUE || time_base_den <= 0)
        return;
    const std::int64_t ms =
        av_rescale_q(stamp, AVRational{time_base_num, time_base_den}, AVRational{1, 1000});
    const int index = packet->stream_index;
    const bool video = index >= 0 && static_cast<unsigned>(index) < output->nb_streams &&
                       output->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    observer(packet->size, ms, video);
}
