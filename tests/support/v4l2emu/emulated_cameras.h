// SPDX-License-Identifier: GPL-3.0-or-later
// Test set-up for the V4L2 camera emulator: real character-device nodes in a private folder and the
// configuration that makes the preloaded emulator answer for them.
#pragma once

#include <string>
#include <vector>

namespace v4l2emu {

// The emulator library is loaded into this process (LD_PRELOAD).
bool preloaded();
// What a test that needs the emulator reports when it is not loaded.
std::string notPreloadedMessage();

class EmulatedCameras {
public:
    // Makes `folder` (emptied first) and points $CASTORA_V4L2EMU at its configuration file.
    explicit EmulatedCameras(const std::string& folder);
    // Removes the nodes and the configuration and unsets $CASTORA_V4L2EMU.
    ~EmulatedCameras();
    EmulatedCameras(const EmulatedCameras&) = delete;
    EmulatedCameras& operator=(const EmulatedCameras&) = delete;

    // Adds the node FOLDER/videoN (N counts from 0) with a profile (a name from the profiles folder)
    // and faults ("busy", "refuse=YUYV", "unplug-after=60", ...). Returns the node's path.
    std::string add(const std::string& profile, const std::string& faults = "");
    // Changes the faults of a node; the emulator reads them at the next open.
    void setFaults(const std::string& node, const std::string& faults);
    // Makes the node again after the emulator unplugged (removed) it.
    void plug(const std::string& node);

    const std::string& folder() const { return folder_; }
    const std::string& config() const { return config_; }

private:
    struct Node {
        std::string path, profile, faults;
        unsigned minor;
    };
    void makeNode(const Node& node);
    void write();

    std::string folder_, config_;
    std::vector<Node> nodes_;
};

}  // namespace v4l2emu
