// SPDX-License-Identifier: GPL-3.0-or-later
// The publishing output's reconnect back-off on the test's own clock: the first attempt at once, then
// 1 s, growing 1.5 times to 5 s, and from the start again once a connection took.
#include <gtest/gtest.h>

#include <vector>

#include "ff/publish_control.h"

namespace {

TEST(RetryBackoff, WaitsGrowFromOneSecondToTheCapAndStartOverAfterAConnection) {
    RetryBackoff backoff;
    std::int64_t now = 50000;
    EXPECT_TRUE(backoff.may_try(now)) << "the first attempt after a loss waits for nothing";
    std::vector<std::int64_t> waits;
    for (int attempt = 0; attempt < 7; ++attempt) {
        const std::int64_t wait = backoff.failed(now);
        waits.push_back(wait);
        EXPECT_FALSE(backoff.may_try(now + wait - 1)) << "attempt " << attempt;
        EXPECT_TRUE(backoff.may_try(now + wait)) << "attempt " << attempt;
        now += wait + 30;  // the attempt itself takes a moment
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 1500, 2250, 3375, 5000, 5000, 5000}));

    backoff.reset();
    EXPECT_TRUE(backoff.may_try(now));
    EXPECT_EQ(backoff.failed(now), 1000);
}

}  // namespace
