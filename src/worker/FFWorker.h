// SPDX-License-Identifier: GPL-3.0-or-later
// The engine worker: runs the embedded engine on its own thread, one run at a time, routes the
// engine's log messages to the run, reports each run's end on the client's thread and stops runs.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

constexpr int WORKER_IDLE = 0;
constexpr int WORKER_RUNNING = 1;
constexpr int WORKER_STOPPING = 2;

// Ordered (name, value) pairs. The name is one argument; a non-empty value is the next one. An
// output file is a pair whose name is the file name and whose value is empty.
using OptionList = std::vector<std::pair<std::string, std::string>>;

class FFRunner;

// Runs on the worker thread; normally calls FFRunner::run once.
using RunBody = std::function<void(FFRunner*)>;
// One engine log message as the library formatted it, and 1 when it came at the error level.
using LineCallback = std::function<void(const std::string& line, int isError)>;
// The run's first recorded error (usually empty); runs on the notification target's thread.
using EndCallback = std::function<void(const std::string& firstError)>;

// Queues a call to run on the client's own thread and returns at once. The Qt shell wraps
// QMetaObject::invokeMethod(..., Qt::QueuedConnection); tests use a plain queue.
using NotifyTarget = std::function<void(std::function<void()>)>;

// The per-run handle handed to the run body. Constructing it empties the line callback.
class FFRunner {
public:
    FFRunner();
    // Worker thread only. Installs the line callback and runs the engine until the run is over.
    void run(const OptionList& options, LineCallback callback);
};

// Once, on the client's thread, before any device work: registers devices, sets the libav log level
// to verbose, installs the log hook and starts the supervisor. A later call only replaces the target.
void initFFWorker(NotifyTarget target);

// Starts a run. Refused (logged, both callables dropped) unless the worker is idle. The end callback
// runs exactly once for this run, on the notification target's thread, unless the thread could not
// be created. Callable from any thread.
void start(RunBody body, EndCallback onEnd);

// Worker thread only: builds the engine's argument vector from the list and runs the engine.
void startFF(const OptionList& options);

// Asks the current run to stop and waits on the calling thread: ms > 0 waits about ms before the
// forced path, 0 forces at once, -1 waits until the run ends. Callable from any thread; called on
// the worker thread itself it only requests the stop (the supervisor ends the run).
void stop(int ms);
void stop();

// The same stop on a thread of its own; `done` (may be empty) is then queued to the notification
// target, so the client's thread keeps serving its events while the run ends.
void stopAsync(int ms, std::function<void()> done);

// Queues `call` to the notification target once the worker is idle: at once when it is idle now, else
// when the current run has ended (after its end notice is queued). For whoever must wait for a stop
// that someone else is making. Callable from any thread.
void whenWorkerIdle(std::function<void()> call);

// Delivers the end of run `runId` to its end callback, once. The worker queues this call itself.
void notifyEnd(std::uint64_t runId);

// Run timeout in ms (0 or less: none) and the error text recorded when it fires (empty: the default
// "Превышено время ожидания"). Callable from any thread.
void setTimeout(int ms, const std::string& message);

// Records the current run's first error; later texts are ignored. Callable from any thread.
void setError(const std::string& text);

// Whole seconds since the current run started, times 1000.
std::int64_t elapsedMs();

// The error-level engine messages of a run, in arrival order. Inside an end callback: those of the
// run that ended; elsewhere: those of the current (last started) run. Callable from any thread.
std::vector<std::string> engineErrors();

// The worker state: WORKER_IDLE, WORKER_RUNNING or WORKER_STOPPING.
int workerState();

// Queues the end notification of run `runId` to the notification target.
void sendPostStop(std::uint64_t runId);

// The libav log callback. Called from every thread that logs through libav.
void ffmpegLog(void* context, int level, const char* format, va_list args);

// Consulted by every stop from outside the run once it has asked the run to stop: true sends the stop down
// the forced path at once, for a run whose remaining output is not worth a wait (a broadcast whose link
// is stalled or reconnecting). Empty: never. Must return at once. Callable from any thread.
void setStopShortcut(std::function<bool()> shortcut);

// How long the forced path waits for the engine thread to return before leaving it detached.
// Default 2000 ms. Callable from any thread.
void setForcedStopBound(int ms);

// Moments of a run, for measurements. The observer runs on the thread where the moment happens and must
// return at once; `text` is the line for EngineLine, empty otherwise.
enum class RunMoment {
    StopRequested,   // a stop from outside the run raised the engine's stop flag
    EngineLine,      // the engine logged a line
    EngineReturned,  // the engine's run function returned on the worker thread
    EndPosted,       // the worker is idle and the end notice is queued
    EndDelivered,    // the end notice reached the notification target's thread
};
using RunObserver = std::function<void(RunMoment moment, const std::string& text)>;
// Installs the observer (empty: none). Callable from any thread.
void setRunObserver(RunObserver observer);
