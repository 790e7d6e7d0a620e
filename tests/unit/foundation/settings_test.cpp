// The settings file: loading rules, whole rewrites in key order, CR LF, owner-only mode, failed saves.
#include "foundation/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/log.h"
#include "temp_dir.h"

namespace {

// The file lives in the current directory, so each test runs inside its own temporary folder.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        ASSERT_TRUE(openLogFile(dir_.file("nvcastora.log")));
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    void writeSettings(const std::string& bytes) {
        FILE* f = fopen(kSettingsFileName, "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    SettingsMap load() {
        SettingsMap m;
        EXPECT_TRUE(configuration(m));
        return m;
    }

    TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(SettingsTest, MissingFileLoadsNothingAndSucceeds) {
    EXPECT_TRUE(load().empty());
}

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

TEST_F(SettingsTest, BinaryGarbageAndHugeFilesLoadWithoutHarm) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>((i * 131 + 7) & 0xFF);
    writeSettings(garbage);
    load();

    std::string big(10 << 20, 'x');
    big += "=tail\r\ncam=after\r\n";
    writeSettings(big);
    SettingsMap m = load();
    EXPECT_EQ(m.at("cam"), "after");
    EXPECT_EQ(m.size(), 2u);
}

TEST_F(SettingsTest, SaveWritesKeyOrderWithCrLfAndOwnerOnlyMode) {
    SettingsMap m{{"pubKey", "key=1"}, {"mic", "Микрофон"}, {"cam", "Cam"}, {"", "orphan"}};
    ASSERT_TRUE(configuration(m));
    EXPECT_EQ(readFile(kSettingsFileName), "=orphan\r\ncam=Cam\r\nmic=Микрофон\r\npubKey=key=1\r\n");
    struct stat st {};
    ASSERT_EQ(stat(kSettingsFileName, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load(), m);
}

TEST_F(SettingsTest, ShorterSaveLeavesNoRemains) {
    SettingsMap m{{"cam", "A very long camera name indeed"}, {"pubKey", "k"}};
    ASSERT_TRUE(configuration(m));
    m["cam"] = "Short";
    ASSERT_TRUE(configuration(m));
    EXPECT_EQ(readFile(kSettingsFileName), "cam=Short\r\npubKey=k\r\n");
}

TEST_F(SettingsTest, FailedOpenReturnsFalseAndLogsTheErrorCode) {
    std::filesystem::create_directory(kSettingsFileName);  // a folder where the file should be
    SettingsMap m{{"pubKey", "k"}};
    EXPECT_FALSE(configuration(m));
    std::string log;
    readLogFromStart(log);
    EXPECT_NE(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_NE(log.find("config file err: '" + std::to_string(EISDIR) + "'"), std::string::npos) << log;
}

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

}  // namespace
