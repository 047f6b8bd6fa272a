/*
 * Looks for the lane plan with the highest hash rate by running candidate plans one after another.
 * Candidates builds the list on a copy of the options; Run then gives each plan new miners on the
 * sample work, waits out a warmup and measures the growth of the hash counters. A plan that runs
 * out of memory or fails in a known way becomes a row with its reason, while other errors end the
 * run. The winner is applied to the caller's options and, on request, saved.
 */
#include "host/calibration.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "host/bench.hpp"
#include "host/async.hpp"
#include "host/miners.hpp"
#include "host/options.hpp"
#include "host/stats.hpp"
#include "host/stats_file.hpp"

namespace quorvane::host {
namespace Calibration {
namespace {

namespace asio = boost::asio;

// Builds the candidate list on its own copy of the options.
class CandidateList {
public:
    CandidateList(const Options& options, const std::string& key, const std::string& fingerprint)
        : o_(options), key_(key), fingerprint_(fingerprint) {}

    // Tries one thread count at depths 1 and 2, or at depth 1 alone for zero threads. Duplicates
    // are judged by the plan that Apply produced, not by the request, so two requests that lead to
    // the same plan are measured once.
    void Add(int32_t threads, const std::optional<std::vector<int32_t>>& lanes = std::nullopt) {
        const int32_t lastDepth = threads == 0 ? 1 : 2;
        for (int32_t d = 1; d <= lastDepth; ++d) {
            // Arenas per lane as the plan will hold them: --depth wins over d.
            const int32_t perLane = o_.DepthOption.value_or(d);
            int32_t t = threads;
            // The product is taken in 64 bits so that it cannot overflow. With a capacity of 10, 8
            // threads at 2 arenas each would need 16, so t becomes 5.
            if (perLane > 0 && int64_t{t} * perLane > o_.RamCapacity) {
                // Fewer lanes in place of none: the plan that fills the RAM
                // is then measured too.
                t = o_.RamCapacity / perLane;
                // Not even one lane fits at this depth. A plan with zero threads is left to the
                // separate Add(0).
                if (t == 0) continue;
            }
            try {
                o_.Apply(t, lanes, d);
            } catch (const ArgumentException&) {
                // A refused plan costs only this depth; the loop goes on to the next.
                continue;
            }
            bool anyLane = o_.Threads > 0;
            for (int32_t l : o_.GpuLanes) anyLane = anyLane || l > 0;
            if (!anyLane) continue;
            const bool seen = std::any_of(list_.begin(), list_.end(), [&](const Tuning& c) {
                return c.Threads() == o_.Threads && c.Depth() == o_.Depth && c.GpuLanes() == o_.GpuLanes;
            });
            if (!seen) list_.emplace_back(key_, o_.Threads, o_.GpuLanes, o_.Depth, fingerprint_);
        }
    }

    // The same options object that Add plans on, so the next Add may overwrite whatever is read
    // from it.
    Options& Plan() { return o_; }
    // Moves the list out, so this has to be the last call.
    std::vector<Tuning> Take() { return std::move(list_); }

private:
    Options o_;
    std::string key_;
    std::string fingerprint_;
    std::vector<Tuning> list_;
};

// The CPU miner's lane hashes and the GPU miners' counters together.
int64_t SumHashes(const MinerList& miners) {
    int64_t sum = 0;
    for (const auto& m : miners) sum += m->Hashes();
    return sum;
}

// Takes AllDevices, not SupportedDevices, so a device that cannot get lanes still contributes its
// name to the tune key.
std::vector<std::string> AllDeviceNames(const Options& options) {
    std::vector<std::string> names;
    for (const GpuDevice& d : options.AllDevices) names.push_back(d.Name);
    return names;
}

// How an error of one candidate's step counts.
enum class Outcome { Skipped, Failed, Fatal };

struct StepError {
    // Fatal unless a handler in Classify says otherwise. `error` is set only for Fatal, `text`
    // only for the other two.
    Outcome outcome = Outcome::Fatal;
    std::string text;  // the message (skipped) or the kind's name (failed)
    std::exception_ptr error;
};

// Throws the error twice: RethrowMapped needs it as the current exception, hence the inner
// handler, and the outer handlers sort what comes out of that. A fatal step therefore carries the
// mapped exception, not the one passed in.
StepError Classify(std::exception_ptr error) {
    StepError step;
    try {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            RethrowMapped();
        }
    } catch (const OutOfMemoryException& e) {
        step.outcome = Outcome::Skipped;
        step.text = e.message();
    } catch (const InvalidOperationException& e) {
        step.outcome = Outcome::Failed;
        step.text = e.kind();
    } catch (const PlatformNotSupportedException& e) {
        step.outcome = Outcome::Failed;
        step.text = e.kind();
    } catch (...) {
        step.error = std::current_exception();
    }
    return step;
}

// Waits `seconds` in steps of at most 10 s, each followed by `afterStep` (the
// progress write); nothing when seconds < 1.
asio::awaitable<void> Wait(int64_t seconds, const Clock& clock, const Delay& delay, const CancellationToken& token,
                           const std::function<void()>& afterStep) {
    // 25 seconds become waits of 10, 10 and 5 with three calls of afterStep. Each due time starts
    // from the clock's present reading, so time spent in afterStep makes the whole wait longer.
    for (int64_t remaining = seconds; remaining >= 1;) {
        const int64_t step = std::min<int64_t>(remaining, 10);
        co_await delay.Until(clock, clock.MonotonicMs() + step * 1000, token);
        afterStep();
        remaining -= step;
    }
}

}  // namespace

std::vector<Tuning> Candidates(const Options& options, int32_t physicalCores, int32_t logicalProcessors,
                               const std::string& key, const std::string& fingerprint) {
    const int32_t p = physicalCores;
    CandidateList list(options, key, fingerprint);
    // Thread counts for 8 physical cores are 0, 1, 4, 6 and 8. With few cores some coincide, and
    // Add drops the repeats. The order matters, because Run keeps the earlier of two equal rates.
    list.Add(0);
    list.Add(1);
    list.Add(std::max(1, p / 2));
    list.Add(std::max(1, static_cast<int32_t>(int64_t{3} * p / 4)));
    list.Add(p);

    Options& plan = list.Plan();
    try {
        plan.Apply(p, std::nullopt, 1);
    } catch (const ArgumentException&) {
        // A plan without any lane: the GPU lanes it got before it failed are
        // the full lanes; the steps below then add nothing new either.
    }
    // A copy, since the following calls of Add plan on the same object and overwrite its lanes.
    std::vector<int32_t> full = plan.GpuLanes;
    // One entry per supported device, even if the plan failed before its lanes were filled in.
    full.resize(plan.SupportedDevices.size(), 0);

    // Where this equals the physical count, the plans are already listed and nothing is added.
    list.Add(logicalProcessors);

    const auto& devices = plan.SupportedDevices;
    const bool anyIntegrated =
        std::any_of(devices.begin(), devices.end(), [](const GpuDevice& d) { return d.Integrated; });
    if (anyIntegrated) {
        // Integrated devices are tried at about three quarters and half of their lanes, rounded
        // down to a multiple of 4 but at least 1. 16 lanes give 12 and 8; 8 lanes give 4 both
        // times, and the repeat is dropped; 4 lanes give 1. Other devices keep their full lanes.
        for (int32_t f : {3, 2}) {
            std::vector<int32_t> lanes = full;
            for (size_t i = 0; i < lanes.size() && i < devices.size(); ++i)
                if (devices[i].Integrated && lanes[i] > 0)
                    lanes[i] = std::max(1, 4 * static_cast<int32_t>(int64_t{lanes[i]} * f / 16));
            list.Add(p, lanes);
        }
    }

    // The CPU alone: explicit zeros for each device, where nullopt would leave the lanes to Apply.
    list.Add(p, std::vector<int32_t>(devices.size(), 0));
    return list.Take();
}

asio::awaitable<std::vector<Measurement>> Run(Options& options, CancellationToken token, int32_t measureSeconds,
                                              bool save) {
    return Run(options, std::move(token), measureSeconds, save, CalibrationEnvironment{});
}

asio::awaitable<std::vector<Measurement>> Run(Options& options, CancellationToken token, int32_t measureSeconds,
                                              bool save, CalibrationEnvironment environment) {
    const Clock& clock = environment.clock ? *environment.clock : SystemClock();
    const Delay& delay = environment.delay ? *environment.delay : SystemDelay();
    const std::string tunePath = environment.tunePath ? *environment.tunePath : ConfigPath();

    const std::string key = Key(options.MemTotal, AllDeviceNames(options));
    OptionsPlatform& platform = Options::Platform();
    TuneProgress progress;
    progress.Key = key;
    progress.Candidates =
        Candidates(options, platform.PhysicalCores(), platform.LogicalProcessors(), key, BuildFingerprint());
    progress.MeasureSeconds = measureSeconds;

    std::unique_ptr<StatsFile> stats;
    // Without these conditions `stats` stays null and writeProgress does nothing.
    if (save && !options.ProbeCommand && options.StatsPath) {
        StatsSettings settings = StatsSettingsOf(options);
        // The stats file gets the clock that the measurement uses, so a substituted clock governs
        // both.
        settings.clock = &clock;
        stats = std::make_unique<StatsFile>(settings);
    }
    auto writeProgress = [&] {
        if (stats) stats->WriteTune(progress);
    };
    const std::function<void()> afterWait = writeProgress;

    std::exception_ptr error;
    try {
        Console::Out("TUNE key=" + key + " warmup_seconds=" + FormatInt(kWarmupSeconds) +
                     " measure_seconds=" + FormatInt(measureSeconds) +
                     " candidates=" + FormatInt(static_cast<int64_t>(progress.Candidates.size())));

        std::optional<Tuning> best;
        // Below any real rate, so a candidate that ran but found 0 hashes can still be chosen.
        // `best` stays empty only if no candidate completed its measurement.
        double bestRate = -1;
        for (size_t i = 0; i < progress.Candidates.size(); ++i) {
            token.ThrowIfCancellationRequested();
            progress.Current = static_cast<int32_t>(i);
            writeProgress();

            const Tuning& candidate = progress.Candidates[i];
            const std::vector<int32_t> lanes = candidate.GpuLanes().value_or(std::vector<int32_t>{});
            const std::string cpuGpu = "TUNE cpu=" + FormatInt(candidate.Threads());
            // The candidate's plan as it stands; planning again could change it.
            options.Threads = candidate.Threads();
            options.GpuLanes = lanes;
            options.Depth = candidate.Depth();

            // Declared outside the try so that the miners can be disposed after a failure too.
            MinerList miners;
            std::exception_ptr stepError;
            try {
                miners = MinerCreation::CreateMiners(options);
                for (size_t k = 0; k < miners.size(); ++k) miners[k]->SetWork(SampleWork(k));
                co_await Wait(kWarmupSeconds, clock, delay, token, afterWait);
                // Read after the warmup, whose hashes must not count towards the rate.
                const int64_t base = SumHashes(miners);
                const int64_t start = clock.MonotonicTicks();
                co_await Wait(measureSeconds, clock, delay, token, afterWait);
                // The divisor is the time that really passed, not measureSeconds, as the waits can
                // run over. 25000000 ticks make 2.5 seconds.
                const double seconds = static_cast<double>(clock.MonotonicTicks() - start) / 1e7;
                const int64_t hashes = SumHashes(miners) - base;
                // A window of no length measures nothing.
                const double rate = seconds > 0 ? static_cast<double>(hashes) / seconds : 0.0;
                progress.Rows.emplace_back(candidate.Threads(), lanes, hashes, seconds, rate, std::nullopt,
                                           candidate.Depth());
                Console::Out(cpuGpu + " depth=" + FormatInt(candidate.Depth()) + " gpu=" + JoinLanes(lanes) +
                             " hashes=" + FormatInt(hashes) + " seconds=" + FormatFixed(seconds, 3) +
                             " rate=" + FormatFixed(rate, 3));
                // Strictly greater, so on a tie the earlier candidate stays.
                if (rate > bestRate) {
                    best = candidate;
                    bestRate = rate;
                }
            } catch (...) {
                stepError = std::current_exception();
            }
            // Comes before the next candidate's miners are created, so two plans never compete for
            // memory or cores.
            DisposeMiners(miners);
            if (stepError) {
                StepError step = Classify(stepError);
                // Leaves the loop for the outer handler without adding a row; the remaining
                // candidates are not tried.
                if (step.outcome == Outcome::Fatal) std::rethrow_exception(step.error);
                const bool skipped = step.outcome == Outcome::Skipped;
                progress.Rows.emplace_back(candidate.Threads(), lanes, 0, 0.0, 0.0,
                                           (skipped ? "Skipped: " : "") + step.text, candidate.Depth());
                Console::Out(cpuGpu + " gpu=" + JoinLanes(lanes) + (skipped ? " skipped=" : " failed=") +
                             EscapeOutside(step.text));
            }
            writeProgress();
        }

        if (best) {
            // The loop left the last candidate's values in the options, so the winner has to be
            // put back.
            options.Apply(best->Threads(), best->GpuLanes(), best->Depth());
            Console::Out("TUNE selected cpu=" + FormatInt(options.Threads) + " depth=" + FormatInt(options.Depth) +
                         " gpu=" + JoinLanes(options.GpuLanes) + " rate=" + FormatFixed(bestRate, 3));
            progress.Current.reset();
            progress.Selected = best;
            writeProgress();
            if (save) {
                // Tuned is set only once Save has returned; if it throws, the final stats write
                // does not show the plan as saved.
                Save(*best, tunePath, token);
                options.Tuned = true;
                Console::Out("TUNE saved path=" + tunePath);
            }
        } else if (save) {
            // Having no winner is an error only when one was to be saved. Otherwise the caller
            // gets the rows with their reasons.
            throw InvalidOperationException("No calibration candidate could run");
        }
    } catch (...) {
        // Held back so that the stats file gets its final write before the error goes on to the
        // caller.
        error = std::current_exception();
    }
    // The final write shows the plan as it stands now: "saved" after a save.
    if (stats) stats->Dispose(StatsSnapshot::Of(StatsSettingsOf(options)));
    if (error) std::rethrow_exception(error);
    co_return progress.Rows;
}

}  // namespace Calibration
}  // namespace quorvane::host
