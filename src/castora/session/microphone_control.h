// SPDX-License-Identifier: GPL-3.0-or-later
// The microphone without widgets: the source volume behind the slider, and the peak reading behind the
// level meter.
#pragma once

#include <memory>
#include <string>

namespace platform {
class PeakMeter;
}

// level >= 0: sets the volume of the source `name` (1 on success); level < 0: reads it (0..100).
// 0 on every failure, each failed step logged. Any thread.
int micLevel(const std::string& name, int level);

// One microphone's peak reading, bound to one source at a time. Used from one thread.
class MicrophonePeak {
public:
    MicrophonePeak();
    ~MicrophonePeak();

    // Binds to the source `name`, dropping any earlier binding; false (logged) when it cannot.
    bool bind(const std::string& name);
    void unbind();
    bool bound() const;
    // The highest linear peak (0.0 to 1.0) since the last read; false (logged) when the stream failed.
    bool read(float& peak);

    MicrophonePeak(const MicrophonePeak&) = delete;
    MicrophonePeak& operator=(const MicrophonePeak&) = delete;

private:
    std::unique_ptr<platform::PeakMeter> meter_;
};
