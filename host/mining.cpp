/*
 * Hands jobs to the miners and carries their solutions back. Assign gives a job an epoch, stores
 * it in the job table and sets work on each miner; the miners report through OnFound, which uses
 * the epoch to find the job and its nonce range before queueing the solution. Assign and Suspend
 * also open and close the fee spans that Fee compares with the time owed. Listen must run before
 * the first Assign, or early solutions have no handler. The Stats coroutine only reads this state,
 * through the small mutexes and atomics, so it does not hold up job changes.
 */
#include "host/mining.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include <openssl/rand.h>

#include "base/bytes.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "host/stats_file.hpp"

namespace quorvane::host {
namespace {

// Listen and Slice print these two values as literal text, so a change here needs the same change
// there.
constexpr double kCycleSeconds = 300;
constexpr double kFeeSeconds = 6;
constexpr uint64_t kLow56 = (uint64_t{1} << 56) - 1;
constexpr int64_t kStatsPeriodMs = 10'000;

namespace asio = boost::asio;

void SecureRandom(uint8_t* data, size_t size) {
    // RAND_bytes returns 1 only on success; with any other result the buffer must not be used as a
    // nonce.
    if (RAND_bytes(data, static_cast<int>(size)) != 1)
        throw InvalidOperationException("The secure random number generator failed.");
}

// A miner as the stats file shows it. The miner interface tells a miner only
// by its name: the CPU miner's is "CPU", a GPU miner's "AMD HIP " + its device
// index, which finds the device's display name.
StatsMiner DescribeMiner(const pow::IMiner& miner, const std::vector<StatsDevice>& devices) {
    StatsMiner m;
    std::string name = miner.Name();
    m.Kind = name == "CPU" ? MinerKind::Cpu : MinerKind::Gpu;
    m.Lanes = miner.Lanes();
    // The miner's own name stays when no listed device matches, as for the CPU miner.
    m.Name = name;
    for (const StatsDevice& device : devices) {
        if ("AMD HIP " + FormatInt(device.Device) == name) {
            m.Name = device.Name;
            break;
        }
    }
    return m;
}

}  // namespace

// ---------------------------------------------------------------- job table

std::shared_ptr<const Job> JobTable::TryGet(uint64_t epoch) const {
    // The returned pointer shares ownership, so the job stays valid for the caller even if it is
    // removed from the table right after.
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(epoch);
    return it == jobs_.end() ? nullptr : it->second;
}

void JobTable::Set(Job job) {
    auto entry = std::make_shared<const Job>(std::move(job));
    std::lock_guard lock(mutex_);
    jobs_[entry->Epoch] = std::move(entry);
}

bool JobTable::Remove(uint64_t epoch) {
    std::shared_ptr<const Job> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(epoch);
    if (it == jobs_.end()) return false;
    removed = std::move(it->second);
    jobs_.erase(it);
    return true;
}

void JobTable::Clear() {
    // Declared before the lock so that it is destroyed after it: the jobs are freed once the mutex
    // is released.
    std::map<uint64_t, std::shared_ptr<const Job>> old;
    std::lock_guard lock(mutex_);
    old.swap(jobs_);
}

void JobTable::RemoveIf(const std::function<bool(const Job&)>& predicate) {
    std::vector<std::shared_ptr<const Job>> removed;
    std::lock_guard lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        // The predicate runs with the mutex held, which is not re-entrant, so it must not call
        // back into this table.
        if (predicate(*it->second)) {
            removed.push_back(std::move(it->second));
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::shared_ptr<const Job>> JobTable::Snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const Job>> jobs;
    jobs.reserve(jobs_.size());
    for (auto& [epoch, job] : jobs_) jobs.push_back(job);
    return jobs;
}

size_t JobTable::Count() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

// ---------------------------------------------------------------- fee snapshot

double FeeSnapshot::Owed() const { return std::floor((Seconds + kFeeSeconds) / kCycleSeconds) * kFeeSeconds; }

// An open fee span counts up to the snapshot's time, so the served time grows without waiting for
// the next Assign.
double FeeSnapshot::Served() const { return FeeTotal + (InFee ? Seconds - FeeStart : 0.0); }

// ---------------------------------------------------------------- coordinator

Mining::Mining(Miners miners, MiningEnvironment environment)
    : miners_(std::move(miners)), environment_(std::move(environment)), baseline_(miners_.size()) {
    // baseline_ gets its full size in the initializer list because atomics cannot be moved by a
    // later resize. It reads miners_ after the move into it, which relies on miners_ being
    // declared first.
    if (!environment_.clock) environment_.clock = &SystemClock();
    if (!environment_.random) environment_.random = SecureRandom;
}

Mining::~Mining() {
    // Listen subscribes in miner order, so subscription i belongs to miner i. Looping over the
    // subscriptions also covers a coordinator that never listened.
    for (size_t i = 0; i < subscriptions_.size(); ++i) miners_[i]->Found().Unsubscribe(subscriptions_[i]);
}

void Mining::Listen() {
    Console::Out("FEE percent=2 cycle=300 user_seconds=294 fee_seconds=6");
    for (size_t i = 0; i < miners_.size(); ++i) {
        auto& miner = *miners_[i];
        Console::Out("Miner " + miner.Name() + " lanes=" + FormatInt(miner.Lanes()));
        // The handler captures this and the index i, which OnFound needs to tell whose nonce slice
        // applies.
        subscriptions_.push_back(miner.Found().Subscribe([this, i](const pow::Solution& s) { OnFound(i, s); }));
    }
}

double Mining::SecondsLocked() const {
    if (!clockRunning_) return 0;
    // Whole 100-ns units divided by 10^7.
    return static_cast<double>(environment_.clock->MonotonicTicks() - clockStartTicks_) / 1e7;
}

Job Mining::Assign(std::string id, std::string tip, std::vector<uint8_t> header, std::vector<uint8_t> target,
                   bool fee, int64_t expires, uint64_t nonceStart, UInt128 nonceEnd, bool pool) {
    std::lock_guard guard(lock_);

    // Every check comes before any state changes.
    if (header.size() != pow::kHeaderSize || target.size() != pow::kTargetSize)
        throw FormatException("Work must have a " + FormatUInt(pow::kHeaderSize) + "-byte header and 32-byte target");
    const UInt128 count = miners_.size();
    UInt128 per = 0;
    if (pool) {
        if (nonceEnd <= nonceStart) throw FormatException("Pool nonce range is too small");
        int32_t widest = 0;
        for (auto& m : miners_) widest = std::max(widest, m->Lanes());
        UInt128 span = nonceEnd - nonceStart;
        // Each miner gets an equal slice, rounded down: a range of 10 nonces over 3 miners gives
        // 3. nonceEnd is exclusive and 128 bits wide, so a range can reach up to 2^64.
        per = count == 0 ? span : span / count;
        // One slice size serves all miners, so the miner with the most lanes sets the minimum: 16
        // lanes need at least 32 nonces.
        if (per < UInt128(2) * UInt128(static_cast<uint64_t>(std::max(widest, 0))))
            throw FormatException("Pool nonce range is too small");
    }

    // Close the span of the previous job and open this job's, and publish the
    // slice size, as one snapshot for the readers on other threads.
    {
        std::lock_guard lock(feeMutex_);
        double t = SecondsLocked();
        // Closing and reopening at the same t neither loses nor doubles time when one fee job
        // follows another. A fee span opened at 294 and closed at 300 adds 6 s.
        if (inFee_) feeTotal_ += t - feeStart_;
        inFee_ = fee;
        feeStart_ = t;
        sliceSize_ = pool ? per : 0;
    }

    std::string previousTip = LastTip();
    if (tip != previousTip) tipCounter_.fetch_add(1);
    // Epochs start at 1 and are not reused, so a late solution cannot be matched to a newer job.
    uint64_t epoch = epochCounter_.fetch_add(1) + 1;

    Job job;
    job.Epoch = epoch;
    job.TipEpoch = tipCounter_.load();
    job.Id = std::move(id);
    job.Tip = tip;
    job.Header = std::make_shared<const std::vector<uint8_t>>(std::move(header));
    job.Target = std::make_shared<const std::vector<uint8_t>>(std::move(target));
    job.Fee = fee;
    job.Expires = expires;
    job.NonceStart = nonceStart;
    job.NonceEnd = nonceEnd;
    job.Pool = pool;

    const int64_t now = environment_.clock->UtcNowMs();
    // Jobs on another tip go, and so do expired ones; Expires of 0 or less means no expiry. The
    // sweep runs before Set, so it cannot remove the new job.
    jobs_.RemoveIf([&](const Job& old) { return old.Tip != tip || (old.Expires > 0 && old.Expires < now); });
    // The job must be in the table before any miner gets its work: OnFound skips the range test
    // for an epoch it cannot find.
    jobs_.Set(job);
    {
        std::lock_guard lock(textMutex_);
        lastTip_ = tip;
    }

    for (size_t i = 0; i < miners_.size(); ++i) {
        uint64_t start;
        if (pool) {
            // With a range starting at 1000 and slices of 300, miner 2 starts at 1600.
            start = static_cast<uint64_t>(UInt128(nonceStart) + UInt128(i) * per);  // modulo 2^64
        } else {
            uint8_t bytes[8];
            environment_.random(bytes, sizeof bytes);
            // The miner's index fills the top byte and random bits the lower 56, so solo miners
            // start in different parts of the nonce space.
            start = (static_cast<uint64_t>(i) << 56) + (LoadLe64(bytes) & kLow56);
        }
        // Read before SetWork so that no hash of the new job is missed. Hashes still finishing on
        // the old work may count too, which only makes Exhausted report earlier.
        baseline_[i].store(miners_[i]->Hashes());
        miners_[i]->SetWork(pow::Work{epoch, *job.Header, *job.Target, start});
    }

    Templates.fetch_add(1);
    {
        std::lock_guard lock(feeMutex_);
        // The fee clock starts once, after the first job has reached the miners, so the setup
        // before it is not counted as mining time.
        if (!clockRunning_) {
            clockStartTicks_ = environment_.clock->MonotonicTicks();
            clockRunning_ = true;
        }
    }
    Console::Out("WORK epoch=" + FormatUInt(epoch) + " fee=" + (fee ? "true" : "false") + " id=" +
                 EscapeOutside(job.Id));
    return job;
}

void Mining::Suspend() {
    std::lock_guard guard(lock_);
    {
        std::lock_guard lock(feeMutex_);
        // The span closes here, but the clock runs on. Clearing inFee_ stops Served from growing
        // and keeps a second Suspend from adding the same span again.
        if (inFee_) feeTotal_ += SecondsLocked() - feeStart_;
        inFee_ = false;
        sliceSize_ = 0;
    }
    for (auto& miner : miners_) miner->SetWork(std::nullopt);
}

bool Mining::Exhausted() const {
    UInt128 slice;
    {
        std::lock_guard lock(feeMutex_);
        slice = sliceSize_;
    }
    // Zero marks a solo job or suspended work, where there is no range to run out of.
    if (slice == 0) return false;
    for (size_t i = 0; i < miners_.size(); ++i) {
        int32_t lanes = miners_[i]->Lanes();
        if (lanes <= 0) continue;
        int64_t done = miners_[i]->Hashes() - baseline_[i].load();
        // Two nonces per lane are kept as a margin, so new work can be requested before the slice
        // ends. With a slice of 1000 and 8 lanes this turns true at 984 hashes. A negative
        // difference counts as 0, since the cast to unsigned would make it huge.
        UInt128 ahead = UInt128(static_cast<uint64_t>(std::max<int64_t>(done, 0))) + UInt128(2) * UInt128(static_cast<uint64_t>(lanes));
        if (ahead >= slice) return true;
    }
    return false;
}

void Mining::OnFound(size_t miner, const pow::Solution& solution) {
    // Runs on the miner's thread: one look-up, at most one 128-bit division,
    // a non-blocking write. Never raises.
    if (auto job = jobs_.TryGet(solution.Epoch); job && job->Pool) {
        const UInt128 count = miners_.size();
        // The slice is worked out from the solution's own job with the same division as in Assign.
        // sliceSize_ would not do: it describes the latest job, while this solution may belong to
        // an older one still in the table.
        const UInt128 per = (job->NonceEnd - job->NonceStart) / count;
        const UInt128 low = UInt128(job->NonceStart) + UInt128(miner) * per;
        // The last miner also owns the remainder of the division: 10 nonces over 3 miners give
        // offsets 0-2, 3-5 and 6-9.
        const UInt128 high = miner + 1 == miners_.size() ? job->NonceEnd : low + per;
        const UInt128 nonce = solution.Nonce;
        if (nonce < low || nonce >= high) {
            Dropped.fetch_add(1);
            return;
        }
    }
    // Solo solutions, and those whose job has left the table, arrive here without a range test. A
    // solution the channel does not take is counted as dropped.
    if (!solutions_.TrySend(solution)) Dropped.fetch_add(1);
}

FeeSnapshot Mining::FeeState() const {
    // feeMutex_ is not re-entrant, so Fee, FeeRemaining, InFee and Slice, which all come through
    // here, must not be called while it is held.
    std::lock_guard lock(feeMutex_);
    FeeSnapshot s;
    s.ClockRunning = clockRunning_;
    s.Seconds = SecondsLocked();
    s.FeeTotal = feeTotal_;
    s.FeeStart = feeStart_;
    s.InFee = inFee_;
    s.SliceSize = sliceSize_;
    return s;
}

bool Mining::Fee() const {
    FeeSnapshot s = FeeState();
    // At t = 294 with nothing served, 6 > 0 calls for a fee slice; after mining it until 300, 6 >
    // 6 is false and user work is due again.
    return s.Owed() > s.Served();
}

double Mining::FeeRemaining() const {
    FeeSnapshot s = FeeState();
    // Over-serving carries forward: 10 s served against 6 owed gives -4, so at t = 594, with 12
    // owed, only 2 s remain.
    return s.Owed() - s.Served();
}

void Mining::Slice(bool fee) const {
    FeeSnapshot s = FeeState();
    Console::Out(std::string("FEE slice=") + (fee ? "fee" : "user") +
                 " percent=2 cycle=300 fee_seconds=6 mining_seconds=" + FormatFixed(s.Seconds, 3) +
                 " fee_total=" + FormatFixed(s.Served(), 3));
}

std::optional<std::string> Mining::Address() const {
    std::lock_guard lock(textMutex_);
    return address_;
}

void Mining::SetAddress(std::optional<std::string> address) {
    std::lock_guard lock(textMutex_);
    address_ = std::move(address);
}

std::string Mining::LastTip() const {
    std::lock_guard lock(textMutex_);
    return lastTip_;
}

// ---------------------------------------------------------------- STATS loop

StatsSnapshot Mining::Snapshot(const StatsSettings& settings) const {
    // Starts from the settings' values and overwrites what the coordinator knows. Each counter is
    // loaded on its own, so counters moving at this moment may be an instant apart.
    StatsSnapshot s = StatsSnapshot::Of(settings);
    s.Coordinator = true;
    s.Templates = Templates.load();
    s.Submitted = Submitted.load();
    s.Stale = Stale.load();
    s.Accepted = Accepted.load();
    s.Deferred = Deferred.load();
    s.Dropped = Dropped.load();
    s.InFee = InFee();
    if (std::optional<std::string> address = Address()) s.Address = std::move(address);
    s.Miners.reserve(miners_.size());
    for (auto& miner : miners_) s.Miners.push_back(DescribeMiner(*miner, settings.SupportedDevices));
    return s;
}

asio::awaitable<void> Mining::Stats(StatsSettings settings, CancellationToken token) {
    if (!settings.clock) settings.clock = environment_.clock;
    const Clock& clock = *settings.clock;
    const Delay& delay = settings.delay ? *settings.delay : SystemDelay();

    // The loop's own elapsed time (not the fee clock).
    const int64_t startTicks = clock.MonotonicTicks();
    std::unique_ptr<StatsFile> file;
    if (settings.StatsPath) file = std::make_unique<StatsFile>(settings);

    std::exception_ptr error;
    try {
        // A 10-second period on a fixed grid from the start: the first tick
        // 10 s after it. Grid points that pass while a tick is being handled
        // (or while the wait overslept) are coalesced into one tick at once.
        int64_t grid = clock.MonotonicMs() + kStatsPeriodMs;
        int64_t previousHashes = 0;
        double previousTime = 0;
        for (;;) {
            const int64_t before = clock.MonotonicMs();
            // With the grid at 20 s and the time now 34 s, the grid moves past 30 to 40 s, one
            // tick runs at once and the next waits for 40 s.
            if (before >= grid) {
                while (grid <= before) grid += kStatsPeriodMs;
                co_await delay.Until(clock, before, token);  // no wait, but honours cancellation
            } else {
                co_await delay.Until(clock, grid, token);
                // Advancing from the grid point, not from the wake-up time, keeps small delays
                // from adding up.
                grid += kStatsPeriodMs;
            }

            // One snapshot serves the line and the file, so the two agree.
            StatsSnapshot snapshot = Snapshot(settings);
            int64_t hashes = 0;
            for (auto& miner : miners_) hashes += miner->Hashes();
            int64_t lanes = 0;
            for (const StatsMiner& miner : snapshot.Miners) lanes += miner.Lanes;
            const double t = static_cast<double>(clock.MonotonicTicks() - startTicks) / 1e7;
            const double interval = t - previousTime;
            // The rate covers only the time since the previous tick: 3000 more hashes in 10 s give
            // 300. A zero interval gives 0 instead of a division by zero.
            const double rate = interval > 0 ? static_cast<double>(hashes - previousHashes) / interval : 0.0;
            const int64_t elapsed = static_cast<int64_t>(t);
            Console::Out("STATS elapsed=" + FormatInt(elapsed) + " hashes=" + FormatInt(hashes) +
                         " rate=" + FormatFixed(rate, 2) + " lanes=" + FormatInt(lanes) +
                         " templates=" + FormatInt(snapshot.Templates) + " submitted=" + FormatInt(snapshot.Submitted) +
                         " stale=" + FormatInt(snapshot.Stale) + " accepted=" + FormatInt(snapshot.Accepted) +
                         " deferred=" + FormatInt(snapshot.Deferred) + " dropped=" + FormatInt(snapshot.Dropped));
            if (file) file->Write(snapshot, elapsed, hashes, nullptr, false, rate);
            previousHashes = hashes;
            previousTime = t;
        }
    } catch (...) {
        // The loop ends only by an exception, normally the cancellation. It is kept so that the
        // final write below happens first and is then raised again.
        error = std::current_exception();
    }
    // The final write shows the counters as they are at the end.
    if (file) file->Dispose(Snapshot(settings));
    std::rethrow_exception(error);
}

}  // namespace quorvane::host
