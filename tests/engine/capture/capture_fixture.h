// SPDX-License-Identifier: GPL-3.0-or-later
// The set-up and tear-down every real capture case shares.
#pragma once

#include <memory>

#include "run_support.h"

// What every real capture case starts from: the Xvfb and PulseAudio test services present, the worker
// posting to clientLoop(), a preview window of width x height (kept in `window`), the capture session
// open on feedback(), and the test camera and the sine microphone selected. Call it through
// ASSERT_NO_FATAL_FAILURE.
void openTestCapture(std::unique_ptr<PreviewWindow>& window, int width, int height);
// The Stop button until nothing runs (a publishing run comes back as a preview once), then the loop's
// pending calls.
void stopUntilIdle();
