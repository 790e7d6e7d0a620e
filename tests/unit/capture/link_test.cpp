// SPDX-License-Identifier: GPL-3.0-or-later
// The broadcast's link: acknowledged bytes read from the kernel for real loopback connections, the
// rate window and link states on a clock of the test's own, and the watch that shows them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "castora/session/capture_monitor.h"
#include "castora/session/link_meter.h"
#include "client_loop.h"
#include "recording_feedback.h"

namespace {

using Clock = LinkWatch::Clock;
using State = LinkStatus::State;
using namespace std::chrono_literals;

// A listening loopback socket standing in for the ingest; the test decides when it reads.
class LoopbackIngest {
public:
    LoopbackIngest() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        socklen_t length = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackIngest() {
        for (int fd : fds_)
            close(fd);
        close(listener_);
    }
    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/key"; }

    // A connection of "the client" (this process) and the ingest's end of it.
    std::pair<int, int> connectClient() {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int server = accept(listener_, nullptr, nullptr);
        fds_.push_back(server);
        return {client, server};
    }

    static void drain(int fd, size_t bytes) {
        std::vector<char> buffer(65536);
        while (bytes > 0) {
            ssize_t n = read(fd, buffer.data(), std::min(bytes, buffer.size()));
            if (n <= 0)
                return;
            bytes -= static_cast<size_t>(n);
        }
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fds_;
};

void send(int fd, size_t bytes) {
    std::vector<char> data(bytes, 'x');
    size_t sent = 0;
    while (sent < bytes) {
        ssize_t n = write(fd, data.data() + sent, bytes - sent);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

TEST(LinkMeter, CountsWhatTheIngestAcknowledgedAcrossReconnects) {
    LoopbackIngest ingest;
    LinkMeter meter;
    ASSERT_TRUE(meter.open(ingest.url()));
    EXPECT_EQ(meter.ackedBytes(), 0u);

    auto [first, firstPeer] = ingest.connectClient();
    send(first, 100000);
    LoopbackIngest::drain(firstPeer, 100000);
    ASSERT_TRUE(waitFor([&] { return meter.ackedBytes() == 100000; }, 5000)) << meter.ackedBytes();
    EXPECT_EQ(meter.connections(), 1);
    close(first);  // the connection fails: its bytes stay counted

    auto [second, secondPeer] = ingest.connectClient();
    send(second, 30000);
    LoopbackIngest::drain(secondPeer, 30000);
    ASSERT_TRUE(waitFor([&] { return meter.ackedBytes() == 130000; }, 5000)) << meter.ackedBytes();
    EXPECT_EQ(meter.connections(), 1);

    // Another port of the same host is not the ingest.
    LoopbackIngest other;
    auto [stranger, strangerPeer] = other.connectClient();
    send(stranger, 5000);
    LoopbackIngest::drain(strangerPeer, 5000);
    EXPECT_EQ(meter.ackedBytes(), 130000u);
    close(second);
    close(stranger);
}

// The probe answers while the ingest listens and not once it is gone; its connection is never taken for
// the broadcast's, and a connection that moves its bytes is never stuck (nothing to abort).
TEST(LinkMeter, AProbeAnswersOnlyWhileTheIngestListensAndIsNotCounted) {
    auto ingest = std::make_unique<LoopbackIngest>();
    LinkMeter meter;
    ASSERT_TRUE(meter.open(ingest->url()));
    auto [client, peer] = ingest->connectClient();
    send(client, 20000);
    LoopbackIngest::drain(peer, 20000);
    ASSERT_TRUE(waitFor([&] { return meter.ackedBytes() == 20000; }, 5000)) << meter.ackedBytes();

    meter.startProbe();
    ASSERT_TRUE(waitFor([&] { return meter.probeAnswered(); }, 5000));
    meter.startProbe();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // answered by the kernel, not yet asked
    EXPECT_EQ(meter.ackedBytes(), 20000u);
    EXPECT_EQ(meter.connections(), 1);
    EXPECT_FALSE(meter.stuck());
    EXPECT_FALSE(meter.abortStuck());
    close(client);

    const std::string url = ingest->url();
    ingest.reset();  // nothing listens on the port any more
    ASSERT_TRUE(meter.open(url));
    for (int i = 0; i < 5; ++i) {
        meter.startProbe();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(meter.probeAnswered());
    }
}

TEST(LinkMeter, AnAddressThatDoesNotResolveIsRefused) {
    LinkMeter meter;
    EXPECT_FALSE(meter.open("rtmp://host.invalid/live/key"));
    EXPECT_FALSE(meter.open("not a url"));
}

// One step of a watched broadcast: time advances by `after`, the acknowledged count grows by `bytes`,
// the engine may tell of a reconnect; then the report's bitrate and any new state are checked.
struct Step {
    std::chrono::milliseconds after;
    std::uint64_t bytes;
    enum { None, Failed, Reconnected } notice = None;
    std::string bitrate;
    std::vector<State> states = {};  // the state changes this step reports (none or one)
    int attempt = 0;
    bool lost = false;
    bool started = true;  // for a loss: media had reached the ingest
};

struct WatchCase {
    const char* name;
    bool endOnStall;
    std::vector<Step> steps;
};

void PrintTo(const WatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Watch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watch, ReportsBitrateStatesAndLossOnItsOwnClock) {
    LinkWatch watch;
    Clock::time_point now{};
    watch.start(now, GetParam().endOnStall);
    std::uint64_t total = 0;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        now += step.after;
        total += step.bytes;
        if (step.notice == Step::Failed)
            watch.reconnectFailed(1);
        else if (step.notice == Step::Reconnected)
            watch.reconnected();
        LinkWatch::Report r = watch.tick(now, total);
        EXPECT_EQ(r.bitrate, step.bitrate);
        EXPECT_EQ(r.statusChanged, !step.states.empty());
        if (r.statusChanged && !step.states.empty()) {
            EXPECT_EQ(r.status.state, step.states.front());
            EXPECT_EQ(r.status.attempt, step.attempt);
        }
        EXPECT_EQ(r.lost, step.lost);
        if (r.lost) {
            EXPECT_EQ(r.everMoved, step.started);
        }
    }
}

// 125000 bytes a second is 1000 kbit/s.
INSTANTIATE_TEST_SUITE_P(
    Links, Watch,
    ::testing::Values(WatchCase{"SteadyLinkShowsWhatLeftOverTheLastTwoSeconds",
                                false,
                                {{0ms, 0, Step::None, "N/A"},
                                 {500ms, 62500, Step::None, "1000 kbps"},
                                 {500ms, 62500, Step::None, "1000 kbps"},
                                 {1000ms, 62500, Step::None, "750 kbps"},
                                 {1000ms, 62500, Step::None, "500 kbps"}}},
                      WatchCase{"StallReadsZeroThenTheLinkComesBack",
                                false,
                                {{0ms, 0, Step::None, "N/A"},
                                 {500ms, 62500, Step::None, "1000 kbps"},
                                 {1000ms, 0, Step::None, "333 kbps"},
                                 {500ms, 0, Step::None, "0 kbps", {State::Stalled}},
                                 {1000ms, 0, Step::None, "0 kbps"},
                                 {500ms, 62500, Step::None, "250 kbps", {State::Up}}}},
                      WatchCase{"ReconnectAttemptsCountUpAndARestoreEndsThem",
                                false,
                                {{0ms, 0, Step::None, "N/A"},
                                 {500ms, 62500, Step::None, "1000 kbps"},
                                 {1000ms, 0, Step::Failed, "333 kbps", {State::Reconnecting}, 2},
                                 {1000ms, 0, Step::Failed, "0 kbps", {State::Reconnecting}, 3},
                                 {1000ms, 62500, Step::Reconnected, "250 kbps", {State::Restored}},
                                 {1500ms, 0, Step::None, "0 kbps", {State::Stalled}},
                                 {500ms, 0, Step::Failed, "0 kbps", {State::Reconnecting}, 2}}},
                      WatchCase{"EndingOnAStallReportsTheLossOnceAfterTenSeconds",
                                true,
                                {{0ms, 0, Step::None, "N/A"},
                                 {500ms, 62500, Step::None, "1000 kbps"},
                                 {9000ms, 0, Step::None, "0 kbps", {State::Stalled}},
                                 {999ms, 0, Step::None, "0 kbps"},
                                 {1ms, 0, Step::None, "0 kbps", {}, 0, true},
                                 {1000ms, 0, Step::None, "0 kbps"}}},
                      // A server that accepts and never answers took the handshake's first 1537 bytes:
                      // the broadcast never started, whether the bytes came before the first sample or
                      // after it.
                      WatchCase{"AHandshakeAloneIsNoStartWhenTheFirstSampleSawIt",
                                true,
                                {{0ms, 1537, Step::None, "N/A"},
                                 {9999ms, 0, Step::None, "N/A"},
                                 {1ms, 0, Step::None, "N/A", {}, 0, true, false}}},
                      WatchCase{"AHandshakeAloneIsNoStartWhenItCameAfterTheFirstSample",
                                true,
                                {{0ms, 0, Step::None, "N/A"},
                                 {250ms, 1537, Step::None, "N/A"},
                                 {9999ms, 0, Step::None, "N/A"},
                                 {1ms, 0, Step::None, "N/A", {}, 0, true, false}}},
                      WatchCase{"ReconnectingNeverCountsAStallAsLoss",
                                false,
                                {{0ms, 0, Step::None, "N/A"}, {60000ms, 0, Step::None, "N/A"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The watch on the real kernel count: the figures show the bytes that reached a loopback "ingest", and
// read 0 with the link stalled once the ingest stops reading and the buffers fill.
TEST(BroadcastWatch, FiguresFollowTheBytesThatLeftAndAStallShowsWithinTwoSeconds) {
    setCaptureListener(&feedback());
    feedback().clear();
    LoopbackIngest ingest;
    watchBroadcast(11, ingest.url(), false, [](const char*) {});
    captureStatLine("frame=  150 fps= 30 q=28.0 size=N/A time=00:00:05.00 bitrate=N/A speed=1x    \r", 0);
    auto [client, peer] = ingest.connectClient();
    auto showsRate = [] {
        auto labels = feedback().labelsCopy();
        return !labels.empty() && labels.back().first == "30" &&
               labels.back().second.find(" kbps") != std::string::npos && labels.back().second != "0 kbps";
    };
    bool moving = false;
    for (int i = 0; i < 100 && !moving; ++i) {
        send(client, 20000);
        LoopbackIngest::drain(peer, 20000);
        moving = waitFor(showsRate, 20);
    }
    ASSERT_TRUE(moving) << "the sent bytes never reached the figures";

    // The ingest stops reading: the client's writes fill both buffers, then nothing moves.
    fcntl(client, F_SETFL, O_NONBLOCK);
    std::vector<char> data(65536, 'x');
    while (write(client, data.data(), data.size()) > 0) {
    }
    ASSERT_TRUE(waitFor(
        [] {
            auto labels = feedback().labelsCopy();
            auto links = feedback().linksCopy();
            return labels.back().second == "0 kbps" && !links.empty() && links.back().state == State::Stalled;
        },
        8000))
        << feedback().labelsCopy().back().second;
    endBroadcastWatch(11);
    close(client);
    feedback().clear();
}

}  // namespace
