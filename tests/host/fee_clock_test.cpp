// The fee clock: owed and served time, span accounting across jobs and
// suspensions, and the slice line.
#include <gtest/gtest.h>

#include "host/mining.hpp"
#include "mining_fakes.hpp"

namespace quorvane::host {
namespace {

using testing::ConsoleCapture;
using testing::FakeClock;
using testing::FakeMiner;

// Mining runs on a fake clock and one fake miner, so each test sets the time itself. The mining
// member is declared last and so destroyed first, while the clock it was given a pointer to still
// exists.
class FeeClock : public ::testing::Test {
protected:
    FeeClock() {
        MiningEnvironment env;
        env.clock = &clock;
        env.random = [](uint8_t* d, size_t n) { std::fill(d, d + n, 0); };
        mining = std::make_unique<Mining>(Mining::Miners{miner}, env);
    }
    // Moves the clock to `t` seconds after the first job (which starts it).
    void At(double t) {
        // A tick is 100 ns, 1e7 to the second. The step is the rounded target minus the ticks
        // already passed, so rounding does not add up over calls: At(293.9) then At(294) advances
        // exactly 1,000,000 ticks. Times within a test must not decrease.
        clock.AdvanceTicks(static_cast<int64_t>(t * 1e7 + 0.5) - elapsedTicks);
        elapsedTicks = static_cast<int64_t>(t * 1e7 + 0.5);
    }
    // Only the fee flag matters to these tests; the other job fields are fixed filler.
    void Give(bool fee) { mining->Assign("j", "tip", std::vector<uint8_t>(92), std::vector<uint8_t>(32), fee, 0, 0, 0, false); }

    ConsoleCapture console;
    FakeClock clock;
    std::shared_ptr<FakeMiner> miner = std::make_shared<FakeMiner>("CPU", 1);
    std::unique_ptr<Mining> mining;
    int64_t elapsedTicks = 0;
};

// The 5000 seconds before the first job count neither as mining time nor as fee time owed.
TEST_F(FeeClock, NothingRunsBeforeTheFirstJob) {
    clock.AdvanceSeconds(5000);
    EXPECT_FALSE(mining->Fee());
    EXPECT_EQ(mining->FeeRemaining(), 0);
    mining->Slice(false);
    EXPECT_EQ(console.Out().back(), "FEE slice=user percent=2 cycle=300 fee_seconds=6 mining_seconds=0.000 fee_total=0.000");
    Give(false);
    EXPECT_EQ(mining->FeeState().Seconds, 0) << "the clock starts at the first job";
}

// Two percent of a 300-second cycle is 6 seconds, owed from 300 - 6 = 294 on. The next 6 fall due
// at 594 and again at 894, which makes 18 by second 900 when none is served.
TEST_F(FeeClock, FeeFallsDueAtSecond294) {
    Give(false);
    At(293.9);
    EXPECT_FALSE(mining->Fee());
    EXPECT_EQ(mining->FeeRemaining(), 0);
    At(294.0);
    EXPECT_TRUE(mining->Fee());
    EXPECT_EQ(mining->FeeRemaining(), 6);
    At(593.9);
    EXPECT_EQ(mining->FeeRemaining(), 6);
    At(594.0);
    EXPECT_EQ(mining->FeeRemaining(), 12);
    At(900.0);
    EXPECT_EQ(mining->FeeRemaining(), 18) << "unserved fee time stays owed";
}

// The fee span runs from 294 to 300.5, so 6.5 seconds are served against 6 owed and the balance is
// -0.5. At 594 another 6 fall due, leaving 12 - 6.5 = 5.5.
TEST_F(FeeClock, OverServedSpanCarriesIntoTheNextCycle) {
    Give(false);
    At(294);
    Give(true);
    EXPECT_TRUE(mining->InFee());
    At(297);
    EXPECT_DOUBLE_EQ(mining->FeeRemaining(), 3) << "the open span counts";
    At(300.5);
    Give(false);
    auto s = mining->FeeState();
    EXPECT_DOUBLE_EQ(s.FeeTotal, 6.5);
    EXPECT_FALSE(s.InFee);
    EXPECT_DOUBLE_EQ(mining->FeeRemaining(), -0.5);
    EXPECT_FALSE(mining->Fee());
    At(593.9);
    EXPECT_FALSE(mining->Fee());
    At(594);
    EXPECT_TRUE(mining->Fee());
    EXPECT_DOUBLE_EQ(mining->FeeRemaining(), 5.5);
}

// Three of the 6 seconds owed are served before the suspension. At 400 the balance is still 3,
// because the next 6 fall due only at 594. FeeStart keeps its value after the span closes, so
// InFee alone tells whether a span is open.
TEST_F(FeeClock, SuspendClosesTheSpanAndTheClockRunsOn) {
    Give(false);
    At(294);
    Give(true);
    At(297);
    mining->Suspend();
    auto s = mining->FeeState();
    EXPECT_DOUBLE_EQ(s.FeeTotal, 3);
    EXPECT_FALSE(s.InFee);
    EXPECT_DOUBLE_EQ(s.FeeStart, 294) << "the span start is kept";
    EXPECT_TRUE(mining->Fee());
    EXPECT_DOUBLE_EQ(mining->FeeRemaining(), 3);
    At(400);
    EXPECT_DOUBLE_EQ(mining->FeeRemaining(), 3);
    mining->Suspend();  // a second suspension adds nothing
    EXPECT_DOUBLE_EQ(mining->FeeState().FeeTotal, 3);
    // A user job after the suspension does not count the suspended time.
    Give(false);
    EXPECT_DOUBLE_EQ(mining->FeeState().FeeTotal, 3);
}

// The argument picks only the slice label. Both lines show the same times, with the open span's
// 0.0126 seconds rounded to 0.013.
TEST_F(FeeClock, SliceLine) {
    Give(false);
    At(294);
    Give(true);
    At(294.0126);
    console.Clear();
    mining->Slice(true);
    mining->Slice(false);
    EXPECT_EQ(console.Out(), (std::vector<std::string>{
                                 "FEE slice=fee percent=2 cycle=300 fee_seconds=6 mining_seconds=294.013 fee_total=0.013",
                                 "FEE slice=user percent=2 cycle=300 fee_seconds=6 mining_seconds=294.013 fee_total=0.013",
                             }));
}

}  // namespace
}  // namespace quorvane::host
