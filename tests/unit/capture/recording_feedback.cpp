// Recording implementations of the shell's feedback operations and of the statistics labels.
#include "recording_feedback.h"

#include <cerrno>
#include <cstring>

#include "castora/capture_monitor.h"
#include "castora/feedback.h"
#include "foundation/text.h"

FeedbackRecord& feedback() {
    static FeedbackRecord record;
    return record;
}

void FeedbackRecord::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    warnings.clear();
    loading.clear();
    running.clear();
    labels.clear();
    runningFlag = false;
}

std::vector<std::string> FeedbackRecord::warningsCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return warnings;
}

std::vector<bool> FeedbackRecord::loadingCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return loading;
}

std::vector<bool> FeedbackRecord::runningCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

std::vector<std::pair<std::string, std::string>> FeedbackRecord::labelsCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return labels;
}

void showWarning(const std::string& text) {
    std::lock_guard<std::mutex> lock(feedback().mutex);
    feedback().warnings.push_back(text);
}

void showWarning(const std::wstring& text) {
    showWarning(wideToUtf8(text));
}

std::string lastErrorText() {
    return errno ? strerror(errno) : "";
}

void setRunning(bool running) {
    std::lock_guard<std::mutex> lock(feedback().mutex);
    feedback().running.push_back(running);
    feedback().runningFlag = running;
}

bool runningFlag() {
    return feedback().runningFlag;
}

void showLoading(bool show) {
    std::lock_guard<std::mutex> lock(feedback().mutex);
    feedback().loading.push_back(show);
}

void setStatLabels(const std::string& fps, const std::string& bitrate) {
    std::lock_guard<std::mutex> lock(feedback().mutex);
    feedback().labels.emplace_back(fps, bitrate);
}
