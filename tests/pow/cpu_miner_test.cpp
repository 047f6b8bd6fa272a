// The CPU miner's threading, nonce walk and life cycle on a fake kernel: a hub
// records every batch a lane starts and can hold lanes inside a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <thread>
#include <time.h>

#include "base/errors.hpp"
#include "pow/cpu_miner.hpp"
#include "pow/cpu_miner_seam.hpp"
#include "pow/topology.hpp"
#include "tests/support/test_support.hpp"

using namespace quorvane;
using namespace quorvane::pow;
using namespace std::chrono_literals;
using cpu_detail::LaneKernel;
using cpu_detail::LaneSeam;

namespace {

constexpr uint64_t kMax = ~uint64_t{0};

// The fake tag of a nonce: its 8 bytes big-endian, then zeros (so an all-zero
// target is met by nonce 0 only, and an all-0xFF target by every nonce).
std::vector<uint8_t> FakeTag(uint64_t nonce) {
    std::vector<uint8_t> tag(32, 0);
    // High byte first: nonce 258 gives six zero bytes, then 1 and 2.
    for (int i = 0; i < 8; ++i) tag[static_cast<size_t>(i)] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
    return tag;
}

// The nonces are copied out, as the array passed to Hash belongs to the caller.
struct Batch {
    int32_t lane;
    uint8_t header0;  // which work's header the kernel was given
    std::vector<uint64_t> nonces;
};

// State shared by the test thread and the fake lanes, guarded by `m`. The seam's callbacks and the
// kernels hold it through shared_ptr, so it lives until the last of them is gone. While it is
// closed, a lane records its batch and then blocks inside Hash until it has budget or the hub
// opens.
struct Hub {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Batch> batches;           // every batch started (capped)
    bool open = true;                     // batches finish at once
    std::map<int32_t, int> budget;        // when closed: batches a lane may still finish
    // `made` counts kernels built, `disposed` counts Dispose calls and `destroyed` counts
    // destructors, so a kernel that is released by one route but not the other shows up. `pins`
    // counts fake pin calls and stays 0 with real pinning.
    int made = 0, disposed = 0, destroyed = 0, pins = 0;
    std::vector<std::pair<int32_t, bool>> measured;  // (lane, copy)
    std::map<int32_t, pthread_t> threads;
    std::map<int32_t, int> cpuAtMake;
    std::map<int32_t, std::string> nameAtMake;
    // Set before the miner is made, since the lanes read them without the lock. A fault that
    // throws makes that lane's start-up fail.
    std::function<void(int32_t lane)> pinFault, kernelFault;

    void Hold() {
        std::lock_guard lock(m);
        open = false;
    }
    // Budget adds up and may be given before the lane has any work, so a test can fix in advance
    // how far a lane will get.
    void Allow(int32_t lane, int n) {
        std::lock_guard lock(m);
        budget[lane] += n;
        cv.notify_all();
    }
    // Releases every held lane and lets later batches through without touching the budgets.
    void Open() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    // Waits for hub events, and polls too: some conditions (Hashes) change without
    // one. The time-out is only a hang guard, generous for slow sanitizer builds.
    template <class Pred>
    bool WaitUntil(Pred pred) {
        std::unique_lock lock(m);
        auto deadline = std::chrono::steady_clock::now() + 120s;
        // The predicate runs with `m` held: it may read hub fields directly but must not lock `m`
        // again.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            cv.wait_for(lock, 2ms);
        }
        return true;
    }
    // Batches lane `lane` has started, in order (call under m).
    std::vector<std::vector<uint64_t>> Of(int32_t lane) const {
        std::vector<std::vector<uint64_t>> out;
        for (auto& b : batches)
            if (b.lane == lane) out.push_back(b.nonces);
        return out;
    }
    // Counts batches begun, not finished. With a budget of 2, a result of 3 means two batches are
    // complete and the lane is held inside the third. Call under `m`, like Of.
    size_t Started(int32_t lane) const { return Of(lane).size(); }
};

// One lane's kernel: it reports what the miner does to the hub and returns tags that can be worked
// out from the nonce alone.
class FakeKernel final : public LaneKernel {
public:
    FakeKernel(std::shared_ptr<Hub> hub, int32_t lane, int32_t depth) : hub_(std::move(hub)), lane_(lane), depth_(depth) {}
    ~FakeKernel() override {
        std::lock_guard lock(hub_->m);
        ++hub_->destroyed;
        hub_->cv.notify_all();
    }
    void Hash(const uint8_t* header, const uint64_t* nonces, uint8_t* tags) override {
        {
            std::unique_lock lock(hub_->m);
            // An open hub lets a lane run freely, so the cap bounds the memory. Batches past it
            // still get their tags but are no longer recorded.
            if (hub_->batches.size() < 10000)
                hub_->batches.push_back({lane_, header[0], std::vector<uint64_t>(nonces, nonces + depth_)});
            hub_->cv.notify_all();
            // The batch is recorded before this wait, so a test can see that a lane is inside it
            // and act while it is held there.
            hub_->cv.wait(lock, [&] { return hub_->open || hub_->budget[lane_] > 0; });
            // Budget is spent only while the hub is closed; a lane let go by Open leaves the count
            // as it was.
            if (!hub_->open) --hub_->budget[lane_];
        }
        // Tags lie back to back, 32 bytes per nonce, in the order of the nonces.
        for (int32_t k = 0; k < depth_; ++k) {
            auto tag = FakeTag(nonces[k]);
            std::copy(tag.begin(), tag.end(), tags + 32 * k);
        }
    }
    double Bandwidth(bool copy, double) override {
        std::lock_guard lock(hub_->m);
        hub_->measured.emplace_back(lane_, copy);
        // The value differs by lane, so a sum shows which lanes took part: lanes 0 to 3 give 1 + 2
        // + 3 + 4 = 10.
        return lane_ + 1.0;
    }
    void Dispose() override {
        std::lock_guard lock(hub_->m);
        ++hub_->disposed;
        hub_->cv.notify_all();
    }

private:
    std::shared_ptr<Hub> hub_;
    int32_t lane_, depth_;
};

// Builds the hooks through which the miner pins its lanes and makes their kernels. With `realPin`
// the pin hook is left unset, and the miner pins for real.
LaneSeam FakeLanes(const std::shared_ptr<Hub>& hub, bool realPin = false) {
    LaneSeam seam;
    if (!realPin)
        seam.pin = [hub](int32_t lane) {
            {
                std::lock_guard lock(hub->m);
                ++hub->pins;
            }
            // Called after the count and outside the lock, so a failing pin is still included in
            // `pins`.
            if (hub->pinFault) hub->pinFault(lane);
        };
    seam.kernel = [hub](int32_t lane, int32_t depth) -> std::unique_ptr<LaneKernel> {
        // Comes before `made` is raised, so a lane that fails here is not counted as having a
        // kernel.
        if (hub->kernelFault) hub->kernelFault(lane);
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        std::lock_guard lock(hub->m);
        ++hub->made;
        // This callback runs on the lane's own thread, so the handle, processor and name recorded
        // here are those of the lane.
        hub->threads[lane] = ::pthread_self();
        hub->cpuAtMake[lane] = ::sched_getcpu();
        hub->nameAtMake[lane] = name;
        return std::make_unique<FakeKernel>(hub, lane, depth);
    };
    return seam;
}

// Every header byte is the low byte of the epoch, which lets Batch::header0 tell one work from
// another. A target byte of 0 keeps a walk that avoids nonce 0 free of solutions; 0xFF makes every
// nonce a solution.
Work MakeWork(uint64_t epoch, uint64_t start, uint8_t targetByte) {
    Work w;
    w.Epoch = epoch;
    w.Header.assign(92, static_cast<uint8_t>(epoch));
    w.Target.assign(32, targetByte);
    w.NonceStart = start;
    return w;
}

// Owns a miner on a fake kernel; opens the hub before disposal so held lanes can leave.
struct Rig {
    std::shared_ptr<Hub> hub = std::make_shared<Hub>();
    std::unique_ptr<CpuMiner> miner;
    Rig(int32_t lanes, int32_t depth, bool hold = false, bool realPin = false) {
        // The hub is closed before any work can be set, so not even the first batch slips through.
        if (hold) hub->Hold();
        miner = cpu_detail::MakeCpuMiner(lanes, depth, FakeLanes(hub, realPin));
    }
    ~Rig() {
        hub->Open();
        miner.reset();
    }
};

// What a handler saw for one solution. `hashesSeen` is Hashes() read inside the handler, which
// shows whether the batch was counted before its solutions were raised.
struct Found {
    uint64_t epoch, nonce;
    int64_t hashesSeen;
    bool tagRight;
};

}  // namespace

TEST(CpuMiner, ConstructorRejectsBadCountsBeforeStartingAnything) {
    struct Case {
        int32_t lanes, depth;
        const char* param;
        const char* message;
    };
    // In the third case both counts are bad, and the error names `lanes`, so that one is checked
    // first.
    for (auto c : {Case{0, 1, "lanes", "lanes ('0') must be a non-negative and non-zero value."},
                   Case{1, 0, "depth", "depth ('0') must be a non-negative and non-zero value."},
                   Case{-3, 0, "lanes", "lanes ('-3') must be a non-negative and non-zero value."}}) {
        auto hub = std::make_shared<Hub>();
        try {
            cpu_detail::MakeCpuMiner(c.lanes, c.depth, FakeLanes(hub));
            ADD_FAILURE() << "no error";
        } catch (const ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.param_name(), c.param);
            EXPECT_STREQ(e.what(), c.message);
        }
        // No pin and no kernel: the counts are rejected before a lane gets to work.
        EXPECT_EQ(hub->pins, 0);
        EXPECT_EQ(hub->made, 0);
    }
}

TEST(CpuMiner, WorkCheckTable) {
    for (size_t header : {91u, 92u, 93u})
        for (size_t target : {31u, 32u, 33u}) {
            SCOPED_TRACE(std::to_string(header) + "/" + std::to_string(target));
            Work w = MakeWork(1, 0, 0);
            w.Header.resize(header);
            w.Target.resize(target);
            // Of the nine size pairs only 92/32 passes; being one byte short or long on either
            // side gives the same error.
            if (header == 92 && target == 32) {
                EXPECT_NO_THROW(Work::Check(w));
                continue;
            }
            try {
                Work::Check(w);
                ADD_FAILURE() << "no error";
            } catch (const ArgumentException& e) {
                EXPECT_STREQ(e.kind(), "ArgumentException");
                EXPECT_STREQ(e.what(), "Work requires a 92-byte header and a 32-byte target.");
            }
        }
}

TEST(CpuMiner, RejectedWorkLeavesThePreviousOneCurrent) {
    Rig rig(1, 1, /*hold=*/true);
    // Nonce 100 may finish and 101 is then held, so the bad works below arrive while a batch is in
    // progress.
    rig.hub->Allow(0, 1);
    rig.miner->SetWork(MakeWork(1, 100, 0));
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.hub->Started(0) == 2; }));
    for (auto [header, target] : {std::pair{91, 32}, {93, 32}, {92, 31}, {92, 33}}) {
        Work bad = MakeWork(2, 900, 0);
        bad.Header.resize(static_cast<size_t>(header));
        bad.Target.resize(static_cast<size_t>(target));
        EXPECT_THROW(rig.miner->SetWork(bad), ArgumentException);
    }
    // Releasing 101 lets the lane choose its next batch. That it is 102 with header byte 1 shows
    // that the rejected works changed neither the position nor the header.
    rig.hub->Allow(0, 1);
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.hub->Started(0) == 3; }));
    std::lock_guard lock(rig.hub->m);
    EXPECT_EQ(rig.hub->Of(0), (std::vector<std::vector<uint64_t>>{{100}, {101}, {102}}));
    EXPECT_EQ(rig.hub->batches.back().header0, 1);
}

TEST(CpuMiner, NonceWalkCoversEveryNonceOnceAndWraps) {
    struct Case {
        int32_t lanes, depth;
        uint64_t start;
        std::map<int32_t, std::vector<std::vector<uint64_t>>> first2;  // lane -> first two batches
    };
    // Slot k of batch b on lane i takes start + i + lanes * (depth * b + k), modulo 2^64. With 2
    // lanes, depth 2 and start 100, lane 1 gets 101 and 103, then 105 and 107. In the last case
    // lane 1 starts at kMax - 1, and adding 2 wraps it to 0.
    const std::vector<Case> cases = {
        {2, 2, 100, {{0, {{100, 102}, {104, 106}}}, {1, {{101, 103}, {105, 107}}}}},
        {4, 2, 0, {{1, {{1, 5}, {9, 13}}}, {3, {{3, 7}, {11, 15}}}}},
        {4, 1, 10, {{1, {{11}, {15}}}}},
        {1, 1, 7, {{0, {{7}, {8}}}}},
        {2, 2, kMax - 2, {{0, {{kMax - 2, kMax}, {1, 3}}}, {1, {{kMax - 1, 0}, {2, 4}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lanes) + " lanes, depth " + std::to_string(c.depth));
        Rig rig(c.lanes, c.depth, /*hold=*/true);
        for (int32_t lane = 0; lane < c.lanes; ++lane) rig.hub->Allow(lane, 2);
        rig.miner->SetWork(MakeWork(1, c.start, 0));
        // A third batch begun means that two are finished and counted, and the hold stops a third
        // from being added. Hashes is therefore exact: 2 lanes at depth 2 give 8.
        ASSERT_TRUE(rig.hub->WaitUntil([&] {
            for (int32_t lane = 0; lane < c.lanes; ++lane)
                if (rig.hub->Started(lane) < 3) return false;
            return true;
        }));
        EXPECT_EQ(rig.miner->Hashes(), 2 * c.lanes * c.depth);
        std::lock_guard lock(rig.hub->m);
        for (auto& [lane, want] : c.first2) {
            auto got = rig.hub->Of(lane);
            // Drops the third batch, which has started but is being held.
            got.resize(2);
            EXPECT_EQ(got, want) << "lane " << lane;
        }
    }
}

// The batch in progress reports under the old epoch, then every lane restarts at
// NonceStart + i of the new work; solutions carry their tags, Hashes already counted.
TEST(CpuMiner, WorkChangeTakesEffectAfterTheBatchInProgress) {
    std::mutex m;
    std::vector<Found> found;  // outlives the rig, whose disposal may still raise
    Rig rig(2, 2, /*hold=*/true);
    CpuMiner* miner = rig.miner.get();  // the handler may run while the rig disposes
    rig.miner->Found().Subscribe([&, miner](const Solution& s) {
        std::lock_guard lock(m);
        found.push_back({s.Epoch, s.Nonce, miner->Hashes(), s.Hash == FakeTag(s.Nonce)});
    });
    rig.miner->SetWork(MakeWork(1, 10, 0xFF));
    // Both lanes must be inside a batch of the first work before it is replaced; otherwise a lane
    // could skip epoch 1 altogether.
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.hub->Started(0) == 1 && rig.hub->Started(1) == 1; }));
    rig.miner->SetWork(MakeWork(2, 500, 0xFF));
    // One allowance finishes the old batch and the other the first batch of the new work; the
    // batch after that stays held.
    rig.hub->Allow(0, 2);
    rig.hub->Allow(1, 2);
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.hub->Started(0) == 3 && rig.hub->Started(1) == 3; }));
    {
        std::lock_guard lock(rig.hub->m);
        EXPECT_EQ(rig.hub->Of(0), (std::vector<std::vector<uint64_t>>{{10, 12}, {500, 502}, {504, 506}}));
        EXPECT_EQ(rig.hub->Of(1), (std::vector<std::vector<uint64_t>>{{11, 13}, {501, 503}, {505, 507}}));
    }
    std::lock_guard lock(m);
    // Two lanes times two finished batches times two nonces; the held third batches have raised
    // nothing.
    ASSERT_EQ(found.size(), 8u);
    std::map<uint64_t, std::vector<uint64_t>> perLane;  // lane (nonce parity) -> nonces in event order
    // The lanes raise their events independently, so order is compared within a lane. Both works
    // start at an even nonce, so lane 0 has the even nonces and lane 1 the odd ones.
    for (auto& f : found) {
        EXPECT_EQ(f.epoch, f.nonce < 500 ? 1u : 2u) << f.nonce;
        EXPECT_TRUE(f.tagRight) << f.nonce;
        perLane[f.nonce % 2].push_back(f.nonce);
    }
    EXPECT_EQ(perLane[0], (std::vector<uint64_t>{10, 12, 500, 502}));
    EXPECT_EQ(perLane[1], (std::vector<uint64_t>{11, 13, 501, 503}));
}

TEST(CpuMiner, AllOnesTargetRaisesDepthEventsPerBatchInNonceOrderAfterCounting) {
    std::mutex m;
    std::vector<Found> found;
    Rig rig(1, 3, /*hold=*/true);
    CpuMiner* miner = rig.miner.get();  // the handler may run while the rig disposes
    rig.miner->Found().Subscribe([&, miner](const Solution& s) {
        std::lock_guard lock(m);
        found.push_back({s.Epoch, s.Nonce, miner->Hashes(), s.Hash == FakeTag(s.Nonce)});
    });
    rig.hub->Allow(0, 2);
    rig.miner->SetWork(MakeWork(4, 40, 0xFF));
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.hub->Started(0) == 3; }));
    // Cleared while the third batch is held and before the hub opens, so that batch finishes and
    // no fourth begins: 3 batches of 3 make the 9 hashes below.
    rig.miner->SetWork(std::nullopt);
    rig.hub->Open();
    // A batch is counted before its solutions are raised: wait for the events
    // themselves, not for the count.
    ASSERT_TRUE(rig.hub->WaitUntil([&] {
        // Taken while WaitUntil holds the hub's lock. The handler does not lock the hub while
        // holding `m`, so the two cannot block each other.
        std::lock_guard lock(m);
        return found.size() >= 9;
    }));
    EXPECT_EQ(rig.miner->Hashes(), 9);
    std::lock_guard lock(m);
    ASSERT_EQ(found.size(), 9u);
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].epoch, 4u);
        EXPECT_EQ(found[i].nonce, 40 + i);
        // The count moves by whole batches: events 0 to 2 see 3, events 3 to 5 see 6 and events 6
        // to 8 see 9.
        EXPECT_EQ(found[i].hashesSeen, static_cast<int64_t>(3 * (i / 3 + 1))) << i;
        EXPECT_TRUE(found[i].tagRight);
    }
}

TEST(CpuMiner, SameWorkAgainRestartsTheWalk) {
    Rig rig(1, 1, /*hold=*/true);
    Work w = MakeWork(3, 5, 0);
    rig.hub->Allow(0, 2);
    rig.miner->SetWork(w);
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.hub->Started(0) == 3; }));
    // Set while nonce 7 is held. Equal contents still count as new work, so the lane finishes 7
    // and returns to 5 instead of going on to 8.
    rig.miner->SetWork(w);
    rig.hub->Allow(0, 1);
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.hub->Started(0) == 4; }));
    // Nonces 5, 6 and 7 are counted; the second 5 has started but is held.
    EXPECT_EQ(rig.miner->Hashes(), 3);
    std::lock_guard lock(rig.hub->m);
    EXPECT_EQ(rig.hub->Of(0), (std::vector<std::vector<uint64_t>>{{5}, {6}, {7}, {5}}));
}

TEST(CpuMiner, PausedLanesUseNoProcessorTime) {
    // Each lane hashes 60 batches and is then caught inside its 61st; pausing
    // and letting both finish that one leaves each with its last hash counted
    // and nothing but the idle wait ahead.
    Rig rig(2, 1, /*hold=*/true);
    rig.hub->Allow(0, 60);
    rig.hub->Allow(1, 60);
    rig.miner->SetWork(MakeWork(1, 1, 0));
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.hub->Started(0) == 61 && rig.hub->Started(1) == 61; }));
    EXPECT_EQ(rig.miner->Hashes(), 120);
    rig.miner->SetWork(std::nullopt);
    rig.hub->Open();
    // 120 hashes from the allowed batches plus the one each lane was caught in.
    ASSERT_TRUE(rig.hub->WaitUntil([&] { return rig.miner->Hashes() >= 122; }));
    const int64_t before = 122;
    // Reads the processor time used by the lane's thread, in nanoseconds, so time spent asleep
    // does not count. The handle was stored when the kernel was made and is usable because the
    // lane is still running.
    auto cpuTime = [&](int32_t lane) {
        clockid_t clock;
        pthread_t thread;
        {
            std::lock_guard lock(rig.hub->m);
            thread = rig.hub->threads.at(lane);
        }
        EXPECT_EQ(::pthread_getcpuclockid(thread, &clock), 0);
        timespec ts{};
        ::clock_gettime(clock, &ts);
        return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
    };
    int64_t t0 = cpuTime(0), t1 = cpuTime(1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.miner->Hashes(), before);
    // A lane that polled instead of waiting would burn most of the 300 ms.
    EXPECT_LT(cpuTime(0) - t0, 30'000'000);
    // 30 ms, a tenth of the sleep, leaves room for what a lane still has to do between its last
    // count and its wait.
    EXPECT_LT(cpuTime(1) - t1, 30'000'000);
}

TEST(CpuMiner, StartUpFailureRaisesTheLanesErrorAfterReleasingTheOthers) {
    struct Case {
        const char* name;
        bool inPin;
        std::function<void()> fail;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"PinOfLane2", true, [] { throw Win32Exception(EINVAL); }, "Win32Exception"},
        {"KernelOfLane2", false, [] { throw std::bad_alloc(); }, "OutOfMemoryException"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = std::make_shared<Hub>();
        // Fails lane 2 alone, so lanes on both sides of it have something to release.
        auto fault = [&](int32_t lane) {
            if (lane == 2) c.fail();
        };
        (c.inPin ? hub->pinFault : hub->kernelFault) = fault;
        try {
            cpu_detail::MakeCpuMiner(4, 2, FakeLanes(hub));
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            // The error crosses from the lane's thread to the constructor's caller: std::bad_alloc
            // arrives as OutOfMemoryException, and Win32Exception keeps its error code.
            EXPECT_STREQ(e.kind(), c.kind);
            if (c.inPin) {
                EXPECT_EQ(dynamic_cast<const Win32Exception&>(e).error_code(), EINVAL);
            }
        }
        std::lock_guard lock(hub->m);
        // Lane 2 fails before its kernel is counted, which leaves lanes 0, 1 and 3. The counts are
        // read without waiting, so all three kernels must be gone by the time the constructor
        // throws.
        EXPECT_EQ(hub->made, 3);
        EXPECT_EQ(hub->disposed, 3);
        EXPECT_EQ(hub->destroyed, 3);
    }
}

TEST(CpuMiner, DisposeFromInsideAHandlerDoesNotWaitForItsOwnLane) {
    auto hub = std::make_shared<Hub>();
    auto miner = cpu_detail::MakeCpuMiner(3, 1, FakeLanes(hub));
    std::atomic<bool> once{false}, disposed{false};
    miner->Found().Subscribe([&](const Solution&) {
        // Every nonce is a solution, so other lanes call this handler too; the first caller alone
        // goes on to dispose.
        if (once.exchange(true)) return;
        miner->Dispose();  // waits for the other lanes, not for this one
        disposed = true;
    });
    miner->SetWork(MakeWork(1, 1, 0xFF));
    // The flag is set after Dispose returns, so a Dispose that waited for its own lane would run
    // into the time-out.
    ASSERT_TRUE(hub->WaitUntil([&] { return disposed.load(); }));
    EXPECT_THROW(miner->SetWork(MakeWork(2, 1, 0xFF)), ObjectDisposedException);
    EXPECT_THROW(miner->MeasureMemoryBandwidth(1, false, 0), ObjectDisposedException);
    // The object may go while the disposing lane is still finishing its handler.
    miner.reset();
    // The disposing lane may release its kernel after Dispose has returned, so this has to be
    // waited for.
    ASSERT_TRUE(hub->WaitUntil([&] { return hub->disposed == 3 && hub->destroyed == 3; }));
}

TEST(CpuMiner, TwoHandlersDisposingAtOnceDoNotWaitForEachOther) {
    auto hub = std::make_shared<Hub>();
    hub->Hold();
    auto miner = cpu_detail::MakeCpuMiner(2, 1, FakeLanes(hub));
    // Neither handler gets to Dispose until both lanes are inside theirs, which forces the two
    // calls to overlap.
    std::latch bothInside(2);
    std::atomic<int> returned{0};
    miner->Found().Subscribe([&](const Solution&) {
        bothInside.arrive_and_wait();
        miner->Dispose();
        ++returned;
    });
    // One batch of one nonce per lane gives exactly two handler calls. That matches the latch,
    // which must not be counted down a third time.
    hub->Allow(0, 1);
    hub->Allow(1, 1);
    miner->SetWork(MakeWork(1, 1, 0xFF));
    ASSERT_TRUE(hub->WaitUntil([&] { return hub->disposed == 2; }));
    // A lane disposes its kernel after its handler has returned, so both increments are already
    // made.
    EXPECT_EQ(returned.load(), 2);
    miner->Dispose();  // again, from outside: only joins
    miner.reset();
}

TEST(CpuMiner, MeasurementsRunOnTheFirstLanesAndRepeat) {
    Rig rig(4, 2);
    EXPECT_EQ(rig.miner->Name(), "CPU");
    EXPECT_EQ(rig.miner->Lanes(), 4);
    EXPECT_EQ(rig.miner->Depth(), 2);

    EXPECT_EQ(rig.miner->MeasureMemoryBandwidth(1, false, 0.5), 1.0);
    {
        std::lock_guard lock(rig.hub->m);
        EXPECT_EQ(rig.hub->measured, (std::vector<std::pair<int32_t, bool>>{{0, false}}));
        rig.hub->measured.clear();
    }
    // A new measurement each time; a lane must not take one for the one it ran before.
    EXPECT_EQ(rig.miner->MeasureMemoryBandwidth(4, true, 0), 10.0);
    // Lanes 0 and 1 give 1 + 2. The repeat below, with the other mode, must run again and not
    // reuse this result.
    EXPECT_EQ(rig.miner->MeasureMemoryBandwidth(2, false, 0), 3.0);
    EXPECT_EQ(rig.miner->MeasureMemoryBandwidth(2, true, 0), 3.0);
    {
        std::lock_guard lock(rig.hub->m);
        // The lanes record in no fixed order, so a multiset is compared. Runs over 4, 2 and 2
        // lanes use lanes 0 and 1 three times and lanes 2 and 3 once.
        std::multiset<int32_t> lanes;
        for (auto& [lane, copy] : rig.hub->measured) lanes.insert(lane);
        EXPECT_EQ(lanes, (std::multiset<int32_t>{0, 0, 0, 1, 1, 1, 2, 3}));
    }

    // With 4 lanes the valid range is 1 to 4, so these are both neighbours of the range and a
    // negative count.
    for (int32_t bad : {0, 5, -1}) {
        try {
            rig.miner->MeasureMemoryBandwidth(bad, false, 0);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.param_name(), "lanes");
            EXPECT_STREQ(e.what(), "Specified argument was out of the range of valid values.");
        }
    }
    // Starts at nonce 1 with a zero target, so the miner is busy without raising solutions.
    rig.miner->SetWork(MakeWork(1, 1, 0));
    try {
        rig.miner->MeasureMemoryBandwidth(1, false, 0);
        ADD_FAILURE() << "no error while working";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.kind(), "InvalidOperationException");
        EXPECT_STREQ(e.what(), "CPU must be idle for bandwidth measurement");
    }
    rig.miner->SetWork(std::nullopt);
    // Clearing the work is enough to make measuring possible again: lanes 0 to 2 give 1 + 2 + 3.
    EXPECT_EQ(rig.miner->MeasureMemoryBandwidth(3, false, 0), 6.0);
    rig.miner->Dispose();
    // After disposal even clearing the work is refused.
    EXPECT_THROW(rig.miner->SetWork(std::nullopt), ObjectDisposedException);
}

// Lanes are named, pin themselves (real pinning here), and make their kernels after pinning.
TEST(CpuMiner, LanesAreNamedAndPinnedBeforeTheirKernels) {
    // Eleven lanes reach a two-digit number: "Quorvane CPU 10" has 15 characters, the longest
    // thread name Linux accepts.
    Rig rig(11, 1, /*hold=*/false, /*realPin=*/true);
    const auto& cpus = CpuTopology::Cpus();
    const std::set<std::string> comms = quorvane::testing::ThreadNames();
    std::lock_guard lock(rig.hub->m);
    for (int32_t lane = 0; lane < 11; ++lane) {
        std::string name = "Quorvane CPU " + std::to_string(lane);
        EXPECT_EQ(rig.hub->nameAtMake[lane], name);
        EXPECT_TRUE(comms.count(name)) << name;
        // The processor was read while the kernel was being made, so it matches only if the lane
        // was pinned first. Lanes beyond the processor count start over: with 8 processors, lane 8
        // shares the first with lane 0.
        EXPECT_EQ(rig.hub->cpuAtMake[lane], cpus[static_cast<size_t>(lane) % cpus.size()].Number) << lane;
    }
}
