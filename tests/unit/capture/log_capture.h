// SPDX-License-Identifier: GPL-3.0-or-later
// Points the log at a temporary file for one test and reads back what was written.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/log.h"

// The constructor reserves a unique temporary name with mkstemp, closes the descriptor so only the
// name is kept, and hands it to openLogFile; if that is refused, the test fails without stopping.
// The destructor deletes the file. text re-reads the whole log on every call. count moves one
// character past each match, so overlapping hits count: "aa" in "aaa" gives 2.
class LogCapture {
public:
    LogCapture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "castora-capture-log.XXXXXX").string();
        int fd = mkstemp(pattern.data());
        if (fd >= 0)
            close(fd);
        path_ = pattern;
        EXPECT_TRUE(openLogFile(path_)) << "cannot open the test log " << path_;
    }
    ~LogCapture() { std::filesystem::remove(path_); }

    std::string text() const {
        std::string out;
        readLogFromStart(out);
        return out;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    size_t count(const std::string& part) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
            ++n;
        return n;
    }

private:
    std::string path_;
};
