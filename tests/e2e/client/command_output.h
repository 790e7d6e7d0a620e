// SPDX-License-Identifier: GPL-3.0-or-later
// What a client test reads from the system around it: the standard output of a fixed test command
// (ffprobe, pactl), for checks against real tools; a whole file; an environment variable.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The variable's value; empty when it is not set.
inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
