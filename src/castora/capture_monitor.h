// Reading a capture run's throughput from the engine's progress lines, and turning the run's engine
// errors into one message for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Implemented by the shell: sets the frame-rate and bitrate labels of the main window. Queued to the
// GUI thread, never waits for it. Callable from any thread (engine threads included).
void setStatLabels(const std::string& fps, const std::string& bitrate);

// The statistics line callback given to every capture run: a progress line updates both labels,
// every other message is ignored. Runs on whichever engine thread logs.
void captureStatLine(const std::string& line, int isError);

// Frame-rate and bitrate label texts of one engine message; false when it is not a progress line.
bool parseStatLine(const std::string& line, std::string& fps, std::string& bitrate);

// The bytes a progress line says the first output has written ("size=" in kB), or -1 when the line has
// no such figure.
std::int64_t parseOutputSize(const std::string& line);

// The broadcast's byte watch. A publishing run's progress lines tell how much its output has sent; the
// engine prints none while a network write blocks. While the size stands still for kStaleFiguresMs the
// labels show "N/A" instead of figures; once it has stood still for kBroadcastStallMs the broadcast is
// lost and `onLost` is called once, on the watch's own thread, with the user's message: the connection
// was lost, or, when nothing ever moved, the broadcast could not start. `onLost` must not block.
constexpr int kBroadcastStallMs = 10000;
constexpr int kStaleFiguresMs = 2000;
using BroadcastLost = std::function<void(const char* message)>;

// Starts watching run `token` (non-zero) from now, replacing any watch. Any thread.
void watchBroadcast(std::uint64_t token, BroadcastLost onLost);
// Ends the watch of run `token` (0: whatever is watched); returns after an onLost in progress. Any thread.
void endBroadcastWatch(std::uint64_t token = 0);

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

// classifyCaptureError with the inputs of the last capture started and the running flag of the
// Start/Stop pair as "publishing". GUI thread.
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
extern const char* const kUnknownErrorText;
