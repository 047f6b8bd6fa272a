/*
 * Runs a series of lane settings and puts each outcome into the JSON report. The rows are built
 * first, CPU-only before GPU, because the window length and the printed line use their number. A
 * row then checks free RAM, creates its miners, hands out work, warms up and samples telemetry
 * until the window ends. Its miners are disposed before the next row reads free RAM. Failures that
 * KeptError accepts become data in the row; others end the sweep.
 */
#include <algorithm>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "host/bench.hpp"
#include "host/options.hpp"
#include "host/miners.hpp"
#include "probe/facts.hpp"
#include "probe/probe.hpp"
#include "probe/readers.hpp"
#include "probe/telemetry.hpp"

namespace quorvane::probe::Probe {
namespace {

using host::JsonNode;

constexpr int64_t kWarmupMs = 3000;
constexpr int64_t kSampleMaxMs = 250;
constexpr int64_t kSampleMinMs = 1;
constexpr double kBandwidthSeconds = 0.6;
// These keys are written as null with a reason before the rows run, and again when a CPU-only row
// fails before they were measured.
const char* const kFigures[] = {"singleReadGBs", "singleCopyGBs", "allReadGBs", "allCopyGBs", "seconds"};

struct SweepRow {
    // Sweep pairs entry i with options.SupportedDevices[i] and stops at the shorter of the two.
    std::vector<int32_t> GpuLanes;
    int32_t Threads = 0;
    int32_t Depth = 1;
};

// Whether a failure stays inside its row: memory, invalid operations (a
// disposed miner included), unsupported platforms and failing system calls.
std::optional<std::string> KeptError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OutOfMemoryException& e) {
        // With position 0, rfind tests the prefix only. The RAM check in Sweep throws this text
        // with its figures, so the whole message is kept.
        if (e.message().rfind("not enough free RAM:", 0) == 0) return e.message();
        return std::string(e.kind());
    } catch (const std::bad_alloc&) {
        return std::string("OutOfMemoryException");
    } catch (const InvalidOperationException& e) {
        // A derived class keeps its own name here, so a disposed miner reads
        // ObjectDisposedException.
        return std::string(e.kind());
    } catch (const PlatformNotSupportedException& e) {
        return std::string(e.kind());
    } catch (const Win32Exception& e) {
        return std::string(e.kind());
    } catch (...) {
        // Nullopt makes Sweep rethrow, after the miners are disposed.
        return std::nullopt;
    }
}

// Sweep subtracts the sums from both ends of the window, so warm-up hashes stay out of the rate.
int64_t SumHashes(const host::MinerList& miners) {
    int64_t sum = 0;
    for (const auto& m : miners) sum += m->Hashes();
    return sum;
}

// CPU-only rows carry a zero for each supported device, so a non-empty vector alone proves
// nothing.
bool HasGpuLane(const SweepRow& row) {
    return std::any_of(row.GpuLanes.begin(), row.GpuLanes.end(), [](int32_t l) { return l > 0; });
}

}  // namespace

boost::asio::awaitable<void> Sweep(host::Options& options, JsonNode& report, CancellationToken token) {
    Machine& m = Platform();
    const Clock& clock = m.Time ? *m.Time : SystemClock();
    const host::Delay& delay = m.Wait ? *m.Wait : host::SystemDelay();
    // Sections are looked up where they are used: adding top-level keys moves them.
    auto memory = [&]() -> JsonNode& { return Section(report, "memory"); };
    auto bandwidth = [&]() -> JsonNode& { return Section(report, "memoryBandwidth"); };
    const int32_t physicalCores = m.PhysicalCores();

    // 1. The lane limit.
    int32_t limit = std::min(options.RamCapacity, m.LogicalProcessors());
    // The option can lower the limit but not raise it: capacity 12, 16 processors and an option of
    // 20 give 12.
    if (options.ThreadsOption) limit = std::min(limit, *options.ThreadsOption);
    limit = std::max(limit, 0);
    memory().Set("ramLaneCapacity", options.RamCapacity);
    Section(report, "cpu").Set("probeLaneLimit", limit);

    // 2. The rows.
    std::vector<SweepRow> rows;
    for (int32_t depth : {1, 2}) {
        // Depth 2 doubles the arenas: with limit 8 and capacity 12, depth 1 needs 8 and fits,
        // depth 2 needs 16 and is left out.
        if (limit > 0 && int64_t{limit} * depth <= options.RamCapacity &&
            (!options.DepthOption || *options.DepthOption == depth))
            rows.push_back({std::vector<int32_t>(options.SupportedDevices.size(), 0), limit, depth});
    }
    if (!options.SupportedDevices.empty()) {
        std::vector<int32_t> counts{0};
        // A count of 0 would repeat the GPU-only entry already in the list.
        if (int32_t beside = std::min(limit, physicalCores); beside != 0) counts.push_back(beside);
        for (int32_t count : counts) {
            // The row's values are read back from options, so they are copied before the next
            // count is applied.
            options.Apply(count, std::nullopt, 1);
            int64_t gpuLanes = 0;
            for (int32_t l : options.GpuLanes) gpuLanes += l;
            if (gpuLanes > 0) rows.push_back({std::vector<int32_t>(options.GpuLanes), options.Threads, options.Depth});
        }
    }

    // 3. The bandwidth object and the rows' array.
    std::string firstReason = "CPU arena measurement has not completed";
    if (auto ram = RamFailure(options, options.MemAvailable))
        firstReason = *ram;
    else if (limit == 0)
        firstReason = "CPU lanes disabled by --threads";
    JsonNode figures = JsonNode::Object();
    figures.Set("copyByteAccounting", "read + write");
    figures.Set("unit", "GB/s (1e9 bytes/s)");
    figures.Set("lanes", limit);
    for (const char* figure : kFigures) Fact(figures, figure, nullptr, firstReason);
    // The null figures go in before any row runs, so a reason stands even if no row measures
    // bandwidth.
    report.Set("memoryBandwidth", std::move(figures));
    report.Set("performance", JsonNode::Array());

    // 4, 5. The window and the line.
    double windowSeconds = 10;
    // Two CPU-only and two GPU rows give 90 / 4 = 22.5, clamped to 10; the quotient drops below 10
    // only from ten rows up.
    if (rows.size() > 1) windowSeconds = std::clamp(90.0 / static_cast<double>(rows.size()), 5.0, 10.0);
    const auto windowTicks = static_cast<int64_t>(windowSeconds * 1e7);
    Console::Out("PROBE sweep max_cpu_lanes=" + FormatInt(limit) + " cpu_lanes=" + (limit > 0 ? FormatInt(limit) : "") +
                 " candidates=" + FormatInt(static_cast<int64_t>(rows.size())) + " warmup_seconds=" +
                 FormatInt(kWarmupMs / 1000) + " measure_seconds=" + FormatFixed(windowSeconds, 3) +
                 " placement=physical-cores-first");

    for (const SweepRow& row : rows) {
        // This check is outside the try block, so a cancellation found here leaves before the row
        // has created miners.
        token.ThrowIfCancellationRequested();
        JsonNode result = JsonNode::Object();
        result.Set("Threads", row.Threads);
        JsonNode lanes = JsonNode::Array();
        for (int32_t l : row.GpuLanes) lanes.Add(l);
        result.Set("GpuLanes", std::move(lanes));
        result.Set("depth", row.Depth);
        // A row that fails before measuring keeps these zeros; a completed one overwrites them.
        result.Set("Hashes", 0);
        result.Set("Seconds", 0);
        result.Set("Rate", 0);
        result.Set("Error", nullptr);
        result.Set("placement", "physical-cores-first");
        // Twelve threads on eight physical cores give 8 here and 4 sibling lanes.
        result.Set("physicalCoreLanes", std::min(row.Threads, physicalCores));
        result.Set("siblingThreadLanes", std::max(row.Threads - physicalCores, 0));
        JsonNode processors = JsonNode::Array();
        for (auto& label : m.Placement(row.Threads)) processors.Add(label);
        result.Set("processors", std::move(processors));

        // Declared outside the try block so that miners created before a failure are still
        // disposed.
        host::MinerList miners;
        std::exception_ptr error;
        try {
            // The row's RAM need: its CPU arenas and the lanes of integrated GPUs.
            int64_t arenas = int64_t{row.Threads} * row.Depth;
            for (size_t i = 0; i < row.GpuLanes.size() && i < options.SupportedDevices.size(); ++i)
                if (options.SupportedDevices[i].Integrated) arenas += row.GpuLanes[i];
            const int64_t reserve = options.Reserve();
            int64_t need = 0;
            // Both steps are checked because a wrapped, negative need would pass the free-RAM
            // test.
            if (__builtin_mul_overflow(arenas, host::kArenaBytes, &need) ||
                __builtin_add_overflow(need, reserve, &need))
                throw errors::ArithmeticOverflow();
            const int64_t free = m.Memory().Available;
            // The opening words must match the prefix in KeptError, or the report would lose the
            // figures. The reserve is part of need, so it is subtracted to show the two amounts
            // apart.
            if (free < need)
                throw OutOfMemoryException("not enough free RAM: " + GiB1(free) + " GiB available, need " +
                                           FormatInt((need - reserve) / host::kGiB) + " GiB for this row + " +
                                           GiB1(reserve) + " GiB reserve");

            // Read before the miners exist, so ArenaFacts gets a value from before this row's
            // allocations.
            const std::optional<int64_t> baseline = AnonymousHugePages();
            CpuRowMiner cpuMiner;
            if (row.Threads > 0) {
                cpuMiner = m.CpuRow(row.Threads, row.Depth);
                miners.push_back(cpuMiner.Miner);
            }
            for (size_t i = 0; i < row.GpuLanes.size() && i < options.SupportedDevices.size(); ++i)
                if (row.GpuLanes[i] > 0) miners.push_back(m.GpuRow(row.GpuLanes[i], options.SupportedDevices[i].Device));

            // Only the CPU-only row at depth 1 passes. If the depth option excludes depth 1, the
            // figures stay null.
            if (row.Depth == 1 && row.Threads == limit && !HasGpuLane(row) && !miners.empty() &&
                miners.front() == cpuMiner.Miner) {
                // The lanes are idle: no work was given yet.
                const int64_t start = clock.MonotonicTicks();
                double singleRead = cpuMiner.Bandwidth(1, false, kBandwidthSeconds);
                double singleCopy = cpuMiner.Bandwidth(1, true, kBandwidthSeconds);
                double allRead = cpuMiner.Bandwidth(limit, false, kBandwidthSeconds);
                double allCopy = cpuMiner.Bandwidth(limit, true, kBandwidthSeconds);
                double seconds = static_cast<double>(clock.MonotonicTicks() - start) / 1e7;
                // Results are stored after all four calls have returned, so a failing call leaves
                // no partial set.
                Fact(bandwidth(), "singleReadGBs", singleRead, "");
                Fact(bandwidth(), "singleCopyGBs", singleCopy, "");
                Fact(bandwidth(), "allReadGBs", allRead, "");
                Fact(bandwidth(), "allCopyGBs", allCopy, "");
                Fact(bandwidth(), "seconds", seconds, "");
                ArenaFacts(memory(), cpuMiner.Miner.get(), baseline);
            }

            // Built before work is handed out, so the load average is read before this row hashes.
            RowTelemetry telemetry(m.Placement(row.Threads > 0 ? row.Threads : m.LogicalProcessors()), clock);
            for (size_t k = 0; k < miners.size(); ++k) miners[k]->SetWork(host::SampleWork(k));
            co_await delay.Until(clock, clock.MonotonicMs() + kWarmupMs, token);

            telemetry.BeginMeasurement();
            const int64_t h0 = SumHashes(miners);
            const int64_t start = clock.MonotonicTicks();
            while (clock.MonotonicTicks() - start < windowTicks) {
                // A tick is 100 ns, so 10000 make a millisecond, and adding 9999 rounds up: 15001
                // ticks left give 2 ms.
                const int64_t restMs = (windowTicks - (clock.MonotonicTicks() - start) + 9999) / 10000;
                // The window can run out between the two clock reads, leaving 0 here; the floor
                // still gives the loop a real wait.
                const int64_t waitMs = std::clamp(restMs, kSampleMinMs, kSampleMaxMs);
                co_await delay.Until(clock, clock.MonotonicMs() + waitMs, token);
                telemetry.Sample();
            }
            // The last wait can overrun the window, so the rate divides by the measured time and
            // not by the planned one.
            const double seconds = static_cast<double>(clock.MonotonicTicks() - start) / 1e7;
            const int64_t hashes = SumHashes(miners) - h0;
            result.Set("Hashes", hashes);
            result.Set("Seconds", seconds);
            result.Set("Rate", seconds > 0 ? static_cast<double>(hashes) / seconds : 0.0);
            result.Set("telemetry", telemetry.Finish());
        } catch (...) {
            // Only stored here, because disposal has to come first whether the row failed or not.
            error = std::current_exception();
        }
        host::DisposeMiners(miners);
        if (error) {
            auto kept = KeptError(error);
            if (!kept) std::rethrow_exception(error);
            result.Set("Error", *kept);
            result.Set("telemetry", nullptr);
            result.Set("telemetryReason", "Row could not run");
            // Seconds is the last figure stored, so null means nothing was measured. A depth 2
            // failure after a good depth 1 row leaves the figures alone.
            if (row.Threads == limit && !HasGpuLane(row) && bandwidth().Find("seconds")->IsNull())
                for (const char* figure : kFigures) Fact(bandwidth(), figure, nullptr, *kept);
        }
        // Rows are added as they end, so those before a rethrown failure are already in the
        // report.
        JsonNode& appended = Section(report, "performance").Add(std::move(result));
        Log("performance", appended);
    }
    Log("memory_bandwidth", bandwidth());
}

}  // namespace quorvane::probe::Probe
