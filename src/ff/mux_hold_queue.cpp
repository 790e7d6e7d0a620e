// SPDX-License-Identifier: GPL-3.0-or-later
// Packets held until the file header is written; see mux_hold_queue.h.
#include "ff/mux_hold_queue.h"

#include <algorithm>

extern "C" {
#include <libavutil/error.h>
}

bool MuxHoldQueue::make_room(int incoming_size) {
    if (packets_.size() < room_)
        return true;
    size_t wanted = room_ * 2;
    // Small packets may pile up freely; once the data held is large, the packet count is capped.
    if (bytes_ + (size_t)std::max(incoming_size, 0) > byte_threshold_)
        wanted = std::min(wanted, max_packets_);
    if (wanted <= room_)
        return false;
    room_ = wanted;
    return true;
}

int MuxHoldQueue::hold(AVPacket* pkt) {
    if (!make_room(pkt->size))
        return kFull;
    PacketPtr kept(av_packet_alloc());
    // A packet that borrows its data gets its own copy: the lender may reuse the buffer at once.
    if (!kept || av_packet_make_refcounted(pkt) < 0)
        return AVERROR(ENOMEM);
    av_packet_move_ref(kept.get(), pkt);
    bytes_ += (size_t)kept->size;
    packets_.push_back(std::move(kept));
    return 0;
}

PacketPtr MuxHoldQueue::take() {
    if (packets_.empty())
        return nullptr;
    PacketPtr first = std::move(packets_.front());
    packets_.pop_front();
    bytes_ -= (size_t)first->size;
    return first;
}
