// SPDX-License-Identifier: GPL-3.0-or-later
// The bounded queue between a file's reader thread and the loop that consumes its packets. The end of
// the input travels as the last item, carrying the status the reading ended with; a cancelled queue
// ends the waits on both sides at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "ff/input/av_ptr.h"

namespace castora::input {

class PacketQueue {
public:
    explicit PacketQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // Producer: moves the packet in. AVERROR(EAGAIN) when full and not waiting (the packet stays with
    // the caller), AVERROR_EOF once the consumer has cancelled.
    int put(PacketPtr& packet, bool wait);

    // Producer: nothing more will come. The consumer gets `status` (AVERROR_EOF or the read error) once
    // the packets before it are taken.
    void finish(int status);

    // Consumer: 0 with the next packet moved into `out`; AVERROR(EAGAIN) when empty and not waiting; the
    // end status once reached, on every call from then on; AVERROR_EOF after a cancel.
    int take(AVPacket* out, bool wait);

    // Consumer: the producer's puts fail from now on, every wait ends, queued packets are dropped.
    void cancel();

    size_t capacity() const { return capacity_; }

private:
    struct Item {
        PacketPtr packet;  // null for the end item
        int end_status = 0;
    };

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    size_t packets_ = 0;  // items_ less the end item
    const size_t capacity_;
    bool cancelled_ = false;
};

}  // namespace castora::input
