#include "pow/cpu_miner.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <latch>
#include <system_error>

#include "base/errors.hpp"
#include "pow/cpu_miner_seam.hpp"
#include "pow/topology.hpp"

namespace quorvane::pow {

using cpu_detail::LaneKernel;
using cpu_detail::LaneSeam;

namespace {

// One lane's hash counter in a 128-byte slot of its own, so lanes never write
// to the same cache lines (nor to adjacent-line prefetch pairs).
struct alignas(128) CounterSlot {
    std::atomic<int64_t> value{0};
};

// An operation every lane thread runs once from its idle wait, with its kernel and index.
using Action = std::function<void(LaneKernel& kernel, int32_t lane)>;

}  // namespace

struct CpuMiner::Shared {
    Shared(int32_t lanes, int32_t depth, LaneSeam laneSeam)
        : lanes(lanes),
          depth(depth),
          seam(std::move(laneSeam)),
          counters(static_cast<size_t>(lanes) + 1),
          ended(static_cast<size_t>(lanes), 0),
          disposingFromLane(static_cast<size_t>(lanes), 0) {}

    const int32_t lanes;
    const int32_t depth;
    const LaneSeam seam;
    std::vector<CounterSlot> counters;  // lane i counts in slot i + 1; slot 0 stays empty

    std::mutex mutex;
    // Notified when a work (or none), a pending action or the disposed flag is set.
    std::condition_variable changed;
    // The current work (none when paused), written under the mutex. Every change
    // bumps the generation, which the lanes read without the mutex before each
    // batch; only when it moved does a lane take the mutex to fetch the record.
    std::shared_ptr<const Work> current;
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> disposed{false};
    std::shared_ptr<const Action> pending;  // under mutex

    FoundEvent found;

    // Start-up: how many lanes have signalled, and the first lane's error.
    std::condition_variable startedChanged;
    int32_t started = 0;
    std::exception_ptr startError;

    // Lanes that have finished (kernel released), and lanes that called Dispose
    // themselves from a handler; both under mutex.
    std::condition_variable endedChanged;
    std::vector<char> ended;
    std::vector<char> disposingFromLane;
};

// The hash loop of one lane; see the header for the nonce walk.
void CpuMiner::RunLane(Shared& s, int32_t lane, LaneKernel& kernel) {
    const auto L = static_cast<uint64_t>(s.lanes);
    const auto D = static_cast<size_t>(s.depth);
    std::vector<uint64_t> nonces(D);
    std::vector<uint8_t> tags(D * kTagSize);
    std::shared_ptr<const Work> work;    // the current record as this lane last fetched it
    uint64_t fetched = 0;                // the generation it was fetched at
    std::shared_ptr<const Work> seen;    // the record the current nonce walk belongs to
    std::shared_ptr<const Action> ran;   // kept alive so a new action never shares its address
    uint64_t base = 0;
    auto& counter = s.counters[static_cast<size_t>(lane) + 1].value;

    while (!s.disposed.load(std::memory_order_acquire)) {
        if (s.generation.load(std::memory_order_acquire) != fetched) {
            std::lock_guard lock(s.mutex);
            work = s.current;
            fetched = s.generation.load(std::memory_order_relaxed);
        }
        if (!work) {
            std::shared_ptr<const Action> action;
            {
                std::unique_lock lock(s.mutex);
                s.changed.wait(lock, [&] {
                    return s.current || (s.pending && s.pending != ran) ||
                           s.disposed.load(std::memory_order_relaxed);
                });
                action = s.pending;
            }
            if (action && action != ran) {
                ran = action;
                (*action)(kernel, lane);
            }
            continue;
        }
        if (work != seen) {
            seen = work;
            base = work->NonceStart + static_cast<uint64_t>(lane);
        }
        for (size_t t = 0; t < D; ++t) nonces[t] = base + t * L;
        kernel.Hash(work->Header.data(), nonces.data(), tags.data());
        counter.store(counter.load(std::memory_order_relaxed) + s.depth, std::memory_order_relaxed);
        for (size_t t = 0; t < D; ++t) {
            const uint8_t* tag = tags.data() + t * kTagSize;
            if (MeetsTarget(tag, work->Target.data()))
                s.found.Raise(Solution{work->Epoch, nonces[t], std::vector<uint8_t>(tag, tag + kTagSize)});
        }
        base += D * L;
    }
}

void CpuMiner::LaneMain(std::shared_ptr<Shared> shared, int32_t lane) {
    Shared& s = *shared;

    // Pin first, so the arenas are allocated and pre-faulted on this lane's processor.
    std::unique_ptr<LaneKernel> kernel;
    std::exception_ptr error;
    try {
        try {
            s.seam.pin(lane);
            kernel = s.seam.kernel(lane, s.depth);
        } catch (...) {
            RethrowMapped();
        }
    } catch (...) {
        error = std::current_exception();
        kernel.reset();
    }
    {
        std::lock_guard lock(s.mutex);
        if (error && !s.startError) s.startError = error;  // the first failing lane wins
        ++s.started;
        s.startedChanged.notify_all();
    }

    if (kernel) {
        try {
            RunLane(s, lane, *kernel);
        } catch (...) {
            // Nothing in the loop raises for checked work and handlers are guarded;
            // should something still fail, the lane ends rather than the process.
        }
        kernel->Dispose();
        kernel.reset();
    }

    std::lock_guard lock(s.mutex);
    s.ended[static_cast<size_t>(lane)] = 1;
    s.endedChanged.notify_all();
}

CpuMiner::CpuMiner(int32_t lanes, int32_t depth, LaneSeam seam) {
    if (lanes < 1) throw errors::NegativeOrZero("lanes", lanes);
    if (depth < 1) throw errors::NegativeOrZero("depth", depth);
    if (!seam.pin) seam.pin = [](int32_t lane) { CpuTopology::Pin(lane); };
    shared_ = std::make_shared<Shared>(lanes, depth, std::move(seam));

    int32_t launched = 0;
    try {
        for (; launched < lanes; ++launched) {
            threads_.Start("Quorvane CPU " + std::to_string(launched),
                           [shared = shared_, launched] { LaneMain(shared, launched); });
        }
    } catch (...) {
        // A thread could not be made: stop the lanes already running (their
        // arenas are released on the way out) and report why.
        {
            std::lock_guard lock(shared_->mutex);
            for (int32_t j = launched; j < lanes; ++j) shared_->ended[static_cast<size_t>(j)] = 1;
        }
        Dispose();
        try {
            RethrowMapped();
        } catch (const std::system_error& e) {
            throw Win32Exception(e.code().value());
        }
    }

    std::exception_ptr error;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->startedChanged.wait(lock, [&] { return shared_->started == lanes; });
        error = shared_->startError;
    }
    if (error) {
        Dispose();
        std::rethrow_exception(error);
    }
}

namespace cpu_detail {
std::unique_ptr<CpuMiner> MakeCpuMiner(int32_t lanes, int32_t depth, LaneSeam seam) {
    return std::unique_ptr<CpuMiner>(new CpuMiner(lanes, depth, std::move(seam)));
}
}  // namespace cpu_detail

CpuMiner::~CpuMiner() {
    Dispose();
    // Lanes that disposed the miner from their own handlers end by themselves.
    threads_.Finish();
}

int32_t CpuMiner::Lanes() const { return shared_->lanes; }
int32_t CpuMiner::Depth() const { return shared_->depth; }

int64_t CpuMiner::Hashes() const {
    int64_t sum = 0;
    for (const auto& slot : shared_->counters) sum += slot.value.load(std::memory_order_relaxed);
    return sum;
}

FoundEvent& CpuMiner::Found() { return shared_->found; }

void CpuMiner::SetWork(const std::optional<Work>& work) {
    if (work) Work::Check(*work);
    // A new record on every call: lanes compare by identity, so even an equal
    // work restarts their nonce walks.
    std::shared_ptr<const Work> record = work ? std::make_shared<const Work>(*work) : nullptr;
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.disposed.load(std::memory_order_relaxed))
        throw errors::Disposed("CpuMiner");
    s.current = std::move(record);
    s.generation.store(s.generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    s.changed.notify_all();
}

void CpuMiner::Dispose() {
    Shared& s = *shared_;
    const std::optional<size_t> lane = threads_.CurrentIndex();
    const bool onLane = lane.has_value();
    const int32_t self = onLane ? static_cast<int32_t>(*lane) : -1;
    std::vector<char> ended;
    {
        std::unique_lock lock(s.mutex);
        s.disposed.store(true, std::memory_order_release);
        if (onLane) s.disposingFromLane[static_cast<size_t>(self)] = 1;
        s.changed.notify_all();
        s.endedChanged.notify_all();
        // From a lane, also skip lanes that are disposing from their own handlers:
        // two handlers disposing at once must not wait for each other.
        s.endedChanged.wait(lock, [&] {
            for (int32_t j = 0; j < s.lanes; ++j) {
                auto k = static_cast<size_t>(j);
                if (j != self && !s.ended[k] && !(onLane && s.disposingFromLane[k])) return false;
            }
            return true;
        });
        ended = s.ended;
    }
    // The calling lane, and lanes disposing from their own handlers, end by
    // themselves; the destructor joins them.
    for (size_t j = 0; j < ended.size(); ++j)
        if (ended[j]) threads_.Join(j);
}

double CpuMiner::MeasureMemoryBandwidth(int32_t lanes, bool copy, double seconds) {
    Shared& s = *shared_;
    if (lanes < 1 || lanes > s.lanes)
        throw errors::ArgumentOutOfRange("lanes");

    struct Measurement {
        explicit Measurement(int32_t all, int32_t lanes)
            : results(static_cast<size_t>(lanes), 0.0), ready(all), done(all), go(1) {}
        std::vector<double> results;
        std::latch ready;
        std::latch done;
        std::latch go;
    };
    auto m = std::make_shared<Measurement>(s.lanes, lanes);
    auto action = std::make_shared<const Action>([m, lanes, copy, seconds](LaneKernel& kernel, int32_t lane) {
        m->ready.count_down();
        m->go.wait();
        if (lane < lanes) {
            try {
                m->results[static_cast<size_t>(lane)] = kernel.Bandwidth(copy, seconds);
            } catch (...) {
            }
        }
        m->done.count_down();
    });

    {
        std::lock_guard lock(s.mutex);
        if (s.disposed.load(std::memory_order_relaxed))
            throw errors::Disposed("CpuMiner");
        if (s.current || s.pending)
            throw InvalidOperationException("CPU must be idle for bandwidth measurement");
        s.pending = action;
        s.changed.notify_all();
    }
    // Every lane is inside the step before any starts, so the measuring lanes run together.
    m->ready.wait();
    m->go.count_down();
    m->done.wait();
    {
        std::lock_guard lock(s.mutex);
        s.pending = nullptr;
    }
    double sum = 0;
    for (double r : m->results) sum += r;
    return sum;
}

}  // namespace quorvane::pow
