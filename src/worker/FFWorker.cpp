// SPDX-License-Identifier: GPL-3.0-or-later
// The engine worker and the engine log hook: one run at a time on a detached worker thread, its end
// delivered once to the run's own end callback, cooperative and forced stops, the run timeout.
#include "worker/FFWorker.h"

#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

#include "ff/engine.h"
#include "foundation/log.h"

// A line written for a named step of the worker, so the log names the step rather than a helper.
#define LOG_AS(function, level, ...) writeLog(__FILE__, __LINE__, (function), (level), __VA_ARGS__)

namespace {

// Slot 0 (program name), at most 331 option strings, the terminating null.
constexpr int kArgumentSlots = 333;
constexpr const char* kDefaultTimeoutMessage = "Превышено время ожидания";
// Recorded as a run's error when an earlier run's engine thread never returned and the engine,
// which is one per process, could not be given to the new run.
constexpr const char* kEngineBusyMessage = "Предыдущий запуск не завершился";
constexpr int kEngineBusyWaitMs = 5000;
constexpr size_t kLogBufferSize = 8192;
constexpr int kSupervisorTickMs = 500;
constexpr int kDefaultForcedStopBoundMs = 2000;

// Error-level engine messages that are not worth reporting as errors.
constexpr const char* kIgnoredErrors[] = {
    "non monotonically increasing",
    "Immediate exit requested",
    "real-time buffer",
};

enum EndOwner { kEndOwnerNone = 0, kEndOwnerThread = 1, kEndOwnerStop = 2 };

int currentThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

std::int64_t nowSeconds() {
    return static_cast<std::int64_t>(time(nullptr));
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// How long a stop with a limit of `ms` (> 0) waits before the forced path: whole steps of 100 ms that
// reach the limit, or one step of the limit's own length below 100 ms.
int forcedAfterMs(int ms) {
    constexpr int kStepMs = 100;
    return ms < kStepMs ? ms : (ms + kStepMs - 1) / kStepMs * kStepMs;
}

// One run: its end callback, its errors and the hand-over of its end between its thread and a stop.
struct Run {
    std::uint64_t id = 0;
    EndCallback endCallback;  // touched only by start and, later, by notifyEnd

    std::mutex mutex;  // guards the fields below up to the atomics
    std::condition_variable changed;
    std::string firstError;
    std::vector<std::string> errors;
    int threadId = 0;        // kernel id of the run's thread, 0 until it runs
    bool returned = false;   // the run's thread is done with its body
    bool abandoned = false;  // a forced stop gave up waiting for the thread

    // Who ends the run (posts the end, sets the worker idle): the thread or a forced stop.
    std::atomic<int> endOwner{kEndOwnerNone};
    // The end has been posted and the worker set idle.
    std::atomic<bool> finished{false};
    // Stop requests for this run, applied to the engine's flags when it enters the engine.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> forceRequested{false};
};

// The one worker of the process.
struct WorkerState {
    std::mutex targetMutex;  // guards notifyTarget
    NotifyTarget notifyTarget;

    std::atomic<int> workerState{WORKER_IDLE};
    std::atomic<bool> workerThread{false};  // the current run's thread exists and has not ended
    std::atomic<int> workerThreadId{0};     // of the last worker thread; not cleared when it ends
    std::atomic<std::int64_t> runStartTime{0};
    std::atomic<int> runTimeoutMs{0};

    std::mutex timeoutMutex;  // guards timeoutMessage
    std::string timeoutMessage = kDefaultTimeoutMessage;

    std::mutex runMutex;  // guards currentRun, pendingEnds, lastRunId
    std::shared_ptr<Run> currentRun;
    std::map<std::uint64_t, std::shared_ptr<Run>> pendingEnds;  // runs whose end is not delivered yet
    std::uint64_t lastRunId = 0;

    std::mutex callbackMutex;  // guards lineCallback
    std::shared_ptr<const LineCallback> lineCallback;

    // Serialises writes of the engine's stop flags, so a run entering the engine cannot clear a
    // stop that was requested for it a moment earlier.
    std::mutex engineFlagsMutex;
    std::atomic<int> enginesInside{0};  // threads inside ffmpeg_main (more than one never runs)

    std::atomic<int> forcedStopBoundMs{kDefaultForcedStopBoundMs};
    std::once_flag supervisorOnce;
    // Wakes the supervisor when the timeout changes.
    std::mutex supervisorMutex;
    std::condition_variable supervisorWake;
    std::atomic<std::uint64_t> supervisorChanges{0};

    std::mutex observerMutex;  // guards observer
    RunObserver observer;
    std::atomic<bool> observed{false};

    std::mutex idleMutex;  // guards idleWaiters and every change of workerState to idle
    std::vector<std::function<void()>> idleWaiters;
};

// Never destroyed: the supervisor and detached run threads may outlive static destruction.
WorkerState& worker() {
    static WorkerState* state = new WorkerState;
    return *state;
}

// The run whose end callback is being called on this thread.
thread_local Run* t_notifyingRun = nullptr;

std::shared_ptr<Run> currentRun() {
    auto& w = worker();
    std::lock_guard<std::mutex> lock(w.runMutex);
    return w.currentRun;
}

void recordError(Run& run, const std::string& text) {
    std::lock_guard<std::mutex> lock(run.mutex);
    if (run.firstError.empty())
        run.firstError = text;
}

std::string timeoutMessage() {
    auto& w = worker();
    std::lock_guard<std::mutex> lock(w.timeoutMutex);
    return w.timeoutMessage;
}

void setLineCallback(std::shared_ptr<const LineCallback> callback) {
    auto& w = worker();
    std::lock_guard<std::mutex> lock(w.callbackMutex);
    w.lineCallback = std::move(callback);
}

std::shared_ptr<const LineCallback> lineCallback() {
    auto& w = worker();
    std::lock_guard<std::mutex> lock(w.callbackMutex);
    return w.lineCallback;
}

NotifyTarget notifyTarget() {
    auto& w = worker();
    std::lock_guard<std::mutex> lock(w.targetMutex);
    return w.notifyTarget;
}

// Marks the worker idle and queues the calls that waited for it to the notification target.
void becomeIdle() {
    auto& w = worker();
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard<std::mutex> lock(w.idleMutex);
        w.workerState = WORKER_IDLE;
        waiters.swap(w.idleWaiters);
    }
    if (waiters.empty())
        return;
    auto target = notifyTarget();
    for (auto& call : waiters) {
        if (target)
            target(std::move(call));
    }
}

// Asks the run (and the engine, if the run is in it) to stop; `force` also breaks blocking I/O.
void raiseStop(Run& run, bool force) {
    auto& w = worker();
    std::lock_guard<std::mutex> lock(w.engineFlagsMutex);
    run.stopRequested = true;
    app_exit_requested = 1;
    if (!force)
        return;
    run.forceRequested = true;
    app_force_stop_requested = 1;
}

bool isIgnoredError(const std::string& text) {
    for (const char* ignored : kIgnoredErrors) {
        if (text.find(ignored) != std::string::npos)
            return true;
    }
    return false;
}

void appendEngineError(const std::string& text) {
    auto run = currentRun();
    if (!run)
        return;
    std::lock_guard<std::mutex> lock(run->mutex);
    run->errors.push_back(text);
}

// The engine is one per process: a run whose predecessor's thread was left inside it waits for that
// thread to leave (the forced-stop flag stays raised meanwhile) or gives up after a bound.
bool waitForFreeEngine(Run& run) {
    auto& w = worker();
    if (w.enginesInside.load() == 0)
        return true;
    WRITE_LOG(LOG_ERROR, "engine still held by an earlier run, waiting up to %d ms", kEngineBusyWaitMs);
    for (int waited = 0; waited < kEngineBusyWaitMs && !run.stopRequested; waited += 10) {
        if (w.enginesInside.load() == 0)
            return true;
        sleepMs(10);
    }
    if (w.enginesInside.load() == 0)
        return true;
    if (run.stopRequested) {
        // Stopped while waiting (Stop, or a newer capture): an ordinary end, not a busy engine.
        WRITE_LOG(LOG_INFO, "stopped while the engine was held by an earlier run");
        return false;
    }
    WRITE_LOG(LOG_ERROR, "engine still held by an earlier run, this run does not start");
    recordError(run, kEngineBusyMessage);
    return false;
}

// Sets the engine's stop flags for the run about to enter it: clear, unless a stop was already
// requested for this run.
void armEngineFlags(Run& run) {
    auto& w = worker();
    std::lock_guard<std::mutex> lock(w.engineFlagsMutex);
    app_exit_requested = run.stopRequested ? 1 : 0;
    app_force_stop_requested = run.forceRequested ? 1 : 0;
}

// Thread start record: the runner and body of one run.
struct StartRecord {
    std::unique_ptr<FFRunner> runner;
    RunBody body;
    std::shared_ptr<Run> run;
};

void observe(RunMoment moment, const std::string& text = std::string());

// The end has been posted and the worker set idle: wakes every stop waiting for this run.
void markFinished(Run& run) {
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        run.finished = true;
    }
    run.changed.notify_all();
    observe(RunMoment::EndPosted);
}

// The end of a run whose body returned on its own thread: unless a forced stop already took the end
// over, release the thread, go idle and post the end.
void endRunFromThread(const std::shared_ptr<Run>& run) {
    auto& w = worker();
    int owner = kEndOwnerNone;
    if (run->endOwner.compare_exchange_strong(owner, kEndOwnerThread)) {
        if (w.workerThread.exchange(false)) {
            LOG_AS("thread", LOG_INFO, "closign handle...");
            LOG_AS("thread", LOG_INFO, "handle closed");
        }
        setTimeout(0, "");
        becomeIdle();
        sendPostStop(run->id);
        markFinished(*run);
    }
    bool abandoned = false;
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->returned = true;
        abandoned = run->abandoned;
        id = run->threadId;
    }
    run->changed.notify_all();
    if (abandoned) {
        LOG_AS("thread", LOG_ERROR, "thread#%d(%04x) returned after its run was ended by force", id, id);
    }
}

void* workerThreadMain(void* argument) {
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(argument));
    auto& w = worker();
    auto run = record->run;
    const int id = currentThreadId();
    w.workerThreadId = id;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->threadId = id;
    }
    run->changed.notify_all();
    // The worker was marked running by start; a stop that came meanwhile left it stopping.
    LOG_AS("thread", LOG_INFO, "thread started: %d(%04x)", id, id);
    if (record->body)
        record->body(record->runner.get());
    LOG_AS("thread", LOG_INFO, "thread ended: %d(%04x)", id, id);
    endRunFromThread(run);
    return reinterpret_cast<void*>(1);
}

// A stop that timed out: raise the forced-stop flag so every blocking engine call returns, and wait
// (bounded) for the thread. No thread is ever killed: one that does not return is left detached
// and releases its run when it does.
void endRunByForce(const std::shared_ptr<Run>& run, int id) {
    auto& w = worker();
    int owner = kEndOwnerNone;
    if (!run->endOwner.compare_exchange_strong(owner, kEndOwnerStop))
        return;
    LOG_AS("stop", LOG_ERROR, "killing thread#%d(%04x) force...", id, id);
    raiseStop(*run, true);
    bool returned = false;
    {
        std::unique_lock<std::mutex> lock(run->mutex);
        returned = run->changed.wait_for(lock, std::chrono::milliseconds(w.forcedStopBoundMs.load()),
                                         [&] { return run->returned; });
        if (!returned)
            run->abandoned = true;
    }
    if (returned) {
        // Release whatever the run still holds; the engine skips what it already freed.
        engine_cleanup(1);
    } else {
        LOG_AS("stop", LOG_ERROR, "thread#%d(%04x) did not return within %d ms, left detached", id, id,
               w.forcedStopBoundMs.load());
    }
    LOG_AS("stop", LOG_ERROR, "thread#%d(%04x) killed with code: %d", id, id, 0);
    w.workerThread = false;
    becomeIdle();
    sendPostStop(run->id);
    markFinished(*run);
}

// Sleeps until a run's timeout can fire (elapsedMs counts whole seconds, so that is the start of the
// wall-clock second in which it first exceeds the timeout), at most one tick, or until the timeout is set.
void supervisorMain() {
    auto& w = worker();
    for (;;) {
        const std::uint64_t seen = w.supervisorChanges.load();
        const int timeoutMs = w.runTimeoutMs.load();
        if (w.workerThread.load() && timeoutMs > 0 && elapsedMs() > timeoutMs) {
            if (auto run = currentRun())
                recordError(*run, timeoutMessage());
            LOG_AS("supervisor", LOG_ERROR, "timeout reached: %d, %lld", timeoutMs,
                   static_cast<long long>(elapsedMs()));
            stop(500);
        }
        auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(kSupervisorTickMs);
        if (w.workerThread.load() && timeoutMs > 0) {
            const auto fires =
                std::chrono::system_clock::from_time_t(w.runStartTime.load() + timeoutMs / 1000 + 1);
            until = std::min(until, fires);
        }
        std::unique_lock<std::mutex> lock(w.supervisorMutex);
        w.supervisorWake.wait_until(lock, until, [&] { return w.supervisorChanges.load() != seen; });
    }
}

void observe(RunMoment moment, const std::string& text) {
    auto& w = worker();
    if (!w.observed.load())
        return;
    RunObserver observer;
    {
        std::lock_guard<std::mutex> lock(w.observerMutex);
        observer = w.observer;
    }
    if (observer)
        observer(moment, text);
}

}  // namespace

FFRunner::FFRunner() {
    setLineCallback(nullptr);
}

void FFRunner::run(const OptionList& options, LineCallback callback) {
    setLineCallback(callback ? std::make_shared<const LineCallback>(std::move(callback)) : nullptr);
    av_log_set_callback(ffmpegLog);
    WRITE_LOG(LOG_INFO, "run from thread: %d", currentThreadId());
    startFF(options);
}

void initFFWorker(NotifyTarget target) {
    auto& w = worker();
    avdevice_register_all();
    // Runs write to network peers: a closed peer must end the write with an error, not the process.
    // The engine leaves the process's signals to its host, so the host that runs it says so here.
    signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_VERBOSE);
    setTimeout(0, "");
    {
        std::lock_guard<std::mutex> lock(w.targetMutex);
        w.notifyTarget = std::move(target);
    }
    av_log_set_callback(ffmpegLog);
    std::call_once(w.supervisorOnce, [] { std::thread(supervisorMain).detach(); });
}

void start(RunBody body, EndCallback onEnd) {
    auto& w = worker();
    auto run = std::make_shared<Run>();
    run->endCallback = std::move(onEnd);
    // Marking the worker running here, not when the thread begins, leaves no gap for a second start;
    // doing it with the run published, under one lock, leaves none for a stop.
    int state = WORKER_IDLE;
    {
        std::lock_guard<std::mutex> lock(w.runMutex);
        if (w.workerState.compare_exchange_strong(state, WORKER_RUNNING)) {
            run->id = ++w.lastRunId;
            w.currentRun = run;
            w.pendingEnds[run->id] = run;
        }
    }
    if (state != WORKER_IDLE) {
        WRITE_LOG(LOG_ERROR, "start state error: %d", state);
        return;
    }
    w.runStartTime = nowSeconds();
    setTimeout(0, "");
    // An engine thread left behind by a forced stop keeps its forced-stop flag until it has left.
    if (w.enginesInside.load() == 0)
        armEngineFlags(*run);

    auto* record = new StartRecord{std::make_unique<FFRunner>(), std::move(body), run};
    w.workerThread = true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, workerThreadMain, record);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        WRITE_LOG(LOG_ERROR, "create thread error: %s", strerror(rc));
        delete record;
        w.workerThread = false;
        {
            std::lock_guard<std::mutex> lock(w.runMutex);
            w.pendingEnds.erase(run->id);
        }
        becomeIdle();
        return;
    }
    int id = 0;
    {
        // The thread publishes its kernel id as its first step.
        std::unique_lock<std::mutex> lock(run->mutex);
        run->changed.wait(lock, [&] { return run->threadId != 0; });
        id = run->threadId;
    }
    WRITE_LOG(LOG_INFO, "thread created: %d(%04x)", id, id);
}

void startFF(const OptionList& options) {
    size_t strings = 0;
    for (const auto& option : options)
        strings += option.second.empty() ? 1 : 2;
    if (strings > kArgumentSlots - 2) {
        WRITE_LOG(LOG_ERROR, "too many arguments: %zu, at most %d", strings, kArgumentSlots - 2);
        return;
    }
    std::string command;
    char programName[] = "";
    char* argv[kArgumentSlots];
    int n = 0;
    argv[0] = programName;
    for (const auto& [name, value] : options) {
        command += name;
        command += ' ';
        command += value;
        command += ' ';
        argv[++n] = const_cast<char*>(name.c_str());
        if (!value.empty())
            argv[++n] = const_cast<char*>(value.c_str());
    }
    argv[n + 1] = nullptr;

    auto run = currentRun();
    if (!run || !waitForFreeEngine(*run))
        return;
    armEngineFlags(*run);
    WRITE_LOG(LOG_INFO, "start ffmpeg: %s", command.c_str());
    auto& w = worker();
    ++w.enginesInside;
    ffmpeg_main(n + 1, argv);
    --w.enginesInside;
    observe(RunMoment::EngineReturned);
    WRITE_LOG(LOG_INFO, "ffmpeg ended normally, thread#%d", currentThreadId());
}

namespace {
std::mutex g_shortcutMutex;  // guards g_stopShortcut
std::function<bool()> g_stopShortcut;

bool stopTakesShortcut() {
    std::lock_guard<std::mutex> lock(g_shortcutMutex);
    return g_stopShortcut && g_stopShortcut();
}
}  // namespace

void setStopShortcut(std::function<bool()> shortcut) {
    std::lock_guard<std::mutex> lock(g_shortcutMutex);
    g_stopShortcut = std::move(shortcut);
}

void stop() {
    stop(-1);
}

void stop(int ms) {
    auto& w = worker();
    WRITE_LOG(LOG_INFO, "closing worker...");
    std::shared_ptr<Run> run;
    int state = WORKER_RUNNING;
    bool inside = false;
    {
        // The state and the run it belongs to are read together: start publishes both under this lock.
        std::lock_guard<std::mutex> lock(w.runMutex);
        run = w.currentRun;
        inside = currentThreadId() == w.workerThreadId.load();
        if (inside)
            state = w.workerState.load();
        else
            w.workerState.compare_exchange_strong(state, WORKER_STOPPING);
    }
    if (state != WORKER_RUNNING || !run) {
        WRITE_LOG(LOG_ERROR, "stop state error: %d", state);
        return;
    }
    if (inside) {
        WRITE_LOG(LOG_ERROR, "stop only outside from current thread");
        raiseStop(*run, false);
        setTimeout(1, "");
        return;
    }
    raiseStop(*run, false);
    observe(RunMoment::StopRequested);
    const int id = w.workerThreadId.load();
    bool forced = ms == 0 || stopTakesShortcut();
    if (!forced) {
        WRITE_LOG(LOG_INFO, "wait thread#%d(%04x)...%d ms", id, id, ms);
        // Waits for this run's end, not for the state word: a new run may start right after. The wait
        // ends when the run ends; the forced path comes after the limit counted in steps of 100 ms
        // (a limit below 100 ms is one step of its own length).
        std::unique_lock<std::mutex> lock(run->mutex);
        auto ended = [&] { return run->finished.load(); };
        if (ms < 0)
            run->changed.wait(lock, ended);
        else
            forced = !run->changed.wait_for(lock, std::chrono::milliseconds(forcedAfterMs(ms)), ended);
    }
    if (forced)
        endRunByForce(run, id);
    {
        // The thread may have taken the end over just before the forced path: it only has to post it.
        std::unique_lock<std::mutex> lock(run->mutex);
        run->changed.wait(lock, [&] { return run->finished.load(); });
    }
    WRITE_LOG(LOG_INFO, "worker#%d(%04x) closed", id, id);
}

void stopAsync(int ms, std::function<void()> done) {
    auto task = [ms, done = std::move(done)] {
        stop(ms);
        if (!done)
            return;
        if (auto target = notifyTarget())
            target(done);
    };
    try {
        std::thread(task).detach();
    } catch (const std::system_error& e) {
        WRITE_LOG(LOG_ERROR, "stop thread error: %s, stopping here", e.what());
        task();
    }
}

void whenWorkerIdle(std::function<void()> call) {
    auto& w = worker();
    {
        std::lock_guard<std::mutex> lock(w.idleMutex);
        if (w.workerState.load() != WORKER_IDLE) {
            w.idleWaiters.push_back(std::move(call));
            return;
        }
    }
    if (auto target = notifyTarget())
        target(std::move(call));
}

void notifyEnd(std::uint64_t runId) {
    auto& w = worker();
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(w.runMutex);
        auto found = w.pendingEnds.find(runId);
        if (found == w.pendingEnds.end())
            return;
        run = found->second;
        w.pendingEnds.erase(found);
    }
    EndCallback callback = std::move(run->endCallback);
    run->endCallback = nullptr;
    if (!callback)
        return;
    std::string firstError;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        firstError = run->firstError;
    }
    observe(RunMoment::EndDelivered);
    Run* previous = t_notifyingRun;
    t_notifyingRun = run.get();
    callback(firstError);
    t_notifyingRun = previous;
}

void setTimeout(int ms, const std::string& message) {
    auto& w = worker();
    {
        std::lock_guard<std::mutex> lock(w.timeoutMutex);
        w.timeoutMessage = message.empty() ? kDefaultTimeoutMessage : message;
    }
    w.runTimeoutMs = ms;
    {
        std::lock_guard<std::mutex> lock(w.supervisorMutex);
        ++w.supervisorChanges;
    }
    w.supervisorWake.notify_all();
}

void setRunObserver(RunObserver observer) {
    auto& w = worker();
    std::lock_guard<std::mutex> lock(w.observerMutex);
    w.observed = static_cast<bool>(observer);
    w.observer = std::move(observer);
}

void setError(const std::string& text) {
    if (auto run = currentRun())
        recordError(*run, text);
}

std::int64_t elapsedMs() {
    return (nowSeconds() - worker().runStartTime.load()) * 1000;
}

std::vector<std::string> engineErrors() {
    std::shared_ptr<Run> holder;
    Run* run = t_notifyingRun;
    if (!run) {
        holder = currentRun();
        run = holder.get();
    }
    if (!run)
        return {};
    std::lock_guard<std::mutex> lock(run->mutex);
    return run->errors;
}

int workerState() {
    return worker().workerState.load();
}

void sendPostStop(std::uint64_t runId) {
    WRITE_LOG(LOG_INFO, "PostMessage...");
    auto target = notifyTarget();
    if (!target) {
        WRITE_LOG(LOG_ERROR, "error post message: %s", "no notification target");
        auto& w = worker();
        std::lock_guard<std::mutex> lock(w.runMutex);
        w.pendingEnds.erase(runId);
        return;
    }
    target([runId] { notifyEnd(runId); });
    WRITE_LOG(LOG_INFO, "PostMessage sended");
}

void ffmpegLog(void* /*context*/, int level, const char* format, va_list args) {
    if (level > av_log_get_level())
        return;
    const int isError = level == AV_LOG_ERROR ? 1 : 0;
    // One buffer per thread: the library logs from many threads at once.
    thread_local char buffer[kLogBufferSize];
    vsnprintf(buffer, sizeof buffer, format, args);
    std::string text(buffer);
    if (isError && !isIgnoredError(text)) {
        WRITE_LOG(LOG_ERROR, "(%d): %s", level, text.c_str());
        appendEngineError(text);
    }
    auto callback = lineCallback();
    if (callback && *callback)
        (*callback)(text, isError);
    observe(RunMoment::EngineLine, text);
}

void setForcedStopBound(int ms) {
    worker().forcedStopBoundMs = ms;
}
