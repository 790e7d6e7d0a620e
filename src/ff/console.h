// SPDX-License-Identifier: GPL-3.0-or-later
// The stand-alone command's console: SIGINT/SIGTERM end the run, keys typed on standard input steer it
// ("-stdin"). Embedded in the client neither is used: the process's signals and terminal are the client's.
#pragma once

#include <atomic>

struct Engine;

// Signals received by the stand-alone command. The handler only stores into these.
struct SignalRecord {
    std::atomic<int> last{0};   // number of the last signal; 0 while none came
    std::atomic<int> count{0};  // signals since the run started
};
SignalRecord& received_signals();

// Installs the handlers when the engine owns the process's signals (castora-engine); else does nothing.
void install_signal_handlers();

// Reads at most one key without waiting and acts on it. Returns false when the run is to end: the key
// was 'q', or a signal came.
bool poll_keyboard(Engine& e);
