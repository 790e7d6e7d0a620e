// Capture monitor: progress-line statistics and the classification of engine errors.
#include "castora/capture_monitor.h"

#include <mutex>
#include <regex>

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

}  // namespace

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
    if (parseStatLine(line, fps, bitrate))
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
