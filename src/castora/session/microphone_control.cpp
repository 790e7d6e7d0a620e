// SPDX-License-Identifier: GPL-3.0-or-later
// Microphone control on PulseAudio: the source volume and a peak-detect stream.
#include "castora/session/microphone_control.h"

#include "foundation/log.h"
#include "platform/peak_meter.h"
#include "platform/pulse_source.h"

namespace {

// The steps of a volume operation that failed, each with its own line, as the mixer's steps had.
int volumeFailed(platform::VolumeResult result, const std::string& name) {
    // Ok gives 1, the write's success value. NoServer and NotFound break out to the shared "mixer
    // not found" line; the other failures return from their own case. Every failure returns 0.
    switch (result) {
        case platform::VolumeResult::Ok:
            return 1;
        case platform::VolumeResult::NoServer:
            writeLog(__FILE__, __LINE__, "getMixerByName", LOG_ERROR, "mixerOpen: %d",
                     platform::lastVolumeError());
            break;
        case platform::VolumeResult::NotFound:
            break;
        case platform::VolumeResult::ControlsUnreadable:
            writeLog(__FILE__, __LINE__, "mixerGetControls", LOG_ERROR, "mixerGetLineControls: %d",
                     platform::lastVolumeError());
            writeLog(__FILE__, __LINE__, "micLevel", LOG_ERROR, "mixerGetControls error");
            return 0;
        case platform::VolumeResult::SetFailed:
            writeLog(__FILE__, __LINE__, "micLevel", LOG_ERROR, "mixerSetControlDetails: %d",
                     platform::lastVolumeError());
            return 0;
    }
    writeLog(__FILE__, __LINE__, "micLevel", LOG_ERROR, "mixer not found: '%s'", name.c_str());
    return 0;
}

}  // namespace

int micLevel(const std::string& name, int level) {
    WRITE_LOG(LOG_INFO, "set volume for '%s', level=%d", name.c_str(), level);
    if (level < 0) {
        int read = 0;
        platform::VolumeResult result = platform::readSourceVolume(name, read);
        // Only an Ok read returns the volume read; any other result goes through volumeFailed,
        // which logs it and gives 0.
        return result == platform::VolumeResult::Ok ? read : volumeFailed(result, name);
    }
    WRITE_LOG(LOG_INFO, "mic set to: %d", level);
    return volumeFailed(platform::writeSourceVolume(name, level), name);
}

// Both are defaulted here rather than in the header, because the header only forward-declares
// PeakMeter and the unique_ptr member needs the complete type to be destroyed.
MicrophonePeak::MicrophonePeak() = default;
MicrophonePeak::~MicrophonePeak() = default;

// The meter's lines carry the names the log's readers know: micActivate and the timer's WndLevelProc.
bool MicrophonePeak::bind(const std::string& name) {
    writeLog(__FILE__, __LINE__, "micActivate", LOG_INFO, "mic activating: %s", name.c_str());
    // The earlier meter is released before the new one opens, so a failed open leaves the object
    // unbound rather than still on the old source.
    unbind();
    auto meter = std::make_unique<platform::PeakMeter>();
    if (!meter->open(name))
        return false;
    // The meter is kept only once open succeeded, so bound() being true always means an opened
    // meter.
    meter_ = std::move(meter);
    writeLog(__FILE__, __LINE__, "micActivate", LOG_INFO, "mic activated: %s, start timer", name.c_str());
    return true;
}

void MicrophonePeak::unbind() {
    meter_.reset();
}

bool MicrophonePeak::bound() const {
    return meter_ != nullptr;
}

bool MicrophonePeak::read(float& peak) {
    if (!meter_)
        return false;
    // A failed read logs and returns false but keeps the binding; dropping it is left to the
    // caller.
    if (!meter_->readPeak(peak)) {
        writeLog(__FILE__, __LINE__, "WndLevelProc", LOG_ERROR, "hr error: %d", -1);
        return false;
    }
    return true;
}
