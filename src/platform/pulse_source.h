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

// Reads the volume as 0..100 of the normal volume (average of the channels). False when there is no
// sound server, no such source or the query fails (logged).
bool readSourceVolume(const std::string& deviceName, int& level);

// Sets every channel to level % of the normal volume (level clamped to 0..100). False on failure (logged).
bool writeSourceVolume(const std::string& deviceName, int level);

}  // namespace platform
