// SPDX-License-Identifier: GPL-3.0-or-later
// The input level of a PulseAudio source, independent of any capture: a peak-detect record stream whose
// latest peak the level meter reads on its timer.
#pragma once

#include <memory>
#include <string>

namespace platform {

class PeakMeter {
public:
    PeakMeter();
    ~PeakMeter();

    // Binds to the source of `deviceName` (matched as the volume does). False when there is no sound
    // server, no such source, or the stream cannot start: errors are logged, an unmatched name is not.
    bool open(const std::string& deviceName);
    void close();
    bool isOpen() const;

    // The highest linear peak (0.0 to 1.0) since the last call; the previous value when nothing new came.
    // False when the stream has failed. Called on the GUI thread.
    bool readPeak(float& peak);

    PeakMeter(const PeakMeter&) = delete;
    PeakMeter& operator=(const PeakMeter&) = delete;

    struct Stream;  // defined in the source; public so the sound server's callbacks can reach it

private:
    std::unique_ptr<Stream> s_;
};

}  // namespace platform
