// Test stand-ins for the coordinator's tests and the tasks around it: miners
// with settable lanes and hashes that log every SetWork and raise Found on
// demand, a clock the test moves, a Delay that moves that clock instead of
// sleeping, and the shared console capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "host/stats.hpp"
#include "pow/miner.hpp"
#include "tests/support/test_support.hpp"

namespace quorvane::host::testing {

class FakeMiner final : public pow::IMiner {
public:
    FakeMiner(std::string name, int32_t lanes) : name_(std::move(name)), lanes_(lanes) {}

    std::string Name() const override { return name_; }
    int32_t Lanes() const override { return lanes_.load(); }
    int64_t Hashes() const override { return hashes_.load(); }
    pow::FoundEvent& Found() override { return found_; }
    void SetWork(const std::optional<pow::Work>& work) override {
        if (disposed_.load()) throw ObjectDisposedException("Cannot access a disposed object.");
        if (work) pow::Work::Check(*work);
        std::lock_guard lock(mutex_);
        log_.push_back(work);
    }
    void Dispose() override { disposed_.store(true); }

    bool Disposed() const { return disposed_.load(); }
    void SetLanes(int32_t lanes) { lanes_.store(lanes); }
    void SetHashes(int64_t hashes) { hashes_.store(hashes); }
    void AddHashes(int64_t n) { hashes_.fetch_add(n); }
    void Raise(uint64_t epoch, uint64_t nonce) { found_.Raise(pow::Solution{epoch, nonce, std::vector<uint8_t>(32, 0xAB)}); }

    std::vector<std::optional<pow::Work>> Log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::optional<pow::Work> Current() const {
        std::lock_guard lock(mutex_);
        return log_.empty() ? std::nullopt : log_.back();
    }

private:
    std::string name_;
    std::atomic<int32_t> lanes_;
    std::atomic<int64_t> hashes_{0};
    std::atomic<bool> disposed_{false};
    pow::FoundEvent found_;
    mutable std::mutex mutex_;
    std::vector<std::optional<pow::Work>> log_;
};

// Time that moves only when the test says so; monotonic in 100-ns ticks.
class FakeClock final : public Clock {
public:
    int64_t MonotonicMs() const override { return ticks_.load() / 10000; }
    int64_t MonotonicTicks() const override { return ticks_.load(); }
    int64_t UtcNowMs() const override { return utcMs_.load() + (ticks_.load() / 10000); }

    void AdvanceSeconds(double seconds) { ticks_.fetch_add(static_cast<int64_t>(seconds * 1e7 + 0.5)); }
    void AdvanceMs(int64_t ms) { ticks_.fetch_add(ms * 10000); }
    void AdvanceTicks(int64_t ticks) { ticks_.fetch_add(ticks); }
    // The UTC time at monotonic zero.
    void SetUtcBaseMs(int64_t ms) { utcMs_.store(ms); }

private:
    std::atomic<int64_t> ticks_{1'000'000'000};  // an arbitrary non-zero start
    std::atomic<int64_t> utcMs_{1'767'225'600'000};  // 2026-01-01T00:00:00Z
};

// Jumps the fake clock to each due time instead of sleeping, and records the
// due times. Before the wait number `cancelAt` (counted from 1; 0 = never) it
// cancels `source`; `late` adds time past a due point (a slow handler);
// `onTick` runs after each wait with its number (to move miners between
// ticks). Waits from one strand at a time.
class VirtualDelay final : public Delay {
public:
    VirtualDelay(FakeClock& clock, CancellationSource& source) : clock_(clock), source_(source) {}
    boost::asio::awaitable<void> Until(const Clock&, int64_t dueMs, CancellationToken token) const override {
        if (++calls == cancelAt) source_.Cancel();
        token.ThrowIfCancellationRequested();
        dues.push_back(dueMs);
        int64_t now = clock_.MonotonicMs();
        if (dueMs > now) clock_.AdvanceMs(dueMs - now);
        if (onTick) onTick(calls);
        if (calls < static_cast<int>(late.size())) clock_.AdvanceMs(late[calls]);
        co_return;
    }
    mutable int calls = 0;
    mutable std::vector<int64_t> dues;
    int cancelAt = 0;
    std::vector<int64_t> late;  // extra milliseconds after the due point of wait i
    std::function<void(int)> onTick;

private:
    FakeClock& clock_;
    CancellationSource& source_;
};

using quorvane::testing::ConsoleCapture;

}  // namespace quorvane::host::testing
