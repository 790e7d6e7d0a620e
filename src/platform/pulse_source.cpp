// SPDX-License-Identifier: GPL-3.0-or-later
// Synchronous PulseAudio queries for the volume slider: one short-lived connection per operation, every
// wait bounded so a stuck sound server cannot freeze the window.
#include "platform/pulse_source.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "foundation/log.h"

namespace platform {

int matchPulseSource(const std::vector<PulseSourceEntry>& sources, const std::string& deviceName) {
    if (deviceName.empty())
        return -1;
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].description == deviceName || sources[i].name == deviceName)
            return static_cast<int>(i);
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string& d = sources[i].description;
        if (d.empty())
            continue;
        if (deviceName.find(d) != std::string::npos || d.rfind(deviceName, 0) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

namespace {

// Each call to iterateUntil gets its own two-second bound, so connecting and then waiting on one
// operation can take up to about four seconds in all.
constexpr auto kPulseTimeout = std::chrono::seconds(2);

// Thread-local, so lastVolumeError reports the last failure on the calling thread even when
// several threads run volume operations. findSource resets it to 0 at the start of each operation.
thread_local int t_lastError = 0;

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
// The context is disconnected before its last reference is dropped.
struct ContextFree {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

class PulseSession {
public:
    // PA_CONTEXT_NOAUTOSPAWN means no sound server is started when none is running. The wait ends
    // on READY or on any state that is no longer good, such as FAILED or TERMINATED. The second
    // check tells those outcomes, and a timeout, apart from success.
    bool connect() {
        loop_.reset(pa_mainloop_new());
        if (!loop_)
            return false;
        context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "castora volume"));
        if (!context_)
            return false;
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            WRITE_LOG(LOG_ERROR, "pulse connect: %s", pa_strerror(pa_context_errno(context_.get())));
            return false;
        }
        bool ok = iterateUntil([this] {
            pa_context_state_t s = pa_context_get_state(context_.get());
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!ok || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
            WRITE_LOG(LOG_ERROR, "pulse connect: %s", pa_strerror(pa_context_errno(context_.get())));
            return false;
        }
        return true;
    }

    // Runs the loop until `done` holds or the bound passes.
    bool iterateUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + kPulseTimeout;
        while (!done()) {
            // The time left is passed to pa_mainloop_prepare in microseconds, so a single poll
            // cannot sleep past the deadline. Two seconds is 2,000,000 µs, which fits in an int.
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0)
                return false;
        }
        return true;
    }

    // wait takes over the caller's reference to `op` and always unrefs it. A null `op` means the
    // request could not be issued, and the context's errno says why.
    bool wait(pa_operation* op) {
        if (!op) {
            WRITE_LOG(LOG_ERROR, "pulse operation: %s", pa_strerror(pa_context_errno(context_.get())));
            return false;
        }
        bool ok = iterateUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // The operation is cancelled on timeout so its callback is not run later against the
        // caller's result data.
        if (!ok)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!ok)
            WRITE_LOG(LOG_ERROR, "pulse operation timed out");
        return ok;
    }

    pa_context* context() { return context_.get(); }

private:
    // The context goes before its loop.
    std::unique_ptr<pa_mainloop, MainloopFree> loop_;
    std::unique_ptr<pa_context, ContextFree> context_;
};

// Parallel vectors: entries[i] and volumes[i] describe the same source. matchPulseSource returns
// an index that is valid for both.
struct SourceQuery {
    std::vector<PulseSourceEntry> entries;
    std::vector<pa_cvolume> volumes;
};

// The callback is called once per source, then once more with `eol` set. That last call carries no
// data and is ignored here; wait ends on the operation's state instead.
void collectSource(pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol || !info)
        return;
    // Monitors of outputs are not microphones.
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        return;
    auto* q = static_cast<SourceQuery*>(user);
    q->entries.push_back({info->name ? info->name : "", info->description ? info->description : ""});
    q->volumes.push_back(info->volume);
}

// Connects and finds the source of `deviceName` with its volume.
VolumeResult findSource(PulseSession& pulse, const std::string& deviceName, std::string& sourceName,
                        pa_cvolume& volume) {
    t_lastError = 0;
    if (!pulse.connect()) {
        // The context is null when pa_mainloop_new or pa_context_new failed. There is no server
        // errno then, so PA_ERR_INTERNAL stands in.
        t_lastError = pulse.context() ? pa_context_errno(pulse.context()) : PA_ERR_INTERNAL;
        return VolumeResult::NoServer;
    }
    SourceQuery q;
    if (!pulse.wait(pa_context_get_source_info_list(pulse.context(), collectSource, &q))) {
        t_lastError = pa_context_errno(pulse.context());
        return VolumeResult::ControlsUnreadable;
    }
    // NotFound leaves t_lastError at 0, because no server call failed.
    int index = matchPulseSource(q.entries, deviceName);
    if (index < 0)
        return VolumeResult::NotFound;
    sourceName = q.entries[index].name;
    volume = q.volumes[index];
    return VolumeResult::Ok;
}

}  // namespace

// A server-side boost such as 1.5 × PA_VOLUME_NORM gives 150 here, which the std::min below cuts
// to 100.
VolumeResult readSourceVolume(const std::string& deviceName, int& level) {
    PulseSession pulse;
    std::string source;
    pa_cvolume volume;
    if (VolumeResult r = findSource(pulse, deviceName, source, volume); r != VolumeResult::Ok)
        return r;
    // Rounded, as PulseAudio's own tools show percentages, so a level written reads back unchanged.
    // PulseAudio allows boosting above the normal volume; the slider's scale ends at 100.
    level = static_cast<int>(std::min<unsigned long long>(
        100, (static_cast<unsigned long long>(pa_cvolume_avg(&volume)) * 100 + PA_VOLUME_NORM / 2) /
                 PA_VOLUME_NORM));
    return VolumeResult::Ok;
}

VolumeResult writeSourceVolume(const std::string& deviceName, int level) {
    PulseSession pulse;
    std::string source;
    pa_cvolume volume;
    if (VolumeResult r = findSource(pulse, deviceName, source, volume); r != VolumeResult::Ok)
        return r;
    if (level < 0)
        level = 0;
    if (level > 100)
        level = 100;
    // The value is truncated. With PA_VOLUME_NORM at 65536, level 30 gives 19660.8, which becomes
    // 19660. The read rounds that back to (1966000 + 32768) / 65536 = 30; without the half-norm
    // term it would read 29.
    pa_volume_t value =
        static_cast<pa_volume_t>(static_cast<unsigned long long>(level) * PA_VOLUME_NORM / 100);
    // Every channel gets the same value, so any balance between channels is lost. The channel
    // count comes from the volume findSource read.
    pa_cvolume_set(&volume, volume.channels, value);
    struct Result {
        bool done = false;
        int success = 0;
    } result;
    // A captureless lambda, so it converts to the plain function pointer the C API expects.
    // `success` is 0 when the server refused the change.
    auto onDone = [](pa_context*, int success, void* user) {
        auto* r = static_cast<Result*>(user);
        r->done = true;
        r->success = success;
    };
    // `result` lives on this stack frame. This is only valid because wait does not return while
    // the operation can still call onDone.
    if (!pulse.wait(pa_context_set_source_volume_by_name(pulse.context(), source.c_str(), &volume, onDone,
                                                         &result)) ||
        !result.success) {
        t_lastError = pa_context_errno(pulse.context());
        return VolumeResult::SetFailed;
    }
    return VolumeResult::Ok;
}

int lastVolumeError() {
    return t_lastError;
}

}  // namespace platform
