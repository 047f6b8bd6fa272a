// Bandwidth on a real arena with a scripted clock: pass counts, the divisor, the
// byte counts and the offset wrap points (1 GiB for copy, 2 GiB for read).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "base/clock.hpp"
#include "pow/kernel.hpp"

namespace quorvane::pow {
namespace {

constexpr uint64_t kPass = uint64_t{16} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Reading r (0 = the start) returns ticks[r]; `after` runs before each reading
// r >= 1, that is right after pass r when r <= the number of passes.
class ScriptedClock : public Clock {
public:
    std::function<int64_t(int)> ticks;
    std::function<void(int)> after;
    mutable int readings = 0;
    int64_t MonotonicMs() const override { return MonotonicTicks() / 10000; }
    int64_t MonotonicTicks() const override {
        const int r = readings++;
        if (r > 0 && after) after(r);
        return ticks(r);
    }
    int64_t UtcNowMs() const override { return 0; }
};

uint64_t Word(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
void SetWord(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

class KernelBandwidth : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kernel = new Kernel(1); }
    static void TearDownTestSuite() {
        delete kernel;
        kernel = nullptr;
    }
    static Kernel* kernel;
};
Kernel* KernelBandwidth::kernel = nullptr;

TEST_F(KernelBandwidth, PassesRatesAndDivisor) {
    struct Case {
        bool copy;
        double seconds;
        int64_t tickPerReading;  // reading r returns r * this, except the divisor
        int passes;
    };
    // 10^7 ticks = 1 s. seconds 0 or below one pass: exactly one pass.
    const std::vector<Case> cases = {
        {false, 0.0, 10'000'000, 1}, {true, 0.0, 10'000'000, 1},  {false, 0.5, 10'000'000, 1},
        {false, 2.5, 10'000'000, 3}, {true, 2.5, 10'000'000, 3},  {false, 3.0, 10'000'000, 3},
        {true, -1.0, 1, 1},
    };
    for (const auto& c : cases) {
        ScriptedClock clock;
        const int64_t divisorTicks = 40'000'000;  // 4 s, distinct from every loop reading
        clock.ticks = [&](int r) { return r == c.passes + 1 ? divisorTicks : r * c.tickPerReading; };
        const double rate = kernel->Bandwidth(c.copy, c.seconds, clock);
        EXPECT_EQ(clock.readings, c.passes + 2) << "seconds " << c.seconds;
        const double bytes = double(c.passes) * double(kPass) * (c.copy ? 2 : 1);
        EXPECT_DOUBLE_EQ(rate, bytes / 4.0 / 1e9) << "copy " << c.copy << " seconds " << c.seconds;
    }
    // Elapsed time is whole 100 ns ticks / 10^7, from the start reading: here 10 ticks.
    ScriptedClock clock;
    clock.ticks = [](int r) { return int64_t{1000} + 5 * r; };
    EXPECT_DOUBLE_EQ(kernel->Bandwidth(false, 0.0, clock), double(kPass) / (10 / 1e7) / 1e9);
    // And on the real clock.
    EXPECT_GT(kernel->Bandwidth(false, 0.01), 0.0);
    EXPECT_GT(kernel->Bandwidth(true, 0.01), 0.0);
}


// The checksum (low 64 bits of A XOR B, in the first 8 bytes of the scratch region)
// is the XOR of the words at offsets 0 and 32 of every 64 bytes read. Each 16 MiB
// chunk p carries its own words; 129 passes must read chunks 0..127 and then 0 again.
TEST_F(KernelBandwidth, OffsetsWrapAtTwoGigabytesForReadAndOneForCopy) {
    uint8_t* arena = kernel->Arena();
    std::mt19937_64 random(7);
    std::vector<uint64_t> first(128), second(128);
    for (int p = 0; p < 128; ++p) {
        uint8_t* chunk = arena + p * kPass;
        std::memset(chunk, 0, 64);
        first[p] = random();
        second[p] = random();
        SetWord(chunk, first[p]);
        SetWord(chunk + 32, second[p]);
        SetWord(chunk + 8, random());   // outside the low 64 bits of A
        SetWord(chunk + 48, random());  // outside the low 64 bits of B
    }
    for (uint64_t off = 0; off < (uint64_t{2} << 30); off += kPass) std::memset(arena + off + 64, 0, kPass - 64);
    for (int passes : {1, 2, 128, 129}) {
        ScriptedClock clock;
        clock.ticks = [&](int r) { return r <= passes - 1 ? 0 : int64_t{10'000'000}; };
        kernel->Bandwidth(false, 1e-9, clock);
        uint64_t expected = 0;
        for (int p = 0; p < passes; ++p) expected ^= first[p % 128] ^ second[p % 128];
        EXPECT_EQ(Word(kernel->Scratch()), expected) << passes << " passes";
    }

    // Copy pass p copies chunk p mod 64 of the first gigabyte onto the same chunk of
    // the second: after 64 passes every chunk arrived; pass 65 copies chunk 0 again.
    for (int p = 0; p < 64; ++p) {
        SetWord(arena + p * kPass, 0x1000 + p);
        SetWord(arena + kGiB + p * kPass, 0);
    }
    ScriptedClock clock;
    clock.ticks = [](int r) { return r <= 64 ? 0 : int64_t{10'000'000}; };
    clock.after = [&](int r) {
        if (r == 64) {
            for (int p = 0; p < 64; ++p) EXPECT_EQ(Word(arena + kGiB + p * kPass), uint64_t(0x1000 + p)) << p;
            SetWord(arena, 0xC0FFEE);  // reaches the second gigabyte only if pass 65 wraps to 0
        }
    };
    const double rate = kernel->Bandwidth(true, 1e-9, clock);
    EXPECT_EQ(clock.readings, 67);
    EXPECT_EQ(Word(arena + kGiB), 0xC0FFEEu);
    EXPECT_DOUBLE_EQ(rate, 65.0 * 2 * double(kPass) / 1.0 / 1e9);
}

}  // namespace
}  // namespace quorvane::pow
