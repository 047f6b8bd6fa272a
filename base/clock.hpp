// Time sources. Code that schedules (the fee clock, the STATS loop, calibration,
// the sweep) takes a Clock so tests can drive time in milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds since an arbitrary start; never goes back.
    virtual int64_t MonotonicMs() const = 0;
    // Monotonic time in 100-nanosecond units (for rate measurements).
    virtual int64_t MonotonicTicks() const { return MonotonicMs() * 10000; }
    // Wall-clock UTC time as Unix milliseconds.
    virtual int64_t UtcNowMs() const = 0;
    // Wall-clock UTC time in 100-nanosecond units since 1970 (for time stamps
    // with seven fractional digits).
    virtual int64_t UtcNowTicks() const { return UtcNowMs() * 10000; }
};

// The process's real clocks (CLOCK_MONOTONIC, CLOCK_REALTIME).
const Clock& SystemClock();

// UTC calendar time. Times are counted in ticks of 100 ns since 1970-01-01T00:00:00Z.
inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksPerMillisecond = 10'000;

struct UtcTime {
    int64_t Year = 1970;
    int32_t Month = 1;   // 1 to 12
    int32_t Day = 1;     // 1 to 31
    int32_t Hour = 0;
    int32_t Minute = 0;
    int32_t Second = 0;
    int32_t Ticks = 0;   // the fraction of the second, 0 to 9999999
};

// The proleptic Gregorian calendar time of a Unix time in ticks (negative ones too).
UtcTime ToUtcTime(int64_t unixTicks);

// ISO 8601 with the fraction to seven digits, trailing zeros and a bare point
// removed: 2026-01-02T04:05:03.12Z, 1970-01-01T00:00:00Z.
std::string FormatUtcTicks(int64_t unixTicks);

}  // namespace quorvane
