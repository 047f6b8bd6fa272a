// Miner threads raising Found and readers of the fee clock, the slice, the
// strings and the counters, all while the network side assigns and suspends.
// Built for the ThreadSanitizer run; the checks catch torn snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "host/mining.hpp"
#include "mining_fakes.hpp"

namespace quorvane::host {
namespace {

using testing::ConsoleCapture;
using testing::FakeClock;
using testing::FakeMiner;

TEST(MiningStress, ConcurrentFoundReadersAssignSuspend) {
    ConsoleCapture console;
    FakeClock clock;
    std::vector<std::shared_ptr<FakeMiner>> fakes;
    Mining::Miners miners;
    for (int i = 0; i < 3; ++i) {
        fakes.push_back(std::make_shared<FakeMiner>(i == 0 ? "CPU" : "AMD HIP " + std::to_string(i), 2));
        miners.push_back(fakes.back());
    }
    MiningEnvironment env;
    env.clock = &clock;
    env.random = [](uint8_t* d, size_t n) {
        for (size_t k = 0; k < n; ++k) d[k] = static_cast<uint8_t>(k * 7);
    };
    Mining mining(miners, env);
    mining.Listen();

    // Fee jobs split 3000 nonces (per 1000), user jobs 600 (per 200); solo and
    // suspension publish 0. Any other pairing of InFee and SliceSize is torn.
    constexpr UInt128 kFeeSlice = 1000, kUserSlice = 200;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reads{0};
    std::atomic<int> running{0};  // threads that have been through their loop once
    std::vector<std::thread> threads;

    for (size_t i = 0; i < fakes.size(); ++i)
        for (int lane = 0; lane < 2; ++lane)
            threads.emplace_back([&, i, lane] {
                uint64_t n = lane;
                bool once = false;
                while (!stop.load()) {
                    fakes[i]->AddHashes(1);
                    fakes[i]->Raise(mining.EpochCounter(), n++);
                    while (mining.Solutions().TryReceive()) {
                    }
                    if (!std::exchange(once, true)) running.fetch_add(1);
                }
            });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            double lastTotal = 0;
            bool once = false;
            while (!stop.load()) {
                FeeSnapshot s = mining.FeeState();
                if (s.InFee) {
                    EXPECT_EQ(s.SliceSize, kFeeSlice);
                } else {
                    EXPECT_TRUE(s.SliceSize == kUserSlice || s.SliceSize == 0);
                }
                EXPECT_GE(s.FeeTotal, lastTotal) << "served time never goes back";
                EXPECT_LE(s.FeeStart, s.Seconds);
                EXPECT_LE(s.Served(), s.Seconds + 1e-9);
                lastTotal = s.FeeTotal;
                (void)mining.Fee();
                (void)mining.FeeRemaining();
                (void)mining.Exhausted();
                (void)mining.InFee();
                auto tip = mining.LastTip();
                EXPECT_TRUE(tip.empty() || tip == "tip-a" || tip == "tip-b");
                (void)mining.Address();
                (void)mining.Dropped.load();
                (void)mining.Templates.load();
                (void)mining.Jobs().Snapshot();
                reads.fetch_add(1);
                if (!std::exchange(once, true)) running.fetch_add(1);
            }
        });

    // The network side starts once every miner and reader runs, so that on a
    // loaded machine the assignments still overlap with all of them.
    while (running.load() < static_cast<int>(threads.size())) std::this_thread::yield();

    for (int k = 0; k < 2000; ++k) {
        clock.AdvanceMs(50);
        const char* tip = (k / 7) % 2 ? "tip-a" : "tip-b";
        switch (k % 4) {
            case 0: {
                std::lock_guard hold(mining.Lock());
                mining.Assign("f", tip, std::vector<uint8_t>(92), std::vector<uint8_t>(32), true, 0, 5000, 8000, true);
                break;
            }
            case 1:
                mining.Assign("u", tip, std::vector<uint8_t>(92), std::vector<uint8_t>(32), false,
                              clock.UtcNowMs() + 100, 0, 600, true);
                break;
            case 2:
                mining.Assign("s", tip, std::vector<uint8_t>(92), std::vector<uint8_t>(32), false, 0, 0, 0, false);
                break;
            default: {
                // The pool client's cancel callback runs on another thread.
                std::thread cancel([&] {
                    std::lock_guard hold(mining.Lock());
                    mining.Suspend();
                });
                cancel.join();
                mining.SetAddress(k % 8 == 3 ? std::optional<std::string>("addr") : std::nullopt);
                break;
            }
        }
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mining.Templates.load(), 1500);
}

}  // namespace
}  // namespace quorvane::host
