// SPDX-License-Identifier: GPL-3.0-or-later
// The program's command line: --help, --version and --user-settings, read before any window or display
// is opened.
#pragma once

#include <optional>

struct CommandLine {
    bool userSettings = false;    // --user-settings: keep the settings in the user's configuration folder
    std::optional<int> exitCode;  // set when the program ends here: 0 after --help or --version, 2 on errors
};

// Reads argv. --help and --version print to standard output; an unknown option or an argument prints a
// message naming it to standard error. Qt's own options (-platform, -display, -style, ...) are accepted
// and left for the application object.
CommandLine readCommandLine(int argc, char** argv);
