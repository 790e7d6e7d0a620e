// SPDX-License-Identifier: GPL-3.0-or-later
// Recording volume of a PulseAudio source, found from the microphone's name as the catalogue shows it.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct PulseSourceEntry {
    std::string name;         // PulseAudio's source name
    std::string description;  // what the user sees
};

// The source that `deviceName` means: an exact description or source name first, else the first source
// whose description occurs in the name or starts with it. Index into `sources`, or -1.
int matchPulseSource(const std::vector<PulseSourceEntry>& sources, const std::string& deviceName);

// How a volume operation ended; each failure is a different step, logged by the caller in its own words.
enum class VolumeResult {
    Ok,
    NoServer,            // the sound server cannot be reached
    NotFound,            // no source matches the name
    ControlsUnreadable,  // the source list (and with it the volumes) could not be read
    SetFailed,           // the server refused the new volume
};

// Reads the volume as 0..100 of the normal volume (average of the channels, clamped: a source boosted
// above the normal volume reads 100).
VolumeResult readSourceVolume(const std::string& deviceName, int& level);

// Sets every channel to level % of the normal volume (level clamped to 0..100).
VolumeResult writeSourceVolume(const std::string& deviceName, int level);

// The server's error code (pa_context_errno) of this thread's last failed operation, 0 when none.
int lastVolumeError();

}  // namespace platform
