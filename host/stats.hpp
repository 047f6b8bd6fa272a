// The STATS loop's settings and the snapshot each stats-file write shows.
//
// Mining::Stats (declared in host/mining.hpp) prints a STATS line every 10 s
// and rewrites the stats file (host/stats_file.hpp). It takes the few option
// values it needs as a StatsSettings, which the entry fills from its options
// (StatsSettingsOf); the same settings serve StatsFile in calibration. At each
// write the loop hands the file a StatsSnapshot of the coordinator, so the file
// never reads the coordinator or its miners itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "host/async.hpp"

namespace quorvane::host {

class Options;

// A supported GPU device as the options list it: its index and display name.
struct StatsDevice {
    int32_t Device = 0;
    std::optional<std::string> Name;
};

struct StatsSettings {
    // From the options.
    std::optional<std::string> StatsPath;  // Options.StatsPath; none when --stats-file off
    std::string Mode = "pool";             // Options.Mode: "pool" or "solo"
    std::string PoolUrl;                   // Options.PoolUrl (used in pool mode only)
    std::optional<std::string> PoolWorker; // Options.PoolWorker
    std::optional<std::string> Address;    // Options.Address
    bool ThreadsOption = false;            // --threads was given
    bool GpuLanesOption = false;           // --gpu-lanes was given
    bool DepthOption = false;              // --depth was given
    bool Tuned = false;                    // Options.Tuned: a saved or fresh tune is applied
    int32_t Threads = 0;                   // Options.Threads (the applied lane plan)
    std::vector<int32_t> GpuLanes;         // Options.GpuLanes
    int32_t Depth = 1;                     // Options.Depth
    std::vector<StatsDevice> SupportedDevices;  // Options.SupportedDevices

    // From the entry.
    std::optional<std::string> MinerVersion;  // Program.Version
    std::optional<std::string> CpuName;       // the CPU model text

    // Seams; null / empty = the real thing.
    const Clock* clock = nullptr;             // monotonic and UTC time (default: the coordinator's or the system's)
    std::function<int64_t()> utcTicks;        // UTC now in 100-ns units since 1970 (default: from the clock)
    const Delay* delay = nullptr;             // the 10-second waits (default: SystemDelay())
    std::optional<int64_t> pid;               // the process id written (default: getpid())
    std::function<std::string()> randomId;    // 32 lower-case hex digits naming the stats file's
                                              // temporary (default: 16 secure random bytes)
};

// The stats settings of a run: the options' values, the version and the CPU model text.
StatsSettings StatsSettingsOf(const Options& options);

enum class MinerKind { Cpu, Gpu };

// One miner as the stats file shows it.
struct StatsMiner {
    MinerKind Kind = MinerKind::Cpu;
    int32_t Lanes = 0;                // IMiner::Lanes at the time of the snapshot
    std::optional<std::string> Name;  // the display name: a GPU miner's device name when known
};

// Where the applied lane plan came from: "default", "saved" (a loaded or fresh
// tune) or "manual" (any of --threads, --gpu-lanes and --depth).
enum class PlanSource { Default, Saved, Manual };

// What one write of the stats file shows of the run, taken whole at that
// moment: the coordinator's counters, slice and address, the applied lane plan
// and where it came from, and the miners.
struct StatsSnapshot {
    // Taken from a coordinator (mining). Only such writes add to the rate history.
    bool Coordinator = false;
    int64_t Templates = 0;
    int64_t Submitted = 0;
    int64_t Stale = 0;
    int64_t Accepted = 0;
    int64_t Deferred = 0;
    int64_t Dropped = 0;
    bool InFee = false;
    // The coordinator's payout address when it has one, else the option's.
    std::optional<std::string> Address;
    // The applied lane plan.
    int32_t Threads = 0;
    std::vector<int32_t> GpuLanes;
    int32_t Depth = 1;
    PlanSource Source = PlanSource::Default;
    // One entry per miner, in the coordinator's order.
    std::vector<StatsMiner> Miners;

    // The snapshot without a coordinator (calibration): zero counters, the user
    // slice, the option's address and plan, no miners.
    static StatsSnapshot Of(const StatsSettings& settings);
};

}  // namespace quorvane::host
