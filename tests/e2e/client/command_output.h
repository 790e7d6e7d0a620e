// SPDX-License-Identifier: GPL-3.0-or-later
// The standard output of a fixed test command (ffprobe, pactl), for checks against real tools.
#pragma once

#include <cstdio>
#include <string>

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p))
        out += buffer;
    pclose(p);
    return out;
}
