// The parsed command line together with the machine's memory figures, the
// discovered GPUs and the lane plan. One Options object exists per run:
// Options::Parse builds it, the entry hands it to the command that runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "gpu/device.hpp"
#include "host/memory.hpp"
#include "host/tune_file.hpp"

namespace quorvane::host {

using gpu::GpuDevice;

// What parsing and planning take from the machine. Process-wide; the defaults
// are the real machine, and tests replace members to script it.
struct OptionsPlatform {
    std::function<int32_t()> PhysicalCores;       // CpuTopology's physical cores
    std::function<int32_t()> LogicalProcessors;   // the affinity count
    MemoryReader Memory;                          // Options::Memory
    Sleeper Sleep;                                // a cancellable blocking sleep
    // GPU discovery: the devices and the reason text (none when usable).
    std::function<std::vector<GpuDevice>(std::optional<std::string>& reason)> Devices;
    // The matching saved tune, if any (the tune file).
    std::function<std::optional<SavedTune>(const TuneQuery&)> LoadTune;
};

class Options {
public:
    Options();  // every default; the paths and host name come from the environment

    std::string Mode;
    std::string ApiUrl = "http://127.0.0.1:8332";
    std::string CookiePath;
    std::optional<std::string> WalletPasswordFile;
    std::optional<std::string> Address;
    std::string PoolUrl;
    std::string PoolWorker;
    std::optional<std::string> StatsPath;
    std::vector<int32_t> GpuLanes;
    std::vector<GpuDevice> AllDevices;
    std::vector<GpuDevice> SupportedDevices;
    std::optional<std::string> GpuError;
    int64_t MemTotal = 0;
    int64_t MemAvailable = 0;
    int32_t Threads = 0;
    int32_t Depth = 1;
    int32_t RamCapacity = 0;
    int32_t BenchSeconds = 20;
    bool Tuned = false;
    bool NoGpu = false;
    bool TuneCommand = false;
    bool ProbeCommand = false;
    bool BenchCommand = false;
    std::optional<int32_t> ThreadsOption;
    std::optional<int32_t> GpuLanesOption;
    std::optional<int32_t> DepthOption;

    // Scans the arguments, checks the mode and the address, discovers the GPUs,
    // waits for the free memory to settle, plans the lanes, loads a matching
    // saved tune and prints the plan. Blocks its thread for at least a second.
    // Failures carry the message the entry prints.
    static Options Parse(const std::vector<std::string>& args, const CancellationToken& token);

    // (available, total) bytes of /proc/meminfo now (through SystemRoot).
    static MemoryInfo Memory();
    // RAM kept free: MemTotal / 16 clamped to 1 GiB .. 6 GiB.
    int64_t Reserve() const;
    // The settle loop: reads until the free memory moved by at most 1 GiB over a
    // second, then sets MemAvailable, MemTotal and RamCapacity.
    void RefreshMemory(const CancellationToken& token);
    void RefreshMemory(const CancellationToken& token, const MemoryReader& read, const Sleeper& sleep);
    // The lane plan: Depth, Threads and GpuLanes, or ArgumentException.
    void Apply(int32_t defaultThreads, const std::optional<std::vector<int32_t>>& tunedLanes,
               int32_t defaultDepth);
    bool NeedsTune() const;
    // The LANES line and one "GPU device=" line per supported device.
    void Print() const;

    static OptionsPlatform& Platform();
};

// The default pool URL: "stratum+ssl://" + the built-in pool host + ":3334".
extern const char* const kDefaultPoolUrl;

// The usage text's seven lines joined by line feeds.
std::string UsageText();

// A 32-bit option value: optional white space around, an optional sign.
// FormatException "The input string '<value>' was not in a correct format.",
// OverflowException outside the int32 range.
int32_t ParseInt32(const std::string& value);

// The default paths of the node cookie and the stats file, and the host name.
std::string DefaultCookiePath();
std::string DefaultStatsPath();
std::string MachineHostName();

}  // namespace quorvane::host
