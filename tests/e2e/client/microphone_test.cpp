// SPDX-License-Identifier: GPL-3.0-or-later
// Microphone volume and level meter on the test's PulseAudio server (its sine source is the microphone),
// and the machine facts of the start-up line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/log.h"
#include "platform/peak_meter.h"
#include "platform/pulse_source.h"
#include "platform/system_info.h"
#include "command_output.h"

namespace {

// The description the volume and meter calls take; the pactl commands below name the same source
// as castora_sine, which the first volume test relies on when it checks both views of one level.
constexpr const char* kSineDescription = "Castora Sine Microphone";

// Both variables come from the PulseAudio service script, so a missing one fails the test with the
// hint to start it rather than letting later calls fail against no server.
void requirePulse() {
    ASSERT_TRUE(std::getenv("PULSE_SERVER") && std::getenv("CASTORA_TEST_MIC"))
        << "PULSE_SERVER / CASTORA_TEST_MIC are not set: start the PulseAudio service "
           "(scripts/services/pulseaudio.sh)";
}

// Each case's expected value is an index into sources, or -1 for no match: an exact source name
// wins, then a description and the name may contain one another, as "Microphone (Built-in Audio)"
// holds "Built-in Audio" and matches index 1.
TEST(PulseSourceMatch, PicksExactNamesFirstThenContainedDescriptions) {
    std::vector<platform::PulseSourceEntry> sources = {
        {"alsa_input.usb", "USB Audio Device Analog Stereo"},
        {"alsa_input.pci", "Built-in Audio"},
        {"castora_sine", "Castora Sine Microphone"},
    };
    struct Case {
        const char* name;
        int expected;
    } cases[] = {
        {"Built-in Audio", 1},
        {"castora_sine", 2},
        {"Microphone (Built-in Audio)", 1},  // the description occurs in the name
        {"USB Audio", 0},                    // the name starts the description
        {"Audio", -1},                       // neither contains the other's start
        {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::matchPulseSource(sources, c.name), c.expected) << c.name;
}

TEST(SourceVolume, WrittenLevelReadsBackHereAndInPulseAudio) {
    requirePulse();
    // The ends 0 and 100 and the odd 33 check that a level survives the write and read without
    // rounding drift; pactl prints each channel as a percentage after a space, so " 33%" is
    // searched for.
    for (int level : {0, 33, 50, 80, 100}) {
        ASSERT_EQ(platform::writeSourceVolume(kSineDescription, level), platform::VolumeResult::Ok) << level;
        int read = -1;
        ASSERT_EQ(platform::readSourceVolume(kSineDescription, read), platform::VolumeResult::Ok);
        EXPECT_EQ(read, level);
        std::string pactl = run("pactl get-source-volume castora_sine");
        EXPECT_NE(pactl.find(" " + std::to_string(level) + "%"), std::string::npos) << pactl;
    }
    // Puts the sine back at full volume so later tests meter the same signal.
    EXPECT_EQ(platform::writeSourceVolume(kSineDescription, 100), platform::VolumeResult::Ok);
}

TEST(SourceVolume, UnknownMicrophoneFails) {
    requirePulse();
    // Preset to 7 so the check below shows a failed read leaves the output untouched.
    int level = 7;
    EXPECT_EQ(platform::readSourceVolume("No Such Microphone", level), platform::VolumeResult::NotFound);
    EXPECT_EQ(level, 7);
    EXPECT_EQ(platform::writeSourceVolume("No Such Microphone", 50), platform::VolumeResult::NotFound);
}

// PulseAudio lets a source be boosted above the normal volume: it reads as the top of the scale.
TEST(SourceVolume, BoostedSourceReadsAsOneHundred) {
    requirePulse();
    // 150% is above the normal volume; the read is expected to clamp it to 100, and the source is
    // set back to 100% afterwards for the other tests.
    run("pactl set-source-volume castora_sine 150%");
    int level = -1;
    EXPECT_EQ(platform::readSourceVolume(kSineDescription, level), platform::VolumeResult::Ok);
    EXPECT_EQ(level, 100);
    run("pactl set-source-volume castora_sine 100%");
}

TEST(SourceVolume, NoSoundServerIsToldApartFromAnUnknownSource) {
    requirePulse();
    // Copied before setenv, which may replace the string getenv returned.
    const std::string server = std::getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/castora-no-pulse", 1);
    int level = 7;
    platform::VolumeResult read = platform::readSourceVolume(kSineDescription, level);
    platform::VolumeResult write = platform::writeSourceVolume(kSineDescription, 50);
    // Restored right after the two calls, before any expectation, so the tests after this one
    // reach the server again.
    setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_EQ(read, platform::VolumeResult::NoServer);
    EXPECT_EQ(write, platform::VolumeResult::NoServer);
    EXPECT_NE(platform::lastVolumeError(), 0);
    EXPECT_EQ(level, 7);
}

// Waits up to two seconds for the meter to report a peak that satisfies `ok`.
template <typename Pred>
bool peakBecomes(platform::PeakMeter& meter, Pred ok, float& last) {
    // Twenty tries 100 ms apart make the two seconds; last keeps the latest peak for the failure
    // message.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (meter.readPeak(last) && ok(last))
            return true;
    }
    return false;
}

TEST(PeakMeter, FollowsTheSineAndStaysEmptyOnSilence) {
    requirePulse();
    platform::PeakMeter meter;
    ASSERT_TRUE(meter.open(kSineDescription));
    float peak = 0;
    EXPECT_TRUE(peakBecomes(
        meter, [](float p) { return p > 0.1f && p <= 1.0f; }, peak))
        << "the sine source's peak never showed: " << peak;

    // pactl prints the new module's index, which unload-module takes back at the end; an empty
    // answer means no source was loaded.
    std::string module =
        run("pactl load-module module-null-source source_name=castora_silent "
            "description=Castora_Silent_Microphone");
    ASSERT_FALSE(module.empty()) << "cannot load a silent source";
    // The same meter is reopened on the silent source, and half a second lets samples arrive
    // before the peak is read.
    ASSERT_TRUE(meter.open("Castora_Silent_Microphone"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(meter.readPeak(peak));
    EXPECT_LT(peak, 0.01f) << "silence shows a level";
    meter.close();
    run("pactl unload-module " + module);
}

TEST(PeakMeter, UnknownMicrophoneBindsNothingAndLogsNoError) {
    requirePulse();
    // The log goes to a file of its own so it can be read back and searched for ERROR.
    ASSERT_TRUE(openLogFile(::testing::TempDir() + "microphone_test.log"));
    platform::PeakMeter meter;
    EXPECT_FALSE(meter.open("No Such Microphone"));
    EXPECT_FALSE(meter.isOpen());
    float peak = 0;
    EXPECT_FALSE(meter.readPeak(peak));
    std::string log;
    readLogFromStart(log);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST(MachineInfo, ReadsTheLinuxSources) {
    // The helpers parse the text of the Linux sources as given, so fixed strings test them; a
    // missing line gives "none" for the CPU and "unknown" for the system.
    EXPECT_EQ(platform::cpuModelName("processor\t: 0\nvendor_id\t: X\nmodel name\t: Test CPU @ 2GHz\n"),
              "Test CPU @ 2GHz");
    EXPECT_EQ(platform::cpuModelName("processor\t: 0\n"), "none");
    EXPECT_EQ(platform::osPrettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(platform::osPrettyName("NAME=x\n"), "unknown");
    long long total = 0, available = 0;
    // Whole megabytes, truncated: 2047 kB is 1 MB.
    ASSERT_TRUE(platform::memoryMegabytes("MemTotal:  8191999 kB\nMemFree: 1 kB\nMemAvailable:    2047 kB\n",
                                          total, available));
    // 8191999 kB divided by 1024 is 7999.99, truncated to 7999.
    EXPECT_EQ(total, 7999);
    EXPECT_EQ(available, 1);
    // Without a MemAvailable line the read fails.
    EXPECT_FALSE(platform::memoryMegabytes("MemTotal: 1 kB\n", total, available));
    struct {
        const char* machine;
        const char* name;
    } arches[] = {{"x86_64", "amd64"}, {"i686", "x86"},  {"aarch64", "arm64"},
                  {"armv7l", "arm"},   {"ia64", "ia64"}, {"riscv64", "none"}};
    for (const auto& a : arches)
        EXPECT_EQ(platform::archName(a.machine), a.name) << a.machine;
}

}  // namespace
