// SPDX-License-Identifier: GPL-3.0-or-later
// Silent outages of the publishing link, through the client's own capture session: the test camera and
// the PulseAudio sine source, the preview under Xvfb, nginx-rtmp recording every publishing session. The
// link is taken away with `ip link set lo down` and given back with `up`, so these cases run only in a
// network namespace of their own (the capture_network_outage entry runs them under unshare -n). Each
// prints "[ figure   ]" lines that bench/network/run.sh reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "../../unit/capture/log_capture.h"
#include "../../unit/capture/recording_feedback.h"
#include "castora/preview.h"
#include "castora/session/capture_monitor.h"
#include "castora/session/capture_pipeline.h"
#include "castora/session/devices.h"
#include "foundation/app_record.h"
#include "platform/gl_window.h"
#include "capture_fixture.h"
#include "run_support.h"
#include "worker/FFWorker.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 450;
constexpr int kStartBoundMs = 20000;
using Clock = std::chrono::steady_clock;

bool shell(const std::string& command) {
    return runQuietly({"sh", "-c", command});
}

double secondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Every recording of the ingest, in the order the sessions began (nginx names them by the time).
std::vector<std::string> recordings(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The ingest's timeline of one broadcast over all its sessions' recordings: the newest media time and the
// bytes recorded. The publisher's time stamps run on across sessions, and nginx keeps them.
class IngestTimeline {
public:
    explicit IngestTimeline(std::string dir) : dir_(std::move(dir)) {}
    void read() {
        for (const auto& file : recordings(dir_))
            files_.try_emplace(file, file);
        newestMs_ = 0;
        bytes_ = 0;
        for (auto& [name, flv] : files_) {
            newestMs_ = std::max(newestMs_, flv.lastMs());
            bytes_ += flv.bytes();
        }
    }
    std::int64_t newestMs() const { return newestMs_; }
    std::uint64_t bytes() const { return bytes_; }
    size_t sessions() const { return files_.size(); }

private:
    std::string dir_;
    std::map<std::string, GrowingFlv> files_;
    std::int64_t newestMs_ = 0;
    std::uint64_t bytes_ = 0;
};

struct Packet {
    double pts;
    bool video;
    bool key;
};

// The packets of a recording in file order, per ffprobe.
std::vector<Packet> probePackets(const std::string& path) {
    std::vector<Packet> packets;
    std::istringstream in(runProgram({"ffprobe", "-v", "error", "-show_entries",
                                      "packet=codec_type,pts_time,flags", "-of", "csv=p=0", path}));
    std::string line;
    while (std::getline(in, line)) {
        // video,0.033000,K_
        const size_t a = line.find(','), b = line.find(',', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        packets.push_back({std::atof(line.substr(a + 1, b - a - 1).c_str()), line.compare(0, a, "video") == 0,
                           line.find('K', b) != std::string::npos});
    }
    return packets;
}

// What the recordings of one broadcast show after it ended: the largest gap in its video timeline across
// all sessions, and per session whether it opened with a key frame and how far its first audio lies from
// its first picture.
struct RecordedBroadcast {
    double largestVideoGap = 0;
    double largestAvOffsetMs = 0;
    bool everySessionOpensWithAKeyFrame = true;
    bool everySessionHasSound = true;
    size_t sessions = 0;
};

RecordedBroadcast examine(const std::string& dir) {
    RecordedBroadcast r;
    double lastVideo = -1;
    for (const auto& file : recordings(dir)) {
        const std::vector<Packet> packets = probePackets(file);
        double firstVideo = -1, firstAudio = -1;
        for (const Packet& p : packets) {
            if (p.video) {
                if (firstVideo < 0)
                    r.everySessionOpensWithAKeyFrame = r.everySessionOpensWithAKeyFrame && p.key;
                if (firstVideo < 0)
                    firstVideo = p.pts;
                if (lastVideo >= 0)
                    r.largestVideoGap = std::max(r.largestVideoGap, p.pts - lastVideo);
                lastVideo = p.pts;
            } else if (firstAudio < 0) {
                firstAudio = p.pts;
            }
        }
        // A session cut before it carried a picture shows nothing to a viewer.
        if (firstVideo < 0)
            continue;
        ++r.sessions;
        r.everySessionHasSound = r.everySessionHasSound && firstAudio >= 0;
        if (firstAudio >= 0)
            r.largestAvOffsetMs = std::max(r.largestAvOffsetMs, std::fabs(firstAudio - firstVideo) * 1000);
    }
    return r;
}

// The longest wait between two preview frames while it runs, sampled every 2 ms on a thread of its own.
class PreviewStallMeter {
public:
    PreviewStallMeter()
        : thread_([this] {
              unsigned long long shown = previewFramesShown.load();
              Clock::time_point at = Clock::now();
              while (!done_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  const unsigned long long now = previewFramesShown.load();
                  if (now != shown) {
                      shown = now;
                      at = Clock::now();
                  }
                  const double waited = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
                  longest_ = std::max(longest_.load(), waited);
              }
          }) {}
    ~PreviewStallMeter() { stop(); }
    double stop() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return longest_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<double> longest_{0};
    std::thread thread_;
};

class NetworkOutage : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("CASTORA_TEST_PRIVATE_NET") != "1")
            GTEST_SKIP() << "takes the loopback down: runs as its own entry in a private network namespace";
        ASSERT_NO_FATAL_FAILURE(openTestCapture(window_, kWidth, kHeight));
        shell("ip link set lo up");
        ASSERT_TRUE(server_.start()) << server_.error();
        timeline_ = IngestTimeline(server_.recordDir());
    }

    void TearDown() override {
        shell("ip link set lo up");
        stopUntilIdle();
        server_.stop();
    }

    // The preview, then a broadcast of `stream` until the ingest has recorded a few seconds of it.
    void startBroadcast(const std::string& stream) {
        capture(nullptr);
        ASSERT_TRUE(waitFor(
            [] {
                auto loading = feedback().loadingCopy();
                return loading.size() >= 2 && !loading.back();
            },
            kStartBoundMs))
            << log_.text();
        address_ = server_.base() + "/" + stream;
        capture(&address_);
        ASSERT_TRUE(waitFor(
            [&] {
                timeline_.read();
                return timeline_.newestMs() >= 4000;
            },
            kStartBoundMs))
            << log_.text();
    }

    // Samples the ingest's timeline every 100 ms for `seconds`: how far its newest media time lags
    // behind the newest the client handed its publishing output (the media clock, not the wall clock: a
    // loaded machine captures slower than real time).
    void sampleLag(double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::int64_t made = publishedMediaMs();
            timeline_.read();
            lags_.emplace_back(secondsSince(t0_), (made - timeline_.newestMs()) / 1000.0);
        }
    }

    // The lag while the link was good: the median of the samples so far.
    double baselineLag() const {
        std::vector<double> lags;
        for (const auto& [at, lag] : lags_)
            lags.push_back(lag);
        std::sort(lags.begin(), lags.end());
        return lags.empty() ? 0 : lags[lags.size() / 2];
    }

    // Stop: the broadcast ends (its recordings are whole) and the preview runs again.
    void endBroadcast() {
        stop(5000);
        ASSERT_TRUE(waitFor([] { return feedback().runningCopy().size() >= 2; }, kStartBoundMs))
            << log_.text();
        clientLoop().runSync([] {});
    }

    static std::vector<LinkStatus::State> statesSeen() {
        std::vector<LinkStatus::State> states;
        for (const auto& link : feedback().linksCopy())
            states.push_back(link.state);
        return states;
    }

    static bool seen(LinkStatus::State state) {
        const auto states = statesSeen();
        return std::find(states.begin(), states.end(), state) != states.end();
    }

    LogCapture log_;
    std::unique_ptr<PreviewWindow> window_;
    PrivateRtmpServer server_;
    std::string address_;
    IngestTimeline timeline_{""};
    Clock::time_point t0_ = Clock::now();
    std::vector<std::pair<double, double>> lags_;  // (s since t0_, media made less media recorded)
};

// A silent outage shorter than the detection bound: the broadcast stays up, the preview keeps drawing,
// the viewer's timeline resumes soon after the link returns with no stale backlog, every session opens
// at a key frame with its sound beside it, and the window never tells of a lost connection.
TEST_F(NetworkOutage, AFiveSecondOutageIsRiddenThroughAndTheDelayComesBack) {
    ASSERT_NO_FATAL_FAILURE(startBroadcast("outage5"));
    t0_ = Clock::now();
    sampleLag(6);
    const double baseline = baselineLag();

    PreviewStallMeter stallMeter;
    const unsigned long long framesBefore = previewFramesShown.load();
    ASSERT_TRUE(shell("ip link set lo down"));
    sampleLag(5);
    ASSERT_TRUE(shell("ip link set lo up"));
    const double upAt = secondsSince(t0_);
    const double previewStallMs = stallMeter.stop();
    EXPECT_GT(previewFramesShown.load(), framesBefore + 60) << "the preview stood still during the outage";

    const std::uint64_t bytesAtReturn = timeline_.bytes();
    ASSERT_TRUE(waitFor(
        [&] {
            sampleLag(0.05);
            return timeline_.bytes() > bytesAtReturn;
        },
        kStartBoundMs))
        << log_.text();
    const double bytesAgain = secondsSince(t0_) - upAt;
    sampleLag(8);

    // Back to within 0.5 s of the lag before the outage: the first sample after the return that is.
    double delayBack = -1;
    for (const auto& [at, lag] : lags_) {
        if (at > upAt && lag - baseline <= 0.5) {
            delayBack = at - upAt;
            break;
        }
    }
    ASSERT_NO_FATAL_FAILURE(endBroadcast());
    const RecordedBroadcast recorded = examine(server_.recordDir());

    std::printf("[ figure   ] outage 5 s: bytes again %.2f s after the return\n", bytesAgain);
    std::printf("[ figure   ] outage 5 s: largest video gap %.2f s over %zu sessions\n",
                recorded.largestVideoGap, recorded.sessions);
    if (delayBack >= 0)
        std::printf("[ figure   ] outage 5 s: added delay back to 0.5 s %.2f s after the return\n",
                    delayBack);
    std::printf("[ figure   ] outage 5 s: longest preview stall %.0f ms\n", previewStallMs);
    std::printf("[ figure   ] outage 5 s: audio against video at session starts %.0f ms\n",
                recorded.largestAvOffsetMs);
    EXPECT_GE(delayBack, 0) << "the added delay did not come back within 8 s\n" << log_.text();

    EXPECT_TRUE(feedback().warningsCopy().empty()) << feedback().warningsCopy().front() << "\n"
                                                   << log_.text();
    EXPECT_EQ(feedback().runningCopy(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(recorded.everySessionOpensWithAKeyFrame);
    EXPECT_TRUE(recorded.everySessionHasSound);
    // Each session's sound starts with its first picture: within two AAC frames of it.
    EXPECT_LE(recorded.largestAvOffsetMs, 40);
    // The window tells of a reconnect only when there was one.
    if (recorded.sessions == 1) {
        EXPECT_FALSE(seen(LinkStatus::State::Reconnecting) || seen(LinkStatus::State::Restored))
            << log_.text();
    } else {
        EXPECT_TRUE(seen(LinkStatus::State::Restored)) << log_.text();
    }
}

// An outage past the detection bound: the connection is given up and opened again once the link returns.
TEST_F(NetworkOutage, AThirtySecondOutageEndsInAFreshConnectionSoonAfterTheReturn) {
    ASSERT_NO_FATAL_FAILURE(startBroadcast("outage30"));
    ASSERT_TRUE(shell("ip link set lo down"));
    const auto downAt = Clock::now();
    // The lost connection is told within the detection bound (10 s after the last byte moved), with room
    // for a loaded machine; the figure is what the benchmark reads.
    EXPECT_TRUE(waitFor([] { return seen(LinkStatus::State::Reconnecting); }, 20000))
        << "the window did not tell of the lost connection\n"
        << log_.text();
    std::printf("[ figure   ] outage 30 s: lost connection told %.2f s after the link went down\n",
                secondsSince(downAt));
    std::this_thread::sleep_until(downAt + std::chrono::seconds(30));
    timeline_.read();
    const std::uint64_t bytesAtReturn = timeline_.bytes();
    ASSERT_TRUE(shell("ip link set lo up"));
    const auto upAt = Clock::now();
    ASSERT_TRUE(waitFor(
        [&] {
            timeline_.read();
            return timeline_.bytes() > bytesAtReturn;
        },
        kStartBoundMs))
        << log_.text();
    std::printf("[ figure   ] outage 30 s: publishing again %.2f s after the return\n", secondsSince(upAt));
    ASSERT_TRUE(waitFor([] { return feedback().linksCopy().back().state == LinkStatus::State::Restored; },
                        kStartBoundMs))
        << log_.text();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_NO_FATAL_FAILURE(endBroadcast());
    const RecordedBroadcast recorded = examine(server_.recordDir());
    std::printf("[ figure   ] outage 30 s: audio against video at session starts %.0f ms\n",
                recorded.largestAvOffsetMs);
    EXPECT_GE(recorded.sessions, 2u);
    EXPECT_TRUE(recorded.everySessionOpensWithAKeyFrame);
    EXPECT_TRUE(recorded.everySessionHasSound);
    EXPECT_LE(recorded.largestAvOffsetMs, 40);
    EXPECT_TRUE(feedback().warningsCopy().empty()) << feedback().warningsCopy().front() << "\n"
                                                   << log_.text();
}

}  // namespace
