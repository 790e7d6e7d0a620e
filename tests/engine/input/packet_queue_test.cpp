// SPDX-License-Identifier: GPL-3.0-or-later
// The packet queue between a reader thread and its consumer: order, the end as the last item, a full
// queue, and a cancel that ends the waits of both sides.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ff/input/packet_queue.h"

using namespace castora::input;

namespace {

// A generous bound for a wait that must end; a failure, not a measurement.
constexpr auto kBound = std::chrono::seconds(20);

PacketPtr packet_at(int64_t pts) {
    PacketPtr p(av_packet_alloc());
    p->pts = pts;
    return p;
}

TEST(PacketQueue, GivesPacketsInOrderThenTheEndOnEveryCall) {
    PacketQueue queue(4);
    for (int64_t t : {10, 20, 30}) {
        PacketPtr p = packet_at(t);
        ASSERT_EQ(queue.put(p, false), 0);
        EXPECT_FALSE(p);  // moved into the queue
    }
    queue.finish(AVERROR(EIO));
    PacketPtr out(av_packet_alloc());
    for (int64_t t : {10, 20, 30}) {
        ASSERT_EQ(queue.take(out.get(), false), 0);
        EXPECT_EQ(out->pts, t);
        av_packet_unref(out.get());
    }
    EXPECT_EQ(queue.take(out.get(), true), AVERROR(EIO));
    EXPECT_EQ(queue.take(out.get(), false), AVERROR(EIO));
}

TEST(PacketQueue, EmptyQueueAsksAgainWithoutWaiting) {
    PacketQueue queue(2);
    PacketPtr out(av_packet_alloc());
    EXPECT_EQ(queue.take(out.get(), false), AVERROR(EAGAIN));
}

TEST(PacketQueue, FullQueueRefusesOrWaitsForRoom) {
    PacketQueue queue(1);
    PacketPtr first = packet_at(1);
    ASSERT_EQ(queue.put(first, false), 0);
    PacketPtr second = packet_at(2);
    EXPECT_EQ(queue.put(second, false), AVERROR(EAGAIN));
    ASSERT_TRUE(second);  // still the caller's

    auto waiting = std::async(std::launch::async, [&] { return queue.put(second, true); });
    PacketPtr out(av_packet_alloc());
    ASSERT_EQ(queue.take(out.get(), true), 0);
    EXPECT_EQ(out->pts, 1);
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    av_packet_unref(out.get());
    ASSERT_EQ(queue.take(out.get(), true), 0);
    EXPECT_EQ(out->pts, 2);
}

TEST(PacketQueue, CancelEndsTheWaitsOfBothSides) {
    PacketQueue full(1);
    PacketPtr p = packet_at(1);
    ASSERT_EQ(full.put(p, true), 0);
    PacketPtr blocked = packet_at(2);
    auto producer = std::async(std::launch::async, [&] { return full.put(blocked, true); });

    PacketQueue empty(1);
    auto consumer = std::async(std::launch::async, [&] {
        PacketPtr out(av_packet_alloc());
        return empty.take(out.get(), true);
    });

    full.cancel();
    empty.cancel();
    ASSERT_EQ(producer.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(consumer.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(producer.get(), AVERROR_EOF);
    EXPECT_EQ(consumer.get(), AVERROR_EOF);
    // the queued packet was dropped; nothing more goes in
    PacketPtr late = packet_at(3);
    EXPECT_EQ(full.put(late, false), AVERROR_EOF);
}

}  // namespace
