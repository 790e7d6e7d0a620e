// What the output side keeps per output stream between packets: the packets held for the header, the DTS
// repair, and whether a stream copy has started.
#pragma once

#include "ff/mux_dts_repair.h"
#include "ff/mux_hold_queue.h"

struct OutputSideState {
    MuxHoldQueue held;
    MuxDtsRepair dts_repair;
    // A copy starts at its first accepted input packet; bitstream filters may give it out later.
    bool copy_started = false;
    bool filters_drained = false;  // the bitstream filters were told that no packet follows
};
