#include <gtest/gtest.h>

#include "base/numbers.hpp"

using namespace quorvane;

TEST(Numbers, FixedRoundsHalfAwayFromZero) {
    struct Case { double v; int d; const char* want; } cases[] = {
        {1.0625, 3, "1.063"}, {-1.0625, 3, "-1.063"}, {0.125, 2, "0.13"}, {2.5, 0, "3"},
        {0.0, 3, "0.000"}, {-0.0004, 3, "0.000"}, {1234567.0, 1, "1234567.0"}, {9.9995, 3, "9.999"},
        {0.1, 1, "0.1"}, {99.95, 1, "100.0"},  // 99.95 is just above .95 in binary
    };
    for (auto& c : cases) EXPECT_EQ(FormatFixed(c.v, c.d), c.want) << c.v << " " << c.d;
}

TEST(Numbers, UpToDropsTrailingZeros) {
    EXPECT_EQ(FormatUpTo(1.0625, 3), "1.063");
    EXPECT_EQ(FormatUpTo(2.0, 3), "2");
    EXPECT_EQ(FormatUpTo(1.5, 3), "1.5");
    EXPECT_EQ(FormatRatioFixed(1140850688, 1073741824, 3), "1.063");  // 1.0625 GiB
    EXPECT_EQ(FormatRatioFixed(0, 7, 2), "0.00");
}

TEST(Numbers, ParseInt64Table) {
    struct Case { const char* text; int64_t v; ParseError e; } cases[] = {
        {"42", 42, ParseError::None}, {"  -7 ", -7, ParseError::None}, {"+3", 3, ParseError::None},
        {"\t12\t", 12, ParseError::None}, {"", 0, ParseError::Format}, {"-", 0, ParseError::Format},
        {"1 2", 0, ParseError::Format}, {"abc", 0, ParseError::Format}, {"1.5", 0, ParseError::Format},
        {"9223372036854775807", INT64_MAX, ParseError::None}, {"-9223372036854775808", INT64_MIN, ParseError::None},
        {"9223372036854775808", 0, ParseError::Overflow}, {"99999999999999999999", 0, ParseError::Overflow},
    };
    for (auto& c : cases) {
        auto r = ParseInt64(c.text);
        EXPECT_EQ(r.error, c.e) << c.text;
        if (c.e == ParseError::None) {
            EXPECT_EQ(r.value, c.v) << c.text;
        }
    }
}

TEST(Numbers, DoubleShortestRoundTrip) {
    EXPECT_EQ(FormatDouble(0.1), "0.1");
    EXPECT_EQ(FormatDouble(12.5), "12.5");
    EXPECT_EQ(*ParseDouble(" 2.25 "), 2.25);
    EXPECT_FALSE(ParseDouble("2,25").has_value());
}
