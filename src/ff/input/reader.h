// SPDX-License-Identifier: GPL-3.0-or-later
// Reading one input file for the run: its optional reader thread and queue, pacing (-readrate, -re),
// looping (-stream_loop), and the time-stamp repairs applied to each packet before it is decoded or copied.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ff/input/av_ptr.h"
#include "ff/input/packet_queue.h"
#include "ff/input/packet_times.h"

struct SourceFile;
struct SourceStream;

namespace castora::input {

class FileReader {
public:
    // `loops`: -stream_loop (-1 for ever); `stream_scales`: the -itsscale of each of the file's streams.
    FileReader(SourceFile& file, int file_index, int loops, const std::vector<double>& stream_scales);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    int start_thread();
    void stop_thread();

    // Reads and handles one packet; at the end of the input, loops or drains the decoders. AVERROR(EAGAIN)
    // when nothing could be read now or the file has ended.
    int step();

private:
    struct StreamRepairs {
        WrapCorrection wrap;
        double scale = 1.0;
        int64_t min_pts = INT64_MAX;  // packets read, stream time base, with the loop offset
        int64_t max_pts = INT64_MIN;
    };

    int dispatch(AVPacket& pkt);
    void note_late_stream(const AVPacket& pkt);
    int read(AVPacket* into);
    bool held_back_by_rate() const;
    int rewind();
    int at_end(int status);
    std::optional<int> loop_back(int& status);
    int finish_streams(int status);
    int repair(SourceStream& ist, StreamRepairs& rs, AVPacket* pkt);
    void correct_wrap(SourceStream& ist, StreamRepairs& rs, AVPacket* pkt);
    void reader_thread();
    int read_one(AVPacket* into);
    int hand_over(PacketPtr& item, bool* wait_for_room);

    SourceFile& file_;
    const int index_;
    std::vector<StreamRepairs> repairs_;
    PacketPtr packet_;
    int64_t last_dts_ = AV_NOPTS_VALUE;  // microseconds, the last decoding time read from the file
    int warned_streams_ = 0;             // streams found after the open are reported once each
    LoopSpan loop_;                      // what the passes so far add to the time stamps
    int loops_left_;

    std::unique_ptr<PacketQueue> queue_;
    std::thread thread_;
    bool poll_ = false;  // the consumer does not wait for packets, the reader does not wait for room at first
};

}  // namespace castora::input
