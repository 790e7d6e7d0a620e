// SPDX-License-Identifier: GPL-3.0-or-later
// The capture pipeline: option lists for preview and publishing runs, run start, and the end handling.
#include "castora/session/capture_pipeline.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "castora/session/capture_format.h"
#include "castora/session/capture_monitor.h"
#include "castora/session/capture_listener.h"
#include "ff/engine.h"
#include "ff/publish_control.h"
#include "foundation/app_record.h"
#include "foundation/log.h"

namespace {

constexpr const char* kNoCameraText = "Камера не выбрана";
constexpr const char* kNoMicrophoneText = "Микрофон не выбран";

// One capture run as its end handler sees it.
struct CaptureRun {
    std::uint64_t request = 0;
    std::optional<std::string> publishUrl;
    CaptureErrorContext errors;
    // The user's message for the broadcast's end: set by the byte watch when it stopped moving bytes, or
    // for an answer of the ingest that no reconnect can mend.
    mutable std::atomic<const char*> lostWith{nullptr};
    bool reconnecting = false;  // a broadcast through the queue that reconnects
};

// A line of a reconnecting broadcast's connection attempts (a refused or failed connect, a handshake cut
// short by an ingest that is still starting, a failed open of the address): the link's state has told the
// user of them as they came.
bool isLinkLine(const std::string& line, const std::string& url) {
    return line.find("Recovery failed") != std::string::npos ||
           line.find("RTMP handshake") != std::string::npos || line.find("tcp://") != std::string::npos ||
           line.find("tls://") != std::string::npos || line.find(url) != std::string::npos;
}

struct CaptureSession {
    std::mutex startMutex;                         // guards the check-and-start of a run
    std::atomic<std::uint64_t> latestRequest{0};   // the last capture call; older runs are superseded
    std::atomic<std::uint64_t> runningRequest{0};  // the request whose run the engine executes
    std::atomic<std::uint64_t> framedRequest{0};   // the last request whose preview prepared a frame
    std::atomic<bool> closed{false};
    std::atomic<AppControlMessageCallback> previewControl{nullptr};  // the preview surface's handler
    std::atomic<std::atomic<bool>*> previewFirstFrame{nullptr};      // and its first-picture flag
    std::atomic<bool> previewAvailable{true};                        // runs draw the preview
} g_session;

// Lines of the capture steps carry the name the log's readers know them by, and their own line.
#define CAPTURE_LOG(level, ...) writeLog(__FILE__, __LINE__, "capture", (level), __VA_ARGS__)

// The v4l2 input's read failure of a camera that went away, or the engine's line naming it. In a
// publishing run any failure the engine names the camera with counts too: the engine goes on without a
// failed input, and the microphone alone would keep the run going with nothing on the preview.
bool isCameraLostLine(const std::string& line, const std::string& cameraInput, bool publishing) {
    bool namesCamera = !cameraInput.empty() && line.rfind(cameraInput + ": ", 0) == 0;
    if (publishing && namesCamera)
        return true;
    if (line.find("No such device") == std::string::npos)
        return false;
    return line.rfind("ioctl(VIDIOC_", 0) == 0 || namesCamera;
}

// Stands between the engine and the preview: notes that this run's preview got its first frame.
int captureControlMessage(AVFormatContext* s, int type, void* data, size_t dataSize) {
    if (type == AV_DEV_TO_APP_PREPARE_WINDOW_BUFFER)
        g_session.framedRequest.store(g_session.runningRequest.load());
    AppControlMessageCallback surface = g_session.previewControl.load();
    return surface ? surface(s, type, data, dataSize) : 1;
}

EndCallback makeEndHandler(std::shared_ptr<const CaptureRun> run);

// A progress line that counts at least one frame: the run without a preview has its pictures.
bool countsFrames(const std::string& line) {
    const size_t at = line.find("frame=");
    if (at == std::string::npos)
        return false;
    const size_t digit = line.find_first_not_of(' ', at + 6);
    return digit != std::string::npos && line[digit] >= '1' && line[digit] <= '9';
}

// The user's message for an engine line that no reconnect can mend, or null.
// A refusal by the server (a stream name taken, an auth error) is final only once it has lasted
// kRefusalGraceMs: after a silent outage the ingest may still hold the old session under the same name.
constexpr std::int64_t kRefusalGraceMs = 30000;

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `firstRefusalMs`: when the server's refusals began (0: none since the last good connection).
const char* unrecoverableReason(const std::string& line, std::atomic<std::int64_t>& firstRefusalMs) {
    if (line.find("Peer certificate failed verification") != std::string::npos ||
        line.find("certificate's owner does not match hostname") != std::string::npos)
        return kCertificateText;
    if (line.find("Server error:") == std::string::npos)
        return nullptr;
    std::int64_t now = steadyMs();
    std::int64_t first = 0;
    if (firstRefusalMs.compare_exchange_strong(first, now))
        return nullptr;
    return now - first >= kRefusalGraceMs ? kPublishStartText : nullptr;
}
void beginCapture(std::uint64_t request, std::optional<std::string> publishUrl);

// The new run starts once the worker is idle. A stop that is already under way (Stop, another capture,
// closing) is bounded by its own caller: waiting for its end notice, rather than asking again, keeps
// one stop per run and the log free of retries.
void continueAfterStop(std::uint64_t request, std::optional<std::string> publishUrl) {
    if (workerState() == WORKER_RUNNING)
        stopAsync(kCaptureStopBoundMs, nullptr);
    whenWorkerIdle([request, url = std::move(publishUrl)] { beginCapture(request, url); });
}

void beginCapture(std::uint64_t request, std::optional<std::string> publishUrl) {
    std::unique_lock<std::mutex> lock(g_session.startMutex);
    if (request != g_session.latestRequest.load() || g_session.closed.load()) {
        CAPTURE_LOG(LOG_INFO, "capture request %llu superseded", static_cast<unsigned long long>(request));
        return;
    }
    if (workerState() != WORKER_IDLE) {
        lock.unlock();
        continueAfterStop(request, std::move(publishUrl));
        return;
    }

    CaptureListener& listener = captureListener();
    listener.loadingShown(true);
    listener.figuresChanged("N/A", "N/A");
    if (std::atomic<bool>* firstFrame = g_session.previewFirstFrame.load())
        *firstFrame = false;

    CaptureSetup setup;
    bool haveCamera = getCaptureDevice(DEVICE_CAMERA, setup.camera);
    bool haveMicrophone = getCaptureDevice(DEVICE_MICROPHONE, setup.microphone);
    CAPTURE_LOG(LOG_INFO, "camera: %s", setup.camera.name.c_str());
    if (!haveCamera || !haveMicrophone) {
        lock.unlock();
        listener.warning(!haveCamera ? kNoCameraText : kNoMicrophoneText);
        listener.loadingShown(false);
        return;
    }
    detectInputParams(setup.camera.name, &setup.frameRate, &setup.width, &setup.height, &setup.pixelFormat);

    const AppConfig config = copyAppConfig();
    setup.caFile = config.caFile;
    setup.reconnect = config.reconnect;
    setup.preview = g_session.previewAvailable.load();
    if (publishUrl && setup.reconnect && isTlsPublishAddress(*publishUrl) && !isCaFileUsable(setup.caFile)) {
        lock.unlock();
        CAPTURE_LOG(LOG_ERROR,
                    "the CA file's path holds ':', '=' or '\\': the queued output cannot carry it");
        listener.warning(kPublishStartText);
        listener.loadingShown(false);
        return;
    }
    const std::string* url = publishUrl ? &*publishUrl : nullptr;
    OptionList options = buildCaptureOptions(setup, url);
    // The new run owns the running state: a publishing run replaced by a preview (a camera change) left
    // it up, and its end handler no longer speaks for the session.
    if (url)
        reportRunning(true);
    else if (captureRunning())
        reportRunning(false);

    auto run = std::make_shared<CaptureRun>();
    run->request = request;
    run->publishUrl = std::move(publishUrl);
    run->errors.publishing = run->publishUrl.has_value();
    run->reconnecting = setup.reconnect && run->publishUrl.has_value();
    run->errors.cameraInput = cameraInputOf(setup);
    run->errors.microphoneInput = run->publishUrl ? setup.microphone.input : std::string();
    setCaptureInputs(run->errors.cameraInput, run->errors.microphoneInput);

    endBroadcastWatch();
    // A queued broadcast adapts its video to the link: the watch sets the encoder's bitrate and drops
    // pictures from the queue's delay, which it learns from the packets the engine hands the output.
    PublishSteering steering;
    if (run->reconnecting) {
        publish_control_begin(run->publishUrl->c_str(),
                              [](std::int64_t bytes, std::int64_t mediaMs, bool video) {
                                  publishedPacket(bytes, mediaMs, video);
                              });
        steering = {publish_set_video_bitrate, publish_set_dropping, publish_dropped_frames};
        publish_set_retry_observer([](std::int64_t waitMs) {
            noteReconnectFailed(g_session.runningRequest.load(), static_cast<int>((waitMs + 999) / 1000));
        });
    } else {
        publish_control_end();
    }
    if (run->publishUrl) {
        watchBroadcast(
            request, *run->publishUrl, !setup.reconnect,
            [run](const char* message) {
                run->lostWith = message;
                CAPTURE_LOG(LOG_ERROR, "broadcast lost: no byte sent for %d ms", kBroadcastStallMs);
                // The engine sits in a network write that only the forced path interrupts.
                stopAsync(0, {});
            },
            std::move(steering));
    }
    g_session.runningRequest = request;
    app_control_message_cb = captureControlMessage;
    // An unplugged camera ends only its own input: the microphone would keep a publishing run going without
    // a picture and without a word. The run is stopped, and its end tells the user.
    // A reconnecting broadcast's output tells of its attempts; an answer no attempt can mend (a
    // certificate refused, the server refusing the stream) ends the broadcast with its reason.
    auto lineCallback = [run, camera = run->errors.cameraInput, publishing = run->errors.publishing,
                         unframed = std::make_shared<std::atomic<bool>>(!setup.preview),
                         reconnecting = setup.reconnect && run->publishUrl.has_value(),
                         stopping = std::make_shared<std::atomic<bool>>(false),
                         refusedSince = std::make_shared<std::atomic<std::int64_t>>(0)](
                            const std::string& line, int isError) {
        captureStatLine(line, isError);
        // Without a preview no first picture ends the loading indicator: the run's first frames do.
        if (*unframed && countsFrames(line) && unframed->exchange(false)) {
            g_session.framedRequest.store(run->request);
            captureListener().loadingShown(false);
        }
        if (isError && isCameraLostLine(line, camera, publishing) && !stopping->exchange(true)) {
            CAPTURE_LOG(LOG_ERROR, "camera lost: the run is stopped");
            stopAsync(kCaptureStopBoundMs, {});
        }
        if (!reconnecting)
            return;
        // Failed attempts are told by the engine's back-off, which alone knows the next wait.
        if (line.find("Recovery failed") != std::string::npos)
            return;
        if (line.find("Recovery successful") != std::string::npos) {
            *refusedSince = 0;
            noteReconnected(run->request);
        } else if (const char* final = unrecoverableReason(line, *refusedSince);
                   final && !stopping->exchange(true)) {
            run->lostWith = final;
            CAPTURE_LOG(LOG_ERROR, "the ingest's answer ends the broadcast: %s", line.c_str());
            stopAsync(kCaptureStopBoundMs, {});
        }
    };
    start([options = std::move(options),
           lineCallback](FFRunner* runner) { runner->run(options, lineCallback); },
          makeEndHandler(std::move(run)));
}

// The run's end handler. Runs once, on the GUI thread, for its own run.
EndCallback makeEndHandler(std::shared_ptr<const CaptureRun> run) {
    return [run](const std::string& err) {
        WRITE_LOG(LOG_INFO, "end capture(thread#%d), err: '%s'", static_cast<int>(syscall(SYS_gettid)),
                  err.c_str());
        // A run stopped for a newer capture leaves the session state to that capture.
        const bool current = run->request == g_session.latestRequest.load() && !g_session.closed.load();
        endBroadcastWatch(run->request);
        // What the engine said as a stalled broadcast was ended is a consequence; the stall is the news.
        const char* lost = run->lostWith.load();
        std::vector<std::string> errors = lost ? std::vector<std::string>() : engineErrors();
        if (run->reconnecting) {
            errors.erase(
                std::remove_if(errors.begin(), errors.end(),
                               [&](const std::string& e) { return isLinkLine(e, *run->publishUrl); }),
                errors.end());
        }
        CaptureListener& listener = captureListener();
        if (lost)
            listener.warning(lost);
        if (!errors.empty()) {
            std::string message;
            for (const auto& error : errors) {
                WRITE_LOG(LOG_INFO, "last err: %s", error.c_str());
                message = current ? parseCaptureOutput(error) : classifyCaptureError(error, run->errors);
                if (!message.empty())
                    break;
            }
            listener.warning(message.empty() ? std::string(kUnknownErrorText) : message);
        }
        if (!err.empty())
            listener.warning(err);
        if (!current)
            return;
        reportRunning(false);
        // The preview hides the indicator at its first frame; a run that never got there does it here.
        if (g_session.framedRequest.load() != run->request)
            listener.loadingShown(false);
        if (run->publishUrl) {
            WRITE_LOG(LOG_INFO, "start capture without publish");
            capture(nullptr);
        }
    };
}

}  // namespace

void capture(const std::string* publishUrl) {
    CAPTURE_LOG(LOG_INFO, "start capture");
    std::optional<std::string> url;
    if (publishUrl)
        url = *publishUrl;
    // The address comes from the service's answer: it must not be able to name a local file or an option.
    if (url && !isPublishAddressAllowed(*url)) {
        CAPTURE_LOG(LOG_ERROR, "publish address refused: not an RTMP URL");
        captureListener().warning(kPublishStartText);
        return;
    }
    if (g_session.closed.load()) {
        CAPTURE_LOG(LOG_INFO, "capture after the session ended: ignored");
        return;
    }
    std::uint64_t request = ++g_session.latestRequest;
    if (workerState() != WORKER_IDLE) {
        continueAfterStop(request, std::move(url));
        return;
    }
    stop(kCaptureStopBoundMs);  // nothing runs: this only logs, as every capture's stop does
    beginCapture(request, std::move(url));
}

void openCaptureSession(CaptureListener& listener, PreviewSurface preview) {
    setCaptureListener(&listener);
    g_session.previewControl = preview.control;
    g_session.previewFirstFrame = preview.firstFrame;
    g_session.previewAvailable = preview.available;
    g_session.closed = false;
    // A stop of a broadcast whose queue cannot drain soon ends it at once rather than after the wait.
    setStopShortcut(broadcastQueueAbandoned);
}

void endCaptureSession() {
    g_session.closed = true;
}
