// SPDX-License-Identifier: GPL-3.0-or-later
// Peak detection on PulseAudio: the server sends one float per 1/25 s that is the peak of that slice; a
// threaded main loop collects them and the meter takes the highest since its last tick.
#include "platform/peak_meter.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "platform/pulse_source.h"

namespace platform {

namespace {
// With PA_STREAM_PEAK_DETECT the record rate is the number of peak values per second, so 25 gives
// one float per 40 ms slice.
constexpr uint32_t kPeakRate = 25;
// Bounds each waitLocked call separately; open() waits up to three times (connect, source list,
// stream ready), so it can take about 6 s before giving up.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
}  // namespace

// Shared with the PulseAudio callbacks through their user pointer, so it must outlive the loop
// thread; only the destructor tears it down.
struct PeakMeter::Stream {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;

    // Written on the main loop's thread, read and reset on the GUI thread.
    std::atomic<float> highest{0.0f};
    std::atomic<bool> fresh{false};
    std::atomic<bool> failed{false};
    float last = 0.0f;  // GUI thread only

    // Filled by the source listing callback, under the loop's lock.
    std::vector<PulseSourceEntry> sources;
    bool listed = false;

    // The loop thread is stopped first so no callback touches the stream or context while they are
    // released; stream goes before context, context before loop. A null loop means nothing else
    // was created.
    ~Stream() {
        if (!loop)
            return;
        pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_free(loop);
    }

    // Waits on the loop's condition until `done` holds or the bound passes; the lock is held.
    template <typename Pred>
    bool waitLocked(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (!done()) {
            // done() is checked before the deadline, so a condition that already holds returns
            // true without sleeping.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Signals come from the callbacks; a timed poll keeps the bound without a timed wait primitive.
            pa_threaded_mainloop_unlock(loop);
            struct timespec ts {
                0, 10 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
            pa_threaded_mainloop_lock(loop);
        }
        return true;
    }
};

namespace {

void onSource(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* s = static_cast<PeakMeter::Stream*>(user);
    // Called once per source, then once with eol set (also on error); either way the list counts
    // as complete and matching uses what was collected.
    if (eol || !info) {
        s->listed = true;
        return;
    }
    // Monitors of sinks are skipped: only real capture sources are offered for matching.
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        return;
    s->sources.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

void onRead(pa_stream* stream, size_t, void* user) {
    auto* s = static_cast<PeakMeter::Stream*>(user);
    const void* data = nullptr;
    size_t bytes = 0;
    // Drains every readable fragment, since one callback may cover several peak values.
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            s->failed = true;
            return;
        }
        // No data is left to read.
        if (bytes == 0)
            break;
        // A null pointer with a non-zero size is a hole in the stream; it has no samples but must
        // still be dropped.
        if (data) {
            // If the GUI took the last value, the maximum restarts at 0. Example: GUI read, then
            // fragments 0.3 and -0.5 arrive: highest becomes 0.5.
            float highest = s->fresh ? s->highest.load() : 0.0f;
            const auto* samples = static_cast<const float*>(data);
            for (size_t i = 0; i < bytes / sizeof(float); ++i) {
                float v = samples[i] < 0 ? -samples[i] : samples[i];
                if (v > highest)
                    highest = v;
            }
            s->highest = highest > 1.0f ? 1.0f : highest;
            s->fresh = true;
        }
        // Every successful peek with data or a hole must be followed by a drop, or the same
        // fragment is read again.
        pa_stream_drop(stream);
    }
}

void onStreamState(pa_stream* stream, void* user) {
    auto* s = static_cast<PeakMeter::Stream*>(user);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED)
        s->failed = true;
}

}  // namespace

PeakMeter::PeakMeter() = default;
PeakMeter::~PeakMeter() = default;

bool PeakMeter::isOpen() const {
    return s_ != nullptr;
}

void PeakMeter::close() {
    s_.reset();
}

bool PeakMeter::open(const std::string& deviceName) {
    // Any early return below leaves s_ null, so isOpen() is false after a failed open.
    close();
    auto s = std::make_unique<Stream>();
    s->loop = pa_threaded_mainloop_new();
    if (!s->loop)
        return false;
    s->context = pa_context_new(pa_threaded_mainloop_get_api(s->loop), "castora level meter");
    if (!s->context)
        return false;
    // PA_CONTEXT_NOAUTOSPAWN: no server is started if none is running.
    if (pa_context_connect(s->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(s->loop) < 0) {
        WRITE_LOG(LOG_ERROR, "pulse connect: %s", pa_strerror(pa_context_errno(s->context)));
        return false;
    }
    pa_threaded_mainloop_lock(s->loop);
    // Declared after `s`, so it is destroyed first on every return and releases the lock before
    // ~Stream stops the loop.
    struct Unlock {
        pa_threaded_mainloop* loop;
        ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{s->loop};

    pa_context* c = s->context;
    // Stops on READY or on any failed or terminated state; the check after it tells the two apart.
    bool ready = s->waitLocked([c] {
        pa_context_state_t st = pa_context_get_state(c);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!ready || pa_context_get_state(c) != PA_CONTEXT_READY) {
        WRITE_LOG(LOG_ERROR, "pulse connect: %s", pa_strerror(pa_context_errno(c)));
        return false;
    }
    pa_operation* op = pa_context_get_source_info_list(c, onSource, s.get());
    if (!op)
        return false;
    Stream* raw = s.get();
    bool listed = s->waitLocked([raw] { return raw->listed; });
    pa_operation_unref(op);
    if (!listed) {
        WRITE_LOG(LOG_ERROR, "pulse source list timed out");
        return false;
    }
    int index = matchPulseSource(s->sources, deviceName);
    if (index < 0)
        return false;

    // One channel of native-endian float at the peak rate.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kPeakRate, 1};
    s->stream = pa_stream_new(c, "castora peak", &spec, nullptr);
    if (!s->stream) {
        WRITE_LOG(LOG_ERROR, "pulse stream: %s", pa_strerror(pa_context_errno(c)));
        return false;
    }
    pa_stream_set_read_callback(s->stream, onRead, s.get());
    pa_stream_set_state_callback(s->stream, onStreamState, s.get());
    pa_buffer_attr attr;
    // Every field set to (uint32_t)-1 means the server default; fragsize of one float asks for
    // each peak value to be delivered as soon as it exists.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = sizeof(float);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(s->stream, s->sources[index].name.c_str(), &attr, flags) < 0) {
        WRITE_LOG(LOG_ERROR, "pulse record: %s", pa_strerror(pa_context_errno(c)));
        return false;
    }
    pa_stream* st = s->stream;
    bool started = s->waitLocked([st] {
        pa_stream_state_t state = pa_stream_get_state(st);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!started || pa_stream_get_state(st) != PA_STREAM_READY) {
        WRITE_LOG(LOG_ERROR, "pulse record: %s", pa_strerror(pa_context_errno(c)));
        return false;
    }
    s_ = std::move(s);
    return true;
}

bool PeakMeter::readPeak(float& peak) {
    if (!s_ || s_->failed)
        return false;
    // When nothing new arrived since the last tick, the previous peak is repeated. Example: the
    // loop stored 0.4; this call returns 0.4, resets highest to 0, and a later call without new
    // data returns 0.4 again.
    if (s_->fresh.exchange(false))
        s_->last = s_->highest.exchange(0.0f);
    peak = s_->last;
    return true;
}

}  // namespace platform
