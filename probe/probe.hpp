// The probe command: CPU identification, hardware facts, the correctness check
// of every device, the lane sweep with bandwidth and telemetry, and the JSON
// report "quorvane-probe-<UTC time>.json" created new in the working directory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "host/cpuid.hpp"
#include "host/json.hpp"
#include "host/memory.hpp"
#include "host/async.hpp"
#include "pow/miner.hpp"

namespace quorvane::host {
class Options;
}

namespace quorvane::probe::Probe {

// A sweep row's CPU miner and its memory bandwidth measurement (GB/s over
// `lanes` lane threads for `seconds`; copy counts bytes read plus written).
struct CpuRowMiner {
    std::shared_ptr<pow::IMiner> Miner;
    std::function<double(int32_t lanes, bool copy, double seconds)> Bandwidth;
};

// What the probe takes from the machine. Process-wide and real by default;
// tests replace members.
struct Machine {
    std::function<std::shared_ptr<pow::IMiner>()> CpuCheckMiner;                 // CpuMiner(1, 1)
    std::function<std::shared_ptr<pow::IMiner>(int32_t device)> GpuCheckMiner;   // GpuMiner(1, device)
    std::function<CpuRowMiner(int32_t threads, int32_t depth)> CpuRow;           // CpuMiner(threads, depth)
    std::function<std::shared_ptr<pow::IMiner>(int32_t lanes, int32_t device)> GpuRow;  // GpuMiner(lanes, device)
    const Clock* Time = nullptr;         // monotonic and UTC time (SystemClock)
    const host::Delay* Wait = nullptr;   // the sweep's warm-up and sampling waits (SystemDelay)
    host::Sleeper Sleep;                 // the memory settle loop's one-second sleeps
    host::MemoryReader Memory;           // /proc/meminfo now (Options::Platform().Memory)
    std::function<int32_t()> PhysicalCores, L3Groups, NumaNodes, LogicalProcessors;
    std::function<std::vector<std::string>(int32_t count)> Placement;  // CpuTopology::Placement
    std::function<host::CpuidRegs(uint32_t leaf, uint32_t subleaf)> Cpuid;
    std::function<std::string()> CpuModel;
    std::function<std::vector<std::string>(std::optional<std::string>& reason)> BundledTargets;
    std::function<std::string()> Version;
};
Machine& Platform();

// The CPUID leaf 1 signature: display family, display model and stepping.
struct Signature {
    uint32_t Family = 0, Model = 0, Stepping = 0;
    bool operator==(const Signature&) const = default;
};
Signature DecodeSignature(uint32_t eax);

// The word between the first "[" and the first "]" of the transparent huge
// page "enabled" file, or "unavailable"; an I/O error (a missing file) gives
// "unavailable", a refusal passes on.
std::string ThpMode();

// "yyyy-MM-ddTHH:mm:ss.fffffff+00:00" and "yyyyMMdd-HHmmssfff" of a UTC time
// in 100-ns units since 1970.
std::string RoundTripUtc(int64_t utcTicks);
std::string ReportName(int64_t utcTicks);

// The lane sweep: adds probeLaneLimit, ramLaneCapacity, memoryBandwidth and
// performance to the report and prints its lines.
boost::asio::awaitable<void> Sweep(host::Options& options, host::JsonNode& report, CancellationToken token);

// The whole probe; completes once the report file is written. A working
// directory that cannot take a new file ends it before any measurement.
boost::asio::awaitable<void> Run(host::Options& options, CancellationToken token);

}  // namespace quorvane::probe::Probe
