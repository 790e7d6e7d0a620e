// SPDX-License-Identifier: GPL-3.0-or-later
// Capture monitor: progress-line statistics and the classification of engine errors.
#include "castora/session/capture_monitor.h"

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "castora/session/capture_listener.h"
#include "castora/session/link_meter.h"
#include "castora/session/publish_flow.h"
#include "foundation/log.h"

const char* const kCameraBusyText = "Камера не доступна. Закройте другие приложения, использующие камеру";
const char* const kCameraLostText = "Камера отключена";
const char* const kCameraFormatText = "Камера не поддерживает заданные параметры";
const char* const kMicrophoneFormatText = "Микрофон не поддерживает заданные параметры";
const char* const kPublishStartText = "Ошибка запуска трансляции";
const char* const kDeviceInitText = "Ошибка инициализации камеры или микрофона. ";
const char* const kConnectionLostText = "Соединение с сервером прервалось";
const char* const kCertificateText = "Сертификат сервера трансляции не прошёл проверку";
const char* const kDroppedFramesText = "пропущено кадров:";
const char* const kUnknownErrorText = "Ой! Какая то неведома ошибка. Отправьте отчет, пожалуйста.";

namespace {

// The third bracket holds the letter s and a real tab: the bitrate runs up to the next s or tab.
const std::regex& statPattern() {
    static const std::regex pattern(".*fps=[\\s\\t]*([0-9]+).*bitrate=[\\s\\t]*([^s\t]+).*",
                                    std::regex::ECMAScript);
    return pattern;
}

const std::regex& decimalsPattern() {
    static const std::regex pattern("\\.[0-9]+", std::regex::ECMAScript);
    return pattern;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// Which input a row reads from the context: none (a pattern row), the camera's or the microphone's.
enum class InputRow { None, Camera, Microphone };

struct ClassificationRow {
    const char* pattern;  // searched anywhere; for input rows, what follows "<input>: "
    bool ignoreCase;
    InputRow input;
    const char* result;  // nullptr: the publish-or-device row, decided by the publishing flag
};

// Tested in order; a later match replaces an earlier one. Each Linux row sits after the row whose
// situation it covers, so the precedence among the situations stays the same.
const ClassificationRow kRows[] = {
    {"Could not run graph|Could not find video", false, InputRow::None, kCameraBusyText},
    // v4l2: the node is missing, busy or refused; the engine's own line for an input it cannot open.
    {"Cannot open video device|ioctl\\(VIDIOC_[A-Z_]+\\): Device or resource busy|^/dev/video[0-9]+: ", false,
     InputRow::None, kCameraBusyText},
    {"", false, InputRow::Camera, kCameraBusyText},
    // v4l2: the camera was unplugged while it streamed (ENODEV) or before it was opened (its node is gone).
    {"Cannot open video device .*: No such (file or directory|device)|ioctl\\(VIDIOC_[A-Z_]+\\): No such "
     "device|^/dev/video[0-9]+: No such (file or directory|device)",
     false, InputRow::None, kCameraLostText},
    {"No such (file or directory|device)", false, InputRow::Camera, kCameraLostText},
    {".*Could not set video options.*", false, InputRow::None, kCameraFormatText},
    // v4l2: the driver will not deliver the asked size or pixel format.
    {"Cannot find a proper format|ioctl\\(VIDIOC_S_FMT\\): Invalid argument|^/dev/video[0-9]+: Invalid "
     "argument",
     false, InputRow::None, kCameraFormatText},
    {"Invalid argument", false, InputRow::Camera, kCameraFormatText},
    {".*Could not set audio only options.*", true, InputRow::None, kMicrophoneFormatText},
    // pulse: the source is missing or refuses the stream; the engine names the source.
    {"", false, InputRow::Microphone, kMicrophoneFormatText},
    {".*Could not write header for output.*", true, InputRow::None, nullptr},
    // The engine's line for an output it cannot open: for the broadcast, an address that refuses,
    // resets or hangs up.
    {"Error opening output file", false, InputRow::None, nullptr},
    {".*Error writing trailer.*", true, InputRow::None, kConnectionLostText},
    // TLS: the ingest's chain does not lead to a trusted CA, has expired, or names another host.
    {"Peer certificate failed verification|certificate's owner does not match hostname", false,
     InputRow::None, kCertificateText},
};

struct CompiledRow {
    const ClassificationRow* row;
    std::regex pattern;
};

const std::vector<CompiledRow>& compiledRows() {
    static const std::vector<CompiledRow> rows = [] {
        std::vector<CompiledRow> out;
        for (const auto& row : kRows) {
            auto flags = std::regex::ECMAScript;
            if (row.ignoreCase)
                flags |= std::regex::icase;
            out.push_back({&row, std::regex(row.pattern, flags)});
        }
        return out;
    }();
    return rows;
}

bool inputRowMatches(const CompiledRow& row, const std::string& message, const CaptureErrorContext& context) {
    const std::string& input =
        row.row->input == InputRow::Camera ? context.cameraInput : context.microphoneInput;
    if (input.empty())
        return false;
    std::string prefix = input + ": ";
    if (message.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::regex_search(message.begin() + static_cast<long>(prefix.size()), message.end(), row.pattern);
}

std::mutex g_inputsMutex;  // guards g_inputs
CaptureErrorContext g_inputs;

using Clock = std::chrono::steady_clock;
constexpr auto kWatchTick = std::chrono::milliseconds(250);

// One publishing run watched at a time. The thread starts with the first watch and lives as long as
// the process (it may tick while static destruction runs, so the state is never destroyed).
struct BroadcastWatch {
    std::mutex mutex;  // guards every field below
    std::condition_variable wake;
    std::uint64_t token = 0;  // 0: nothing watched
    BroadcastLost onLost;
    LinkMeter meter;
    std::string url;         // the watched broadcast's address
    bool meterOpen = false;  // its host resolved: done on the watch thread, never under the lock
    LinkWatch link;
    std::string fps = "N/A";  // the last progress line's frame rate
    std::pair<std::string, std::string> shown;
    bool threadStarted = false;
    PublishSteering steering;  // empty: the broadcast is not steered
    BitrateController controller;
    DropCountLog dropLog;            // when the dropped count is logged
    bool switched = false;           // this stall's stuck connection was closed for a fresh one
    Clock::time_point probeSince{};  // when the probe in flight was sent
    Clock::time_point nextTick{};    // looks at a probe in between wait for this
    std::int64_t loggedDelay = -1;   // the delay last logged, in kDelayLogStep steps
    std::int64_t delay = 0;          // the queue's delay at the last tick
};

constexpr std::int64_t kDelayLogStep = 250;

// Written by the engine's thread, read by the watch's; never destroyed, like the watch.
PublishLedger& publishLedger() {
    static PublishLedger* ledger = new PublishLedger;
    return *ledger;
}

void logPublish(const char* format, long long a, long long b) {
    writeLog(__FILE__, __LINE__, "capture", LOG_INFO, format, a, b);
}

// One tick of the congestion control: the queue's delay to the controller, its decision to the encoder.
// Returns the dropped count to show. Under the watch's lock.
std::int64_t steerBroadcast(BroadcastWatch& w, Clock::time_point now, std::uint64_t acked,
                            std::int64_t sentBitsPerSecond) {
    const std::int64_t delay = publishLedger().delayMs(now, acked, w.meter.idle());
    const BitrateController::Decision d = w.controller.tick(now, delay, sentBitsPerSecond);
    w.delay = delay;
    if (delay / kDelayLogStep != w.loggedDelay) {
        w.loggedDelay = delay / kDelayLogStep;
        logPublish("publish queue: %lld ms (link %lld kbit/s)", static_cast<long long>(delay),
                   static_cast<long long>(sentBitsPerSecond / 1000));
    }
    if (d.bitrateChanged) {
        w.steering.setBitrate(d.bitrate);
        logPublish("publish video bitrate: %lld kbit/s (queue %lld ms)",
                   static_cast<long long>(d.bitrate / 1000), static_cast<long long>(delay));
    }
    const std::int64_t dropped = w.steering.droppedFrames();
    const bool logDropped = w.dropLog.due(now, dropped, d.dropping, d.droppingChanged);
    if (d.droppingChanged) {
        w.steering.setDropping(d.dropping);
        logPublish(d.dropping ? "publish: dropping video frames (queue %lld ms, %lld dropped so far)"
                              : "publish: frames kept again (queue %lld ms, %lld dropped so far)",
                   static_cast<long long>(delay), static_cast<long long>(dropped));
    } else if (logDropped) {
        logPublish("publish: %lld video frames dropped (queue %lld ms)", static_cast<long long>(dropped),
                   static_cast<long long>(delay));
    }
    return dropped;
}

// A connection whose bytes went unacknowledged through a silent outage resumes only at the kernel's next
// retransmission, which backs off to seconds apart: after a 5 s outage, a second or more after the link is
// back. While a steered broadcast's link is stalled and its connection stuck in that back-off, the ingest
// is probed with cheap connects, a new one every kProbeRenew, looked at every kProbeLook; when one is
// answered the link is back, and the stuck connection is closed abortively, so the queue's sender fails
// its write and opens a fresh connection (which resumes at a key frame). A slow link acknowledges as it
// goes and is never stalled or stuck. Under the watch's lock.
constexpr auto kProbeLook = std::chrono::milliseconds(25);
// A probe's first SYN sent while the link was down is lost, and the kernel sends it again only a second
// later: a fresh probe this often answers within this much of the link's return.
constexpr auto kProbeRenew = std::chrono::milliseconds(100);

void sendProbe(BroadcastWatch& w) {
    w.meter.startProbe();
    w.probeSince = Clock::now();
}

void switchIfAnswered(BroadcastWatch& w) {
    if (!w.meter.probeAnswered() || !w.meter.abortStuck())
        return;
    w.switched = true;
    writeLog(__FILE__, __LINE__, "capture", LOG_INFO,
             "link: the ingest answers again, the stalled connection is closed for a fresh one");
}

// A connection stuck this long counts as dead: it is shut down, so the sender's blocked write and the
// writes of its closing (the trailer, the unpublish) fail at once instead of each waiting out the write
// time-out, and reconnecting starts within the detection bound.
constexpr auto kDeadAfter = std::chrono::seconds(6);

void reviveStuckLink(BroadcastWatch& w, Clock::time_point now) {
    const bool stalled = w.link.status().state == LinkStatus::State::Stalled;
    if (!stalled)
        w.switched = false;
    // Whoever closes a stuck connection (this watch, or the queue's sender once a write has moved nothing
    // for long) closes it abortively.
    w.meter.resetStuckOnClose(stalled && w.meter.stuck());
    if (!stalled || w.switched || !w.meter.stuck()) {
        w.meter.endProbe();
        return;
    }
    if (now - w.link.lastMove() >= kDeadAfter && w.meter.abortStuck()) {
        w.switched = true;
        w.meter.endProbe();
        writeLog(
            __FILE__, __LINE__, "capture", LOG_INFO,
            "link: nothing reached the ingest for %lld s, the connection is closed for a fresh one",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kDeadAfter).count()));
        return;
    }
    switchIfAnswered(w);
    if (!w.switched)
        sendProbe(w);
}

BroadcastWatch& broadcastWatch() {
    static BroadcastWatch* watch = new BroadcastWatch;
    return *watch;
}

// The listener's calls queue and return; the lost handler must not block (see watchBroadcast).
void watchThreadMain() {
    BroadcastWatch& w = broadcastWatch();
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        if (!w.token) {
            w.wake.wait(lock);
            continue;
        }
        if (w.meter.probing()) {
            w.wake.wait_for(lock, kProbeLook);
            if (w.token && w.meter.probing() && Clock::now() < w.nextTick) {
                switchIfAnswered(w);
                if (!w.switched && Clock::now() - w.probeSince >= kProbeRenew)
                    sendProbe(w);
                continue;
            }
        } else {
            w.wake.wait_for(lock, kWatchTick);
        }
        if (!w.token)
            continue;
        w.nextTick = Clock::now() + kWatchTick;
        if (!w.meterOpen) {
            // A name lookup may take seconds: neither the caller of watchBroadcast nor an engine thread
            // feeding figures waits for it.
            const std::uint64_t token = w.token;
            const std::string url = w.url;
            lock.unlock();
            LinkMeter meter;
            const bool resolved = meter.open(url);
            lock.lock();
            if (w.token != token)
                continue;
            if (!resolved)
                writeLog(__FILE__, __LINE__, "capture", LOG_ERROR,
                         "the ingest's address does not resolve: no link figures");
            w.meter = std::move(meter);
            w.meterOpen = true;
        }
        const Clock::time_point now = Clock::now();
        const std::uint64_t acked = w.meter.ackedBytes();
        LinkWatch::Report report = w.link.tick(now, acked);
        CaptureListener& listener = captureListener();
        std::pair<std::string, std::string> figures{report.bitrate == "N/A" ? "N/A" : w.fps, report.bitrate};
        if (w.steering.setBitrate) {
            if (const std::int64_t dropped = steerBroadcast(w, now, acked, report.bitsPerSecond); dropped > 0)
                figures.second += ", " + std::string(kDroppedFramesText) + " " + std::to_string(dropped);
        }
        if (w.steering.setBitrate)
            reviveStuckLink(w, now);
        if (figures != w.shown) {
            w.shown = figures;
            listener.figuresChanged(figures.first, figures.second);
        }
        if (report.statusChanged) {
            writeLog(__FILE__, __LINE__, "capture", LOG_INFO, "link: %s (attempt %d)",
                     linkStateName(report.status.state), report.status.attempt);
            listener.linkChanged(report.status);
        }
        if (!report.lost)
            continue;
        w.token = 0;
        BroadcastLost onLost = std::move(w.onLost);
        w.onLost = nullptr;
        // Under the lock, so that a watch ended meanwhile never sees a late call.
        if (onLost)
            onLost(report.everMoved ? kConnectionLostText : kPublishStartText);
    }
}

// Keeps the frame rate of a watched broadcast's progress line for the watch's figures; false when
// nothing is watched.
bool noteWatchedFps(const std::string& fps) {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.token)
        return false;
    w.fps = fps;
    return true;
}

}  // namespace

const char* linkStateName(LinkStatus::State state) {
    switch (state) {
        case LinkStatus::State::Up:
            return "up";
        case LinkStatus::State::Stalled:
            return "stalled";
        case LinkStatus::State::Reconnecting:
            return "reconnecting";
        case LinkStatus::State::Restored:
            return "restored";
    }
    return "?";
}

void watchBroadcast(std::uint64_t token, const std::string& url, bool endOnStall, BroadcastLost onLost,
                    PublishSteering steering) {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    publishLedger().reset();
    w.steering = std::move(steering);
    w.controller.start(Clock::now());
    w.dropLog.reset();
    w.switched = false;
    w.loggedDelay = -1;
    w.delay = 0;
    w.token = token;
    w.onLost = std::move(onLost);
    w.url = url;
    w.meterOpen = false;
    w.meter = LinkMeter();
    w.link.start(Clock::now(), endOnStall);
    w.fps = "N/A";
    w.shown = {"N/A", "N/A"};
    if (!w.threadStarted) {
        w.threadStarted = true;
        std::thread(watchThreadMain).detach();
    }
    w.wake.notify_all();
}

bool broadcastQueueAbandoned() {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.token || !w.steering.setBitrate)
        return false;
    const LinkStatus::State state = w.link.status().state;
    const bool abandoned = state == LinkStatus::State::Stalled || state == LinkStatus::State::Reconnecting ||
                           w.delay > kAbandonQueueMs;
    if (abandoned)
        writeLog(__FILE__, __LINE__, "capture", LOG_INFO,
                 "stop: the link is %s, %lld ms queued: not waited for", linkStateName(state),
                 static_cast<long long>(w.delay));
    return abandoned;
}

void publishedPacket(std::int64_t bytes, std::int64_t mediaMs, bool /*video*/) {
    publishLedger().add(Clock::now(), bytes, mediaMs);
}

std::int64_t publishedMediaMs() {
    return publishLedger().newestMediaMs();
}

void noteReconnectFailed(std::uint64_t token, int retryInSeconds) {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.token == token)
        w.link.reconnectFailed(retryInSeconds);
}

void noteReconnected(std::uint64_t token) {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.token == token)
        w.link.reconnected();
}

void endBroadcastWatch(std::uint64_t token) {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (token && token != w.token)
        return;
    w.token = 0;
    w.onLost = nullptr;
    w.steering = {};
    w.meter.endProbe();
}

bool parseStatLine(const std::string& line, std::string& fps, std::string& bitrate) {
    if (line.find("real-time buffer") != std::string::npos ||
        line.find("dshow passing through packet") != std::string::npos)
        return false;
    // Only progress lines carry both fields; everything else skips the pattern work.
    if (line.find("fps=") == std::string::npos || line.find("bitrate=") == std::string::npos)
        return false;
    std::string text = line;
    replaceAll(text, "\r", "");
    std::smatch match;
    if (!std::regex_match(text, match, statPattern()))
        return false;
    fps = match[1].str();
    bitrate = std::regex_replace(match[2].str(), decimalsPattern(), "");
    replaceAll(bitrate, "kbit", " kbps");
    return true;
}

void captureStatLine(const std::string& line, int /*isError*/) {
    std::string fps, bitrate;
    if (!parseStatLine(line, fps, bitrate))
        return;
    // A broadcast's bitrate is what reached the ingest, measured by its watch; the engine's figure
    // counts bytes made, which a queue before the socket keeps apart from bytes sent.
    if (!noteWatchedFps(fps))
        captureListener().figuresChanged(fps, bitrate);
}

std::string classifyCaptureError(const std::string& message, const CaptureErrorContext& context) {
    std::string result;
    for (const auto& row : compiledRows()) {
        bool found = row.row->input == InputRow::None ? std::regex_search(message, row.pattern)
                                                      : inputRowMatches(row, message, context);
        if (!found)
            continue;
        if (row.row->result)
            result = row.row->result;
        else
            result = context.publishing ? kPublishStartText : kDeviceInitText;
    }
    if (!result.empty()) {
        writeLog(__FILE__, __LINE__, "parseCaptureOutput", LOG_ERROR, "error from output: '%s'",
                 message.c_str());
        writeLog(__FILE__, __LINE__, "parseCaptureOutput", LOG_ERROR, "error humman: '%s'", result.c_str());
    }
    return result;
}

std::string parseCaptureOutput(std::string message) {
    CaptureErrorContext context;
    {
        std::lock_guard<std::mutex> lock(g_inputsMutex);
        context = g_inputs;
    }
    context.publishing = captureRunning();
    return classifyCaptureError(message, context);
}

void setCaptureInputs(const std::string& cameraInput, const std::string& microphoneInput) {
    std::lock_guard<std::mutex> lock(g_inputsMutex);
    g_inputs.cameraInput = cameraInput;
    g_inputs.microphoneInput = microphoneInput;
}
