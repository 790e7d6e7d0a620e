// SPDX-License-Identifier: GPL-3.0-or-later
// The child-process runner, ending processes by name, and finding a process's window.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "worker/process.h"
#include "worker_harness.h"

// Passed to posix_spawn so the spawned copies inherit this process's environment.
extern char** environ;

namespace {

// Exit text expected for both the CameraBusy and NoVideo patterns.
const char* const kCameraBusy = "Камера не доступна. Закройте другие приложения, использующие камеру";

// A runner whose callbacks record what they receive; the callbacks may run on the reader thread.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> exits;
    std::string data;

    // Replaces all three callbacks; each write happens under the mutex because the reader thread
    // can call them while the test thread reads.
    void attach(ChildProcess& process) {
        process.onLine = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
        process.onExit = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            exits.push_back(text);
        };
        process.onData = [this](const std::string& chunk) {
            std::lock_guard<std::mutex> lock(mutex);
            data += chunk;
        };
    }
    size_t exitCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return exits.size();
    }
};

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ensureWorker(); }
};

// The program writes "first\r\nsecond" and ends by itself. onLine gets both lines without the CR,
// process.lines holds only "first", output drops the CR, onData gets the raw bytes, and a normal
// exit reports an empty text.
TEST_F(ProcessTest, ProgramThatExitsByItselfDeliversLinesAndEnds) {
    // CR LF between the lines, no line feed after the last one.
    ChildProcess process("printf 'first\\r\\nsecond'");
    Recorded recorded;
    recorded.attach(process);
    ASSERT_TRUE(process.Start());
    // Start has already stored a positive pid by the time it returns true.
    EXPECT_GT(process.pid.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return recorded.exitCount() == 1; }))
        << "the reader did not close the runner when the program ended";
    EXPECT_EQ(process.lines, std::vector<std::string>{"first"});
    EXPECT_EQ(recorded.lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(process.output, "first\nsecond");
    EXPECT_EQ(recorded.data, "first\r\nsecond");
    EXPECT_EQ(recorded.exits, std::vector<std::string>{""});
}

TEST_F(ProcessTest, CommandLineIsSplitWithoutAShell) {
    // Quotes and a backslash join words, while $HOME and the backquotes reach printf literally:
    // the five expected lines show that no shell expansion takes place.
    ChildProcess process("printf '%s\\n' \"a b\" 'c;d' $HOME \\`id\\` e\\ f");
    Recorded recorded;
    recorded.attach(process);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(waitUntil([&] { return recorded.exitCount() == 1; }));
    EXPECT_EQ(process.lines, (std::vector<std::string>{"a b", "c;d", "$HOME", "`id`", "e f"}));
}

struct ClassifyCase {
    const char* name;
    const char* output;  // printf format: what the program writes
    const char* expected;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) {
    *os << c.name;
}

class ClassifyTest : public ProcessTest, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(ClassifyTest, FirstRecognisableLineDecidesTheMessage) {
    const ClassifyCase& c = GetParam();
    // The output is wrapped in single quotes, so a case's text must not contain one.
    ChildProcess process(std::string("printf '") + c.output + "'");
    Recorded recorded;
    recorded.attach(process);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(waitUntil([&] { return recorded.exitCount() == 1; }));
    EXPECT_EQ(recorded.exits, std::vector<std::string>{c.expected});
}

// The exit text comes from the first recognised line. A leading "[tag]" is dropped and the rest is
// kept with its space, so "[tag] error" gives " error". Brackets later in the line are kept.
// Matching is case sensitive, so "ERROR" and "Unable" give an empty text.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ClassifyTest,
    ::testing::Values(ClassifyCase{"CameraBusy", "[dshow @ 0x1] Could not run graph\\n", kCameraBusy},
                      ClassifyCase{"NoVideo", "Could not find video device\\n", kCameraBusy},
                      ClassifyCase{"VideoOptions", "[in] Could not set video options\\n",
                                   "Камера не поддерживает заданные параметры"},
                      ClassifyCase{"AudioOptions", "Could not set audio only options\\n",
                                   "Микрофон не поддерживает заданные параметры"},
                      ClassifyCase{"Trailer", "[flv @ 0x2] Error writing trailer of x: Broken pipe\\n",
                                   "Соединение с сервером прервалось"},
                      ClassifyCase{"TaggedErrorWord", "[tag] error\\n", " error"},
                      ClassifyCase{"UnableKeepsInnerBrackets", "unable to open [x]\\n", "unable to open [x]"},
                      ClassifyCase{"FirstMatchWins",
                                   "all fine\\n[x] could not connect\\nCould not run graph\\n",
                                   " could not connect"},
                      ClassifyCase{"CaseMatters", "ERROR in caps\\nUnable too\\n", ""},
                      ClassifyCase{"NothingRecognised", "hello\\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing program and an unbalanced quote both make Start return false. No wait is made, so
// onExit must already have run once, with the prefix and a reason, and the failure must be in the
// log.
TEST_F(ProcessTest, CommandThatCannotStartReportsWhy) {
    for (const char* command : {"/nonexistent/castora-program", "'unterminated"}) {
        ChildProcess process(command);
        Recorded recorded;
        recorded.attach(process);
        LogMark mark;
        EXPECT_FALSE(process.Start()) << command;
        ASSERT_EQ(recorded.exits.size(), 1u) << command;
        EXPECT_EQ(recorded.exits[0].rfind("Не могу создать процесс: ", 0), 0u) << recorded.exits[0];
        EXPECT_GT(recorded.exits[0].size(), std::string("Не могу создать процесс: ").size());
        EXPECT_NE(mark.since().find("create process fail: "), std::string::npos);
    }
}

TEST_F(ProcessTest, CloseEndsARunningProgramOnceAndOnlyOnce) {
    // exec makes the sleep keep the shell's pid, and waiting for "ready" ensures it has started
    // before Close.
    ChildProcess process("sh -c 'echo ready; exec sleep 30'");
    Recorded recorded;
    recorded.attach(process);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(recorded.mutex);
        return !recorded.lines.empty();
    }));
    const pid_t pid = process.pid;
    process.Close("my own error");
    // Checked right after Close returns, so Close must have ended the program before returning.
    EXPECT_NE(kill(pid, 0), 0) << "the program still runs after Close";
    // A second Close must not call onExit again; only the first text is reported.
    process.Close("again");
    EXPECT_EQ(recorded.exits, std::vector<std::string>{"my own error"});
}

TEST_F(ProcessTest, KillAllProcsEndsOnlyOurProcessesWithThatName) {
    // A copy of sleep named with this test's pid, so killAllProcs can find these children and
    // nothing else by that name.
    const std::string name = "castora-sleeper-" + std::to_string(getpid());
    const auto path = std::filesystem::temp_directory_path() / name;
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        std::string file = path.string();
        std::string seconds = "30";
        char* argv[] = {file.data(), seconds.data(), nullptr};
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, file.c_str(), nullptr, nullptr, argv, environ), 0);
        children.push_back(child);
    }
    // Each child must be running its program before the scan looks at its executable.
    ASSERT_TRUE(waitUntil([&] {
        for (pid_t child : children) {
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) != path)
                return false;
        }
        return true;
    }));
    EXPECT_EQ(killAllProcs("castora-no-such-program"), 0);
    // The count returned is the number of processes signalled: none for an unknown name, both
    // children here. waitpid then collects each one and confirms it ended by a signal.
    EXPECT_EQ(killAllProcs(name), 2);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    std::filesystem::remove(path);
}

// Needs an X server. Three windows are created: an unmapped one and a mapped one with this pid,
// and a mapped one with another pid.
TEST_F(ProcessTest, FindProcessWindowUsesTheWindowManagersClientList) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X server: start the xvfb service (DISPLAY)";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "cannot open DISPLAY " << getenv("DISPLAY");
    const Window root = DefaultRootWindow(display);
    auto makeWindow = [&](unsigned long pid, bool map) {
        Window w = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
        // Format 32 property data is passed to Xlib as longs, hence the unsigned long pid.
        XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        if (map)
            XMapWindow(display, w);
        return w;
    };
    const unsigned long me = static_cast<unsigned long>(getpid());
    const Window hidden = makeWindow(me, false);
    const Window visible = makeWindow(me, true);
    const Window other = makeWindow(me + 100000, true);
    // Acting as the window manager: publish the client list.
    Window list[] = {other, hidden, visible};
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    XChangeProperty(display, root, clientList, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list), 3);
    XSync(display, False);

    EXPECT_EQ(findProcessWindow(getpid()), visible);
    EXPECT_EQ(findProcessWindow(static_cast<pid_t>(me + 200000)), 0ul);

    // Without the client list even the mapped window is not found, so the search depends on that
    // root property alone.
    XDeleteProperty(display, root, clientList);
    XSync(display, False);
    EXPECT_EQ(findProcessWindow(getpid()), 0ul);
    XCloseDisplay(display);
}

}  // namespace
