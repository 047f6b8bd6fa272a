// Time sources. Code that schedules (the fee clock, the STATS loop, calibration,
// the sweep) takes a Clock so tests can drive time in milliseconds.
#pragma once

#include <cstdint>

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

}  // namespace quorvane
