// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a capture run's throughput from the engine's progress lines, and turning the run's engine
// errors into one message for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "castora/session/capture_listener.h"

// The statistics line callback given to every capture run: a progress line updates both figures,
// every other message is ignored. Runs on whichever engine thread logs.
void captureStatLine(const std::string& line, int isError);

// Frame-rate and bitrate label texts of one engine message; false when it is not a progress line.
bool parseStatLine(const std::string& line, std::string& fps, std::string& bitrate);

// The broadcast's watch. Every 250 ms it reads how many bytes the ingest acknowledged on this process's
// connections to `url` and reports to the listener: the figures (the frame rate of the last progress
// line and the bitrate that reached the ingest over the last 2 s; "0 kbps" once nothing moved for
// 1.5 s) and the link's state once per change (also logged). With endOnStall, once nothing has moved for
// kBroadcastStallMs the broadcast is lost and `onLost` is called once, on the watch's own thread, with
// the user's message: the connection was lost, or, when nothing ever moved, the broadcast could not
// start. `onLost` must not block.
constexpr int kBroadcastStallMs = 10000;
using BroadcastLost = std::function<void(const char* message)>;

// How the watch steers a broadcast's video against congestion: the bitrate and the dropping it sets on
// the encoder, and the count of pictures dropped so far. Calls must return at once.
struct PublishSteering {
    std::function<void(std::int64_t bitsPerSecond)> setBitrate;
    std::function<void(bool on)> setDropping;
    std::function<std::int64_t()> droppedFrames;
};

// Starts watching run `token` (non-zero) from now, replacing any watch. Any thread. With `steering`
// set, every tick the queue's delay (from publishedPacket's notes) drives a BitrateController; changes
// of the bitrate, of dropping, of the dropped count and of the delay (in 250 ms steps) are logged, and
// the dropped count shows beside the bitrate.
void watchBroadcast(std::uint64_t token, const std::string& url, bool endOnStall, BroadcastLost onLost,
                    PublishSteering steering = {});
// True while a steered broadcast's link is stalled or reconnecting, or its queue holds more than
// kAbandonQueueMs: a stop need not wait for the queue to reach the ingest. Logs when true. Any thread.
constexpr std::int64_t kAbandonQueueMs = 500;
bool broadcastQueueAbandoned();
// A packet of the watched broadcast went to its output: its bytes and media time. Engine thread.
void publishedPacket(std::int64_t bytes, std::int64_t mediaMs, bool video);
// The newest media time (ms) of the watched broadcast's packets so far. Any thread.
std::int64_t publishedMediaMs();
// Ends the watch of run `token` (0: whatever is watched); returns after an onLost in progress. Any thread.
void endBroadcastWatch(std::uint64_t token = 0);
// The engine's reconnect notices for run `token`: an attempt failed (the next follows in
// retryInSeconds), or a new connection took over.
void noteReconnectFailed(std::uint64_t token, int retryInSeconds);
void noteReconnected(std::uint64_t token);
// "up", "stalled", "reconnecting", "restored": the log's names of the link's states.
const char* linkStateName(LinkStatus::State state);

// What the classification needs to know about the run besides the message: whether it published,
// and the engine inputs of its camera and microphone (their open and read failures name them).
struct CaptureErrorContext {
    bool publishing = false;
    std::string cameraInput;
    std::string microphoneInput;
};

// The user message for one error-level engine message of a run, or empty; logs both texts when it
// classifies.
std::string classifyCaptureError(const std::string& message, const CaptureErrorContext& context);

// classifyCaptureError with the inputs of the last capture started and the session's running state as
// "publishing". Any thread.
std::string parseCaptureOutput(std::string message);

// The inputs parseCaptureOutput uses; set by the capture pipeline at every run start. Any thread.
void setCaptureInputs(const std::string& cameraInput, const std::string& microphoneInput);

// User messages.
extern const char* const kCameraBusyText;
extern const char* const kCameraLostText;
extern const char* const kCameraFormatText;
extern const char* const kMicrophoneFormatText;
extern const char* const kPublishStartText;
extern const char* const kDeviceInitText;
extern const char* const kConnectionLostText;
extern const char* const kCertificateText;
extern const char* const kUnknownErrorText;
// Beside the bitrate, before the count of pictures dropped for a congested link.
extern const char* const kDroppedFramesText;
