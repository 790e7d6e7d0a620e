// SPDX-License-Identifier: GPL-3.0-or-later
// The recording listener, and the window's showLoading for the preview surface, recorded the same way.
#include "recording_feedback.h"

#include "castora/feedback.h"

// Built as a function-local static, so every caller in the test program shares one recorder; the
// language makes its first construction safe when several threads call at once, and it lives until
// the program exits.
FeedbackRecord& feedback() {
    static FeedbackRecord record;
    return record;
}

// Besides the ordered history, sets the atomic runningFlag, so a test can poll the current state
// without taking the mutex or copying the list.
void FeedbackRecord::runningChanged(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    running.push_back(value);
    runningFlag = value;
}

void FeedbackRecord::loadingShown(bool shown) {
    std::lock_guard<std::mutex> lock(mutex);
    loading.push_back(shown);
}

void FeedbackRecord::figuresChanged(const std::string& fps, const std::string& bitrate) {
    std::lock_guard<std::mutex> lock(mutex);
    labels.emplace_back(fps, bitrate);
}

void FeedbackRecord::warning(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    warnings.push_back(text);
}

void FeedbackRecord::linkChanged(const LinkStatus& status) {
    std::lock_guard<std::mutex> lock(mutex);
    links.push_back(status);
}

// Resets runningFlag along with every list under one lock; because the recorder is shared, a test
// must call this first or it will see earlier tests' reports.
void FeedbackRecord::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    warnings.clear();
    loading.clear();
    running.clear();
    labels.clear();
    links.clear();
    runningFlag = false;
}

// Each copy accessor returns its list by value while holding the lock, giving the test a stable
// snapshot even while listener calls from other threads keep appending.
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

std::vector<LinkStatus> FeedbackRecord::linksCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return links;
}

// Sends the preview surface's indicator changes into the same loading list as the listener's
// loadingShown, so both sources show up in one ordered history.
void showLoading(bool show) {
    feedback().loadingShown(show);
}
