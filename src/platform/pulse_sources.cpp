// SPDX-License-Identifier: GPL-3.0-or-later
// PulseAudio source listing on a private main loop, bounded in time.
#include "platform/pulse_sources.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

namespace {

struct MainLoopDeleter {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct OperationDeleter {
    void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

// `done` is set by the end-of-list callback. The wait loop in listPulseSources ends on this flag,
// not on the operation's state.
struct ListState {
    std::vector<PulseSource>* sources = nullptr;
    bool done = false;
};

// Any nonzero `eol` ends the list, including one that reports an error. A source with no
// description falls back to its name, so the shown name is never empty unless the name is too.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* state = static_cast<ListState*>(userdata);
    if (eol) {
        state->done = true;
        return;
    }
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX)
        return;
    PulseSource source;
    source.name = info->name ? info->name : "";
    source.description = info->description ? info->description : source.name;
    state->sources->push_back(std::move(source));
}

using Clock = std::chrono::steady_clock;

// Runs one iteration, waiting at most until `deadline`. False when the deadline passed or the loop failed.
bool iterateUntil(pa_mainloop* loop, Clock::time_point deadline) {
    // Performs one loop iteration only; callers repeat it until their own condition holds. The
    // remaining time, in microseconds, is the poll timeout, so no single iteration runs past the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    if (pa_mainloop_prepare(loop, static_cast<int>(left)) < 0)
        return false;
    if (pa_mainloop_poll(loop) < 0)
        return false;
    return pa_mainloop_dispatch(loop) >= 0;
}

}  // namespace

// One deadline covers connecting and listing together, so `timeoutMs` bounds the whole call.
bool listPulseSources(std::vector<PulseSource>& sources, std::string& whyNot, int timeoutMs) {
    sources.clear();
    whyNot.clear();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    std::unique_ptr<pa_mainloop, MainLoopDeleter> loop(pa_mainloop_new());
    if (!loop) {
        whyNot = "cannot create a main loop";
        return false;
    }
    pa_context* raw = pa_context_new(pa_mainloop_get_api(loop.get()), "castora device list");
    if (!raw) {
        whyNot = "cannot create a context";
        return false;
    }
    // The context is wrapped only after the null check. It is declared after `loop`, so it is
    // destroyed first.
    std::unique_ptr<pa_context, ContextDeleter> context(raw);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        whyNot = pa_strerror(pa_context_errno(context.get()));
        return false;
    }
    for (;;) {
        pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            whyNot = pa_strerror(pa_context_errno(context.get()));
            return false;
        }
        if (!iterateUntil(loop.get(), deadline)) {
            whyNot = "no answer from the sound server";
            return false;
        }
    }

    ListState listState;
    listState.sources = &sources;
    // The operation is held only so its reference is released on every return. Progress is tracked
    // through listState.done.
    std::unique_ptr<pa_operation, OperationDeleter> op(
        pa_context_get_source_info_list(context.get(), onSourceInfo, &listState));
    if (!op) {
        whyNot = pa_strerror(pa_context_errno(context.get()));
        return false;
    }
    while (!listState.done) {
        // On every failure, sources gathered so far are discarded. A false return therefore never
        // leaves a partial list behind.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()))) {
            whyNot = pa_strerror(pa_context_errno(context.get()));
            sources.clear();
            return false;
        }
        if (!iterateUntil(loop.get(), deadline)) {
            whyNot = "no answer from the sound server";
            sources.clear();
            return false;
        }
    }
    return true;
}
