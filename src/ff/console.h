// SPDX-License-Identifier: GPL-3.0-or-later
// The stand-alone command's console: SIGINT/SIGTERM end the run, keys typed on standard input steer it
// ("-stdin"). Embedded in the client neither is used: the process's signals and terminal are the client's.
#pragma once

#include <atomic>

struct Engine;

// What the stand-alone command's signal handler saw since the run started.
class SignalRecord {
public:
    // From the handler (lock-free stores only): the signal came; gives how many came so far.
    int note(int number) {
        last_.store(number);
        return ++count_;
    }
    int last() const { return last_.load(); }  // 0 while none came
    int count() const { return count_.load(); }
    void forget() {
        last_.store(0);
        count_.store(0);
    }

private:
    std::atomic<int> last_{0};
    std::atomic<int> count_{0};
};
SignalRecord& received_signals();

// Installs the handlers when the engine owns the process's signals (castora-engine); else does nothing.
void install_signal_handlers();

// Reads at most one key without waiting and acts on it. Returns false when the run is to end: the key
// was 'q', or a signal came.
bool poll_keyboard(Engine& e);
