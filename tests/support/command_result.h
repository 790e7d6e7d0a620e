// SPDX-License-Identifier: GPL-3.0-or-later
// A shell command run to its end: its standard output, its standard error and its exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct CommandResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status; -1 when the command could not run or did not exit
};

// Runs `command` through the shell; its standard error goes through `errFile`, which is removed after.
inline CommandResult runCapturing(const std::string& command, const std::filesystem::path& errFile) {
    CommandResult r;
    FILE* p = popen((command + " 2>'" + errFile.string() + "'").c_str(), "r");
    if (!p)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        r.out.append(buffer, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errFile, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    r.err = s.str();
    std::filesystem::remove(errFile);
    return r;
}
