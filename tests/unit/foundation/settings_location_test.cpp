// Where the settings file lives: the current directory or ${XDG_CONFIG_HOME:-~/.config}/castora/, which
// place a program start picks, and saving into a configuration folder that does not exist yet.
#include "foundation/settings_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable (or unsets it for nullopt) for one scope.
class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvOverride() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each test runs in its own current directory with its own home; the place is reset afterwards.
class SettingsLocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::create_directories(cwd());
        fs::current_path(cwd());
        ASSERT_TRUE(openLogFile(dir_.file("nvcastora.log")));
    }
    void TearDown() override {
        setSettingsPlace(SettingsPlace::CurrentDirectory);
        fs::current_path(old_);
    }
    fs::path cwd() const { return dir_.path() / "work"; }
    fs::path home() const { return dir_.path() / "home"; }

    TempDir dir_;
    fs::path old_;
    EnvOverride homeEnv_{"HOME", (dir_.path() / "home").string()};
    EnvOverride xdgEnv_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(SettingsLocationTest, UserFolderFollowsXdgConfigHomeThenHome) {
    struct Case {
        const char* what;
        std::optional<std::string> xdg;
        std::string expected;
    } cases[] = {
        {"unset", std::nullopt, home().string() + "/.config/castora"},
        {"empty", "", home().string() + "/.config/castora"},
        {"relative is ignored", "rel/conf", home().string() + "/.config/castora"},
        {"absolute", "/srv/conf", "/srv/conf/castora"},
        {"trailing slashes", "/srv/conf//", "/srv/conf/castora"},
    };
    for (const auto& c : cases) {
        EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(userSettingsFolder(), c.expected) << c.what;
    }
    // Without HOME the home folder comes from the password database.
    EnvOverride noHome("HOME", std::nullopt);
    std::string folder = userSettingsFolder();
    EXPECT_EQ(folder.front(), '/') << folder;
    EXPECT_EQ(fs::path(folder).filename(), "castora");
}

TEST_F(SettingsLocationTest, StartPlace) {
    // No file here: the user's folder, asked for or not.
    EXPECT_EQ(settingsPlaceForStart(false), SettingsPlace::UserConfig);
    EXPECT_EQ(settingsPlaceForStart(true), SettingsPlace::UserConfig);
    // A file here is used from a terminal start; the menu's start keeps to the user's folder.
    { std::ofstream(kSettingsFileName) << "cam=here\r\n"; }
    EXPECT_EQ(settingsPlaceForStart(false), SettingsPlace::CurrentDirectory);
    EXPECT_EQ(settingsPlaceForStart(true), SettingsPlace::UserConfig);
}

TEST_F(SettingsLocationTest, PathsOfThePlaces) {
    EXPECT_EQ(settingsFilePath(), kSettingsFileName);  // the default, as before
    setSettingsPlace(SettingsPlace::UserConfig);
    EXPECT_EQ(settingsFilePath(), home().string() + "/.config/castora/" + kSettingsFileName);
}

// The first save makes the missing folders (0700) and the file (0600); the current directory stays
// untouched, and the file loads back from the user's folder.
TEST_F(SettingsLocationTest, FirstSaveMakesTheUserFolder) {
    { std::ofstream(kSettingsFileName) << "cam=cwd\r\n"; }
    fs::create_directories(home());
    fs::permissions(home(), fs::perms(0755));
    EnvOverride xdg("XDG_CONFIG_HOME", (home() / "deep" / "conf").string());
    setSettingsPlace(SettingsPlace::UserConfig);

    SettingsMap empty;
    ASSERT_TRUE(configuration(empty));
    EXPECT_TRUE(empty.empty()) << "the current directory's file was read";

    SettingsMap m{{"cam", "Cam"}, {"pubKey", "key"}};
    ASSERT_TRUE(configuration(m));
    fs::path file = home() / "deep/conf/castora" / kSettingsFileName;
    EXPECT_EQ(readFile(file), "cam=Cam\r\npubKey=key\r\n");
    EXPECT_EQ(modeOf(file), 0600u);
    for (const char* folder : {"deep", "deep/conf", "deep/conf/castora"})
        EXPECT_EQ(modeOf(home() / folder), 0700u) << folder;
    EXPECT_EQ(modeOf(home()), 0755u) << "an existing folder keeps its mode";
    EXPECT_EQ(readFile(kSettingsFileName), "cam=cwd\r\n");

    SettingsMap loaded;
    ASSERT_TRUE(configuration(loaded));
    EXPECT_EQ(loaded, m);
}

TEST_F(SettingsLocationTest, UnusableUserFolderFailsTheSaveWithTheErrorCode) {
    fs::create_directories(home());
    { std::ofstream(home() / "file") << "x"; }
    EnvOverride xdg("XDG_CONFIG_HOME", (home() / "file").string());  // a file where a folder must be
    setSettingsPlace(SettingsPlace::UserConfig);
    SettingsMap m{{"pubKey", "k"}};
    EXPECT_FALSE(configuration(m));
    std::string log;
    readLogFromStart(log);
    EXPECT_NE(log.find("config file err: '" + std::to_string(ENOTDIR) + "'"), std::string::npos) << log;
}

}  // namespace
