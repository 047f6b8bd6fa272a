/*
 * Checks the UTC text and calendar fields derived from 100 ns ticks since 1970.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/clock.hpp"

using namespace quorvane;

namespace {

constexpr int64_t kSecond = kTicksPerSecond;
constexpr int64_t kSample = 17673267031200000;  // 2026-01-02T04:05:03.12Z

TEST(Clock, UtcForm) {
    struct Case {
        int64_t ticks;
        const char* text;
    };
    // Trailing zeros of the fraction are dropped, and the point goes with them when nothing is
    // left. Tick -1 must land on the previous day, and 2000 must count as a leap year.
    const std::vector<Case> cases = {
        {kSample, "2026-01-02T04:05:03.12Z"},
        {kSample - 1200000, "2026-01-02T04:05:03Z"},
        {kSample + 34567, "2026-01-02T04:05:03.1234567Z"},
        {0, "1970-01-01T00:00:00Z"},
        {1, "1970-01-01T00:00:00.0000001Z"},
        {-1, "1969-12-31T23:59:59.9999999Z"},
        {(951782400LL + 86399) * kSecond + 5'000'000, "2000-02-29T23:59:59.5Z"},
        {951868800LL * kSecond, "2000-03-01T00:00:00Z"},
        {253402300799LL * kSecond, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatUtcTicks(c.ticks), c.text) << c.ticks;
}

TEST(Clock, UtcTimeFields) {
    // The sample's .12 is 1200000 ticks, and 34567 more give 1234567.
    const UtcTime t = ToUtcTime(kSample + 34567);
    EXPECT_EQ(t.Year, 2026);
    EXPECT_EQ(t.Month, 1);
    EXPECT_EQ(t.Day, 2);
    EXPECT_EQ(t.Hour, 4);
    EXPECT_EQ(t.Minute, 5);
    EXPECT_EQ(t.Second, 3);
    EXPECT_EQ(t.Ticks, 1234567);
}

}  // namespace
