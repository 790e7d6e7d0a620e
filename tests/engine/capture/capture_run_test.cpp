// SPDX-License-Identifier: GPL-3.0-or-later
// Real capture runs: the test-pattern camera and the PulseAudio sine source through the engine, the
// worker, the real preview output under Xvfb and nginx-rtmp; the end handling as the user sees it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../unit/capture/log_capture.h"
#include "../../unit/capture/recording_feedback.h"
#include "castora/session/capture_monitor.h"
#include "castora/session/capture_pipeline.h"
#include "castora/session/devices.h"
#include "castora/preview.h"
#include "foundation/app_record.h"
#include "platform/gl_window.h"
#include "hostile_rtmp.h"
#include "capture_fixture.h"
#include "run_support.h"
#include "worker/FFWorker.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 450;
constexpr int kStartBoundMs = 20000;

// A file's text; empty when it is not there (yet).
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

class CaptureRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(openTestCapture(window_, kWidth, kHeight)); }

    void TearDown() override {
        stopUntilIdle();
        setDeviceProbe({});
    }

    // Calls of showLoading after the `from`-th: shown, then hidden by the preview's first frame.
    static bool frameShownSince(size_t from) {
        auto loading = feedback().loadingCopy();
        if (loading.size() < from + 2)
            return false;
        return loading[from] && !loading.back();
    }

    static bool labelsMatch(const std::function<bool(const std::string&, const std::string&)>& test) {
        for (const auto& [fps, bitrate] : feedback().labelsCopy()) {
            if (test(fps, bitrate))
                return true;
        }
        return false;
    }

    static size_t endsSeen() {
        size_t n = 0;
        for (bool r : feedback().runningCopy())
            n += r ? 0 : 1;
        return n;
    }

    LogCapture log_;
    std::unique_ptr<PreviewWindow> window_;
};

TEST_F(CaptureRun, PreviewOfTheTestCameraDrawsFramesAndStops) {
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kStartBoundMs))
        << "the preview's first frame did not hide the loading indicator\n"
        << log_.text();
    EXPECT_TRUE(
        log_.contains("-f lavfi -rtbufsize 1K -i testsrc2=size=800x450:rate=30,format=nv12,realtime"));
    // A preview run carries no bitrate: the progress lines give "N/A" and what follows up to "speed".
    ASSERT_TRUE(waitFor(
        [] {
            return labelsMatch([](const std::string& fps, const std::string& bitrate) {
                return isDigits(fps) && std::stoi(fps) > 0 && bitrate.rfind("N/A ", 0) == 0;
            });
        },
        kStartBoundMs))
        << "no progress line reached the labels";
    EXPECT_EQ(feedback().labelsCopy().front(), (std::pair<std::string, std::string>{"N/A", "N/A"}));

    stop(5000);
    ASSERT_TRUE(waitFor([] { return endsSeen() == 1; }, 10000)) << "the end handler did not run";
    clientLoop().runSync([] {});
    EXPECT_TRUE(feedback().warningsCopy().empty()) << feedback().warningsCopy().front();
    EXPECT_EQ(feedback().runningCopy(), std::vector<bool>{false});
    EXPECT_FALSE(log_.contains("start capture without publish"));
}

TEST_F(CaptureRun, PublishingRecordsH264AndAacWithKeyFramesEveryTwoSeconds) {
    const std::string base = env("CASTORA_RTMP_BASE");
    const std::string recordDir = env("CASTORA_RTMP_RECORD_DIR");
    ASSERT_FALSE(base.empty() || recordDir.empty())
        << "needs the nginx-rtmp test service (CASTORA_RTMP_BASE, CASTORA_RTMP_RECORD_DIR)";
    const std::string stream = "capture-" + std::to_string(getpid());
    const std::string recording = recordDir + "/" + stream + ".flv";
    std::filesystem::remove(recording);

    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kStartBoundMs)) << log_.text();
    // The service's answer arrives on a request thread; its address string dies with that thread.
    std::thread([&] {
        std::string address = base + "/" + stream;
        capture(&address);
    }).join();

    ASSERT_TRUE(waitFor(
        [] {
            return labelsMatch([](const std::string& fps, const std::string& bitrate) {
                return isDigits(fps) && bitrate.size() > 5 && bitrate.substr(bitrate.size() - 5) == " kbps";
            });
        },
        kStartBoundMs))
        << "no publishing progress line reached the labels\n"
        << log_.text();
    // The stopped preview's end must not switch the publishing state off.
    EXPECT_EQ(feedback().runningCopy(), std::vector<bool>{true});
    std::this_thread::sleep_for(std::chrono::seconds(7));

    size_t loadingBefore = feedback().loadingCopy().size();
    stop(5000);  // the Stop button
    ASSERT_TRUE(waitFor([&] { return frameShownSince(loadingBefore); }, kStartBoundMs))
        << "the preview did not come back after publishing\n"
        << log_.text();
    EXPECT_TRUE(log_.contains("start capture without publish"));
    EXPECT_TRUE(feedback().warningsCopy().empty()) << feedback().warningsCopy().front();
    EXPECT_EQ(feedback().runningCopy(), (std::vector<bool>{true, false}));

    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(recording); }, 5000)) << recording;
    auto streams = probeStreams(recording);
    ASSERT_EQ(streams.size(), 2u) << recording;
    EXPECT_EQ(streams[0], "h264,800,450,yuv420p");
    EXPECT_EQ(streams[1].rfind("aac,", 0), 0u) << streams[1];
    auto keys = probeKeyFrameTimes(recording);
    ASSERT_GE(keys.size(), 3u) << "a 7 s recording has key frames at about 0, 2, 4 and 6 s";
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_NEAR(keys[i] - keys[i - 1], 2.0, 1.0 / 30 + 0.002) << "key frames " << i - 1 << " and " << i;
}

// Reconnecting (the default): the ingest goes away and comes back on the same port. The broadcast stays
// up with the preview going on, the link's state tells of the attempts, a new publishing session starts
// once the ingest listens again, and Stop during the reconnecting returns to the preview.
TEST_F(CaptureRun, ABroadcastRidesThroughAnIngestRestartAndStopsDuringAReconnect) {
    PrivateRtmpServer server;
    ASSERT_TRUE(server.start()) << server.error();
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kStartBoundMs)) << log_.text();
    std::string address = server.base() + "/again";
    capture(&address);
    auto sending = [] {
        auto labels = feedback().labelsCopy();
        return !labels.empty() && labels.back().second.find(" kbps") != std::string::npos &&
               labels.back().second != "0 kbps";
    };
    auto lastState = [] {
        auto links = feedback().linksCopy();
        return links.empty() ? LinkStatus::State::Up : links.back().state;
    };
    ASSERT_TRUE(waitFor(sending, kStartBoundMs)) << log_.text();
    // The ingest has written this many recordings, the newest holding at least a second of the broadcast:
    // a session cut before it wrote its streams leaves a file no reader can open.
    auto recorded = [&](size_t sessions) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(server.recordDir()))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files.size() == sessions && std::filesystem::file_size(files.back()) >= 128 * 1024;
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(waitFor([&] { return recorded(round + 1); }, kStartBoundMs)) << log_.text();
        server.stop();
        ASSERT_TRUE(waitFor([&] { return lastState() == LinkStatus::State::Reconnecting; }, 15000))
            << log_.text();
        const LinkStatus reconnecting = feedback().linksCopy().back();
        EXPECT_EQ(reconnecting.retryInSeconds, 1);
        EXPECT_GE(reconnecting.attempt, 2);
        const unsigned long long shown = previewFramesShown.load();
        ASSERT_TRUE(waitFor([&] { return previewFramesShown.load() > shown + 10; }, kStartBoundMs))
            << "the preview stood still while the ingest was away";
        ASSERT_TRUE(feedback().warningsCopy().empty()) << feedback().warningsCopy().front() << "\n"
                                                       << log_.text();
        EXPECT_EQ(feedback().runningCopy(), std::vector<bool>{true});
        if (round == 1) {
            // The ingest stays away: the waits between attempts grow (1, 1.5, 2.25 s ... shown whole).
            ASSERT_TRUE(waitFor(
                [] {
                    auto links = feedback().linksCopy();
                    return !links.empty() && links.back().retryInSeconds >= 3;
                },
                15000))
                << log_.text();
            std::vector<int> waits;
            for (const auto& link : feedback().linksCopy()) {
                if (link.state == LinkStatus::State::Reconnecting &&
                    (waits.empty() || waits.back() != link.retryInSeconds))
                    waits.push_back(link.retryInSeconds);
            }
            ASSERT_GE(waits.size(), 3u);
            EXPECT_EQ(std::vector<int>(waits.end() - 3, waits.end()), (std::vector<int>{1, 2, 3}))
                << log_.text();
            break;
        }
        ASSERT_TRUE(server.start()) << server.error();
        const auto listening = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor([&] { return lastState() == LinkStatus::State::Restored; }, 15000))
            << log_.text();
        std::printf("[ figure   ] ingest restart: publishing again %.2f s after it listened\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - listening).count());
        ASSERT_TRUE(waitFor(sending, kStartBoundMs)) << log_.text();
    }

    // Stop while the client waits for the ingest: the preview comes back within the stop bound.
    size_t loadingBefore = feedback().loadingCopy().size();
    const auto stopAt = std::chrono::steady_clock::now();
    stop(5000);
    ASSERT_TRUE(waitFor([&] { return frameShownSince(loadingBefore); }, kStartBoundMs)) << log_.text();
    std::printf("[ figure   ] stop during a reconnect: preview back after %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopAt).count());
    EXPECT_TRUE(feedback().warningsCopy().empty()) << feedback().warningsCopy().front() << "\n"
                                                   << log_.text();
    EXPECT_EQ(feedback().runningCopy(), (std::vector<bool>{true, false}));

    // Two publishing sessions reached the ingest, the second with picture and sound.
    std::vector<std::string> recordings;
    for (const auto& entry : std::filesystem::directory_iterator(server.recordDir()))
        recordings.push_back(entry.path().string());
    std::sort(recordings.begin(), recordings.end());
    ASSERT_EQ(recordings.size(), 2u);
    auto streams = probeStreams(recordings[1]);
    ASSERT_EQ(streams.size(), 2u) << recordings[1];
    EXPECT_EQ(streams[0].rfind("h264,", 0), 0u);
    EXPECT_EQ(streams[1].rfind("aac,", 0), 0u);
    server.stop();
}

// With reconnecting turned off, the first network fault ends the broadcast.
TEST_F(CaptureRun, LostServerEndsThePublishingWithItsMessageAndTheIndicatorBackToPreview) {
    updateAppConfig([](AppConfig& c) { c.reconnect = false; });
    PrivateRtmpServer server;
    ASSERT_TRUE(server.start()) << server.error();
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kStartBoundMs)) << log_.text();
    std::string address = server.base() + "/lost";
    capture(&address);
    ASSERT_TRUE(waitFor([] { return feedback().runningCopy() == std::vector<bool>{true}; }, kStartBoundMs));
    ASSERT_TRUE(waitFor(
        [] {
            return labelsMatch(
                [](const std::string&, const std::string& b) { return b.find(" kbps") != b.npos; });
        },
        kStartBoundMs))
        << log_.text();

    size_t loadingBefore = feedback().loadingCopy().size();
    server.stop();
    ASSERT_TRUE(waitFor([] { return endsSeen() == 1; }, kStartBoundMs))
        << "the publishing run did not end with its server\n"
        << log_.text();
    EXPECT_EQ(feedback().warningsCopy(), std::vector<std::string>{kConnectionLostText});
    ASSERT_TRUE(waitFor([&] { return frameShownSince(loadingBefore); }, kStartBoundMs))
        << "the preview did not come back\n"
        << log_.text();
}

// RTMPS through the ingest's TLS fronts: a certificate from the configured CA publishes; one from a CA
// nobody trusts, or one from the configured CA whose validity ended, ends the attempt once (the front
// saw one connection: no retry loop), with its own message, and the preview comes back.
TEST_F(CaptureRun, RtmpsPublishesToATrustedIngestAndRefusesAnUntrustedOrExpiredOne) {
    const std::string certs = env("CASTORA_TEST_CERTS_DIR");
    const std::string recordDir = env("CASTORA_RTMP_RECORD_DIR");
    ASSERT_FALSE(env("CASTORA_RTMPS_BASE").empty() || certs.empty())
        << "needs the nginx-rtmp test service with its TLS fronts (CASTORA_RTMPS_BASE, "
           "CASTORA_TEST_CERTS_DIR)";
    ASSERT_FALSE(env("CASTORA_RTMPS_EXPIRED_BASE").empty() || env("CASTORA_RTMPS_EXPIRED_LOG").empty())
        << "needs the nginx-rtmp test service's front with an expired certificate";
    updateAppConfig([&](AppConfig& c) { c.caFile = certs + "/ca.pem"; });
    struct {
        const char* name;
        std::string base;
        bool trusted;
        bool reconnect;
        std::string connectionLog;  // a refusing front's: one line per connection it saw
    } cases[] = {
        {"trusted-queued", env("CASTORA_RTMPS_BASE"), true, true, ""},
        {"untrusted-queued", env("CASTORA_RTMPS_UNTRUSTED_BASE"), false, true,
         env("CASTORA_RTMPS_UNTRUSTED_LOG")},
        {"expired-queued", env("CASTORA_RTMPS_EXPIRED_BASE"), false, true, env("CASTORA_RTMPS_EXPIRED_LOG")},
        {"trusted-direct", env("CASTORA_RTMPS_BASE"), true, false, ""},
        {"untrusted-direct", env("CASTORA_RTMPS_UNTRUSTED_BASE"), false, false,
         env("CASTORA_RTMPS_UNTRUSTED_LOG")},
        {"expired-direct", env("CASTORA_RTMPS_EXPIRED_BASE"), false, false,
         env("CASTORA_RTMPS_EXPIRED_LOG")}};
    auto connectionsSeen = [](const std::string& log) {
        const std::string text = readText(log);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        updateAppConfig([&](AppConfig& config) { config.reconnect = c.reconnect; });
        feedback().clear();
        const std::string stream = std::string("tls-") + c.name + "-" + std::to_string(getpid());
        const std::string recording = recordDir + "/" + stream + ".flv";
        std::filesystem::remove(recording);
        const size_t seenBefore = c.trusted ? 0 : connectionsSeen(c.connectionLog);
        capture(nullptr);
        ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kStartBoundMs)) << log_.text();
        std::string address = c.base + "/" + stream;
        capture(&address);
        if (c.trusted) {
            ASSERT_TRUE(waitFor(
                [] {
                    return labelsMatch(
                        [](const std::string&, const std::string& b) { return b.find(" kbps") != b.npos; });
                },
                kStartBoundMs))
                << log_.text();
            EXPECT_TRUE(log_.contains(c.reconnect
                                          ? "tls_verify=1:ca_file=" + certs + "/ca.pem:rw_timeout"
                                          : "-tls_verify 1 -ca_file " + certs + "/ca.pem " + address));
            stop(5000);
        }
        // The broadcast's end (Stop, or the refusal) brings Start back, then the preview follows.
        ASSERT_TRUE(waitFor([] { return endsSeen() == 1; }, kStartBoundMs)) << log_.text();
        const unsigned long long shownAtEnd = previewFramesShown.load();
        ASSERT_TRUE(waitFor(
            [&] {
                auto loading = feedback().loadingCopy();
                return previewFramesShown.load() > shownAtEnd + 1 && !loading.empty() && !loading.back();
            },
            kStartBoundMs))
            << "the preview did not come back\n"
            << log_.text();
        clientLoop().runSync([] {});
        if (c.trusted) {
            EXPECT_TRUE(feedback().warningsCopy().empty()) << feedback().warningsCopy().front();
            ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(recording); }, 5000)) << recording;
            EXPECT_EQ(probeStreams(recording).size(), 2u) << recording;
        } else {
            EXPECT_EQ(feedback().warningsCopy(), std::vector<std::string>{kCertificateText}) << log_.text();
            EXPECT_FALSE(std::filesystem::exists(recording)) << "nothing reached the ingest";
            // One engine run for the broadcast (no run started again), and the refusal ended it.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_EQ(log_.count(certs + "/ca.pem" + (c.reconnect ? ":rw_timeout=8000000 " : " ") + address),
                      1u)
                << log_.text();
            EXPECT_EQ(feedback().runningCopy(), (std::vector<bool>{true, false}))
                << "no retry after the refusal";
            // One attempt: the TLS connect the certificate ended, after, on the reconnecting output, the
            // plain TCP connect that tells whether the ingest answers; a retry would add more.
            EXPECT_EQ(connectionsSeen(c.connectionLog) - seenBefore, c.reconnect ? 2u : 1u)
                << "connections the refusing front saw\n"
                << readText(c.connectionLog) << log_.text();
        }
        EXPECT_EQ(feedback().runningCopy(), (std::vector<bool>{true, false}));
        stop(5000);
        ASSERT_TRUE(waitFor([] { return workerState() == WORKER_IDLE; }, kStartBoundMs));
        clientLoop().runSync([] {});
    }
}

TEST_F(CaptureRun, MissingCameraNodeIsReportedAndTheIndicatorHidden) {
    DeviceProbe probe;
    // With a known format, so the v4l2 input gets its pixel format, size and rate options too.
    probe.cameras = [] {
        CameraFormat yuyv;
        yuyv.supported = true;
        yuyv.caps = {"yuyv422", 640, 480, 640, 480, 5, 30};
        return std::vector<V4l2Camera>{{"/dev/video99", "Unplugged Camera", {yuyv}}};
    };
    setDeviceProbe(probe);
    unsetenv(kEnvTestDevices);
    getDevs(DEVICE_CAMERA);
    selectedCam = 0;

    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return endsSeen() == 1; }, kStartBoundMs)) << log_.text();
    clientLoop().runSync([] {});
    EXPECT_EQ(feedback().warningsCopy(), std::vector<std::string>{kCameraLostText});
    auto loading = feedback().loadingCopy();
    ASSERT_FALSE(loading.empty());
    EXPECT_TRUE(loading.front());
    EXPECT_FALSE(loading.back()) << "a run that ends before its first frame hides the indicator";
    EXPECT_TRUE(log_.contains(
        "-f v4l2 -rtbufsize 1K -pix_fmt yuyv422 -video_size 640x480 -framerate 30 -i /dev/video99"));
    EXPECT_TRUE(log_.contains("Cannot open video device /dev/video99"));
    EXPECT_EQ(workerState(), WORKER_IDLE);
}

// Hostile RTMP peers against the client's publishing with reconnecting turned off: each ends the
// broadcast with one message to the user, the labels show no byte moving as 0, and the preview comes back.
TEST_F(CaptureRun, HostileRtmpPeersEndThePublishingWithAMessageAndThePreviewBack) {
    updateAppConfig([](AppConfig& c) { c.reconnect = false; });
    const std::string base = env("CASTORA_RTMP_BASE");
    ASSERT_FALSE(base.empty()) << "needs the nginx-rtmp test service (CASTORA_RTMP_BASE)";
    const int rtmpPort = std::stoi(base.substr(base.rfind(':') + 1));  // rtmp://127.0.0.1:PORT/live
    using Kind = HostileRtmpPeer::Kind;
    struct Case {
        const char* name;
        Kind kind;
        const char* message;
    } cases[] = {
        {"a silent server", Kind::Silent, kPublishStartText},
        {"a proxy that freezes mid-stream", Kind::FreezingProxy, kConnectionLostText},
        {"a reset in the handshake", Kind::ResetInHandshake, kPublishStartText},
        {"a server that hangs up after the connect", Kind::CloseAfterConnect, kPublishStartText},
    };
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kStartBoundMs)) << log_.text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileRtmpPeer peer(c.kind, rtmpPort);
        feedback().clear();
        auto since = std::chrono::steady_clock::now();
        std::string address = peer.url("hostile");
        capture(&address);
        if (c.kind == Kind::FreezingProxy) {
            ASSERT_TRUE(waitFor(
                [] {
                    auto labels = feedback().labelsCopy();
                    return !labels.empty() && labels.back().second.find(" kbps") != std::string::npos;
                },
                kStartBoundMs))
                << "the broadcast did not start through the proxy\n"
                << log_.text();
            peer.freeze();
            since = std::chrono::steady_clock::now();
            EXPECT_TRUE(waitFor(
                [&] {
                    return feedback().labelsCopy().back().second == "0 kbps" &&
                           feedback().warningsCopy().empty();
                },
                kBroadcastStallMs))
                << "the labels kept a bitrate while no byte moved";
        }
        ASSERT_TRUE(waitFor([] { return !feedback().warningsCopy().empty(); }, 60000))
            << "no message for the user\n"
            << log_.text();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        std::printf("[ figure   ] %s: the user's message after %.1f s\n", c.name, seconds);
        EXPECT_EQ(feedback().warningsCopy(), std::vector<std::string>{c.message});
        // Pictures put on screen after the message come from the preview run that follows the broadcast
        // (a case must not end on the loading flags of its own publishing run).
        const unsigned long long shownAtMessage = previewFramesShown.load();
        ASSERT_TRUE(waitFor(
            [&] {
                auto loading = feedback().loadingCopy();
                return previewFramesShown.load() > shownAtMessage + 1 && !loading.empty() && !loading.back();
            },
            kStartBoundMs))
            << "the preview did not come back\n"
            << log_.text();
        EXPECT_EQ(feedback().runningCopy(), (std::vector<bool>{true, false}));
        EXPECT_GE(peer.connections(), 1);
    }
}

}  // namespace

// The ingest's view of a broadcast, sampled every 250 ms: how far its media lags behind the wall clock
// (less the lag at the first sample) and the bitrate of the last 2 s.
struct IngestSample {
    double at;
    double addedDelay;
    double kbps;
};

// A long retry run, not a test: bench/network/retry_soak.sh runs it in a network namespace of its own
// with CASTORA_SOAK_OUTAGE_S set. The ingest goes away for that long while the client's session
// publishes; every change of the link's state is noted with its time, then the ingest comes back.
// Prints "[ soak ]" lines: the attempts' times and waits, whether the attempt count went up by one each
// time, and the seconds from the ingest's return to publishing again.
TEST_F(CaptureRun, RetriesForALongOutageWithACappedBackOffAndPublishesAgainAfterIt) {
    if (env("CASTORA_SOAK_OUTAGE_S").empty() || env("CASTORA_TEST_PRIVATE_NET") != "1")
        GTEST_SKIP() << "a long run: bench/network/retry_soak.sh runs it";
    const double outage = std::stod(env("CASTORA_SOAK_OUTAGE_S"));
    PrivateRtmpServer server;
    ASSERT_TRUE(server.start()) << server.error();
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kStartBoundMs)) << log_.text();
    std::string address = server.base() + "/soak";
    capture(&address);
    auto sending = [] {
        auto labels = feedback().labelsCopy();
        return !labels.empty() && labels.back().second.find(" kbps") != std::string::npos &&
               labels.back().second.rfind("0 kbps", 0) != 0;
    };
    ASSERT_TRUE(waitFor(sending, kStartBoundMs)) << log_.text();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    struct Noted {
        double at;
        LinkStatus status;
    };
    std::vector<Noted> noted;
    const auto t0 = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    size_t seen = feedback().linksCopy().size();
    auto note = [&] {
        const auto links = feedback().linksCopy();
        for (; seen < links.size(); ++seen)
            noted.push_back({seconds(), links[seen]});
    };
    server.stop();
    std::printf("[ soak ] ingest away at %.2f s for %.0f s\n", seconds(), outage);
    while (seconds() < outage) {
        note();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(server.start()) << server.error();
    const double back = seconds();
    const bool restored = waitFor(
        [&] {
            note();
            return !noted.empty() && noted.back().status.state == LinkStatus::State::Restored;
        },
        60000);
    const double restoredAt = seconds();
    const bool moving = restored && waitFor(sending, 30000);
    const double movingAt = seconds();

    // The attempts as the window counts them: each failed one shows the next attempt's number and wait.
    std::vector<Noted> attempts;
    for (const auto& n : noted)
        if (n.status.state == LinkStatus::State::Reconnecting)
            attempts.push_back(n);
    bool countedByOne = !attempts.empty();
    double maxGap = 0;
    int maxWait = 0;
    for (size_t i = 0; i < attempts.size(); ++i) {
        maxWait = std::max(maxWait, attempts[i].status.retryInSeconds);
        if (i == 0)
            continue;
        countedByOne = countedByOne && attempts[i].status.attempt == attempts[i - 1].status.attempt + 1;
        maxGap = std::max(maxGap, attempts[i].at - attempts[i - 1].at);
    }
    for (size_t i = 0; i < attempts.size(); ++i)
        if (i < 8 || i + 3 >= attempts.size())
            std::printf("[ soak ] attempt %d failed at %.2f s, next in %d s\n",
                        attempts[i].status.attempt - 1, attempts[i].at, attempts[i].status.retryInSeconds);
    std::printf("[ soak ] failed attempts %zu, the window's count up by one each time: %s\n", attempts.size(),
                countedByOne ? "yes" : "no");
    std::printf("[ soak ] largest wait shown %d s, largest time between failed attempts %.2f s\n", maxWait,
                maxGap);
    if (!attempts.empty())
        std::printf(
            "[ soak ] first failed attempt %.2f s after the ingest went, last %.2f s before it came back\n",
            attempts.front().at, back - attempts.back().at);
    std::printf("[ soak ] restored %.2f s after the ingest listened again, bytes moving after %.2f s\n",
                restoredAt - back, movingAt - back);
    EXPECT_TRUE(restored) << log_.text();
    EXPECT_TRUE(moving) << log_.text();
    EXPECT_TRUE(countedByOne);
    EXPECT_LE(maxWait, 5);
    EXPECT_TRUE(feedback().warningsCopy().empty()) << feedback().warningsCopy().front();
    stop(5000);
    server.stop();
}

// Runs only in a network namespace of its own (the capture_congested_link entry runs it under unshare -n),
// where the loopback it shapes belongs to the test.
TEST_F(CaptureRun, ACongestedLinkKeepsTheDelayBoundedAndTheBitrateComesBackAndStopIsQuickUnderAStall) {
    if (env("CASTORA_TEST_PRIVATE_NET") != "1")
        GTEST_SKIP() << "shapes the loopback: runs as its own entry in a private network namespace";
    auto shell = [](const std::string& command) { return runQuietly({"sh", "-c", command}); };
    shell("tc qdisc del dev lo root 2>/dev/null");
    PrivateRtmpServer server;
    ASSERT_TRUE(server.start()) << server.error();
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kStartBoundMs)) << log_.text();
    std::string address = server.base() + "/cut";
    capture(&address);
    std::string recording;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator(server.recordDir()))
                recording = entry.path().string();
            return !recording.empty();
        },
        kStartBoundMs))
        << log_.text();
    GrowingFlv flv(recording);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<IngestSample> samples;
    std::vector<std::pair<double, std::uint64_t>> sizes;
    double lagAtStart = -1;
    auto sampleFor = [&](double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double lag = at - static_cast<double>(flv.lastMs()) / 1000;
            if (lagAtStart < 0)
                lagAtStart = lag;
            sizes.emplace_back(at, flv.bytes());
            size_t from = sizes.size() - 1;
            while (from > 0 && sizes[from - 1].first >= at - 2.0)
                --from;
            const double span = at - sizes[from].first;
            const double kbps = span > 0 ? (sizes.back().second - sizes[from].second) * 8 / span / 1000 : 0;
            samples.push_back({at, lag - lagAtStart, kbps});
        }
    };
    sampleFor(8);
    const double before = samples.back().kbps;
    ASSERT_GT(before, 500) << log_.text();

    // Half of what the broadcast makes, for 30 s.
    const double cutAt = samples.back().at;
    ASSERT_TRUE(shell("tc qdisc add dev lo root tbf rate " + std::to_string(static_cast<int>(before / 2)) +
                      "kbit burst 16kb latency 200ms"));
    sampleFor(30);
    ASSERT_TRUE(shell("tc qdisc del dev lo root"));
    const double restoredAt = samples.back().at;
    std::vector<double> delays;
    for (const auto& s : samples) {
        if (s.at > cutAt)
            delays.push_back(s.addedDelay);
    }
    std::sort(delays.begin(), delays.end());
    const double p95 = delays[delays.size() * 95 / 100];
    std::printf("[ figure   ] link cut to %.0f kbit/s for 30 s: added delay p95 %.2f s, max %.2f s\n",
                before / 2, p95, delays.back());
    EXPECT_TRUE(log_.contains("publish video bitrate:")) << "the bitrate was not lowered";
    EXPECT_FALSE(log_.contains("closed for a fresh one")) << "a slow but moving link was switched";
    // The backstop keeps the delay near 2 s whatever the link does (the ingest's side adds a sample's lag).
    EXPECT_LT(delays.back(), 2.5) << log_.text();

    // The link back: the bitrate at the ingest reaches 95 % of what it was before the cut.
    ASSERT_TRUE(waitFor(
        [&] {
            sampleFor(0.25);
            return samples.back().kbps >= before * 0.95;
        },
        60000))
        << "bitrate stayed at " << samples.back().kbps << " kbit/s\n"
        << log_.text();
    std::printf("[ figure   ] link restored: %.0f of %.0f kbit/s after %.1f s\n", samples.back().kbps, before,
                samples.back().at - restoredAt);

    // Audio went through whole: dropping takes pictures only.
    const std::string audio = runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "packet=pts_time", "-of", "csv=p=0", recording});
    double last = -1, gap = 0;
    size_t packets = 0;
    for (size_t pos = 0; pos < audio.size();) {
        const size_t end = audio.find('\n', pos);
        const double t = std::atof(audio.substr(pos, end - pos).c_str());
        if (last >= 0)
            gap = std::max(gap, t - last);
        last = t;
        ++packets;
        pos = end == std::string::npos ? audio.size() : end + 1;
    }
    EXPECT_GT(packets, 1000u);
    EXPECT_LT(gap, 0.1) << "an audio gap of " << gap << " s";

    // Stop with the link stalled: the queue is not waited for.
    ASSERT_TRUE(shell("ip link set lo down"));
    ASSERT_TRUE(waitFor(
        [] {
            auto links = feedback().linksCopy();
            return !links.empty() && links.back().state == LinkStatus::State::Stalled;
        },
        kStartBoundMs))
        << log_.text();
    size_t loadingBefore = feedback().loadingCopy().size();
    const auto stopAt = std::chrono::steady_clock::now();
    stopAsync(5000, nullptr);  // the Stop button
    ASSERT_TRUE(waitFor([&] { return frameShownSince(loadingBefore); }, kStartBoundMs)) << log_.text();
    std::printf("[ figure   ] stop under a stall: preview back after %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopAt).count());
    EXPECT_TRUE(log_.contains("not waited for")) << log_.text();
    shell("ip link set lo up");
    server.stop();
}
