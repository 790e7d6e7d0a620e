// SPDX-License-Identifier: GPL-3.0-or-later
// What an emulated camera offers (read from a profile file) and the faults a configuration line adds.
#pragma once

#include <linux/videodev2.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace v4l2emu {

// A frame interval: numerator / denominator seconds.
struct Fract {
    std::uint32_t num = 0;
    std::uint32_t den = 0;
};

// The frame intervals of one size: a discrete list (fastest first) or one continuous range.
struct Rates {
    std::vector<Fract> discrete;
    bool continuous = false;
    Fract shortest;  // continuous: 1 / highest rate
    Fract longest;   // continuous: 1 / lowest rate
};

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Rates rates;
};

// Stepwise sizes: every size from min to max in steps, all with the same rates.
struct StepwiseSizes {
    std::uint32_t minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0, stepWidth = 1, stepHeight = 1;
    Rates rates;
};

struct Format {
    std::uint32_t fourcc = 0;
    std::string description;
    bool compressed = false;
    std::vector<FrameSize> sizes;  // discrete sizes, or
    bool stepwise = false;
    StepwiseSizes steps;  // when stepwise
};

struct Profile {
    std::string card;
    std::string driver = "uvcvideo";
    std::string bus;
    bool metadataOnly = false;  // the metadata node a UVC camera has beside its capture node
    std::vector<Format> formats;
};

struct Faults {
    bool busy = false;  // another program holds the camera: S_FMT, S_PARM, REQBUFS, STREAMON fail EBUSY
    std::vector<std::uint32_t> refused;  // S_FMT fails EINVAL for these formats
    bool refuseAll = false;              // ... or for every format
    long unplugAfter = -1;               // frames captured before the camera is unplugged; -1 never
    long firstFrameMs = -1;              // delay of the first frame after STREAMON; -1: one frame interval
    long dropEvery = 0;                  // every Nth frame slot is lost (a sequence gap); 0 never
    bool clockStamp = false;             // each picture carries its capture moment (clock_stamp.h)
};

// One configured device node.
struct NodeConfig {
    std::string node;
    dev_t rdev = 0;
    std::string profilePath;
    Profile profile;
    Faults faults;
};

// Parses a profile file; false with `error` set ("FILE:LINE: why") when it cannot be read or is wrong.
bool loadProfile(const std::string& path, Profile& profile, std::string& error);

// Parses a configuration file: one line per node, "NODE PROFILE [FAULT...]". A profile without a slash
// is a name from `profileDir` ("laptop" is PROFILE_DIR/laptop.txt), a relative path is taken from the
// configuration file's folder. A missing node is left out (unplugged); a node that is not a character
// device is an error.
bool loadConfig(const std::string& path, const std::string& profileDir, std::vector<NodeConfig>& nodes,
                std::string& error);

std::uint32_t fourccOf(const std::string& text);
std::string fourccText(std::uint32_t fourcc);

}  // namespace v4l2emu
