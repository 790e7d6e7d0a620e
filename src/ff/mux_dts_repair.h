// SPDX-License-Identifier: GPL-3.0-or-later
// The last correction a packet's time stamps get before it reaches the muxer: a decoding stamp that comes
// after the presentation stamp is replaced, and decoding stamps are kept rising (or at least not falling).
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

// What the muxer of one output stream accepts, settled when the stream is set up.
struct MuxDtsRules {
    bool format_has_timestamps = true;  // false for muxers that write no time stamps at all
    bool equal_dts_allowed = false;     // the muxer takes two packets with the same DTS
    bool ordered_media = true;          // audio, video or subtitles: the kinds whose DTS must not fall
    bool video = false;
};

// One stream's repair state: the DTS the muxer was last given. Time stamps are in the muxer's time base.
class MuxDtsRepair {
public:
    struct Step {
        int64_t pts = AV_NOPTS_VALUE;  // what to write
        int64_t dts = AV_NOPTS_VALUE;
        bool guessed = false;  // DTS was after PTS: both replaced by a guess
        int64_t given_pts = AV_NOPTS_VALUE, given_dts = AV_NOPTS_VALUE;  // as received, for the message
        bool raised = false;  // DTS fell below what the muxer accepts and was raised
        int64_t previous = AV_NOPTS_VALUE;
        int64_t fell_to = AV_NOPTS_VALUE;  // the DTS before it was raised (after any guess)
        bool loud = false;                 // a raise worth a warning: video, or more than two ticks back
    };

    explicit MuxDtsRepair(MuxDtsRules rules = {}) : rules_(rules) {}

    void set_rules(MuxDtsRules rules) { rules_ = rules; }

    // Repairs one packet and remembers its DTS (also an absent one, which starts the check afresh).
    Step apply(int64_t pts, int64_t dts);

    int64_t last_dts() const { return last_dts_; }

private:
    MuxDtsRules rules_;
    int64_t last_dts_ = AV_NOPTS_VALUE;
};
