// Capture monitor: progress-line statistics and the classification of engine errors.
#include "castora/capture_monitor.h"

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "castora/feedback.h"
#include "foundation/log.h"

const char* const kCameraBusyText = "Камера не доступна. Закройте другие приложения, использующие камеру";
const char* const kCameraLostText = "Камера отключена";
const char* const kCameraFormatText = "Камера не поддерживает заданные параметры";
const char* const kMicrophoneFormatText = "Микрофон не поддерживает заданные параметры";
const char* const kPublishStartText = "Ошибка запуска трансляции";
const char* const kDeviceInitText = "Ошибка инициализации камеры или микрофона. ";
const char* const kConnectionLostText = "Соединение с сервером прервалось";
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
    std::int64_t sentBytes = 0;
    bool moved = false;  // the size grew at least once
    Clock::time_point lastMove;
    bool figuresCleared = false;
    bool threadStarted = false;
};

BroadcastWatch& broadcastWatch() {
    static BroadcastWatch* watch = new BroadcastWatch;
    return *watch;
}

bool standingStill(const BroadcastWatch& w, Clock::time_point now) {
    return now - w.lastMove >= std::chrono::milliseconds(kStaleFiguresMs);
}

void watchThreadMain() {
    BroadcastWatch& w = broadcastWatch();
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        if (!w.token) {
            w.wake.wait(lock);
            continue;
        }
        w.wake.wait_for(lock, kWatchTick);
        if (!w.token)
            continue;
        const auto now = Clock::now();
        if (standingStill(w, now) && !w.figuresCleared) {
            w.figuresCleared = true;
            setStatLabels("N/A", "N/A");  // queued to the GUI thread
        }
        if (now - w.lastMove < std::chrono::milliseconds(kBroadcastStallMs))
            continue;
        w.token = 0;
        BroadcastLost onLost = std::move(w.onLost);
        w.onLost = nullptr;
        // Under the lock, so that a watch ended meanwhile never sees a late call.
        if (onLost)
            onLost(w.moved ? kConnectionLostText : kPublishStartText);
    }
}

// Feeds one progress line's output size; true while the figures of that line would be stale.
bool noteOutputSize(std::int64_t bytes) {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.token)
        return false;
    const auto now = Clock::now();
    if (bytes > w.sentBytes) {
        w.sentBytes = bytes;
        w.moved = true;
        w.lastMove = now;
        w.figuresCleared = false;
    }
    return standingStill(w, now);
}

}  // namespace

std::int64_t parseOutputSize(const std::string& line) {
    size_t at = line.find("size=");
    if (at == std::string::npos)
        return -1;
    const char* p = line.c_str() + at + 5;
    while (*p == ' ')
        ++p;
    char* end = nullptr;
    double kiloBytes = strtod(p, &end);
    if (end == p || strncmp(end, "kB", 2) != 0 || kiloBytes < 0)
        return -1;
    return static_cast<std::int64_t>(kiloBytes * 1024);
}

void watchBroadcast(std::uint64_t token, BroadcastLost onLost) {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.token = token;
    w.onLost = std::move(onLost);
    w.sentBytes = 0;
    w.moved = false;
    w.lastMove = Clock::now();
    w.figuresCleared = false;
    if (!w.threadStarted) {
        w.threadStarted = true;
        std::thread(watchThreadMain).detach();
    }
    w.wake.notify_all();
}

void endBroadcastWatch(std::uint64_t token) {
    BroadcastWatch& w = broadcastWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (token && token != w.token)
        return;
    w.token = 0;
    w.onLost = nullptr;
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
    // A broadcast whose bytes stand still shows no figures as if they moved.
    if (noteOutputSize(parseOutputSize(line)))
        setStatLabels("N/A", "N/A");
    else
        setStatLabels(fps, bitrate);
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
    context.publishing = runningFlag();
    return classifyCaptureError(message, context);
}

void setCaptureInputs(const std::string& cameraInput, const std::string& microphoneInput) {
    std::lock_guard<std::mutex> lock(g_inputsMutex);
    g_inputs.cameraInput = cameraInput;
    g_inputs.microphoneInput = microphoneInput;
}
