// The coordinator: share arithmetic, the job table, the solution filter,
// exhaustion, suspension and the solo start nonces.
#include <gtest/gtest.h>

#include <limits>

#include "host/mining.hpp"
#include "mining_fakes.hpp"

namespace quorvane::host {
namespace {

using testing::ConsoleCapture;
using testing::FakeClock;
using testing::FakeMiner;

// The exclusive end of a range that includes the nonce 2^64 - 1. It does not fit in 64 bits, so
// the shift has to be done on a 128-bit value.
constexpr UInt128 kTwo64 = UInt128(1) << 64;
// Assign accepts just a 92-byte header and a 32-byte target, so these constants have exactly those
// lengths.
const std::vector<uint8_t> kHeader(92, 0x11);
const std::vector<uint8_t> kTarget(32, 0xFF);

// Builds a coordinator over one FakeMiner per entry of lanes, with a clock and a random source the
// test controls, and calls Listen so that raised solutions arrive. The environment holds a pointer
// to the clock and the random callback captures this, so a Rig must stay where it was built.
// Because mining is declared after the console, clock and miners, it is destroyed before them.
struct Rig {
    explicit Rig(std::vector<int32_t> lanes) {
        for (size_t i = 0; i < lanes.size(); ++i) {
            auto m = std::make_shared<FakeMiner>(i == 0 ? "CPU" : "AMD HIP " + std::to_string(i - 1), lanes[i]);
            fakes.push_back(m);
            miners.push_back(m);
        }
        MiningEnvironment env;
        env.clock = &clock;
        env.random = [this](uint8_t* data, size_t size) {
            // Draws are counted from 0, so failRandomAt = 1 lets the first draw through and throws
            // on the second; -1 turns failing off. A failed draw leaves the counter alone, so
            // later draws would fail as well.
            if (failRandomAt >= 0 && draws == failRandomAt) throw InvalidOperationException("no entropy");
            ++draws;
            for (size_t k = 0; k < size; ++k) data[k] = static_cast<uint8_t>(nextRandom + k);
            // Keeps successive draws apart: the first starts at byte 01, the second at 11, the
            // third at 21. The byte wraps after 16 draws.
            nextRandom += 0x10;
        };
        mining = std::make_unique<Mining>(miners, env);
        mining->Listen();
    }
    // Hands out a range job from start up to but not including end. The end is 128 bits wide so
    // that it can lie one past the highest nonce.
    Job Pool(uint64_t start, UInt128 end, std::string tip = "tip", int64_t expires = 0) {
        return mining->Assign("job", std::move(tip), kHeader, kTarget, false, expires, start, end, true);
    }
    // Hands out a job without a range; the start nonces then come from the random callback.
    Job Solo(std::string tip, int64_t expires = 0) {
        return mining->Assign("tpl", std::move(tip), kHeader, kTarget, false, expires, 0, 0, false);
    }

    ConsoleCapture console;
    FakeClock clock;
    std::vector<std::shared_ptr<FakeMiner>> fakes;
    Mining::Miners miners;
    std::unique_ptr<Mining> mining;
    uint8_t nextRandom = 1;
    int draws = 0;
    int failRandomAt = -1;
};

// One solution raised by one miner, with the verdict expected of the filter: queued, or counted in
// Dropped.
struct Probe {
    size_t miner;
    uint64_t nonce;
    bool queued;
};

// A range to assign and its expected split. Refused cases leave starts and probes empty because no
// miner gets work.
struct ShareCase {
    const char* name;
    std::vector<int32_t> lanes;
    uint64_t start;
    UInt128 end;
    bool accepted;
    std::vector<uint64_t> starts;  // start nonce per miner
    std::vector<Probe> probes;
};

TEST(MiningShares, StartNoncesAndShareEdges) {
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    // The share is the range divided by the number of miners, rounded down, and the last miner
    // also takes the remainder: 0 to 1000 over three gives 333, so miner 2 covers 666 to 999. A
    // share must be at least twice the widest miner's lanes: 16 / 2 = 8 passes with 4 lanes, 14 /
    // 2 = 7 does not, and 11 / 2 = 5 fails with 3 lanes. A reversed range needs a test of its own,
    // as an unsigned subtraction would wrap to a huge size.
    const std::vector<ShareCase> cases = {
        {"two miners on 1000..1999", {1, 1}, 1000, 2000, true, {1000, 1500},
         {{0, 1000, true}, {0, 1499, true}, {0, 1500, false}, {0, 999, false}, {1, 1500, true}, {1, 1999, true},
          {1, 2000, false}, {1, 1499, false}}},
        {"three miners, last takes the remainder", {1, 1, 1}, 0, 1000, true, {0, 333, 666},
         {{0, 332, true}, {0, 333, false}, {1, 665, true}, {1, 666, false}, {2, 666, true}, {2, 999, true},
          {2, 1000, false}}},
        {"per = 2L accepted", {4, 1}, 100, 116, true, {100, 108}, {{1, 115, true}, {0, 108, false}}},
        {"per = 2L - 1 refused", {4, 1}, 100, 114, false, {}, {}},
        {"lanes of the widest miner count", {1, 3}, 0, 11, false, {}, {}},
        {"start = end refused", {1}, 500, 500, false, {}, {}},
        {"reversed refused", {1}, 500, 499, false, {}, {}},
        {"inclusive end 2^64 - 1, one miner", {1}, top - 99, kTwo64, true, {top - 99},
         {{0, top, true}, {0, top - 99, true}, {0, top - 100, false}}},
        {"two miners up to the top", {1, 1}, top - 19, kTwo64, true, {top - 19, top - 9},
         {{1, top, true}, {0, top - 9, false}, {0, top - 10, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.lanes);
        if (!c.accepted) {
            try {
                rig.Pool(c.start, c.end);
                ADD_FAILURE() << "accepted";
            } catch (const FormatException& e) {
                EXPECT_STREQ(e.what(), "Pool nonce range is too small");
                EXPECT_STREQ(e.kind(), "FormatException");
            }
            // The refusal has to come before any state changes: no epoch is used up, no job is
            // stored and no miner hears of it.
            EXPECT_EQ(rig.mining->EpochCounter(), 0u);
            EXPECT_EQ(rig.mining->Jobs().Count(), 0u);
            for (auto& m : rig.fakes) EXPECT_TRUE(m->Log().empty());
            continue;
        }
        Job job = rig.Pool(c.start, c.end);
        EXPECT_EQ(job.NonceEnd, c.end);
        for (size_t i = 0; i < c.starts.size(); ++i) {
            auto w = rig.fakes[i]->Current();
            ASSERT_TRUE(w.has_value());
            EXPECT_EQ(w->NonceStart, c.starts[i]) << "miner " << i;
            EXPECT_EQ(w->Epoch, job.Epoch);
            EXPECT_EQ(w->Header, kHeader);
            EXPECT_EQ(w->Target, kTarget);
        }
        for (const auto& p : c.probes) {
            // Dropped adds up over the probes, so each one is judged by the difference it makes.
            int64_t dropped = rig.mining->Dropped.load();
            rig.fakes[p.miner]->Raise(job.Epoch, p.nonce);
            // Read straight after Raise without waiting, so the test relies on the handler having
            // run by then. Taking the solution also leaves the channel empty for the next probe.
            auto got = rig.mining->Solutions().TryReceive();
            EXPECT_EQ(got.has_value(), p.queued) << "miner " << p.miner << " nonce " << p.nonce;
            EXPECT_EQ(rig.mining->Dropped.load() - dropped, p.queued ? 0 : 1);
            if (got) {
                EXPECT_EQ(got->Nonce, p.nonce);
                EXPECT_EQ(got->Epoch, job.Epoch);
            }
        }
    }
}

TEST(MiningAssign, WrongLengthsChangeNothing) {
    struct Case {
        size_t header, target;
    };
    // The lengths lie one byte to either side of the valid ones, one field wrong at a time, and
    // then both are empty.
    for (Case c : {Case{91, 32}, Case{93, 32}, Case{92, 31}, Case{92, 33}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.header) + "/" + std::to_string(c.target));
        Rig rig({2});
        // A valid job comes first so that the values to be preserved are not just their initial
        // ones.
        rig.Solo("a");
        rig.console.Clear();
        auto before = rig.mining->FeeState();
        try {
            // The refused call asks for a new tip and for the fee state, so an assignment that
            // changed either before checking the lengths would show up below.
            rig.mining->Assign("x", "b", std::vector<uint8_t>(c.header), std::vector<uint8_t>(c.target), true, 0, 0,
                               0, false);
            ADD_FAILURE() << "accepted";
        } catch (const FormatException& e) {
            EXPECT_STREQ(e.what(), "Work must have a 92-byte header and 32-byte target");
        }
        EXPECT_EQ(rig.mining->EpochCounter(), 1u);
        EXPECT_EQ(rig.mining->TipCounter(), 1u);
        EXPECT_EQ(rig.mining->LastTip(), "a");
        EXPECT_EQ(rig.mining->Templates.load(), 1);
        EXPECT_EQ(rig.mining->Jobs().Count(), 1u);
        EXPECT_EQ(rig.fakes[0]->Log().size(), 1u);
        EXPECT_FALSE(rig.mining->InFee());
        EXPECT_EQ(rig.mining->FeeState().FeeStart, before.FeeStart);
        EXPECT_TRUE(rig.console.Out().empty());
    }
}

TEST(MiningAssign, EpochsTipsAndPruning) {
    Rig rig({1});
    const int64_t now = rig.clock.UtcNowMs();

    // "" as the very first tip is no tip change.
    Job first = rig.Solo("");
    EXPECT_EQ(first.Epoch, 1u);
    EXPECT_EQ(first.TipEpoch, 0u);

    Job a1 = rig.Solo("A", now + 1000);
    EXPECT_EQ(a1.Epoch, 2u);
    EXPECT_EQ(a1.TipEpoch, 1u);
    EXPECT_EQ(rig.mining->Jobs().TryGet(1), nullptr) << "the old tip's job is pruned";

    Job a2 = rig.Solo("A", now);       // expires exactly now: stays
    Job a3 = rig.Solo("A", 0);         // never expires
    Job a4 = rig.Solo("A", -5);        // never expires
    Job a5 = rig.Solo("A", now - 1);   // already past, but only the next assignment prunes it
    EXPECT_EQ(a5.Epoch, 6u);
    EXPECT_EQ(a5.TipEpoch, 1u);
    EXPECT_EQ(rig.mining->Jobs().Count(), 5u);

    rig.clock.AdvanceMs(1);  // now + 1: a2 (== now) has passed, a1 (now + 1000) not
    Job a6 = rig.Solo("A");
    auto live = rig.mining->Jobs().Snapshot();
    std::vector<uint64_t> epochs;
    for (auto& j : live) epochs.push_back(j->Epoch);
    // A job is pruned when its expiry is positive and less than the current time. At now + 1 that
    // removes a2 and a5, and the epochs left are 2, 4, 5 and 7.
    EXPECT_EQ(epochs, (std::vector<uint64_t>{a1.Epoch, a3.Epoch, a4.Epoch, a6.Epoch}));

    Job b = rig.Solo("B");
    EXPECT_EQ(b.TipEpoch, 2u);
    // A new tip clears out every earlier job, including a3 and a4, which have no expiry.
    EXPECT_EQ(rig.mining->Jobs().Count(), 1u);
    EXPECT_EQ(rig.mining->LastTip(), "B");
    // Counts assignments and not live jobs: one for the empty tip, six for A and one for B.
    EXPECT_EQ(rig.mining->Templates.load(), 8);

    // The returned job is the one in the table, sharing its header bytes with it.
    auto stored = rig.mining->Jobs().TryGet(b.Epoch);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Header.get(), b.Header.get());
    EXPECT_EQ(stored->Id, "tpl");

    // A renewed copy replaces the entry under the same epoch.
    rig.mining->Jobs().Set(stored->WithExpires(now + 5));
    EXPECT_EQ(rig.mining->Jobs().TryGet(b.Epoch)->Expires, now + 5);
}

TEST(MiningSolutions, FullChannelDropsAndCounts) {
    Rig rig({2, 2});
    Job job = rig.Solo("t");
    // Solo work has no shares, so both miners may report any nonce and the 64 places in the
    // channel are the only limit.
    for (uint64_t n = 0; n < 64; ++n) rig.fakes[n % 2]->Raise(job.Epoch, n);
    EXPECT_EQ(rig.mining->Dropped.load(), 0);
    rig.fakes[0]->Raise(job.Epoch, 64);
    // The same counter covers solutions outside a share and solutions that found the channel full.
    EXPECT_EQ(rig.mining->Dropped.load(), 1);
    EXPECT_EQ(rig.mining->Solutions().Count(), 64u);
    for (uint64_t n = 0; n < 64; ++n) EXPECT_EQ(rig.mining->Solutions().TryReceive()->Nonce, n);
    // Once the channel has been drained, solutions are taken again; being full leaves no lasting
    // state.
    rig.fakes[0]->Raise(job.Epoch, 65);
    EXPECT_EQ(rig.mining->Solutions().TryReceive()->Nonce, 65u);
}

TEST(MiningSolutions, PrunedOrUnknownEpochIsQueuedUnchecked) {
    Rig rig({1, 1});
    Job old = rig.Pool(1000, 2000, "A");
    rig.Pool(5000, 6000, "B");  // prunes the job of tip A
    ASSERT_EQ(rig.mining->Jobs().TryGet(old.Epoch), nullptr);
    // With no job in the table there is no range to test against, so the filter lets the solution
    // through. While the job was live, miner 0's share ended at 1499 and this nonce would have
    // been dropped.
    rig.fakes[0]->Raise(old.Epoch, 1999);  // outside miner 0's old share, but its job is gone
    rig.fakes[1]->Raise(99, 7);            // an epoch never handed out
    EXPECT_EQ(rig.mining->Dropped.load(), 0);
    EXPECT_EQ(rig.mining->Solutions().TryReceive()->Nonce, 1999u);
    EXPECT_EQ(rig.mining->Solutions().TryReceive()->Nonce, 7u);

    // Solo jobs are never share-tested.
    Job solo = rig.Solo("B");
    rig.fakes[0]->Raise(solo.Epoch, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(rig.mining->Solutions().TryReceive().has_value());
}

TEST(MiningExhausted, Table) {
    // Three miners, per = 100 on 0..300; lanes 2, 0 and 4.
    Rig rig({2, 0, 4});
    // Set before the assignment because Pool records the current counts as baselines. Progress is
    // measured from there, so a counter may start anywhere, even below zero.
    rig.fakes[0]->SetHashes(1000);
    rig.fakes[1]->SetHashes(5);
    rig.fakes[2]->SetHashes(-50);
    EXPECT_FALSE(rig.mining->Exhausted()) << "before any job";
    rig.Pool(0, 300);
    EXPECT_EQ(rig.mining->FeeState().SliceSize, UInt128(100));
    EXPECT_EQ(rig.mining->Baseline(0), 1000);
    EXPECT_FALSE(rig.mining->Exhausted());

    // A miner is done when its hashes since the baseline plus twice its lanes reach the share, and
    // one such miner is enough. For miner 0, 95 + 4 = 99 falls short of 100 while 96 + 4 reaches
    // it; for miner 2, 91 + 8 falls short and 92 + 8 reaches it.
    struct Case {
        int64_t h0, h1, h2;
        bool exhausted;
    };
    for (Case c : {Case{1000 + 95, 5, -50, false}, Case{1000 + 96, 5, -50, true},   // 96 + 2*2 >= 100
                   Case{1000, 5 + 1000, -50, false},                                  // no lanes: skipped
                   Case{1000, 5, -50 + 91, false}, Case{1000, 5, -50 + 92, true},     // 92 + 2*4
                   Case{0, 5, -50, false}}) {                                         // went backwards: clamped
        rig.fakes[0]->SetHashes(c.h0);
        rig.fakes[1]->SetHashes(c.h1);
        rig.fakes[2]->SetHashes(c.h2);
        EXPECT_EQ(rig.mining->Exhausted(), c.exhausted) << c.h0 << " " << c.h1 << " " << c.h2;
    }

    // The miner without lanes still counts for the share size: 3 miners, per 100.
    rig.fakes[2]->SetHashes(10'000);
    EXPECT_TRUE(rig.mining->Exhausted());
    rig.mining->Suspend();
    // A slice of 0 has to mean that there is no share; compared as a number, it would count as
    // used up at once.
    EXPECT_FALSE(rig.mining->Exhausted()) << "after Suspend";
    EXPECT_EQ(rig.mining->FeeState().SliceSize, UInt128(0));
    rig.Solo("tip");
    EXPECT_FALSE(rig.mining->Exhausted()) << "solo";

    // A 128-bit slice: the full 64-bit range split over 3.
    rig.Pool(0, kTwo64);
    EXPECT_EQ(rig.mining->FeeState().SliceSize, kTwo64 / 3);
    // The new assignment took 10,000 as miner 2's baseline, so this is a million hashes of
    // progress against a share of about 6.1e18.
    rig.fakes[2]->SetHashes(10'000 + 1'000'000);
    EXPECT_FALSE(rig.mining->Exhausted());
    // The largest int64_t is about 9.2e18, which passes the share even after the baseline is
    // subtracted.
    rig.fakes[2]->SetHashes(std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(rig.mining->Exhausted());
}

TEST(MiningSuspend, TakesWorkKeepsTable) {
    Rig rig({1, 1});
    Job job = rig.Pool(0, 1000, "T");
    rig.mining->Suspend();
    for (auto& m : rig.fakes) {
        auto log = m->Log();
        // The first entry is the assignment; the second is the empty work that tells a miner to
        // stop.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_FALSE(log.back().has_value());
    }
    // Suspending takes work from the miners but not the job from the table, so it can still be
    // looked up by its epoch.
    EXPECT_EQ(rig.mining->Jobs().TryGet(job.Epoch)->Epoch, job.Epoch);
    EXPECT_EQ(rig.mining->LastTip(), "T");
    EXPECT_EQ(rig.mining->Templates.load(), 1);
    EXPECT_FALSE(rig.mining->InFee());

    // The lock is re-entrant: the pool client's cancel callback calls Suspend inside it.
    std::lock_guard hold(rig.mining->Lock());
    // This thread already holds the lock that both calls take, so with a plain mutex the test
    // would hang here.
    rig.mining->Assign("j", "T", kHeader, kTarget, true, 0, 0, 1000, true);
    rig.mining->Suspend();
}

TEST(MiningSolo, StartNoncesCarryMinerIndexOverFreshRandom) {
    Rig rig({1, 1, 1});
    rig.Solo("t");
    std::vector<uint64_t> first;
    for (size_t i = 0; i < 3; ++i) first.push_back(rig.fakes[i]->Current()->NonceStart);
    rig.Solo("t");
    for (size_t i = 0; i < 3; ++i) {
        uint64_t n = rig.fakes[i]->Current()->NonceStart;
        // The index in the top byte gives each miner its own block of 2^56 start values, so miners
        // do not begin in each other's block.
        EXPECT_EQ(n >> 56, i);
        // Miner 0 draws bytes from 01 in the first round and, after two more miners have drawn,
        // from 31 in the second.
        EXPECT_NE(n & ((uint64_t{1} << 56) - 1), first[i] & ((uint64_t{1} << 56) - 1)) << "fresh draw";
    }
    // The draw is little-endian: bytes b, b+1, ... b+7 with the top byte masked off.
    uint64_t n0 = first[0];
    // Bytes 01 to 08 read as 0x0807060504030201; masking removes the 08, and miner index 0 takes
    // its place.
    EXPECT_EQ(n0, 0x07060504030201ull);
    // One draw per miner and assignment: three miners, two rounds.
    EXPECT_EQ(rig.draws, 6);
}

TEST(MiningSolo, RandomFailurePropagatesAfterTheJobIsRecorded) {
    Rig rig({1, 1, 1});
    rig.failRandomAt = 1;
    EXPECT_THROW(rig.Solo("t"), InvalidOperationException);
    // The job and the tip are recorded before the miners get their work, one after the other. When
    // the second draw throws, miner 0 is already running on a job the table knows, while miners 1
    // and 2 have received nothing.
    EXPECT_EQ(rig.mining->Jobs().Count(), 1u);
    EXPECT_EQ(rig.mining->LastTip(), "t");
    EXPECT_EQ(rig.fakes[0]->Log().size(), 1u);
    EXPECT_TRUE(rig.fakes[1]->Log().empty());
    EXPECT_TRUE(rig.fakes[2]->Log().empty());
}

TEST(MiningLines, ListenAndWork) {
    // Built by hand because Rig calls Listen in its constructor, and this test has to raise a
    // solution before that.
    ConsoleCapture console;
    auto cpu = std::make_shared<FakeMiner>("CPU", 16);
    auto gpu = std::make_shared<FakeMiner>("AMD HIP 0", 3);
    FakeClock clock;
    MiningEnvironment env;
    env.clock = &clock;
    Mining mining({cpu, gpu}, env);
    cpu->Raise(1, 1);  // before Listen nobody listens
    mining.Listen();
    // The id carries an escape character and a line break. Both must reach the console as visible
    // text, or an id could clear the screen or start a line of its own.
    mining.Assign("a\x1b[2J\nb", "t", kHeader, kTarget, true, 0, 0, 1000, true);
    // The whole output is compared, so the order counts too: the fee line, one line per miner,
    // then the work. Two percent of the 300-second cycle is 6 seconds, which leaves 294.
    EXPECT_EQ(console.Out(), (std::vector<std::string>{
                                 "FEE percent=2 cycle=300 user_seconds=294 fee_seconds=6",
                                 "Miner CPU lanes=16",
                                 "Miner AMD HIP 0 lanes=3",
                                 "WORK epoch=1 fee=true id=a\\x1B[2J\\nb",
                             }));
    // The solution raised before Listen was not kept for later delivery.
    EXPECT_EQ(mining.Solutions().Count(), 0u);
    // The range 0 to 1000 is split in two, so 999 is the last nonce of the second miner's share.
    gpu->Raise(1, 999);
    EXPECT_EQ(mining.Solutions().Count(), 1u);
}

}  // namespace
}  // namespace quorvane::host
