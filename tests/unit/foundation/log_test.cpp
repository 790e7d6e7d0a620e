// SPDX-License-Identifier: GPL-3.0-or-later
// The log file: line layout, cut messages, safe opening, concurrent writers, reading back.
#include "foundation/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

// SetUp makes a fresh log in a temporary folder; TearDown opens another file there so the test's
// file stops being the program's log while dir_ still exists, before the members are destroyed.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openLogFile(path_)); }
    void TearDown() override { openLogFile(dir_.file("closing.log")); }
    std::string content() const { return readFile(path_); }

    TempDir dir_;
    // Declared after dir_, so dir_ is constructed first and its file() can be used here.
    std::string path_ = dir_.file("nvcastora.log");
};

TEST_F(LogTest, LineHasTimestampLevelSourceThreadLineFunctionAndMessage) {
    WRITE_LOG(LOG_INFO, "hello %d %s", 42, "world");
    // Group 1 is the number in parentheses after the file name, compared with gettid, so it is the
    // writing thread's id; the number after the colon is the source line.
    std::regex line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO log_test\.cpp\((\d+)\):\d+ TestBody: hello 42 world\n\r\n$)");
    std::smatch m;
    std::string text = content();
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(std::stol(m[1]), static_cast<long>(gettid()));
}

// Only level 1 is written as INFO; 0, 2, 3 and -1 all come out as ERROR. Reopening per case
// empties the file, so each search sees that case's line alone.
TEST_F(LogTest, LevelWords) {
    struct Case {
        int level;
        const char* word;
    } cases[] = {{1, " INFO "}, {2, " ERROR "}, {0, " ERROR "}, {3, " ERROR "}, {-1, " ERROR "}};
    for (const auto& c : cases) {
        ASSERT_TRUE(openLogFile(path_));
        writeLog("x.cpp", 1, "f", c.level, "m");
        EXPECT_NE(content().find(c.word), std::string::npos) << "level " << c.level << ": " << content();
    }
}

// The base name is whatever follows the last separator, slash or backslash; the mixed paths check
// both orders of the two kinds.
TEST_F(LogTest, SourcePathIsCutToItsBaseName) {
    struct Case {
        const char* path;
        const char* shown;
    } cases[] = {
        {"C:\\work\\castora\\src\\api.cpp", " api.cpp("},
        {"/home/u/src/foundation/log.cpp", " log.cpp("},
        {"src/a\\b/mixed.cpp", " mixed.cpp("},
        {"src\\a/b\\later.cpp", " later.cpp("},
        {"plain.cpp", " plain.cpp("},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(openLogFile(path_));
        writeLog(c.path, 7, "f", LOG_INFO, "m");
        EXPECT_NE(content().find(c.shown), std::string::npos) << c.path << " -> " << content();
    }
}

// In a lambda the function name is printed as "operator ()", with a space before the parentheses.
TEST_F(LogTest, LambdaBodyPrintsOperatorWithSpace) {
    auto body = [] { WRITE_LOG(LOG_INFO, "inside"); };
    body();
    EXPECT_NE(content().find(" operator (): inside\n"), std::string::npos) << content();
}

// Messages of 7999 bytes, 8000 bytes and 1 MiB all come out as exactly 7999 bytes and the record
// ending; start + 2 skips the ": " in front of the message.
TEST_F(LogTest, MessagesAreCutAt7999Bytes) {
    for (size_t size : {size_t{7999}, size_t{8000}, size_t{1} << 20}) {
        ASSERT_TRUE(openLogFile(path_));
        std::string message(size, 'a');
        WRITE_LOG(LOG_INFO, "%s", message.c_str());
        std::string text = content();
        size_t start = text.find(": a");
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(text.substr(start + 2), std::string(7999, 'a') + "\n\r\n") << "message of " << size;
    }
}

// Newlines inside the message are kept as they are; only the first line carries the timestamp and
// source prefix.
TEST_F(LogTest, MultiLineMessageCarriesOnePrefix) {
    WRITE_LOG(LOG_INFO, "REPORT \n%s", "first\nsecond");
    std::string text = content();
    size_t prefixEnd = text.find(": REPORT \n");
    ASSERT_NE(prefixEnd, std::string::npos) << text;
    EXPECT_EQ(text.substr(prefixEnd), ": REPORT \nfirst\nsecond\n\r\n");
}

// Reopening the same path empties it, and the file ends up with mode 0600.
TEST_F(LogTest, OpeningEmptiesThePreviousRun) {
    WRITE_LOG(LOG_INFO, "first run");
    ASSERT_TRUE(openLogFile(path_));
    WRITE_LOG(LOG_INFO, "second run");
    EXPECT_EQ(content().find("first run"), std::string::npos);
    EXPECT_NE(content().find("second run"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Reading from the start does not move where writes land: "two" still follows "one", and a second
// read returns the whole file.
TEST_F(LogTest, ReadingFromTheStartDoesNotDisturbLaterAppends) {
    WRITE_LOG(LOG_INFO, "one");
    std::string back;
    ASSERT_TRUE(readLogFromStart(back));
    EXPECT_EQ(back, content());
    WRITE_LOG(LOG_INFO, "two");
    std::string text = content();
    EXPECT_LT(text.find("one"), text.find("two"));
    ASSERT_TRUE(readLogFromStart(back));
    EXPECT_EQ(back, text);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveWithinALine) {
    // Each thread writes lines of its own letter and length, 100 + 37 t bytes, so from 100 to 359
    // bytes; a line mixing two writers fails the regex or the payload check.
    constexpr int kThreads = 8, kLines = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string payload(100 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                WRITE_LOG(LOG_INFO, "t%d i%d %s", t, i, payload.c_str());
        });
    }
    for (auto& th : threads)
        th.join();

    std::string text = content();
    std::vector<int> seen(kThreads, 0);
    std::regex record(R"(^\S+ \S+ INFO log_test\.cpp\(\d+\):\d+ operator \(\): t(\d) i(\d+) ([a-z]+)\n$)");
    size_t pos = 0, records = 0;
    while (pos < text.size()) {
        // Records are split on "\r\n"; since each ends in "\n\r\n", the "\n" stays in the piece,
        // which is why the pattern ends with \n$.
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string one = text.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, record)) << one.substr(0, 200);
        int t = std::stoi(m[1]);
        EXPECT_EQ(m[3].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
        // seen[t]++ expects each thread's i values in the order 0, 1, 2 and so on, so lines of one
        // thread must not be reordered.
        EXPECT_EQ(std::stoi(m[2]), seen[t]++) << "thread " << t << " lines out of order";
        pos = end + 2;
        ++records;
    }
    EXPECT_EQ(records, static_cast<size_t>(kThreads * kLines));
}

// A refused file leaves the program without a log, and logging goes on doing nothing.
TEST_F(LogTest, RefusedFilesLeaveTheLogClosed) {
    std::string target = dir_.file("target.txt");
    std::string link = dir_.file("link.log");
    {
        FILE* f = fopen(target.c_str(), "w");
        fputs("keep me", f);
        fclose(f);
    }
    // The link points at a file with content, so a write through the link would change target.txt.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::filesystem::create_directory(dir_.file("a-directory"));

    // Four refusals: a symbolic link, a directory, a path under /proc and a path whose folder is
    // missing.
    for (const std::string& bad : {link, dir_.file("a-directory"), std::string("/proc/nvcastora.log"),
                                   dir_.file("missing-folder/nvcastora.log")}) {
        EXPECT_FALSE(openLogFile(bad)) << bad;
        // After a refused open the handle is -1, later WRITE_LOG calls are ignored, and reading
        // back fails.
        EXPECT_EQ(logHandle(), -1) << bad;
        WRITE_LOG(LOG_ERROR, "goes nowhere");
        std::string back;
        EXPECT_FALSE(readLogFromStart(back));
    }
    EXPECT_EQ(readFile(target), "keep me");
}

TEST_F(LogTest, RefusesAFileOwnedBySomeoneElse) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file owned by another user";
    std::string foreign = dir_.file("foreign.log");
    {
        FILE* f = fopen(foreign.c_str(), "w");
        fputs("theirs", f);
        fclose(f);
    }
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(openLogFile(foreign));
    EXPECT_EQ(readFile(foreign), "theirs");
}

// A file of the user's own with mode 0644 is opened, not refused, and its mode is narrowed to
// 0600; the 07777 mask also catches setuid, setgid and sticky bits.
TEST_F(LogTest, AnOwnFileReadableByOthersIsClosedToThem) {
    std::string loose = dir_.file("loose.log");
    int fd = open(loose.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0644), 0);
    close(fd);
    ASSERT_TRUE(openLogFile(loose));
    struct stat st {};
    ASSERT_EQ(stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Another descriptor holds an exclusive flock on the file, so opening fails and the file keeps its
// one line after a later write.
TEST_F(LogTest, AFileHeldByAnotherInstanceIsNeitherEmptiedNorWritten) {
    std::string held = dir_.file("held.log");
    int other = open(held.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(write(other, "running\n", 8), 8);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

    EXPECT_FALSE(openLogFile(held));
    WRITE_LOG(LOG_INFO, "second instance");
    EXPECT_EQ(readFile(held), "running\n");
    close(other);
}

// Sets environment variables for one scope (a null value unsets one) and restores them after.
class ScopedEnv {
public:
    // Saves the earlier value, or nullopt when unset, before changing it; a name set twice is
    // saved twice.
    void set(const char* name, const char* value) {
        const char* old = getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        // Restores in reverse order, so a name set twice ends with the value it had before the
        // first set.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A neighbour's nvcastora.log in a shared temporary folder must not leave this user without a log.
TEST_F(LogTest, ARefusedLogPathFallsBackToAPlaceOfTheUsersOwnAndSaysWhere) {
    struct Case {
        const char* name;
        bool foreignFile;    // else a link planted at the path
        mode_t runtimeMode;  // 0: no XDG_RUNTIME_DIR
        bool toRuntime;      // else to the cache folder
    } cases[] = {
        {"another user's file, private runtime folder", true, 0700, true},
        {"a planted link, private runtime folder", false, 0700, true},
        {"another user's file, no runtime folder", true, 0, false},
        {"a planted link, runtime folder others can write", false, 0777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir place;
        const std::string shared = place.file("shared");
        const std::string runtime = place.file("runtime");
        const std::string cache = place.file("cache");
        std::filesystem::create_directory(shared);
        std::filesystem::create_directory(runtime);
        // The runtime folder is made in every case; with mode 0 in the case it is still made 0700,
        // but XDG_RUNTIME_DIR is then unset.
        ASSERT_EQ(chmod(runtime.c_str(), c.runtimeMode ? c.runtimeMode : 0700), 0);
        const std::string planted = shared + "/nvcastora.log";
        const std::string theirs = place.file("theirs.txt");
        {
            FILE* f = fopen(theirs.c_str(), "w");
            fputs("theirs", f);
            fclose(f);
        }
        if (c.foreignFile) {
            // Without root the foreign-file cases record a failure and go on to the next case
            // instead of stopping the loop.
            if (geteuid() != 0) {
                ADD_FAILURE() << "needs root to make a file owned by another user (uid 65534)";
                continue;
            }
            std::filesystem::rename(theirs, planted);
            ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        } else {
            ASSERT_EQ(symlink(theirs.c_str(), planted.c_str()), 0);
        }
        ScopedEnv env;
        env.set("TMPDIR", shared.c_str());
        env.set("XDG_RUNTIME_DIR", c.runtimeMode ? runtime.c_str() : nullptr);
        env.set("XDG_CACHE_HOME", cache.c_str());

        // The runtime folder is used only when it is private; an absent runtime variable or a 0777
        // folder leads to castora/nvcastora.log under the cache folder.
        const std::string expected =
            c.toRuntime ? runtime + "/nvcastora.log" : cache + "/castora/nvcastora.log";
        EXPECT_EQ(openProgramLog(), expected);
        EXPECT_EQ(logFilePath(), expected);
        // The refused file must keep its content: the foreign file at the planted path, or the
        // link's target.
        EXPECT_EQ(readFile(c.foreignFile ? planted : theirs), "theirs") << "the refused file was written";
        WRITE_LOG(LOG_INFO, "after the fallback");
        std::string text;
        ASSERT_TRUE(readLogFromStart(text));
        // The new log says which path was refused and where it is written instead.
        EXPECT_NE(text.find("log file '" + planted + "' refused"), std::string::npos) << text;
        EXPECT_NE(text.find("this log is '" + expected + "'"), std::string::npos) << text;
        EXPECT_NE(text.find("after the fallback"), std::string::npos) << text;
        struct stat st {};
        ASSERT_EQ(stat(expected.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Makes the fixture's file the log again before place, and with it the fallback file, is
        // removed at the end of the iteration.
        openLogFile(path_);
    }
}

}  // namespace

namespace {

TEST_F(LogTest, RegisteredSecretsNeverReachTheFile) {
    addLogSecret("abc");  // too short to mask safely: ignored
    addLogSecret("stream-key-42");
    // The secret is masked in the formatted text, both where it came in as an argument and where
    // it was written into the format string, each time replaced by "*****".
    WRITE_LOG(LOG_ERROR, "rtmp://127.0.0.1/live/%s: Connection refused (stream-key-42 twice)",
              "stream-key-42");
    WRITE_LOG(LOG_INFO, "abc stays");
    std::string text = content();
    EXPECT_EQ(text.find("stream-key-42"), std::string::npos) << text;
    EXPECT_NE(text.find("rtmp://127.0.0.1/live/*****: Connection refused (***** twice)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("abc stays"), std::string::npos);
}

}  // namespace
