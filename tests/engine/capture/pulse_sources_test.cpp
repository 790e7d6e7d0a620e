// SPDX-License-Identifier: GPL-3.0-or-later
// Microphone discovery against the real PulseAudio server of the test services.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/pulse_sources.h"

namespace {

TEST(PulseSources, ListsTheSineSourceAndLeavesMonitorsOut) {
    const char* server = getenv("PULSE_SERVER");
    const char* mic = getenv("CASTORA_TEST_MIC");
    // Both variables are required: PULSE_SERVER points the PulseAudio client library at the test
    // server, and CASTORA_TEST_MIC names the source the loop must find. Without them the test
    // fails here instead of skipping.
    ASSERT_TRUE(server && mic) << "needs the pulseaudio test service (PULSE_SERVER, CASTORA_TEST_MIC)";
    std::vector<PulseSource> sources;
    std::string why;
    ASSERT_TRUE(listPulseSources(sources, why)) << why;
    bool sine = false;
    for (const auto& s : sources) {
        // Every listed source is checked, so any monitor name in the list fails the test, not only
        // one next to the microphone.
        EXPECT_EQ(s.name.find(".monitor"), std::string::npos) << s.name << " is the monitor of an output";
        if (s.name == mic) {
            sine = true;
            EXPECT_EQ(s.description, "Castora Sine Microphone");
        }
    }
    EXPECT_TRUE(sine) << mic << " is not listed";
}

TEST(PulseSources, NoServerGivesAnEmptyListAndTheReason) {
    std::string saved = getenv("PULSE_SERVER") ? getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/castora/native", 1);
    // The vector starts non-empty so that the check below shows a failed listing clears it rather
    // than leaving earlier entries behind.
    std::vector<PulseSource> sources{{"stale", "stale"}};
    std::string why;
    EXPECT_FALSE(listPulseSources(sources, why, 2000));
    EXPECT_TRUE(sources.empty());
    EXPECT_FALSE(why.empty());
    // Restores the variable for later tests in the same process; an empty saved value is treated
    // as unset.
    if (saved.empty())
        unsetenv("PULSE_SERVER");
    else
        setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
