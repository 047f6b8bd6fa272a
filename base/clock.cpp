/*
 * Reads the POSIX clocks in 100 ns ticks and turns Unix ticks into calendar fields and ISO 8601
 * text. Formatting goes through ToUtcTime, which splits the day count from the time of day and
 * uses integer arithmetic, with no time zone. The functions share no changing state.
 */
#include "base/clock.hpp"

#include <ctime>

#include "base/numbers.hpp"

namespace quorvane {
namespace {
class RealClock final : public Clock {
public:
    int64_t MonotonicMs() const override { return MonotonicTicks() / 10000; }
    int64_t MonotonicTicks() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    }
    int64_t UtcNowMs() const override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    int64_t UtcNowTicks() const override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    }
};
}  // namespace

const Clock& SystemClock() {
    static const RealClock* clock = new RealClock;
    return *clock;
}

namespace {
constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;

std::string Pad(int64_t value, int width) {
    std::string s = FormatInt(value);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
    return s;
}
}  // namespace

UtcTime ToUtcTime(int64_t unixTicks) {
    int64_t days = unixTicks / kTicksPerDay;
    int64_t rest = unixTicks % kTicksPerDay;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest. Borrowing a
    // day repairs it: tick -1 becomes day -1 with 863,999,999,999 ticks.
    if (rest < 0) {
        rest += kTicksPerDay;
        --days;
    }
    // Civil date from days since 1970-01-01.
    const int64_t z = days + 719468;
    // An era is 400 years, or 146097 days, counted from 1 March so that a leap day falls at the
    // end of a year. Day 0 gives z 719468, era 4, doe 135080, yoe 369 and doy 306.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;

    UtcTime t;
    // January and February close the March-based year, so they belong to the next civil one: 369 +
    // 1600 + 1 = 1970.
    t.Year = yoe + era * 400 + (m <= 2 ? 1 : 0);
    t.Month = static_cast<int32_t>(m);
    t.Day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    const int64_t seconds = rest / kTicksPerSecond;
    t.Hour = static_cast<int32_t>(seconds / 3600);
    t.Minute = static_cast<int32_t>(seconds / 60 % 60);
    t.Second = static_cast<int32_t>(seconds % 60);
    t.Ticks = static_cast<int32_t>(rest % kTicksPerSecond);
    return t;
}

std::string FormatUtcTicks(int64_t unixTicks) {
    const UtcTime t = ToUtcTime(unixTicks);
    std::string out = Pad(t.Year, 4) + "-" + Pad(t.Month, 2) + "-" + Pad(t.Day, 2) + "T" + Pad(t.Hour, 2) + ":" +
                      Pad(t.Minute, 2) + ":" + Pad(t.Second, 2);
    // Padding to seven digits keeps the leading zeros: 5000 ticks become 0005000 and print as
    // .0005. The zero check also keeps the trimming loop from emptying the string.
    if (t.Ticks != 0) {
        std::string f = Pad(t.Ticks, 7);
        while (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "Z";
}

}  // namespace quorvane
