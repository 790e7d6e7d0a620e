// SPDX-License-Identifier: GPL-3.0-or-later
// The recorder a test hands to the capture session as its listener: every report is recorded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "castora/session/capture_listener.h"

struct FeedbackRecord : CaptureListener {
    std::mutex mutex;  // guards every list below
    std::vector<std::string> warnings;
    std::vector<bool> loading;  // loadingShown arguments in call order
    std::vector<bool> running;  // runningChanged arguments in call order
    std::vector<std::pair<std::string, std::string>> labels;
    std::vector<LinkStatus> links;  // linkChanged arguments in call order
    std::atomic<bool> runningFlag{false};

    void runningChanged(bool running) override;
    void loadingShown(bool shown) override;
    void figuresChanged(const std::string& fps, const std::string& bitrate) override;
    void warning(const std::string& text) override;
    void linkChanged(const LinkStatus& status) override;

    void clear();
    std::vector<std::string> warningsCopy();
    std::vector<bool> loadingCopy();
    std::vector<bool> runningCopy();
    std::vector<std::pair<std::string, std::string>> labelsCopy();
    std::vector<LinkStatus> linksCopy();
};

// The one recorder of the test program. The preview surface (the window's, or the scripted one) hides
// the loading indicator through the window's showLoading, which records here as well.
FeedbackRecord& feedback();
