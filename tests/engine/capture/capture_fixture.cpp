// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../../unit/capture/recording_feedback.h"
#include "castora/preview.h"
#include "castora/session/capture_monitor.h"
#include "castora/session/capture_pipeline.h"
#include "castora/session/devices.h"
#include "foundation/app_record.h"
#include "platform/gl_window.h"
#include "worker/FFWorker.h"

void openTestCapture(std::unique_ptr<PreviewWindow>& window, int width, int height) {
    ASSERT_FALSE(env("DISPLAY").empty()) << "needs the xvfb test service (DISPLAY)";
    ASSERT_FALSE(env("PULSE_SERVER").empty()) << "needs the pulseaudio test service (PULSE_SERVER)";
    ASSERT_FALSE(env("CASTORA_TEST_MIC").empty()) << "needs the pulseaudio test service (CASTORA_TEST_MIC)";
    // A function-local static is initialised only once, so X11 threading and the worker's posting
    // to clientLoop() are set up on the first call only; later calls reuse them.
    static bool once = [] {
        platform::initX11Threads();
        initFFWorker([](std::function<void()> call) { clientLoop().post(std::move(call)); });
        return true;
    }();
    (void)once;
    // Each call replaces the caller's window and points the preview output at the new one.
    window = std::make_unique<PreviewWindow>(width, height);
    ASSERT_TRUE(window->ok()) << "cannot open a window on DISPLAY " << env("DISPLAY");
    setPreviewWindow(window->id(), width, height);

    openCaptureSession(feedback(), {glControlMessage, &firstFrameShown});
    // Feedback is cleared after the session opens, so a test sees only the calls that follow.
    feedback().clear();
    // The test-devices variable is set before the catalogue is reset and scanned, so the test
    // camera and sine microphone can be listed.
    setenv(kEnvTestDevices, "1", 1);
    initAppConfig();
    resetDeviceCatalogue();
    getDevs(DEVICE_MICROPHONE);
    getDevs(DEVICE_CAMERA);
    ASSERT_TRUE(selectDevice(micDevices, selectedMic, env("CASTORA_TEST_MIC")))
        << "the sine source is not listed";
    ASSERT_TRUE(selectDevice(camDevices, selectedCam, kTestCameraSource));
}

void stopUntilIdle() {
    // Up to three stops, each followed by the loop's pending calls; a publishing run comes back as
    // a preview and needs a second stop. It returns after three even if the worker still runs, and
    // the last runSync drains the loop even when nothing ran.
    for (int i = 0; i < 3 && workerState() != WORKER_IDLE; ++i) {
        stop(5000);
        clientLoop().runSync([] {});
    }
    clientLoop().runSync([] {});
}
