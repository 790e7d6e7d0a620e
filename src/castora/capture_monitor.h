// Reading a capture run's throughput from the engine's progress lines, and turning the run's engine
// errors into one message for the user.
#pragma once

#include <string>

// Implemented by the shell: sets the frame-rate and bitrate labels of the main window. Queued to the
// GUI thread, never waits for it. Callable from any thread (engine threads included).
void setStatLabels(const std::string& fps, const std::string& bitrate);

// The statistics line callback given to every capture run: a progress line updates both labels,
// every other message is ignored. Runs on whichever engine thread logs.
void captureStatLine(const std::string& line, int isError);

// Frame-rate and bitrate label texts of one engine message; false when it is not a progress line.
bool parseStatLine(const std::string& line, std::string& fps, std::string& bitrate);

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
