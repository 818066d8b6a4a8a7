// The rate limit of repeating failure lines.

#include "log_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ms = std::chrono::milliseconds;

struct step {
    int at_ms;          // time of the occurrence
    bool written;       // its line is written
    uint64_t left_out;  // when written: occurrences left out before it
};

struct throttle_case {
    const char* name;
    std::vector<step> steps;
};

class Throttle : public ::testing::TestWithParam<throttle_case> {};

TEST_P(Throttle, WritesAtMostOneLinePerPeriodAndCountsTheRest) {
    log_throttle t(ms(1000));
    const auto start = log_throttle::clock::time_point() + std::chrono::hours(1);
    for (const auto& s : GetParam().steps) {
        SCOPED_TRACE(s.at_ms);
        uint64_t left_out = 12345;
        EXPECT_EQ(t.occurred(start + ms(s.at_ms), left_out), s.written);
        if (s.written) {
            EXPECT_EQ(left_out, s.left_out);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Throttle,
    ::testing::Values(
        throttle_case{"FirstIsWrittenAtOnce", {{0, true, 0}}},
        throttle_case{
            "BurstInsideOnePeriod",
            {{0, true, 0}, {1, false, 0}, {2, false, 0}, {999, false, 0}, {1000, true, 3}}},
        throttle_case{"SteadyStreamGivesOneLinePerPeriod",
                      {{0, true, 0},
                       {500, false, 0},
                       {1000, true, 1},
                       {1500, false, 0},
                       {1600, false, 0},
                       {2000, true, 2}}},
        throttle_case{"QuietGapWritesTheNextAtOnceWithNothingLeftOut",
                      {{0, true, 0}, {5000, true, 0}, {5001, false, 0}, {9000, true, 1}}}),
    [](const ::testing::TestParamInfo<throttle_case>& p) { return p.param.name; });

TEST(Throttle, EndingARunReportsWhatWasLeftOutAndWritesTheNextAtOnce) {
    log_throttle t(ms(1000));
    const auto now = log_throttle::clock::time_point() + std::chrono::hours(1);
    uint64_t left_out = 0;
    EXPECT_FALSE(t.in_run());
    ASSERT_TRUE(t.occurred(now, left_out));
    EXPECT_TRUE(t.in_run());
    EXPECT_FALSE(t.occurred(now + ms(10), left_out));
    EXPECT_FALSE(t.occurred(now + ms(20), left_out));
    EXPECT_EQ(t.ended(), 2u);
    EXPECT_FALSE(t.in_run());
    EXPECT_TRUE(t.occurred(now + ms(30), left_out));  // a new run starts with a line
    EXPECT_EQ(left_out, 0u);
}

}  // namespace
