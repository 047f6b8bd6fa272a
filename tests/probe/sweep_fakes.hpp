// Stand-ins for the sweep and the probe command: miners whose hash counts
// follow the manual clock, a delay that moves the clock instead of sleeping,
// and a scope that installs them in the probe's machine seams.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/errors.hpp"
#include "host/memory.hpp"
#include "host/options.hpp"
#include "probe/probe.hpp"
#include "tests/probe/probe_fixture.hpp"

namespace quorvane::probe::testing {

// Counts `lanes` hashes per 100 ms of the manual clock while it has work.
class ClockMiner final : public pow::IMiner {
public:
    // Keeps a reference to the clock, which must outlive the miner.
    ClockMiner(const ManualClock& clock, int32_t lanes, std::string name) : clock_(clock), lanes_(lanes), name_(name) {}
    std::string Name() const override { return name_; }
    int32_t Lanes() const override { return lanes_; }
    // Reads 0 until the first SetWork. The division comes before the multiplication, so the count
    // grows in whole steps: 14 lanes after 250 ms give 2 * 14 = 28, not 35.
    int64_t Hashes() const override {
        std::lock_guard lock(mutex_);
        if (!workMs_) return 0;
        return (clock_.MonotonicMs() - *workMs_) / 100 * lanes_;
    }
    pow::FoundEvent& Found() override { return found_; }
    // Each successful call is recorded and restarts the count from the current clock time. With
    // failSetWork set, it throws before either happens, so the failed call leaves no trace in
    // works.
    void SetWork(const std::optional<pow::Work>& work) override {
        if (failSetWork) failSetWork->rethrow();
        std::lock_guard lock(mutex_);
        works.push_back(work);
        workMs_ = clock_.MonotonicMs();
    }
    void Dispose() override { disposed = true; }

    std::vector<std::optional<pow::Work>> works;
    std::atomic<bool> disposed{false};
    std::shared_ptr<Exception> failSetWork;

private:
    const ManualClock& clock_;
    int32_t lanes_;
    std::string name_;
    // Mutable so that the const Hashes can lock it; it guards workMs_ and the additions to works.
    mutable std::mutex mutex_;
    std::optional<int64_t> workMs_;
    pow::FoundEvent found_;
};

// Moves the manual clock to the due time; `onWait` sees every wait first.
class ClockDelay final : public host::Delay {
public:
    explicit ClockDelay(ManualClock& clock) : clock_(clock) {}
    boost::asio::awaitable<void> Until(const Clock&, int64_t dueMs, CancellationToken token) const override {
        // The hook runs before the token is checked, so a test can cancel from inside it. The wait
        // then throws and the clock stays where it was.
        if (onWait) onWait(dueMs - clock_.MonotonicMs());
        token.ThrowIfCancellationRequested();
        clock_.AdvanceToMs(dueMs);
        co_return;
    }
    std::function<void(int64_t waitMs)> onWait;

private:
    ManualClock& clock_;
};

// Options as the probe has them after settling: `arenas` 2 GiB lanes above a 2 GiB reserve.
inline host::Options ProbeOptions(int32_t arenas) {
    using host::kGiB;
    host::Options options;
    options.ProbeCommand = true;
    options.MemTotal = 32 * kGiB;  // a reserve of 2 GiB
    options.MemAvailable = 2 * kGiB + arenas * 2 * kGiB;
    options.RamCapacity = arenas;
    return options;
}

// The report as the sweep finds it: the "cpu" and "memory" objects it adds to.
inline host::JsonNode SweepReport() {
    host::JsonNode report = host::JsonNode::Object();
    report.Set("cpu", host::JsonNode::Object());
    report.Set("memory", host::JsonNode::Object());
    return report;
}

// Installs fakes in Probe::Platform() and host::Options::Platform() for its life.
class ProbeMachine {
public:
    // The current seams are copied first, before the body overwrites them. The delay takes a
    // reference to the clock, which works because clock is declared ahead of it.
    ProbeMachine() : savedProbe_(Probe::Platform()), savedOptions_(host::Options::Platform()), delay(clock) {
        Probe::Machine& m = Probe::Platform();
        m.Time = &clock;
        m.Wait = &delay;
        // The amounts are read at each call, so a test can change them while the probe is running.
        m.Memory = [this] { return host::MemoryInfo{available.load(), total.load()}; };
        // Returns at once and does not move the clock, but a cancelled token still makes it throw.
        m.Sleep = [](std::chrono::milliseconds, const CancellationToken& token) { token.ThrowIfCancellationRequested(); };
        m.PhysicalCores = [this] { return physical; };
        m.LogicalProcessors = [this] { return logical; };
        m.L3Groups = [] { return 2; };
        m.NumaNodes = [] { return 1; };
        m.Placement = [](int32_t count) {
            std::vector<std::string> labels;
            for (int32_t i = 0; i < count; ++i) labels.push_back("0:" + std::to_string(i));
            return labels;
        };
        m.CpuRow = [this](int32_t threads, int32_t depth) {
            // Noted before the failure hook runs, so an attempt that throws still appears in
            // rowsMade while cpuMiners gains nothing.
            rowsMade.push_back({threads, depth});
            if (failCpuRow) failCpuRow();
            auto miner = std::make_shared<ClockMiner>(clock, threads, "CPU");
            cpuMiners.push_back(miner);
            return Probe::CpuRowMiner{miner, [this](int32_t lanes, bool copy, double seconds) {
                                          bandwidthCalls.push_back({lanes, copy});
                                          clock.AdvanceMs(static_cast<int64_t>(seconds * 1000));
                                          return lanes * (copy ? 20.0 : 10.0);
                                      }};
        };
        m.GpuRow = [this](int32_t lanes, int32_t device) {
            auto miner = std::make_shared<ClockMiner>(clock, lanes, "AMD HIP " + std::to_string(device));
            gpuMiners.push_back(miner);
            return miner;
        };
        // The options have their own platform seams. They get the same answers, so option parsing
        // and the probe agree about the machine.
        host::Options::Platform().PhysicalCores = [this] { return physical; };
        host::Options::Platform().LogicalProcessors = [this] { return logical; };
        host::Options::Platform().Memory = m.Memory;
    }
    // The installed seams point into this object, so they are replaced here, before clock and
    // delay are destroyed. Scopes that nest must end in reverse order.
    ~ProbeMachine() {
        Probe::Platform() = savedProbe_;
        host::Options::Platform() = savedOptions_;
    }

    // Runs an awaitable on a small pool and waits for it.
    template <class Awaitable>
    void Await(Awaitable awaitable) {
        boost::asio::thread_pool pool(2);
        // get() blocks until the coroutine is done and throws its exception on the calling thread,
        // which is what lets tests expect probe errors around Await.
        boost::asio::co_spawn(pool, std::move(awaitable), boost::asio::use_future).get();
    }

private:
    Probe::Machine savedProbe_;
    host::OptionsPlatform savedOptions_;

public:
    ManualClock clock;
    ClockDelay delay;
    int32_t physical = 8;
    int32_t logical = 16;
    // Atomic because the probe reads it on pool threads while a test may change it from another.
    std::atomic<int64_t> available{int64_t{256} << 30};
    std::atomic<int64_t> total{int64_t{64} << 30};
    std::function<void()> failCpuRow;
    std::vector<std::pair<int32_t, int32_t>> rowsMade;
    std::vector<std::pair<int32_t, bool>> bandwidthCalls;
    std::vector<std::shared_ptr<ClockMiner>> cpuMiners, gpuMiners;
};

}  // namespace quorvane::probe::testing
