// The mining coordinator: the one object between the network clients (pool
// client, solo loop) and the miners.
//
// It keeps the table of live jobs, turns each job into per-miner Work with a
// start nonce, filters and queues the solutions the miners report, keeps the
// counters the STATS line and the stats file show, and carries the fee clock
// (2 % of mining time: 6 s owed from second 294 of every 300-second cycle,
// counted from the first job, never paused).
//
// Threads and locks:
// - Miner threads run only the Found handler: a job-table look-up, the share
//   test and a non-blocking channel write. It takes no coordinator lock.
// - Lock() is the coordinator's re-entrant lock. The pool client holds it
//   around Assign and in its connection-cancel callback, which calls Suspend;
//   Assign and Suspend take it themselves too. Never hold it across an await.
// - Values read without Lock() from other threads are read whole: the fee
//   fields and the slice size as one snapshot (a small internal mutex), the
//   strings under another small mutex, the counters as atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "host/job.hpp"
#include "host/solution_channel.hpp"
#include "host/stats.hpp"
#include "pow/miner.hpp"

namespace quorvane::host {

// The live jobs keyed by epoch. Thread-safe; every operation holds a small
// mutex only for the map operation itself, so miner threads never wait on a
// long-held lock.
class JobTable {
public:
    std::shared_ptr<const Job> TryGet(uint64_t epoch) const;
    // Adds the job under its epoch, or replaces the job there (a renewed copy).
    void Set(Job job);
    bool Remove(uint64_t epoch);
    void Clear();
    // Removes every job the predicate holds for.
    void RemoveIf(const std::function<bool(const Job&)>& predicate);
    // The jobs in epoch order.
    std::vector<std::shared_ptr<const Job>> Snapshot() const;
    size_t Count() const;

private:
    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<const Job>> jobs_;
};

// What the coordinator takes from its surroundings; tests inject all three.
struct MiningEnvironment {
    // Monotonic ticks for the fee clock, Unix milliseconds for job expiry.
    const Clock* clock = &SystemClock();
    // Fills the buffer with cryptographically secure random bytes (the solo
    // start nonces); raises on failure. Empty = OpenSSL's RAND_bytes.
    std::function<void(uint8_t* data, size_t size)> random;
};

// The fee fields and the slice size as one consistent snapshot.
struct FeeSnapshot {
    bool ClockRunning = false;
    double Seconds = 0;    // fee-clock time t (0 before the first job)
    double FeeTotal = 0;   // fee time served in closed spans
    double FeeStart = 0;   // clock time at which the current span began
    bool InFee = false;    // the current job is a fee job
    UInt128 SliceSize = 0; // each miner's share of the current pool range; 0 = none

    double Owed() const;    // floor((t + 6) / 300) * 6
    double Served() const;  // FeeTotal plus the open fee span
};

class Mining {
public:
    using Miners = std::vector<std::shared_ptr<pow::IMiner>>;

    // `miners` in creation order (CPU first, then one per GPU device); miner i
    // is miner i everywhere. The list never changes.
    explicit Mining(Miners miners, MiningEnvironment environment = {});
    // Unsubscribes from every miner's Found event (waiting for running handlers).
    ~Mining();
    Mining(const Mining&) = delete;
    Mining& operator=(const Mining&) = delete;

    const Miners& MinerList() const { return miners_; }
    JobTable& Jobs() { return jobs_; }
    const JobTable& Jobs() const { return jobs_; }
    SolutionChannel& Solutions() { return solutions_; }
    std::recursive_mutex& Lock() { return lock_; }
    const Clock& ClockSource() const { return *environment_.clock; }

    // Prints the fee schedule line, then "Miner <name> lanes=<n>" per miner,
    // subscribing to each miner's Found right after its line. Call once.
    void Listen();

    // Records the job and sets work on every miner. Raises FormatException
    // ("Work must have a 92-byte header and 32-byte target", "Pool nonce range
    // is too small") before anything changes. Returns a job that is already in
    // Jobs(), with LastTip() equal to its tip and every miner working on it.
    Job Assign(std::string id, std::string tip, std::vector<uint8_t> header, std::vector<uint8_t> target, bool fee,
               int64_t expires, uint64_t nonceStart, UInt128 nonceEnd, bool pool);

    // Takes the work from every miner and closes the fee span. Jobs, LastTip,
    // the baselines and the counters stay.
    void Suspend();

    // Some miner with lanes is about to run past its share of the current pool
    // range (false for a solo job and after Suspend).
    bool Exhausted() const;

    // The fee clock.
    bool Fee() const;             // owed(t) > served(t)
    double FeeRemaining() const;  // owed(t) - served(t); negative when over-served
    // Prints "FEE slice=fee|user percent=2 cycle=300 fee_seconds=6
    // mining_seconds=<t> fee_total=<served>" (three decimals).
    void Slice(bool fee) const;
    FeeSnapshot FeeState() const;
    bool InFee() const { return FeeState().InFee; }

    // The payout address shown in the stats file (the entry sets it from the
    // options; the solo loop when none was given).
    std::optional<std::string> Address() const;
    void SetAddress(std::optional<std::string> address);
    // The tip of the last assigned job ("" before the first).
    std::string LastTip() const;

    uint64_t EpochCounter() const { return epochCounter_.load(); }
    uint64_t TipCounter() const { return tipCounter_.load(); }
    int64_t Baseline(size_t miner) const { return baseline_.at(miner).load(); }

    // The STATS loop (a STATS line every 10 s and the stats file); runs until
    // `token` is cancelled and then raises OperationCanceledException.
    boost::asio::awaitable<void> Stats(StatsSettings settings, CancellationToken token);
    // What the stats file shows of the coordinator now: the counters, the
    // slice, the address (the settings' when none is set here), the settings'
    // lane plan and each miner's kind, lanes and display name (the name of its
    // device among the settings' supported devices). Safe beside the miner
    // threads and the mining client; takes no coordinator lock.
    StatsSnapshot Snapshot(const StatsSettings& settings) const;

    // Counters: every change an atomic increment, every read an atomic load.
    std::atomic<int64_t> Templates{0};  // jobs assigned (only Assign moves it)
    std::atomic<int64_t> Submitted{0};  // solutions sent to the pool or node
    std::atomic<int64_t> Stale{0};      // solutions or replies found stale
    std::atomic<int64_t> Accepted{0};   // solutions accepted
    std::atomic<int64_t> Deferred{0};   // pool shares answered as deferred
    std::atomic<int64_t> Dropped{0};    // solutions lost or refused

private:
    void OnFound(size_t miner, const pow::Solution& solution);
    double SecondsLocked() const;  // fee-clock time; feeMutex_ held

    Miners miners_;
    MiningEnvironment environment_;
    JobTable jobs_;
    SolutionChannel solutions_;
    std::recursive_mutex lock_;
    std::vector<std::atomic<int64_t>> baseline_;
    std::vector<pow::FoundEvent::Subscription> subscriptions_;
    std::atomic<uint64_t> epochCounter_{0};
    std::atomic<uint64_t> tipCounter_{0};

    mutable std::mutex feeMutex_;  // the fee fields, the clock start and the slice size
    bool clockRunning_ = false;
    int64_t clockStartTicks_ = 0;
    double feeTotal_ = 0;
    double feeStart_ = 0;
    bool inFee_ = false;
    UInt128 sliceSize_ = 0;

    mutable std::mutex textMutex_;  // the strings read from other threads
    std::string lastTip_;
    std::optional<std::string> address_;
};

}  // namespace quorvane::host
