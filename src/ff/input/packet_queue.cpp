// SPDX-License-Identifier: GPL-3.0-or-later
// The bounded packet queue between a reader thread and its consumer (see packet_queue.h).
#include "ff/input/packet_queue.h"

namespace castora::input {

// The packet is moved only once there is room, so on EAGAIN or EOF the caller still owns it.
int PacketQueue::put(PacketPtr& packet, bool wait) {
    std::unique_lock hold(lock_);
    // Only packets count against capacity, not the end item, so finish can always append without
    // waiting.
    while (!cancelled_ && packets_ >= capacity_) {
        if (!wait)
            return AVERROR(EAGAIN);
        changed_.wait(hold);
    }
    if (cancelled_)
        return AVERROR_EOF;
    items_.push_back(Item{std::move(packet), 0});
    ++packets_;
    changed_.notify_all();
    return 0;
}

void PacketQueue::finish(int status) {
    std::lock_guard hold(lock_);
    // Zero or a positive status becomes AVERROR_EOF, so the consumer always sees a negative end
    // status.
    items_.push_back(Item{nullptr, status < 0 ? status : AVERROR_EOF});
    changed_.notify_all();
}

int PacketQueue::take(AVPacket* out, bool wait) {
    std::unique_lock hold(lock_);
    while (!cancelled_ && items_.empty()) {
        if (!wait)
            return AVERROR(EAGAIN);
        changed_.wait(hold);
    }
    // Cancellation is checked before the items, so it overrides a queued end status.
    if (cancelled_)
        return AVERROR_EOF;
    Item& next = items_.front();
    if (!next.packet)
        return next.end_status;  // the end stays at the front
    av_packet_move_ref(out, next.packet.get());
    items_.pop_front();
    --packets_;
    // This wakes a producer that is blocked in put on a full queue.
    changed_.notify_all();
    return 0;
}

void PacketQueue::cancel() {
    std::deque<Item> dropped;
    {
        std::lock_guard hold(lock_);
        cancelled_ = true;
        // Queued packets move into a local deque, so they are freed after the lock is released.
        dropped.swap(items_);
        packets_ = 0;
        changed_.notify_all();
    }
}

}  // namespace castora::input
