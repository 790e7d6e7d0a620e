// SPDX-License-Identifier: GPL-3.0-or-later
// Microphone discovery through PulseAudio: the server's sources, monitors of outputs left out.
#pragma once

#include <string>
#include <vector>

struct PulseSource {
    std::string name;         // what the engine's pulse input opens
    std::string description;  // the name shown and saved
};

// Fills `sources` in the server's order and returns true; returns false with the reason in `whyNot`
// when no server answers within `timeoutMs` (no server is spawned for this).
bool listPulseSources(std::vector<PulseSource>& sources, std::string& whyNot, int timeoutMs = 3000);
