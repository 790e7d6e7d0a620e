// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file: loading rules, whole rewrites in key order, CR LF, owner-only mode, failed saves.
#include "foundation/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "foundation/log.h"
#include "temp_dir.h"

namespace {

// The file lives in the current directory, so each test runs inside its own temporary folder.
class SettingsTest : public ::testing::Test {
protected:
    // Saves the current directory and moves into the temporary folder, so the relative
    // kSettingsFileName resolves there for every test. The log is opened in the same folder, so
    // the tests can read back what configuration() reported.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        ASSERT_TRUE(openLogFile(dir_.file("nvcastora.log")));
    }
    // Goes back to the saved directory before dir_ is destroyed. Otherwise the process would be
    // left inside a folder that TempDir's destructor deletes.
    void TearDown() override { std::filesystem::current_path(old_); }

    // Writes the bytes in binary mode, so CR LF pairs, missing line ends and arbitrary bytes reach
    // the file exactly as given.
    void writeSettings(const std::string& bytes) {
        FILE* f = fopen(kSettingsFileName, "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // Passing an empty map makes configuration() load. These tests show a map with entries being
    // saved instead. The load itself is expected to succeed, so the helper also checks that for
    // each caller.
    SettingsMap load() {
        SettingsMap m;
        EXPECT_TRUE(configuration(m));
        return m;
    }
    // Rereads the whole log from its start on every call, so one test can check several lines
    // written at different moments.
    static std::string log() {
        std::string text;
        readLogFromStart(text);
        return text;
    }
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A
    // path that cannot be stat'ed gives 0, so a missing file never matches an expected mode.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(SettingsTest, MissingFileLoadsNothingAndSucceeds) {
    EXPECT_TRUE(load().empty());
}

// Each case rewrites the whole file before loading it, so no case sees another's keys. For
// example, "pubKey=a=b==c" splits only at its first '=' and gives the key pubKey with the value
// "a=b==c".
TEST_F(SettingsTest, LoadingRules) {
    struct Case {
        const char* what;
        std::string file;
        SettingsMap expected;
    } cases[] = {
        {"CR LF",
         "cam=Camera One\r\nmic=Mic\r\npubKey=abc12\r\n",
         {{"cam", "Camera One"}, {"mic", "Mic"}, {"pubKey", "abc12"}}},
        {"LF only",
         "cam=Camera One\nmic=Mic\npubKey=abc12\n",
         {{"cam", "Camera One"}, {"mic", "Mic"}, {"pubKey", "abc12"}}},
        {"value with =", "pubKey=a=b==c\r\n", {{"pubKey", "a=b==c"}}},
        {"= first gives an empty key", "=orphan\r\n", {{"", "orphan"}}},
        {"lines without = are skipped", "junk\r\n\r\ncam=C\r\n", {{"cam", "C"}}},
        {"first occurrence wins", "cam=first\r\ncam=second\r\n", {{"cam", "first"}}},
        {"nothing is trimmed", " cam = spaced \r\n", {{" cam ", " spaced "}}},
        {"empty value", "pubKey=\r\n", {{"pubKey", ""}}},
        {"no final line end", "mic=last", {{"mic", "last"}}},
        {"unknown keys are kept", "zeta=1\r\ncam=C\r\n", {{"cam", "C"}, {"zeta", "1"}}},
    };
    for (const auto& c : cases) {
        writeSettings(c.file);
        EXPECT_EQ(load(), c.expected) << c.what;
    }
}

// The garbage pass checks only that loading does not crash and still reports success. In the big
// pass, 10 MiB of 'x' followed by "=tail" forms one huge key whose value is "tail", so the map
// holds exactly that key and cam.
TEST_F(SettingsTest, BinaryGarbageAndHugeFilesLoadWithoutHarm) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>((i * 131 + 7) & 0xFF);
    writeSettings(garbage);
    load();

    // 10 << 20 is 10485760 bytes of 'x'.
    std::string big(10 << 20, 'x');
    big += "=tail\r\ncam=after\r\n";
    writeSettings(big);
    SettingsMap m = load();
    EXPECT_EQ(m.at("cam"), "after");
    EXPECT_EQ(m.size(), 2u);
}

// Lines come out in map key order. The empty key sorts before "cam", so "=orphan" is written
// first. '=' inside a value and UTF-8 text are written unchanged, and the file is created
// owner-only (0600).
TEST_F(SettingsTest, SaveWritesKeyOrderWithCrLfAndOwnerOnlyMode) {
    SettingsMap m{{"pubKey", "key=1"}, {"mic", "Микрофон"}, {"cam", "Cam"}, {"", "orphan"}};
    ASSERT_TRUE(configuration(m));
    EXPECT_EQ(readFile(kSettingsFileName), "=orphan\r\ncam=Cam\r\nmic=Микрофон\r\npubKey=key=1\r\n");
    struct stat st {};
    ASSERT_EQ(stat(kSettingsFileName, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load(), m);
}

// The second save is shorter than the first. If the old file were not fully replaced, the tail of
// the longer camera line would still follow the new content.
TEST_F(SettingsTest, ShorterSaveLeavesNoRemains) {
    SettingsMap m{{"cam", "A very long camera name indeed"}, {"pubKey", "k"}};
    ASSERT_TRUE(configuration(m));
    m["cam"] = "Short";
    ASSERT_TRUE(configuration(m));
    EXPECT_EQ(readFile(kSettingsFileName), "cam=Short\r\npubKey=k\r\n");
}

// A folder with the settings file's name makes the save's open fail with EISDIR. That failure is
// logged at ERROR level, with the numeric code in quotes.
TEST_F(SettingsTest, FailedOpenReturnsFalseAndLogsTheErrorCode) {
    std::filesystem::create_directory(kSettingsFileName);  // a folder where the file should be
    SettingsMap m{{"pubKey", "k"}};
    EXPECT_FALSE(configuration(m));
    std::string log;
    readLogFromStart(log);
    EXPECT_NE(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_NE(log.find("config file err: '" + std::to_string(EISDIR) + "'"), std::string::npos) << log;
}

// Another descriptor holds an exclusive flock on the file. The save must give up with EWOULDBLOCK
// instead of waiting, and it must leave the other writer's content as it was. close() at the end
// releases the lock.
TEST_F(SettingsTest, SaveFailsWhileAnotherWriterHoldsTheFile) {
    writeSettings("cam=theirs\r\n");
    int other = open(kSettingsFileName, O_WRONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    SettingsMap m{{"cam", "mine"}};
    EXPECT_FALSE(configuration(m));
    EXPECT_EQ(readFile(kSettingsFileName), "cam=theirs\r\n");
    std::string log;
    readLogFromStart(log);
    EXPECT_NE(log.find("config file err: '" + std::to_string(EWOULDBLOCK) + "'"), std::string::npos) << log;
    close(other);
}

// What sits at the path may have been planted by someone else: it is neither read nor written through.
TEST_F(SettingsTest, LinksFifosAndForeignFilesAreNeitherReadNorWritten) {
    // The link target lives outside the test folder. Any write that followed the link would
    // therefore show up as a change to victim.txt.
    TempDir elsewhere;
    const std::string target = elsewhere.file("victim.txt");
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string watched;  // the file whose content must not change
        // err is the code that both the load's "refused" line and the save's "err" line must carry
        // for this kind of planted file.
        int err;
        bool needsRoot;
    } cases[] = {
        {"a symbolic link",
         [&] {
             FILE* f = fopen(target.c_str(), "wb");
             fputs("pubKey=planted\r\n", f);
             fclose(f);
             ASSERT_EQ(symlink(target.c_str(), kSettingsFileName), 0);
         },
         target, ELOOP, false},
        {"a FIFO", [] { ASSERT_EQ(mkfifo(kSettingsFileName, 0600), 0); }, "", EINVAL, false},
        {"another user's file open to all",
         [] {
             FILE* f = fopen(kSettingsFileName, "wb");
             fputs("pubKey=planted\r\n", f);
             fclose(f);
             ASSERT_EQ(chmod(kSettingsFileName, 0666), 0);
             ASSERT_EQ(chown(kSettingsFileName, 65534, 65534), 0);
         },
         kSettingsFileName, EPERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without root the foreign-owner case cannot be built. It is reported as a failure rather
        // than skipped, and the remaining cases still run.
        if (c.needsRoot && geteuid() != 0) {
            ADD_FAILURE() << "needs root to make a file owned by another user (nobody, uid 65534)";
            continue;
        }
        // Clears what the previous case planted, because symlink and mkfifo both need the name to
        // be free. On a symbolic link, remove deletes the link, not its target.
        std::filesystem::remove(kSettingsFileName);
        c.plant();
        ASSERT_TRUE(openLogFile(dir_.file("nvcastora.log")));
        // The FIFO case watches no file, because reading a FIFO would block. The other cases
        // record the content that must survive the load and the save.
        const std::string before = c.watched.empty() ? "" : readFile(c.watched);

        // Loading a refused file still returns true with an empty map, so the program starts with
        // defaults. Saving over it returns false.
        EXPECT_TRUE(load().empty()) << "runs on with defaults";
        EXPECT_NE(log().find("config file refused: '" + std::to_string(c.err) + "'"), std::string::npos)
            << log();
        SettingsMap m{{"pubKey", "mine12345"}};
        EXPECT_FALSE(configuration(m));
        EXPECT_NE(log().find("config file err: '" + std::to_string(c.err) + "'"), std::string::npos) << log();
        if (!c.watched.empty()) {
            EXPECT_EQ(readFile(c.watched), before);
        }
        // The loader tightens only a file the user owns, as the next test shows. Another user's
        // file keeps its 0666 mode.
        if (c.needsRoot) {
            EXPECT_EQ(modeOf(kSettingsFileName), 0666u) << "another user's file keeps its mode";
        }
    }
}

// Loading the user's own file also narrows its mode from 0644 to 0600, as a side effect of reading
// it.
TEST_F(SettingsTest, AnOwnFileReadableByOthersIsClosedToThemWhenLoaded) {
    writeSettings("pubKey=abc12\r\n");
    ASSERT_EQ(chmod(kSettingsFileName, 0644), 0);
    EXPECT_EQ(load(), (SettingsMap{{"pubKey", "abc12"}}));
    EXPECT_EQ(modeOf(kSettingsFileName), 0600u);
}

// A small file system filled to the last block: the save fails and the stored key survives it.
TEST_F(SettingsTest, ASaveOnAFullDiskKeepsTheStoredKeyAndLeavesNoTemporaryFile) {
    // Unlike the other root-only cases, this one is skipped rather than failed when run without
    // root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir mountPoint;
    ASSERT_EQ(mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
        << "cannot mount a tmpfs: " << strerror(errno);
    // The unmount happens in a destructor, so it runs even when an assertion returns early.
    // Unmount is declared after mountPoint, so it is destroyed first: the file system is detached
    // before TempDir removes the folder.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path().string()};
    // Moving into the mount puts the relative settings file, and any file the save creates next to
    // it, on the 64 KiB tmpfs.
    std::filesystem::current_path(mountPoint.path());

    SettingsMap stored{{"pubKey", "victimKEY1"}};
    ASSERT_TRUE(configuration(stored));
    // Fill every free block.
    {
        // Each 4 KiB block is flushed at once, so a full disk shows up as a short write or a
        // failed flush instead of staying in the stdio buffer. The loop stops at the first such
        // failure.
        FILE* filler = fopen("filler", "wb");
        ASSERT_NE(filler, nullptr);
        std::string block(4096, 'f');
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
        }
        fclose(filler);
    }
    // The camera line comes first and needs more room than the old file had.
    SettingsMap bigger{{"cam", std::string(6000, 'c')}, {"pubKey", "newKEY1234"}};
    // errno is cleared so that the ENOSPC check can only be satisfied by this save.
    errno = 0;
    EXPECT_FALSE(configuration(bigger));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_NE(log().find("config file err: '" + std::to_string(ENOSPC) + "'"), std::string::npos) << log();
    // After the failed save the old content is intact. The folder lists only filler and the
    // settings file, so nothing written by the save was left behind.
    EXPECT_EQ(readFile(kSettingsFileName), "pubKey=victimKEY1\r\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", kSettingsFileName}));

    // With the filler gone there is room again, and the same map now saves and loads back
    // unchanged.
    std::filesystem::remove("filler");
    ASSERT_TRUE(configuration(bigger));
    EXPECT_EQ(load(), bigger);
    // Leaves the tmpfs before Unmount runs, so the process does not keep the mount as its current
    // directory. TearDown then restores the original directory.
    std::filesystem::current_path(dir_.path());
}

}  // namespace
