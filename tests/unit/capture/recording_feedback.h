// Test stand-ins for the shell's user feedback and statistics labels: every call is recorded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct FeedbackRecord {
    std::mutex mutex;  // guards every list below
    std::vector<std::string> warnings;
    std::vector<bool> loading;  // showLoading arguments in call order
    std::vector<bool> running;  // setRunning arguments in call order
    std::vector<std::pair<std::string, std::string>> labels;
    std::atomic<bool> runningFlag{false};

    void clear();
    std::vector<std::string> warningsCopy();
    std::vector<bool> loadingCopy();
    std::vector<bool> runningCopy();
    std::vector<std::pair<std::string, std::string>> labelsCopy();
};

FeedbackRecord& feedback();
