// SPDX-License-Identifier: GPL-3.0-or-later
// The preview surface against the real OpenGL output device of libavdevice, driven on a thread of its own
// the way the engine drives it, drawing into a native window under the test's X server.
#include <gtest/gtest.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "castora/feedback.h"
#include "castora/preview.h"
#include "foundation/log.h"
#include "platform/gl_window.h"

// The preview's only user-feedback call, recorded.
std::atomic<int> loadingHidden{0};
// Defined here so the preview's calls land in this counter; only hides are counted, since each
// capture's first buffer should hide the loading dialog once.
void showLoading(bool show) {
    if (!show)
        ++loadingHidden;
}

namespace {

// Made once for the whole process; a missing DISPLAY is reported but the test goes on, and the
// devices are registered so the "opengl" output format can be found.
QApplication* app() {
    static int argc = 1;
    static char name[] = "preview_surface_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = nullptr;
    if (!instance) {
        if (!std::getenv("DISPLAY"))
            ADD_FAILURE()
                << "DISPLAY is not set: the preview tests need the Xvfb service (scripts/services/xvfb.sh)";
        avdevice_register_all();
        platform::initX11Threads();
        instance = new QApplication(argc, argv);
    }
    return instance;
}

// One output run of the OpenGL device: open with no window of its own, write frames, close.
class DeviceRun {
public:
    // One raw YUV420P stream at 25 frames a second, with the device's control messages handed to
    // glControlMessage so the preview supplies the window and context.
    DeviceRun(int width, int height) : width_(width), height_(height) {
        avformat_alloc_output_context2(&ctx_, nullptr, "opengl", nullptr);
        AVStream* st = avformat_new_stream(ctx_, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
        st->codecpar->format = AV_PIX_FMT_YUV420P;
        st->codecpar->width = width;
        st->codecpar->height = height;
        st->time_base = AVRational{1, 25};
        ctx_->control_message_cb = glControlMessage;
    }
    ~DeviceRun() { avformat_free_context(ctx_); }

    int open() {
        AVDictionary* options = nullptr;
        // With no_window the device makes no window and draws through the control-message callback
        // instead.
        av_dict_set(&options, "no_window", "1", 0);
        int ret = avformat_write_header(ctx_, &options);
        av_dict_free(&options);
        return ret;
    }

    // A solid frame of the given Y, U, V.
    int frame(uint8_t y, uint8_t u, uint8_t v) {
        // YUV420P holds a full Y plane and quarter-size U and V planes: at 320x240 that is 76800 Y
        // bytes, then U up to 96000 (w*h*5/4), then V up to 115200.
        std::vector<uint8_t> data(width_ * height_ * 3 / 2);
        std::fill(data.begin(), data.begin() + width_ * height_, y);
        std::fill(data.begin() + width_ * height_, data.begin() + width_ * height_ * 5 / 4, u);
        std::fill(data.begin() + width_ * height_ * 5 / 4, data.end(), v);
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, static_cast<int>(data.size()));
        std::copy(data.begin(), data.end(), pkt->data);
        pkt->stream_index = 0;
        // One time-base step per frame.
        pkt->pts = pkt->dts = pts_++;
        int ret = av_write_frame(ctx_, pkt);
        av_packet_free(&pkt);
        return ret;
    }

    int close() { return av_write_trailer(ctx_); }

private:
    AVFormatContext* ctx_ = nullptr;
    int width_, height_;
    int64_t pts_ = 0;
};

// The engine's thread: one thread runs every step of a capture, as the engine does, while the GUI
// thread keeps serving its events.
class EngineThread {
public:
    // thread_ is declared after the mutex, condition, task and flag, so all of them are built
    // before loop starts running.
    EngineThread() : thread_([this] { loop(); }) {}
    ~EngineThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    template <typename F>
    void run(F body) {
        // The task captures body and done by reference; run waits until done is set, and qWaitFor
        // keeps serving GUI events meanwhile, as the engine's GUI thread does, for up to 20 s.
        std::atomic<bool> done{false};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = [&] {
                body();
                done = true;
            };
        }
        wake_.notify_all();
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000))
            << "the device thread did not finish";
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // On quit with a task still set, the task runs first; the next wait finds no task
                // and returns.
                wake_.wait(lock, [this] { return quit_ || task_; });
                if (!task_)
                    return;
                task = std::move(task_);
                task_ = nullptr;
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> task_;
    bool quit_ = false;
    std::thread thread_;
};

// Grabs one pixel of the screen at the widget's global position, so the check sees what the X
// server shows rather than the widget's own buffer.
QRgb screenPixel(QWidget* w, int x, int y) {
    QPoint g = w->mapToGlobal(QPoint(x, y));
    QImage shot = w->screen()->grabWindow(0, g.x(), g.y(), 1, 1).toImage();
    return shot.pixel(0, 0);
}

// Loose bounds absorb the colour conversion from YUV to the screen's RGB.
bool isRed(QRgb c) {
    return qRed(c) > 180 && qGreen(c) < 80 && qBlue(c) < 80;
}
bool isBlue(QRgb c) {
    return qBlue(c) > 180 && qRed(c) < 80 && qGreen(c) < 80;
}

class PreviewSurface : public ::testing::Test {
protected:
    // A native window gives winId a real X window for the device to draw into, and the black
    // background keeps a missing picture from passing as red.
    void SetUp() override {
        app();
        std::string log = ::testing::TempDir() + "preview_surface_test.log";
        ASSERT_TRUE(openLogFile(log));
        host = new QWidget();
        host->setAttribute(Qt::WA_NativeWindow);
        host->setAutoFillBackground(true);
        QPalette p = host->palette();
        p.setColor(QPalette::Window, Qt::black);
        host->setPalette(p);
        host->setGeometry(50, 50, 320, 240);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
        setPreviewWindow(host->winId(), host->width(), host->height());
        // Reset because earlier tests leave the counter and flags set.
        loadingHidden = 0;
        firstFrameShown = false;
        glResized = false;
    }
    void TearDown() override { delete host; }

    QWidget* host = nullptr;
};

// Red in YUV (BT.601, limited range).
constexpr uint8_t kRedY = 81, kRedU = 90, kRedV = 240;
// Blue in the same BT.601 limited range, for telling the next run's picture from the kept red one.
constexpr uint8_t kBlueY = 41, kBlueU = 240, kBlueV = 110;

TEST_F(PreviewSurface, FirstBufferHidesLoadingAndPictureFillsClientArea) {
    EngineThread engine;
    DeviceRun run(320, 240);
    int opened = -1, wrote = -1;
    engine.run([&] {
        opened = run.open();
        wrote = run.frame(kRedY, kRedU, kRedV);
    });
    ASSERT_GE(opened, 0) << "the OpenGL device did not open on the preview's context";
    ASSERT_GE(wrote, 0);
    EXPECT_EQ(loadingHidden.load(), 1) << "the first buffer preparation hides the loading dialog, once";
    EXPECT_TRUE(firstFrameShown.load());
    // The centre (160, 120) shows that a picture is drawn; the corner (5, 5) shows that it fills
    // the client area.
    EXPECT_TRUE(QTest::qWaitFor([&] { return isRed(screenPixel(host, 160, 120)); }, 5000))
        << "no picture in the client area";
    EXPECT_TRUE(isRed(screenPixel(host, 5, 5))) << "the picture does not fill the client area";

    engine.run([&] { run.frame(kRedY, kRedU, kRedV); });
    EXPECT_EQ(loadingHidden.load(), 1) << "later frames do not touch the loading dialog";

    engine.run([&] { run.close(); });
    EXPECT_FALSE(firstFrameShown.load()) << "destroying the buffer clears the first-frame flag";
}

TEST_F(PreviewSurface, ResizeReachesTheDeviceWithTheNextFrame) {
    EngineThread engine;
    DeviceRun run(320, 240);
    int opened = -1;
    engine.run([&] {
        opened = run.open();
        run.frame(kRedY, kRedU, kRedV);
    });
    ASSERT_GE(opened, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return isRed(screenPixel(host, 160, 120)); }, 5000));

    // previewWindowResized only marks a resize (glResized); the device takes the new size at its
    // next buffer preparation.
    host->resize(480, 360);
    previewWindowResized(480, 360);
    EXPECT_TRUE(glResized.load());
    QTest::qWait(200);
    // (400, 300) lies outside the old 320x240 area, so it cannot be red until a frame is drawn at
    // the new size.
    EXPECT_FALSE(isRed(screenPixel(host, 400, 300))) << "nothing is drawn at the new size before a frame";

    engine.run([&] { run.frame(kRedY, kRedU, kRedV); });
    EXPECT_FALSE(glResized.load()) << "the next buffer preparation applies the size";
    EXPECT_TRUE(QTest::qWaitFor([&] { return isRed(screenPixel(host, 400, 300)); }, 5000))
        << "the next picture is not drawn at the new size";
    engine.run([&] { run.close(); });
}

TEST_F(PreviewSurface, EachCaptureDrawsWithItsOwnContextAndSizeUpdatesNeedAnOpenDevice) {
    for (int capture = 0; capture < 2; ++capture) {
        // Each pass builds a fresh thread and device and destroys both at the end, so the second
        // capture gets a new context on a new thread.
        EngineThread engine;  // a new run, a new thread
        firstFrameShown = false;
        DeviceRun run(320, 240);
        int opened = -1, wrote = -1;
        engine.run([&] {
            opened = run.open();
            wrote = run.frame(kRedY, kRedU, kRedV);
        });
        ASSERT_GE(opened, 0) << "capture " << capture;
        ASSERT_GE(wrote, 0) << "capture " << capture;
        EXPECT_TRUE(QTest::qWaitFor([&] { return isRed(screenPixel(host, 160, 120)); }, 5000))
            << "capture " << capture << " draws nothing";
        engine.run([&] { run.close(); });
    }
    EXPECT_EQ(loadingHidden.load(), 2) << "each capture hides the loading dialog at its first buffer";

    std::string before;
    readLogFromStart(before);
    EngineThread engine;
    // A bare resizeGl on a thread with no device open; only the log written after the length of
    // "before" is searched, so earlier entries cannot match.
    engine.run([] { resizeGl(); });
    std::string after;
    readLogFromStart(after);
    EXPECT_NE(after.find("no ctx", before.size()), std::string::npos)
        << "a size update with no device open is refused with \"no ctx\"";
}

// Between two runs the window keeps the last picture, also where something covered it meanwhile, until
// the next run draws: no black or logo picture while one run hands over to the next.
TEST_F(PreviewSurface, LastPictureStaysBetweenRunsUntilTheNextRunDraws) {
    // Hidden until the first run has drawn; shown and hidden again later to make the X server
    // expose that part of the picture.
    QWidget cover(host);  // a native child over the picture, as the loading dialog is
    cover.setAttribute(Qt::WA_NativeWindow);
    cover.setAutoFillBackground(true);
    QPalette p = cover.palette();
    p.setColor(QPalette::Window, Qt::white);
    cover.setPalette(p);
    cover.setGeometry(100, 80, 120, 80);
    cover.hide();
    // Each way a run ends: the device closes, or the thread ends without the device closing (a forced stop).
    for (bool closeDevice : {true, false}) {
        SCOPED_TRACE(closeDevice ? "device closed" : "thread ended without closing the device");
        {
            EngineThread engine;
            DeviceRun run(320, 240);
            engine.run([&] {
                ASSERT_GE(run.open(), 0);
                run.frame(kRedY, kRedU, kRedV);
            });
            ASSERT_TRUE(QTest::qWaitFor([&] { return isRed(screenPixel(host, 160, 120)); }, 5000));
            // Without close no trailer is written: the block's end frees the context and then
            // joins the thread, as a forced stop leaves things.
            if (closeDevice)
                engine.run([&] { run.close(); });
        }
        QTest::qWait(100);
        EXPECT_TRUE(isRed(screenPixel(host, 160, 120))) << "the picture went away when its run ended";
        EXPECT_TRUE(isRed(screenPixel(host, 5, 5)));
        cover.show();
        cover.raise();
        // White from the cover at the centre proves it really covers the picture before it is
        // hidden.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !isRed(screenPixel(host, 160, 120)); }, 5000));
        cover.hide();
        EXPECT_TRUE(QTest::qWaitFor([&] { return isRed(screenPixel(host, 160, 120)); }, 5000))
            << "a part that was covered between runs came back without the picture";

        EngineThread next;
        DeviceRun run(320, 240);
        // Opening alone, with no frame, must leave the kept red picture in place.
        next.run([&] { ASSERT_GE(run.open(), 0); });
        QTest::qWait(100);
        EXPECT_TRUE(isRed(screenPixel(host, 160, 120))) << "the next run cleared the picture before drawing";
        // The first blue frame of the new run is what replaces the kept picture.
        next.run([&] { run.frame(kBlueY, kBlueU, kBlueV); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return isBlue(screenPixel(host, 160, 120)); }, 5000))
            << "the next run's first frame does not replace the kept picture";
        next.run([&] { run.close(); });
    }
}

}  // namespace
