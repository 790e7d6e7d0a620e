// SPDX-License-Identifier: GPL-3.0-or-later
// What the capture runs need around them in a test: an X window for the preview, a private RTMP
// server and ffprobe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../unit/capture/client_loop.h"

// The client's loop the worker posts its calls to; it lives as long as the process.
ClientLoop& clientLoop();
// An environment variable's value, empty when unset.
std::string env(const char* name);

struct CaptureDevice;
// Selects the device whose input is `input`; false when none is listed.
bool selectDevice(const std::vector<CaptureDevice>& devices, std::atomic<int>& index,
                  const std::string& input);

// A mapped top-level X window for the preview to draw into (DISPLAY must be set).
class PreviewWindow {
public:
    PreviewWindow(int width, int height);
    ~PreviewWindow();
    unsigned long id() const { return window_; }
    bool ok() const { return window_ != 0; }

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// nginx with the RTMP module on its own port and folder (a publisher idle for 10 s is dropped, as a
// service would), recording every publishing session as
// NAME-<time>.flv in recordDir(). Started again after a stop, it listens on the same port.
class PrivateRtmpServer {
public:
    PrivateRtmpServer();
    ~PrivateRtmpServer();
    bool start();
    void stop();
    std::string base() const;  // rtmp://127.0.0.1:PORT/live
    std::string recordDir() const;
    std::string error() const { return error_; }

private:
    std::string root_;
    std::string conf_;
    int port_ = 0;
    bool running_ = false;
    std::string error_;
};

// Runs a program without a shell and returns its standard output; `ok` is false when it failed.
std::string runProgram(const std::vector<std::string>& args, bool* ok = nullptr);
// Runs a program with its output discarded: for daemons that keep their parent's descriptors.
bool runQuietly(const std::vector<std::string>& args);

// Streams of a media file as "codec,pix_fmt,width,height" or "codec,sample_rate" lines, per ffprobe.
std::vector<std::string> probeStreams(const std::string& path);
// Presentation times (s) of the video key frames.
std::vector<double> probeKeyFrameTimes(const std::string& path);

// The newest media time (ms) of an FLV recording that is still growing, read tag by tag from where the
// last read stopped.
class GrowingFlv {
public:
    explicit GrowingFlv(std::string path) : path_(std::move(path)) {}
    std::int64_t lastMs();
    std::uint64_t bytes() const { return offset_; }

private:
    std::string path_;
    std::uint64_t offset_ = 13;  // the file header and the first previous-tag size
    std::int64_t last_ = 0;
};
