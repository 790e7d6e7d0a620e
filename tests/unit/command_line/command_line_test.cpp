// castora --help, --version and bad arguments: answered with no display and no window, with the usual exit
// statuses (0, and 2 for errors).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../support/command_result.h"

namespace {

using Result = CommandResult;

// Runs the client without DISPLAY or WAYLAND_DISPLAY: opening a window would fail the run.
Result runClient(const std::string& args) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("castora-command-line." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    Result r = runCapturing("env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR='" + dir.string() + "' '" +
                                CASTORA_CLIENT_BINARY + "' " + args,
                            dir / "stderr");
    std::filesystem::remove_all(dir);
    return r;
}

TEST(CommandLine, HelpAndVersionPrintWithoutADisplay) {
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
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart) << c.args;
        EXPECT_EQ(r.err, "") << c.args;
    }
    Result versionRun = runClient("--version");
    EXPECT_NE(versionRun.out.find("License GPL-3.0-or-later"), std::string::npos) << versionRun.out;
    Result help = runClient("--help");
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
    for (const auto& c : cases) {
        Result r = runClient(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, std::string(c.message) + "Try 'castora --help' for more information.\n") << c.args;
    }
}

}  // namespace
