// SPDX-License-Identifier: GPL-3.0-or-later
// The program's log file: one line per event, written synchronously, shared by every thread.
#pragma once

#include <string>

#define LOG_INFO 1
#define LOG_ERROR 2

// Formats and appends one line. Never fails towards the caller. Callable from any thread.
void writeLog(const char* sourcePath, int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Appends one finished line (adds "\r\n"). Used by writeLog only. Callable from any thread.
void appendLogLine(const char* line);

// Call sites write WRITE_LOG(LOG_INFO, "fmt", args...); the macro supplies file, line and function.
#define WRITE_LOG(level, ...) writeLog(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)

// Registers a secret (a publication key, a publish address's stream name) that no log line may
// show: every later line carries "*****" in its place. Texts shorter than 4 bytes are ignored.
// Callable from any thread.
void addLogSecret(const std::string& secret);

// Full path of the log file: $TMPDIR (else /tmp) with a trailing '/', then "nvcastora.log".
const std::string& logFilePath();

// Opens the program's log at logFilePath(). When that file is refused (another user's file, a link, not
// a regular file) the log goes to a place of the user's own instead: $XDG_RUNTIME_DIR/nvcastora.log, else
// ${XDG_CACHE_HOME:-~/.cache}/castora/nvcastora.log; its first line, and a line on standard error, say
// where it is and why. A file held by another running instance is not replaced: the program runs on
// without a log. Returns the path of the log in use, empty when there is none.
std::string openProgramLog();

// A program that may end before it runs at all (a command-line query such as --help or --version) defines
// this function returning true: the log is then not opened at static initialisation, so the previous
// run's log stays as it was, and the program calls openProgramLog() itself once it is going to run.
// Other programs open the log at static initialisation.
bool logOpenedByProgram();

// The shared log descriptor, or -1 when the file could not be opened.
int logHandle();

// Reads the whole log from offset 0 in 1024-byte chunks while appends go on elsewhere. Returns false
// (and leaves `out` with what was read) when there is no log or a read fails.
bool readLogFromStart(std::string& out);

// Opens `path` the safe way (no symlink, regular file owned by us, mode 0600, exclusive lock so a
// second instance cannot empty a running instance's log), truncates it and makes it the log.
// Returns false and leaves the log closed when the file is refused. Start-up does this for
// logFilePath(); tests point the log elsewhere with it.
bool openLogFile(const std::string& path);
