#include "base/clock.hpp"

#include <ctime>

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

}  // namespace quorvane
