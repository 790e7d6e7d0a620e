// SPDX-License-Identifier: GPL-3.0-or-later
// The application's side of the OpenGL output device: a drawing window over the client area, a context
// current on the engine thread, and the size the device draws at.
#include "castora/preview.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <cstdint>
#include <memory>
#include <mutex>

#include "castora/feedback.h"
#include "foundation/log.h"
#include "platform/gl_window.h"

std::atomic<bool> firstFrameShown{false};
std::atomic<bool> glResized{false};
std::atomic<unsigned long long> previewFramesShown{0};

namespace {

struct PreviewState {
    std::atomic<unsigned long> nativeWindow{0};
    std::atomic<uint64_t> size{0};  // width in the high half, height in the low half
    // The device's format context between its create and destroy messages. Engine thread.
    std::atomic<AVFormatContext*> previewContext{nullptr};
    // The drawing window over the client area. It stays from run to run, so the last picture is shown
    // until the next run draws; it is made again only for another client area.
    std::mutex surfaceMutex;
    std::shared_ptr<platform::GlWindow> surface;
};
PreviewState preview;

// The engine thread's context on the drawing window: a forced end that skips the destroy message
// still releases it when the thread returns.
thread_local std::unique_ptr<platform::GlWindow::Context> threadGlContext;
// The device shows an empty picture when it opens, before the run has any: that one is not put on
// screen, so the previous run's last picture stays until this run's first frame.
thread_local bool threadPictureSkipped = false;
// How the device's textures are sampled on this thread's context: -1 not set yet, 0 blended, 1 nearest.
thread_local int threadSampling = -1;

std::shared_ptr<platform::GlWindow> drawingWindow(int width, int height) {
    const unsigned long parent = preview.nativeWindow.load();
    std::lock_guard<std::mutex> lock(preview.surfaceMutex);
    if (!preview.surface || preview.surface->parent() != parent)
        preview.surface = platform::GlWindow::create(parent, width, height);
    return preview.surface;
}

uint64_t packSize(int w, int h) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(w)) << 32) | static_cast<uint32_t>(h);
}

void currentSize(int& w, int& h) {
    uint64_t s = preview.size.load();
    w = static_cast<int>(s >> 32);
    h = static_cast<int>(s & 0xffffffffu);
}

// A picture shown at its own size or smaller is sampled at the nearest texel: the software renderer
// spends about a third less on each frame than when it blends four texels, and a shrunk picture looks
// the same. An enlarged one is blended, so that it does not show blocks.
void chooseSampling(AVFormatContext* ctx) {
    if (!threadGlContext || !ctx || ctx->nb_streams == 0)
        return;
    const AVCodecParameters* picture = ctx->streams[0]->codecpar;
    int w = 0, h = 0;
    currentSize(w, h);
    if (picture->width <= 0 || picture->height <= 0 || w <= 0 || h <= 0)
        return;
    // The device fits the picture into the window keeping its shape.
    const bool shrunk = static_cast<int64_t>(w) * picture->height <= static_cast<int64_t>(h) * picture->width
                            ? w <= picture->width
                            : h <= picture->height;
    const int wanted = shrunk ? 1 : 0;
    if (wanted != threadSampling && threadGlContext->sampleNearest(shrunk))
        threadSampling = wanted;
}

}  // namespace

void setPreviewWindow(unsigned long nativeWindow, int width, int height) {
    preview.nativeWindow = nativeWindow;
    preview.size = packSize(width, height);
}

void previewWindowResized(int width, int height) {
    preview.size = packSize(width, height);
    glResized = true;
}

void createGlContext() {
    threadGlContext.reset();
    int w = 0, h = 0;
    currentSize(w, h);
    if (auto window = drawingWindow(w, h))
        threadGlContext = window->makeCurrent();
    if (!threadGlContext)
        WRITE_LOG(LOG_ERROR, "no OpenGL context for the preview");
}

void resizeGl() {
    AVFormatContext* ctx = preview.previewContext.load();
    if (!ctx) {
        WRITE_LOG(LOG_ERROR, "no ctx");
        return;
    }
    int w = 0, h = 0;
    currentSize(w, h);
    if (threadGlContext)
        threadGlContext->resize(w, h);
    AVDeviceRect rect{0, 0, w, h};
    int ret = avdevice_app_to_dev_control_message(ctx, AV_APP_TO_DEV_WINDOW_SIZE, &rect, sizeof rect);
    if (ret < 0)
        WRITE_LOG(LOG_ERROR, "error resize gl, code=%d", ret);
}

int glControlMessage(AVFormatContext* s, int type, void*, size_t) {
    switch (type) {
        case AV_DEV_TO_APP_CREATE_WINDOW_BUFFER:
            preview.previewContext = s;
            threadPictureSkipped = false;
            threadSampling = -1;
            createGlContext();
            resizeGl();
            break;
        case AV_DEV_TO_APP_PREPARE_WINDOW_BUFFER:
            if (glResized.exchange(false))
                resizeGl();
            chooseSampling(s);
            if (!firstFrameShown.exchange(true))
                showLoading(false);
            break;
        case AV_DEV_TO_APP_DISPLAY_WINDOW_BUFFER:
            if (!threadPictureSkipped)
                threadPictureSkipped = true;
            else if (threadGlContext) {
                threadGlContext->present();
                ++previewFramesShown;
            }
            break;
        case AV_DEV_TO_APP_DESTROY_WINDOW_BUFFER:
            preview.previewContext = nullptr;
            firstFrameShown = false;
            threadGlContext.reset();
            break;
        default:
            break;
    }
    return 1;
}
