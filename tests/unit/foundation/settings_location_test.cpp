// SPDX-License-Identifier: GPL-3.0-or-later
// Where the settings file lives: the current directory or ${XDG_CONFIG_HOME:-~/.config}/castora/, which
// place a program start picks, saving into a configuration folder that does not exist yet, and refusing a
// folder that other users can write or that another user owns.
#include "foundation/settings_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <grp.h>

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

// Runs `work` in a child process as uid/gid 65534, a user other than the test's; true when it succeeded.
bool asAnotherUser(const std::function<bool()>& work) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder others can write lets them swap the settings file or plant one in its place; one that another
// user owns is theirs to change. Neither is read, and the key is never written into it.
TEST_F(SettingsLocationTest, AFolderOthersCanWriteOrAnotherUserOwnsIsRefused) {
    if (geteuid() != 0) {
        FAIL() << "needs root: the neighbour is a second user (uid 65534) made with setresuid and chown";
    }
    struct Case {
        const char* name;
        mode_t configMode;  // XDG_CONFIG_HOME
        mode_t folderMode;  // XDG_CONFIG_HOME/castora
        bool foreignOwner;  // castora/ belongs to uid 65534
        bool refused;
        const char* risk;  // in the log line
    } cases[] = {
        {"own private folder", 0700, 0700, false, false, ""},
        {"folder writable by everybody", 0700, 0777, false, true, "is writable by other users (mode 0777)"},
        {"folder writable by its group", 0700, 0770, false, true, "is writable by other users (mode 0770)"},
        {"parent writable by everybody", 0777, 0700, false, true, "is writable by other users (mode 0777)"},
        {"sticky parent like /tmp", 01777, 0700, false, false, ""},
        {"folder of another user", 0755, 0700, true, true, "belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir place;
        const fs::path config = place.path() / "config";
        const fs::path folder = config / "castora";
        const fs::path file = folder / kSettingsFileName;
        fs::create_directories(folder);
        std::ofstream(file, std::ios::binary) << "pubKey=mine000001\r\n";
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(chmod(config.c_str(), c.configMode), 0);
        ASSERT_EQ(chmod(place.path().c_str(), 0755), 0);
        if (c.foreignOwner) {
            ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
        EnvOverride xdg("XDG_CONFIG_HOME", config.string());
        setSettingsPlace(SettingsPlace::UserConfig);
        ASSERT_TRUE(openLogFile(dir_.file("nvcastora.log")));

        SettingsMap loaded;
        EXPECT_EQ(configuration(loaded), !c.refused);
        EXPECT_EQ(loaded.count("pubKey"), c.refused ? 0u : 1u);
        EXPECT_EQ(refusedSettingsFolder(), c.refused ? folder.string() : "");

        SettingsMap saved{{"pubKey", "secret0001"}};
        errno = 0;
        EXPECT_EQ(configuration(saved), !c.refused);
        const std::string after = readAll(file);
        if (c.refused) {
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(after.find("secret0001"), std::string::npos) << "the key was written into " << folder;
            std::string log;
            readLogFromStart(log);
            EXPECT_NE(log.find(std::string("config folder refused: '")), std::string::npos) << log;
            EXPECT_NE(log.find(c.risk), std::string::npos) << log;
        } else {
            EXPECT_EQ(after, "pubKey=secret0001\r\n");
        }
    }
}

// The attack itself: a neighbour with write access to the folder swaps the settings file for one of their
// own. The victim loads nothing from it and keeps the key out of that folder.
TEST_F(SettingsLocationTest, ANeighbourCannotSwapTheFileInAFolderEverybodyCanWrite) {
    if (geteuid() != 0) {
        FAIL() << "needs root: the neighbour is a second user (uid 65534) made with setresuid";
    }
    // Directly in /tmp: the neighbour must reach the folder, and the test's own TMPDIR may be private.
    std::string pattern = "/tmp/castora-neighbour.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } place{pattern};
    const fs::path folder = place.path / "config" / "castora";
    fs::create_directories(folder);
    ASSERT_EQ(chmod(place.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod((place.path / "config").c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    EnvOverride xdg("XDG_CONFIG_HOME", (place.path / "config").string());
    setSettingsPlace(SettingsPlace::UserConfig);
    const fs::path file = folder / kSettingsFileName;
    ASSERT_TRUE(asAnotherUser([&] {
        std::ofstream out(file, std::ios::binary);
        out << "pubKey=theirs0001\r\n";
        return static_cast<bool>(out);
    })) << "the neighbour could not write into the folder";

    SettingsMap loaded;
    EXPECT_FALSE(configuration(loaded));
    EXPECT_TRUE(loaded.empty());
    SettingsMap saved{{"pubKey", "secret0001"}};
    EXPECT_FALSE(configuration(saved));
    EXPECT_EQ(readAll(file), "pubKey=theirs0001\r\n");
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(readAll(entry.path()).find("secret0001"), std::string::npos) << entry.path();
}

}  // namespace
