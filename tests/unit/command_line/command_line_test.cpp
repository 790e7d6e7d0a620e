// SPDX-License-Identifier: GPL-3.0-or-later
// castora --help, --version and bad arguments: answered with no display and no window, with the usual exit
// statuses (0, and 2 for errors), and without touching the previous run's log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../../support/command_result.h"

namespace {

using Result = CommandResult;

// Planted as the earlier run's log before every run; the last test compares the file with it byte
// for byte, so any truncation or added line shows.
constexpr const char* kPreviousLog = "2026-01-01 10:00:00 INFO main.cpp(1):1 main: the previous run\n\r\n";

// Runs the client without DISPLAY or WAYLAND_DISPLAY: opening a window would fail the run. Its log folder
// holds a previous run's log; `logAfter` receives that file as the run left it.
Result runClient(const std::string& args, std::string* logAfter = nullptr) {
    // The folder is named after this test process's id, so test programs running at once do not
    // share it; each call reuses and then removes it.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("castora-command-line." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path log = dir / "nvcastora.log";
    // Rewritten before each run, so a case that changed the file cannot affect the next case.
    std::ofstream(log, std::ios::binary) << kPreviousLog;
    // Owner read and write only, mode 0600.
    std::filesystem::permissions(log,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // One shell line: env -u drops both display variables so opening a window would fail, TMPDIR
    // points at the folder holding the planted log, and stderr is captured into a file in the same
    // folder.
    Result r = runCapturing("env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR='" + dir.string() + "' '" +
                                CASTORA_CLIENT_BINARY + "' " + args,
                            dir / "stderr");
    // Read back before remove_all deletes the folder.
    if (logAfter) {
        std::ifstream in(log, std::ios::binary);
        logAfter->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    return r;
}

TEST(CommandLine, HelpAndVersionPrintWithoutADisplay) {
    // Built from the CASTORA_VERSION macro, so the expected line follows whatever version the
    // build defines.
    const std::string version = std::string("castora ") + CASTORA_VERSION + "\n";
    struct Case {
        const char* args;
        std::string outStart;
    } cases[] = {
        {"--help", "Usage: castora [options]\n"},
        {"-h", "Usage: castora [options]\n"},
        {"--version", version},
        {"-v", version},
        // Qt's own options are accepted and left for the application object.
        {"-platform offscreen --version", version},
        {"-display :9 -style fusion -reverse --version", version},
    };
    for (const auto& c : cases) {
        Result r = runClient(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        // Only the start of stdout is compared; the help text's later contents are checked
        // separately below.
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart) << c.args;
        EXPECT_EQ(r.err, "") << c.args;
    }
    Result versionRun = runClient("--version");
    EXPECT_NE(versionRun.out.find("License GPL-3.0-or-later"), std::string::npos) << versionRun.out;
    Result help = runClient("--help");
    // The help must list the settings option, the short and long version forms, and the
    // configuration folder spelled with its XDG default.
    for (const char* part : {"--user-settings", "-v, --version", "${XDG_CONFIG_HOME:-~/.config}/castora/"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    EXPECT_EQ(help.out.find("-platform"), std::string::npos) << "Qt's options stay out of the help";
}

TEST(CommandLine, BadArgumentsEndWithStatusTwoAndAMessage) {
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"--bogus", "castora: Unknown option 'bogus'.\n"},
        {"-x", "castora: Unknown option 'x'.\n"},
        {"--version=2", "castora: Unexpected value after '--version'.\n"},
        {"-platform", "castora: Missing value after '-platform'.\n"},
        {"stray", "castora: unexpected argument 'stray'\n"},
        {"--user-settings stray", "castora: unexpected argument 'stray'\n"},
    };
    // Every bad argument gives status 2, nothing on stdout, and on stderr exactly its own message
    // followed by the same hint line.
    for (const auto& c : cases) {
        Result r = runClient(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, std::string(c.message) + "Try 'castora --help' for more information.\n") << c.args;
    }
}

TEST(CommandLine, QueriesAndBadArgumentsLeaveThePreviousLogAsItWas) {
    // Covers both query kinds in short and long form and both kinds of error: an unknown option
    // and a stray argument.
    for (const char* args : {"--help", "-h", "--version", "-v", "--bogus", "stray"}) {
        std::string log;
        Result r = runClient(args, &log);
        // Any status but -1 is accepted, since the help runs end with 0 and the bad ones with 2;
        // the check that matters is the log comparison.
        EXPECT_NE(r.status, -1) << args;
        EXPECT_EQ(log, kPreviousLog) << args << ": the previous run's log was emptied or written";
    }
}

}  // namespace
