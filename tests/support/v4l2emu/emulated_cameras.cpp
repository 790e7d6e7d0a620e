// SPDX-License-Identifier: GPL-3.0-or-later
// Device nodes and configuration of the emulated cameras.
#include "emulated_cameras.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace v4l2emu {

namespace {
// The video4linux major number; minors far above what a machine's own cameras get.
constexpr unsigned kMajor = 81;
// Nodes get minors 200, 201, … in the order they are added.
constexpr unsigned kFirstMinor = 200;
}  // namespace

bool preloaded() {
    // With RTLD_DEFAULT the marker symbol is found only when the emulator library is loaded into
    // this process.
    return dlsym(RTLD_DEFAULT, "castora_v4l2emu_loaded") != nullptr;
}

std::string notPreloadedMessage() {
    return std::string(
               "the V4L2 camera emulator is not loaded: run this test through ctest, or with LD_PRELOAD=") +
           V4L2EMU_LIBRARY;
}

EmulatedCameras::EmulatedCameras(const std::string& folder)
    : folder_(folder), config_(folder + "/cameras.conf") {
    // Emptied first so nodes and configuration from an earlier run do not linger; write then
    // leaves a configuration file before the variable points at it.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    write();
    setenv("CASTORA_V4L2EMU", config_.c_str(), 1);
}

EmulatedCameras::~EmulatedCameras() {
    unsetenv("CASTORA_V4L2EMU");
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(folder_, ec);
}

void EmulatedCameras::makeNode(const Node& node) {
    ::unlink(node.path.c_str());
    if (mknod(node.path.c_str(), S_IFCHR | 0660, makedev(kMajor, node.minor)) != 0)
        throw std::runtime_error("mknod " + node.path + ": " + std::strerror(errno) +
                                 " (the emulated cameras need root to make device nodes)");
}

std::string EmulatedCameras::add(const std::string& profile, const std::string& faults) {
    // The index and minor both follow nodes_.size(): the third add gives FOLDER/video2 with minor
    // 202.
    Node node{folder_ + "/video" + std::to_string(nodes_.size()), profile, faults,
              kFirstMinor + static_cast<unsigned>(nodes_.size())};
    makeNode(node);
    nodes_.push_back(node);
    write();
    return node.path;
}

void EmulatedCameras::setFaults(const std::string& path, const std::string& faults) {
    // An unknown path changes no node, but the configuration is still rewritten.
    for (auto& node : nodes_)
        if (node.path == path)
            node.faults = faults;
    write();
}

void EmulatedCameras::plug(const std::string& path) {
    for (const auto& node : nodes_)
        if (node.path == path)
            makeNode(node);
}

void EmulatedCameras::write() {
    // Replaced, not rewritten: the emulator notices a new file even within one clock tick.
    std::string temporary = config_ + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& node : nodes_)
            out << node.path << ' ' << node.profile << ' ' << node.faults << '\n';
    }
    // Renaming within the same folder replaces the configuration in one step, so the emulator
    // never reads a half-written file.
    std::filesystem::rename(temporary, config_);
}

}  // namespace v4l2emu
