// SPDX-License-Identifier: GPL-3.0-or-later
// Packets an output stream holds while its file's header is not written yet (other streams of the file
// still wait for their first frame), with the growth limits of -max_muxing_queue_size and
// -muxing_queue_data_threshold.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

class MuxHoldQueue {
public:
    // Limits of one stream: past `byte_threshold` held bytes, the room may only grow up to `max_packets`.
    void set_limits(size_t max_packets, size_t byte_threshold) {
        max_packets_ = max_packets;
        byte_threshold_ = byte_threshold;
    }

    // Takes the packet's data (the packet is left blank) and returns 0; or returns kFull when the queue may
    // not grow for it, or AVERROR(ENOMEM).
    static constexpr int kFull = 1;
    int hold(AVPacket* pkt);

    // The oldest packet, or null when none is held.
    PacketPtr take();

    bool empty() const { return packets_.empty(); }
    size_t size() const { return packets_.size(); }
    size_t held_bytes() const { return bytes_; }
    size_t room() const { return room_; }

private:
    bool make_room(int incoming_size);

    std::deque<PacketPtr> packets_;
    size_t room_ = 8;  // grows by doubling when full
    size_t bytes_ = 0;
    size_t max_packets_ = 128;
    size_t byte_threshold_ = 50 * 1024 * 1024;
};
