// SPDX-License-Identifier: GPL-3.0-or-later
// A scripted stand-in for the engine, so the worker's own logic is tested without media work.
// The first argument picks the behaviour:
//   "cooperative"  runs until the stop flag is raised
//   "stubborn"     ignores the stop flag and returns only once the forced-stop flag is raised
//   "held"         ignores every flag and returns only after releaseHeldEngine()
//   anything else  returns at once
#pragma once

#include <string>
#include <vector>

struct FakeEngineCall {
    int argc = 0;
    std::vector<std::string> argv;  // argv[0] .. argv[argc - 1]
    bool nullTerminated = false;
    int exitFlagAtEntry = -1;
    int forceFlagAtEntry = -1;
};

// Every engine entry and every cleanup code, in order. Callable from any thread.
std::vector<FakeEngineCall> fakeEngineCalls();
std::vector<int> fakeEngineCleanups();
// True while a call is inside the engine.
bool fakeEngineInside();
void resetFakeEngine();
void releaseHeldEngine();
