// The GPU miner over the stand-in runtime in stub mode: sizing, construction
// failures, the round loop and nonce walk, work changes, pauses, failures on
// the miner thread and disposal. Every test ends with no contract violation
// reported by the stand-in and, once the miner is gone, no live resource.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "gpu/gpu.hpp"
#include "tests/fakehip/fakehip.hpp"
#include "tests/gpu/support.hpp"

namespace quorvane::gpu {
namespace {

namespace fake = quorvane::fakehip;
using gputest::ConsoleCapture;
using gputest::RunChild;
using gputest::TempDir;
using gputest::VariantDirectory;
using Lines = std::vector<std::string>;

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t kLane = uint64_t{1} << 31;

pow::Work MakeWork(uint64_t epoch, uint64_t nonceStart, uint8_t seed, uint8_t targetFirst = 0xFF) {
    pow::Work w;
    w.Epoch = epoch;
    w.NonceStart = nonceStart;
    for (int i = 0; i < 92; ++i) w.Header.push_back(static_cast<uint8_t>(i * 37 + seed));
    w.Target.assign(32, 0xFF);
    w.Target[0] = targetFirst;
    return w;
}

std::vector<uint8_t> Tag(const pow::Work& w, uint64_t nonce) {
    auto t = fake::StubTag(w.Header.data(), nonce);
    return {t.begin(), t.end()};
}

// Collects the solutions a miner raises, with the hash count seen at each.
class Collector {
public:
    explicit Collector(pow::IMiner& miner) : miner_(miner) {
        id_ = miner.Found().Subscribe([this](const pow::Solution& s) {
            std::lock_guard lock(mutex_);
            solutions_.push_back(s);
            hashesSeen_.push_back(miner_.Hashes());
            cv_.notify_all();
        });
    }
    ~Collector() { miner_.Found().Unsubscribe(id_); }
    // Waits for `n` solutions; the time-out is only a hang guard.
    std::vector<pow::Solution> WaitFor(size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(120), [&] { return solutions_.size() >= n; });
        return solutions_;
    }
    std::vector<pow::Solution> Solutions() {
        std::lock_guard lock(mutex_);
        return solutions_;
    }
    std::vector<int64_t> HashesSeen() {
        std::lock_guard lock(mutex_);
        return hashesSeen_;
    }

private:
    pow::IMiner& miner_;
    pow::FoundEvent::Subscription id_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<pow::Solution> solutions_;
    std::vector<int64_t> hashesSeen_;
};

std::vector<uint64_t> SortedNonces(const std::vector<pow::Solution>& s, size_t from, size_t to) {
    std::vector<uint64_t> n;
    for (size_t i = from; i < to && i < s.size(); ++i) n.push_back(s[i].Nonce);
    std::sort(n.begin(), n.end());
    return n;
}

std::vector<uint64_t> Range(uint64_t start, uint64_t count) {
    std::vector<uint64_t> r;
    for (uint64_t i = 0; i < count; ++i) r.push_back(start + i);
    return r;
}

// Gates the seed launches while alive; declared after the miner so the gate
// opens before the miner is disposed.
struct GateGuard {
    GateGuard() { fake::GateSeeds(true); }
    ~GateGuard() {
        fake::GateSeeds(false);
        fake::HoldStreams(false);
    }
};

class Miner : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        bundle = dir.Write("quorvane.hipfb", fake::TestBundle({"gfx90a:xnack-", "gfx1100"}));
    }
    void TearDown() override {
        fake::GateSeeds(false);
        fake::HoldStreams(false);
        SystemRoot::Set("/");
        EXPECT_EQ(fake::Violations(), Lines{});
        EXPECT_EQ(fake::Live(), fake::LiveResources{});
    }
    // A discrete device with room for exactly `lanes` lanes.
    void Device(int lanes, const std::string& arch = "gfx90a:sramecc+:xnack-") {
        fake::AddDevice({"Radeon", arch, GiB + static_cast<uint64_t>(lanes) * kLane, 64 * GiB, false});
    }
    std::unique_ptr<GpuMiner> Make(int maxLanes = 0, int device = 0) {
        return std::make_unique<GpuMiner>(maxLanes, device, bundle);
    }

    TempDir dir;
    std::string bundle;
    ConsoleCapture console;
};

TEST_F(Miner, LanesFromDeviceMemory) {
    struct Case {
        uint64_t free;
        int maxLanes;
        int lanes;  // 0: insufficient memory
    };
    const std::vector<Case> cases = {
        {9 * GiB, 0, 4}, {9 * GiB, 2, 2}, {9 * GiB, 10, 4}, {3 * GiB, 0, 1}, {3 * GiB - 1, 0, 0}, {GiB, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.free) + " free, max " + std::to_string(c.maxLanes));
        fake::Reset();
        fake::AddDevice({"Radeon", "gfx1100", c.free, 64 * GiB, false});
        if (c.lanes == 0) {
            try {
                Make(c.maxLanes);
                ADD_FAILURE() << "constructed";
            } catch (const InvalidOperationException& e) {
                EXPECT_EQ(e.message(), "Insufficient GPU memory for a 2 GiB arena and memory reserve.");
            }
        } else {
            auto miner = Make(c.maxLanes);
            EXPECT_EQ(miner->Lanes(), c.lanes);
            EXPECT_EQ(miner->Name(), "AMD HIP 0");
            miner->Dispose();
        }
        EXPECT_EQ(fake::Live(), fake::LiveResources{});
    }
}

class IntegratedMiner : public Miner {
protected:
    void Meminfo(const std::string& text) {
        std::filesystem::create_directories(root.Path() + "/proc");
        std::ofstream(root.Path() + "/proc/meminfo") << text;
        SystemRoot::Set(root.Path());
    }
    TempDir root;
};

TEST_F(IntegratedMiner, SystemMemoryBoundsTheLanes) {
    struct Case {
        const char* meminfo;
        int lanes;
    };
    // MemTotal 32 GiB: system reserve 2 GiB; the device offers 8 GiB - 256 MiB.
    const std::vector<Case> cases = {
        {"MemTotal:       33554432 kB\nMemFree: 1 kB\nMemAvailable:    7340032 kB\n", 2},
        {"MemTotal:       33554432 kB\nMemAvailable:   33554432 kB\n", 3},
        {"MemTotal:       33554432 kB\nMemAvailable:    2097152 kB\n", 0},
        {"MemTotal:       33554432 kB\nMemAvailable:    4194303 kB\n", 0},
        // Small machine: the reserve is clamped to 1 GiB.
        {"MemTotal:        4194304 kB\nMemAvailable:    3145728 kB\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meminfo);
        fake::Reset();
        fake::AddDevice({"APU", "gfx1100", 8 * GiB, 8 * GiB, true});
        Meminfo(c.meminfo);
        if (c.lanes == 0) {
            EXPECT_THROW(Make(), InvalidOperationException);
        } else {
            EXPECT_EQ(Make()->Lanes(), c.lanes);
        }
        EXPECT_EQ(fake::Live(), fake::LiveResources{});
    }
}

TEST_F(IntegratedMiner, MeminfoFailures) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MemTotal: 33554432 kB\n", "InvalidOperationException"},
        {"MemAvailable: 7340032 kB\n", "InvalidOperationException"},
        {"MemTotal: 33554432 kB\nMemAvailable:\n", "IndexOutOfRangeException"},
        {"MemTotal: 33554432 kB\nMemAvailable: 12x kB\n", "FormatException"},
        {"MemTotal: 33554432 kB\nMemAvailable: 99999999999999999999 kB\n", "OverflowException"},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        fake::Reset();
        fake::AddDevice({"APU", "gfx1100", 8 * GiB, 8 * GiB, true});
        Meminfo(text);
        try {
            Make();
            ADD_FAILURE() << "constructed";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.kind()), kind) << e.message();
        }
        EXPECT_EQ(fake::Live(), fake::LiveResources{});
    }
    std::filesystem::remove(root.Path() + "/proc/meminfo");
    EXPECT_THROW(Make(), FileNotFoundException);
}

TEST_F(Miner, NegativeMaxLanesBeforeAnyRuntimeCall) {
    Device(1);
    try {
        Make(-1);
        ADD_FAILURE();
    } catch (const ArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.param_name(), "maxLanes");
    }
    EXPECT_EQ(fake::Calls("hipSetDevice"), 0);
}

TEST_F(Miner, ConstructorFailuresReleaseEverything) {
    struct Case {
        std::string entry;
        int nth;
    };
    const std::vector<Case> cases = {
        {"hipSetDevice", 1},         {"hipGetDeviceFlags", 1},        {"hipMemGetInfo", 1},
        {"hipStreamCreateWithFlags", 1}, {"hipModuleLoadData", 1},    {"hipModuleGetFunction", 1},
        {"hipModuleGetFunction", 4}, {"hipMalloc", 1},                {"hipMalloc", 3},
        {"hipMalloc", 5},            {"hipHostMalloc", 1},            {"hipModuleLaunchKernel", 1},
        {"hipStreamSynchronize", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + " call " + std::to_string(c.nth));
        fake::Reset();
        Device(2);
        fake::FailCall(c.entry, c.nth, 2);
        try {
            Make();
            ADD_FAILURE() << "constructed";
        } catch (const InvalidOperationException& e) {
            EXPECT_EQ(e.message(), "HIP 2: out of memory");
        }
        EXPECT_EQ(fake::Live(), fake::LiveResources{});
        EXPECT_EQ(fake::Violations(), Lines{});
    }
}

TEST_F(Miner, BundleProblemsInTheConstructor) {
    Device(1, "gfx942");
    EXPECT_THROW(std::make_unique<GpuMiner>(0, 0, dir.Path() + "/missing.hipfb"), FileNotFoundException);
    try {
        Make();  // no code object for gfx942
        ADD_FAILURE();
    } catch (const InvalidOperationException& e) {
        EXPECT_EQ(e.message(), "HIP 209: no kernel image is available for execution on the device");
    }
    std::string noFill = dir.Write(
        "nofill.hipfb", fake::BundleBytes({{"hipv4-amdgcn-amd-amdhsa--gfx942", fake::CodeObject("stub", {"addresses", "seed", "evaluate"})}}));
    try {
        GpuMiner miner(0, 0, noFill);
        ADD_FAILURE();
    } catch (const InvalidOperationException& e) {
        EXPECT_EQ(e.message(), "HIP 500: named symbol not found");
    }
    EXPECT_EQ(fake::Live(), fake::LiveResources{});
}

TEST_F(Miner, DefaultBundleBesideTheExecutable) {
    Device(1);
    TempDir root;
    std::filesystem::create_directories(root.Path() + "/proc/self");
    std::filesystem::create_symlink(dir.Path() + "/quorvane", root.Path() + "/proc/self/exe");
    SystemRoot::Set(root.Path());
    EXPECT_EQ(GpuMiner(0, 0).Lanes(), 1);
    std::filesystem::remove(root.Path() + "/proc/self/exe");  // directory unknown: no bundle, whatever the cwd holds
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    EXPECT_THROW(GpuMiner(0, 0), FileNotFoundException);
    std::filesystem::current_path(cwd);
}

size_t SeedLaunches() {
    size_t n = 0;
    for (const auto& l : fake::Launches()) n += l.Kernel == "seed";
    return n;
}

// With seeds gated, the miner has taken its work for the next round once that
// round's seed launch waits at the gate: a work given after that point takes
// effect one round later.
void WaitForSeedAtGate(size_t n) {
    ASSERT_TRUE(fake::WaitUntil([&] { return SeedLaunches() >= n; }));
}

// The nonce walk: base + k on lane k, the base growing by the lanes each round;
// a new work object restarts it, the same object keeps it going.
TEST_F(Miner, NonceWalk) {
    Device(3);
    auto miner = Make();
    GateGuard gate;  // opened again before the miner goes, even when an assertion ends the test
    Collector found(*miner);
    const pow::Work w1 = MakeWork(1, 1000, 11);
    miner->SetWork(w1);
    fake::AllowSeeds(2);
    auto s = found.WaitFor(6);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(SortedNonces(s, 0, 3), Range(1000, 3));
    EXPECT_EQ(SortedNonces(s, 3, 6), Range(1003, 3));
    // Hashes are counted before the round's solutions are raised.
    EXPECT_EQ(found.HashesSeen(), (std::vector<int64_t>{3, 3, 3, 6, 6, 6}));
    WaitForSeedAtGate(3);  // round 3 took w1

    auto w2 = std::make_shared<const pow::Work>(MakeWork(2, ~uint64_t{0} - 1, 12));
    miner->SetWork(w2);
    fake::AllowSeeds(2);  // round 3 (w1), round 4 (w2, wrapping around 2^64)
    found.WaitFor(12);
    WaitForSeedAtGate(5);  // round 5 took w2
    miner->SetWork(w2);    // the same object again: the walk goes on
    fake::AllowSeeds(1);
    found.WaitFor(15);
    WaitForSeedAtGate(6);  // round 6 took w2, still the same object
    miner->SetWork(*w2);   // equal contents, a new object: the walk restarts
    fake::AllowSeeds(2);
    s = found.WaitFor(21);
    ASSERT_EQ(s.size(), 21u);
    const uint64_t top = ~uint64_t{0};
    const std::vector<std::vector<uint64_t>> rounds = {Range(1000, 3), Range(1003, 3), Range(1006, 3),
                                                       {0, top - 1, top},  Range(1, 3),    Range(4, 3),
                                                       {0, top - 1, top}};
    for (size_t r = 0; r < rounds.size(); ++r) {
        EXPECT_EQ(SortedNonces(s, 3 * r, 3 * r + 3), rounds[r]) << "round " << r + 1;
        const pow::Work& w = r < 3 ? w1 : *w2;
        for (size_t i = 3 * r; i < 3 * r + 3; ++i) {
            EXPECT_EQ(s[i].Epoch, w.Epoch);
            EXPECT_EQ(s[i].Hash, Tag(w, s[i].Nonce));
        }
    }
    EXPECT_EQ(miner->Hashes(), 21);
    // What the runtime saw: each round's seed, fill and evaluate with the same base and lanes.
    std::vector<uint64_t> seeds;
    auto launches = fake::Launches();
    for (size_t i = 1; i + 2 < launches.size(); i += 3) {
        EXPECT_EQ(launches[i].Kernel, "seed");
        EXPECT_EQ(launches[i + 1].Kernel, "fill");
        EXPECT_EQ(launches[i + 2].Kernel, "evaluate");
        EXPECT_EQ(launches[i + 1].Base, launches[i].Base);
        EXPECT_EQ(launches[i + 2].Base, launches[i].Base);
        EXPECT_EQ(launches[i].Lanes, 3);
        seeds.push_back(launches[i].Base);
    }
    ASSERT_GE(seeds.size(), 7u);
    EXPECT_EQ(std::vector<uint64_t>(seeds.begin(), seeds.begin() + 7),
              (std::vector<uint64_t>{1000, 1003, 1006, top - 1, 1, 4, top - 1}));
    fake::GateSeeds(false);
    miner->Dispose();
}

TEST_F(Miner, OnlyTagsAtOrBelowTheTarget) {
    Device(5);
    auto miner = Make();
    GateGuard gate;  // opened again before the miner goes, even when an assertion ends the test
    Collector found(*miner);
    const pow::Work w = MakeWork(7, 50, 3, 0x7F);
    std::set<uint64_t> expected;
    for (uint64_t n = 50; n < 70; ++n) {
        if (Tag(w, n)[0] <= 0x7F) expected.insert(n);
    }
    ASSERT_GT(expected.size(), 3u);
    ASSERT_LT(expected.size(), 17u);
    miner->SetWork(w);
    fake::AllowSeeds(4);
    // Hashes are counted before a round's solutions are raised, so wait for the
    // fifth round to reach the gate: by then the fourth has raised all of its own.
    WaitForSeedAtGate(5);
    EXPECT_EQ(miner->Hashes(), 20);
    auto s = found.Solutions();
    std::set<uint64_t> got;
    for (const auto& x : s) {
        got.insert(x.Nonce);
        EXPECT_EQ(x.Hash, Tag(w, x.Nonce));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s.size(), expected.size());
    fake::GateSeeds(false);
}

TEST_F(Miner, ManyLanes) {
    for (int lanes : {1, 64, 65}) {
        SCOPED_TRACE(lanes);
        fake::Reset();
        Device(lanes);
        {
            auto miner = Make();
            GateGuard gate;  // opened again before the miner goes, even when an assertion ends the test
            ASSERT_EQ(miner->Lanes(), lanes);
            Collector found(*miner);
            const pow::Work w = MakeWork(3, 77, 5);
            miner->SetWork(w);
            fake::AllowSeeds(2);
            auto s = found.WaitFor(2 * static_cast<size_t>(lanes));
            EXPECT_EQ(SortedNonces(s, 0, s.size()), Range(77, 2 * static_cast<uint64_t>(lanes)));
            auto launches = fake::Launches();
            ASSERT_GE(launches.size(), 4u);
            EXPECT_EQ(launches[1].Grid, static_cast<unsigned>((lanes + 63) / 64));  // seed
            EXPECT_EQ(launches[2].Grid, static_cast<unsigned>(lanes));             // fill
            fake::GateSeeds(false);
        }
        EXPECT_EQ(fake::Live(), fake::LiveResources{});
    }
}

// A work set while a round runs takes effect at the next round; the running
// round's solutions keep the old epoch.
TEST_F(Miner, LateSolutionsCarryTheOldEpoch) {
    Device(2);
    auto miner = Make();
    GateGuard gate;  // opened again before the miner goes, even when an assertion ends the test
    Collector found(*miner);
    const pow::Work w1 = MakeWork(1, 10, 1), w2 = MakeWork(2, 500, 2);
    fake::HoldStreams(true);
    miner->SetWork(w1);
    fake::AllowSeeds(1);
    ASSERT_TRUE(fake::WaitUntil([] { return fake::Calls("hipStreamSynchronize") >= 2; }));
    miner->SetWork(w2);
    fake::HoldStreams(false);
    fake::AllowSeeds(1);
    auto s = found.WaitFor(4);
    ASSERT_EQ(s.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const pow::Work& w = i < 2 ? w1 : w2;
        EXPECT_EQ(s[i].Epoch, w.Epoch);
        EXPECT_EQ(s[i].Hash, Tag(w, s[i].Nonce));
    }
    EXPECT_EQ(SortedNonces(s, 0, 2), Range(10, 2));
    EXPECT_EQ(SortedNonces(s, 2, 4), Range(500, 2));
    fake::GateSeeds(false);
}

// Pausing during a round: that round still delivers, then nothing more is
// hashed until the next work.
TEST_F(Miner, PauseFinishesTheRoundInProgress) {
    Device(2);
    auto miner = Make();
    GateGuard gate;  // opened again before the miner goes, even when an assertion ends the test
    Collector found(*miner);
    const pow::Work w1 = MakeWork(1, 10, 1), w2 = MakeWork(2, 900, 2);
    fake::HoldStreams(true);
    miner->SetWork(w1);
    fake::AllowSeeds(1);
    ASSERT_TRUE(fake::WaitUntil([] { return fake::Calls("hipStreamSynchronize") >= 2; }));
    miner->SetWork(std::nullopt);
    fake::HoldStreams(false);
    auto s = found.WaitFor(2);
    EXPECT_EQ(SortedNonces(s, 0, 2), Range(10, 2));
    ASSERT_TRUE(fake::WaitUntil([&] { return miner->Hashes() == 2; }));
    // A permit left over is used by the next work, not by another round of the old one.
    fake::AllowSeeds(1);
    miner->SetWork(w2);
    s = found.WaitFor(4);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[2].Epoch, 2u);
    EXPECT_EQ(s[3].Epoch, 2u);
    EXPECT_EQ(SortedNonces(s, 2, 4), Range(900, 2));
    fake::GateSeeds(false);
}

TEST_F(Miner, InvalidWorkLeavesTheCurrentWork) {
    Device(1);
    auto miner = Make();
    GateGuard gate;  // opened again before the miner goes, even when an assertion ends the test
    Collector found(*miner);
    miner->SetWork(MakeWork(1, 40, 1));
    fake::AllowSeeds(1);
    found.WaitFor(1);
    for (auto [h, t] : {std::pair{91, 32}, {93, 32}, {92, 31}, {92, 33}}) {
        pow::Work bad = MakeWork(9, 0, 9);
        bad.Header.resize(static_cast<size_t>(h));
        bad.Target.resize(static_cast<size_t>(t));
        EXPECT_THROW(miner->SetWork(bad), ArgumentException);
    }
    fake::AllowSeeds(1);
    auto s = found.WaitFor(2);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].Epoch, 1u);
    EXPECT_EQ(s[1].Nonce, 41u);
    fake::GateSeeds(false);
}

TEST_F(Miner, FoundCountAboveTheLanesIsCapped) {
    bundle = dir.Write("faulty.hipfb", fake::TestBundle({"gfx90a"}, "stub", 5));
    Device(2);
    auto miner = Make();
    GateGuard gate;  // opened again before the miner goes, even when an assertion ends the test
    Collector found(*miner);
    miner->SetWork(MakeWork(1, 0, 1));
    fake::AllowSeeds(2);
    WaitForSeedAtGate(3);  // rounds 1 and 2 are over, solutions raised
    EXPECT_EQ(miner->Hashes(), 4);
    auto s = found.Solutions();
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(SortedNonces(s, 0, s.size()), Range(0, 4));
}

struct RoundFailure {
    const char* name;
    std::function<void()> inject;
    std::string line;
};

TEST_F(Miner, FailedRoundMarksTheMinerFailed) {
    const std::vector<RoundFailure> cases = {
        {"synchronous launch error (fill)", [] { fake::FailCall("hipModuleLaunchKernel", 3, 98); },
         "GPU 0: HIP 98: invalid device function"},
        {"asynchronous fault at synchronise", [] { fake::FaultAsync("hipModuleLaunchKernel", 4, 719); },
         "GPU 0: HIP 719: unspecified launch failure"},
        {"copy of the header fails", [] { fake::FailCall("hipMemcpyAsync", 1, 98); },
         "GPU 0: HIP 98: invalid device function"},
        {"clear fails without text", [] {
             fake::FailCall("hipMemsetAsync", 1, 42);
             fake::SetErrorText(42, std::nullopt);
         },
         "GPU 0: HIP 42: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        fake::SetErrorText(98, "invalid device function");
        Device(2);
        ConsoleCapture lines;
        auto miner = Make();
        Collector found(*miner);
        c.inject();
        miner->SetWork(MakeWork(1, 0, 1));
        ASSERT_TRUE(fake::WaitUntil([&] { return miner->Failed() && fake::Live() == fake::LiveResources{}; }));
        EXPECT_EQ(miner->Lanes(), 0);
        EXPECT_EQ(miner->Hashes(), 0);
        EXPECT_TRUE(found.Solutions().empty());
        EXPECT_EQ(lines.Err(), Lines{c.line});
        EXPECT_NO_THROW(miner->SetWork(MakeWork(2, 0, 2)));  // ignored
        EXPECT_NO_THROW(miner->SetWork(std::nullopt));
        miner->Dispose();
        miner->Dispose();
        EXPECT_EQ(miner->Name(), "AMD HIP 0");
        EXPECT_EQ(fake::Violations(), Lines{});
    }
}

TEST_F(Miner, DisposeTwiceAndSetWorkAfterDispose) {
    fake::AddDevice({"Radeon", "gfx1100", 3 * GiB, 8 * GiB, false});
    Device(1);
    GpuMiner miner(0, 1, bundle);
    EXPECT_EQ(miner.Name(), "AMD HIP 1");
    // The miner thread carries the miner's name.
    bool named = quorvane::testing::ThreadNames().count("AMD HIP 1") > 0;
    EXPECT_TRUE(named);
    miner.SetWork(MakeWork(1, 0, 1));
    ASSERT_TRUE(fake::WaitUntil([&] { return miner.Hashes() > 0; }));
    miner.Dispose();
    EXPECT_EQ(fake::Live(), fake::LiveResources{});
    miner.Dispose();
    EXPECT_THROW(miner.SetWork(MakeWork(1, 0, 1)), ObjectDisposedException);
    EXPECT_THROW(miner.SetWork(std::nullopt), ObjectDisposedException);
    pow::Work bad = MakeWork(1, 0, 1);
    bad.Header.pop_back();
    EXPECT_THROW(miner.SetWork(bad), ArgumentException);  // checked before anything else
    int64_t hashes = miner.Hashes();
    EXPECT_EQ(miner.Hashes(), hashes);
}

TEST_F(Miner, SetWorkRacingDispose) {
    Device(1);
    for (int i = 0; i < 20; ++i) {
        auto miner = Make();
        std::thread setter([&] {
            for (int k = 0; k < 50; ++k) {
                try {
                    miner->SetWork(k % 2 ? std::optional<pow::Work>(MakeWork(1, 0, 1)) : std::nullopt);
                } catch (const ObjectDisposedException&) {
                    break;
                }
            }
        });
        miner->Dispose();
        setter.join();
    }
}

// A handler that disposes its own miner does not wait for its own thread; the
// owner destroying the miner right after must wait for that thread to finish
// the round's other solutions and the release, not free the miner under it.
TEST_F(Miner, OwnerDestroysTheMinerAHandlerDisposed) {
    Device(2);
    auto miner = Make();
    std::promise<void> disposed;
    std::atomic<int> calls{0};
    miner->Found().Subscribe([&](const pow::Solution&) {
        if (calls.fetch_add(1) > 0) return;
        miner->Dispose();
        disposed.set_value();
        // Widens the window in which the owner destroys the miner while this
        // thread still has the second lane's solution and the release ahead.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    miner->SetWork(MakeWork(1, 0, 1));  // all-0xFF target: both lanes find
    disposed.get_future().wait();
    miner.reset();
    EXPECT_EQ(calls.load(), 2);  // the round's second solution was still raised
    EXPECT_EQ(fake::Live(), fake::LiveResources{});
}

// ---- variants without an entry point the miner thread or its release needs

TEST(MinerVariant, MissingCopyEntryPointFailsTheMiner) {
    auto result = RunChild("MinerChild.MissingCopy", VariantDirectory("no-copy"), "no-copy");
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_NE(result.Output.find("[  PASSED  ] 1 test"), std::string::npos) << result.Output;
}

GPU_CHILD_TEST(MinerChild, MissingCopy, "no-copy") {
    TempDir dir;
    fake::Reset();
    fake::AddDevice({"Radeon", "gfx1100", 3 * GiB, 8 * GiB, false});
    ConsoleCapture lines;
    GpuMiner miner(0, 0, dir.Write("b.hipfb", fake::TestBundle({"gfx1100"})));
    miner.SetWork(MakeWork(1, 0, 1));
    ASSERT_TRUE(fake::WaitUntil([&] { return miner.Failed() && fake::Live() == fake::LiveResources{}; }));
    EXPECT_EQ(miner.Lanes(), 0);
    EXPECT_EQ(lines.Err(), Lines{"GPU 0: Unable to find an entry point named 'hipMemcpyAsync' in native library "
                                 "'amdhip64'."});
    miner.Dispose();
    EXPECT_EQ(fake::Violations(), Lines{});
}

TEST(MinerVariant, ReleaseWithoutFreeEntryPointsDoesNotThrow) {
    auto result = RunChild("MinerChild.MissingFree", VariantDirectory("no-free"), "no-free");
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_NE(result.Output.find("[  PASSED  ] 1 test"), std::string::npos) << result.Output;
}

GPU_CHILD_TEST(MinerChild, MissingFree, "no-free") {
    TempDir dir;
    fake::Reset();
    fake::AddDevice({"Radeon", "gfx1100", 3 * GiB, 8 * GiB, false});
    std::string bundle = dir.Write("b.hipfb", fake::TestBundle({"gfx1100"}));
    {
        ConsoleCapture lines;
        auto miner = std::make_unique<GpuMiner>(0, 0, bundle);
        miner->SetWork(MakeWork(1, 0, 1));
        ASSERT_TRUE(fake::WaitUntil([&] { return miner->Hashes() > 0; }));
        EXPECT_NO_THROW(miner->Dispose());
        EXPECT_FALSE(miner->Failed());
        EXPECT_EQ(lines.Err(), Lines{});
    }
    // The constructor's failure path releases through the same missing entry points.
    fake::FailCall("hipModuleLaunchKernel", 0, 2);
    EXPECT_THROW(GpuMiner(0, 0, bundle), InvalidOperationException);
}

}  // namespace
}  // namespace quorvane::gpu
