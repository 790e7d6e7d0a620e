// SPDX-License-Identifier: GPL-3.0-or-later
// Child-process runner: starts a program with its output piped back, reads it line by line on a
// thread of its own and turns the first recognisable error line into a user message at close.
// Also ends every process of ours with a given executable name, and finds a process's window.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
public:
    // The command line is split into arguments (blanks separate, quotes group, a backslash escapes
    // the next character outside single quotes); no shell ever sees it. The program is searched in
    // PATH when its name has no '/'.
    explicit ChildProcess(std::string commandLine);
    // Closes (ends a still-running program) and joins the reader.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True when the program runs. A failure is logged and reported through onExit.
    bool Start();
    // Only the first call acts: ends the program if it still runs, stops the reader, decides the
    // error text and calls onExit (last: onExit may destroy the runner). Callable from any thread,
    // the reader's included; a later call returns at once, even while the first is still acting.
    void Close(const std::string& customError);

    // Reader thread: one chunk of output.
    void onBuffer(const char* chunk, int length);
    // The reader thread's body.
    void parseOutput();

    // Called on the reader thread, or on the closing thread for a close from outside.
    std::function<void(const std::string&)> onExit;
    std::function<void(const std::string&)> onLine;
    std::function<void(const std::string&)> onData;

    std::atomic<std::int32_t> pid{-1};
    // Written by the reader; read them after Close.
    std::string output;
    std::string pendingLine;
    std::vector<std::string> lines;
    std::int32_t number = 0;
    std::string errorText;

private:
    bool isClosed() const { return closed.load() || number <= 0; }
    void stopReader();
    int reapExitCode(bool graceful);

    std::string commandLine;
    std::thread reader;
    std::atomic<bool> readerRunning{false};
    std::atomic<bool> closed{false};
    int readFd = -1;
    int writeFd = -1;
    int wakeFd = -1;  // eventfd: wakes the reader when a close from outside ends it
    bool reaped = false;
    int exitCode = 0;
};

// Ends every process of the calling user whose executable file name is `name`; returns how many.
int killAllProcs(const std::string& name);

// The first visible top-level window (an X11 window id) of the process, from the window manager's
// client list; 0 when there is none or no display.
unsigned long findProcessWindow(pid_t pid);
