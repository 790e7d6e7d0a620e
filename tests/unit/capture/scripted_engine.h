// SPDX-License-Identifier: GPL-3.0-or-later
// A scripted engine and preview for the capture pipeline's own logic. The camera's engine input picks
// what a run does:
//   "frames"         the preview gets its window, a first frame and a progress line; runs until stopped
//   "no-camera-node" the v4l2 open failure and the engine's input line at error level; ends at once
//   "slow-stop"      as "frames", but returns 1.5 s after the stop flag
//   "two-errors"     an unclassifiable error, then the refused video options; then as "frames"
#pragma once

#include <string>
#include <vector>

// Argument vectors of every engine run, in order. Callable from any thread.
std::vector<std::vector<std::string>> scriptedEngineRuns();
// The control-message types the preview stand-in received, in order.
std::vector<int> scriptedPreviewMessages();
