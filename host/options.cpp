/*
 * Builds the run's settings from the argument strings and the state of the machine. Options::Parse
 * first fills the raw option fields, then resolves the address, lists the GPUs, reads the memory
 * and calls Apply, which plans from the fields set before it. Devices, memory, sleeping and the
 * saved tune are reached through the process-wide OptionsPlatform, so replaced members must be in
 * place before Parse runs. A matching tune causes a second Apply: the first plan feeds the query,
 * and the tune's numbers are then planned under the same limits.
 */
#include "host/options.hpp"

#include <cstdlib>
#include <sys/utsname.h>
#include <thread>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "host/address.hpp"
#include "gpu/gpu_miner.hpp"
#include "host/home.hpp"
#include "host/stats_file.hpp"
#include "host/tune_file.hpp"
#include "pow/topology.hpp"

namespace quorvane::host {
namespace {

// No text, or only Unicode white space.
bool IsNullOrWhiteSpace(const std::optional<std::string>& text) { return !text || TrimWhiteSpace(*text).empty(); }

OptionsPlatform DefaultPlatform() {
    OptionsPlatform p;
    p.PhysicalCores = [] { return pow::CpuTopology::PhysicalCores(); };
    p.LogicalProcessors = [] { return pow::LogicalProcessorCount(); };
    p.Memory = [] { return Options::Memory(); };
    p.Sleep = [](std::chrono::milliseconds duration, const CancellationToken& token) { token.Sleep(duration); };
    p.Devices = [](std::optional<std::string>& reason) { return gpu::GpuMiner::Devices(reason); };
    p.LoadTune = [](const TuneQuery& query) { return Calibration::Load(query); };
    return p;
}

// What the saved tune is matched against and fitted to: the default plan just made.
TuneQuery TuneQueryOf(const Options& o) {
    // Needs a finished Apply, because GpuLanes is copied from the plan. The key takes the names of
    // all devices, supported or not, while Integrated follows SupportedDevices so that its indexes
    // line up with GpuLanes.
    TuneQuery query;
    std::vector<std::string> names;
    for (const GpuDevice& d : o.AllDevices) names.push_back(d.Name);
    query.Key = Calibration::Key(o.MemTotal, names);
    for (const GpuDevice& d : o.SupportedDevices) query.Integrated.push_back(d.Integrated);
    query.GpuLanes = o.GpuLanes;
    query.GpuLanesOption = o.GpuLanesOption;
    query.DepthOption = o.DepthOption;
    query.RamCapacity = o.RamCapacity;
    return query;
}

}  // namespace

const char* const kDefaultPoolUrl = "stratum+ssl://pool.quorvane.example:3334";

std::string UsageText() {
    return std::string("quorvane --version\n") +
           "quorvane --mode solo|pool [--api-url url] [--cookie path] [--wallet-password-file path] "
           "[--address addr] [--pool-url url] [--pool-worker name] [--threads N] [--depth 1|2] "
           "[--gpu-lanes N] [--no-gpu] [--tune] [--stats-file path|off]\n" +
           "quorvane probe\n" +
           "quorvane bench [--threads N] [--depth 1|2] [--gpu-lanes N] [--seconds N]\n" +
           "--pool-url defaults to " + kDefaultPoolUrl + ".\n" +
           "--stats-file defaults to the local Quorvane state directory. Use off to disable it.\n" +
           "--gpu-lanes sets total GPU lanes across all devices. --tune measures and saves the best lanes and depth.";
}

int32_t ParseInt32(const std::string& value) {
    std::string_view text = TrimBlanks(value);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    // Checked before the value is built, so "99999999999x" is a format error and not an overflow.
    if (!digits) throw errors::BadFormat(value);
    // Magnitudes up to 2^31 fit; anything longer has overflowed already.
    int64_t magnitude = 0;
    // Testing the limit after each digit keeps the 64-bit magnitude from overflowing, however long
    // the digit string is.
    for (char c : text) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > (int64_t{1} << 31)) throw errors::ValueOutOfRange("Int32");
    }
    int64_t result = negative ? -magnitude : magnitude;
    // A magnitude of exactly 2^31 passes the loop, and the sign decides here: "-2147483648" is
    // accepted, "2147483648" throws.
    if (result > INT32_MAX || result < INT32_MIN)
        throw errors::ValueOutOfRange("Int32");
    return static_cast<int32_t>(result);
}

std::string DefaultCookiePath() { return JoinPath(HomeDirectory(), ".config/kvd/data/mainnet/api.cookie"); }

std::string DefaultStatsPath() { return StatsFile::DefaultPath(); }

std::string MachineHostName() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return name.nodename;
}

OptionsPlatform& Options::Platform() {
    // Allocated once and not deleted, so the returned reference stays valid even while other
    // statics are being destroyed at exit.
    static OptionsPlatform* platform = new OptionsPlatform(DefaultPlatform());
    return *platform;
}

Options::Options()
    : CookiePath(DefaultCookiePath()),
      PoolUrl(kDefaultPoolUrl),
      PoolWorker(MachineHostName()),
      StatsPath(DefaultStatsPath()) {}

Options Options::Parse(const std::vector<std::string>& args, const CancellationToken& token) {
    Options o;
    const std::string first = args.empty() ? std::string() : args[0];
    o.ProbeCommand = first == "probe";
    o.BenchCommand = first == "bench";
    // A probe counts as a tune command too, which spares it the mode check and keeps a saved tune
    // from being loaded.
    o.TuneCommand = o.ProbeCommand;

    // Only "probe" and "bench" are skipped as command words; otherwise scanning starts at the
    // first argument, as in "--mode solo".
    for (size_t i = (o.ProbeCommand || o.BenchCommand) ? 1 : 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--no-gpu") {
            o.NoGpu = true;
            continue;
        }
        if (arg == "--tune") {
            o.TuneCommand = true;
            continue;
        }
        // From here on an argument needs a value, and this is tested before its name: a lone
        // "--foo" at the end reports a missing value, "--foo 1" an unknown option.
        if (i + 1 >= args.size()) throw ArgumentException("Missing value for " + arg);
        const std::string& value = args[++i];
        if (arg == "--mode") o.Mode = value;
        else if (arg == "--depth") o.DepthOption = ParseInt32(value);
        else if (arg == "--cookie") o.CookiePath = value;
        else if (arg == "--address") o.Address = value;
        else if (arg == "--seconds") o.BenchSeconds = ParseInt32(value);
        else if (arg == "--threads") o.ThreadsOption = ParseInt32(value);
        else if (arg == "--api-url") o.ApiUrl = value;
        else if (arg == "--pool-url") o.PoolUrl = value;
        else if (arg == "--gpu-lanes") o.GpuLanesOption = ParseInt32(value);
        else if (arg == "--stats-file") o.StatsPath = value == "off" ? std::nullopt : std::optional<std::string>(value);
        else if (arg == "--pool-worker") o.PoolWorker = value;
        else if (arg == "--wallet-password-file") o.WalletPasswordFile = value;
        else throw ArgumentException("Unknown option " + arg);
    }

    // Bench may leave the mode out, but a bench given "--mode pool" still needs an address.
    if (!o.TuneCommand) {
        if (!o.BenchCommand && o.Mode != "solo" && o.Mode != "pool")
            throw ArgumentException("--mode solo|pool is required");
        if (o.Mode == "pool" && IsNullOrWhiteSpace(o.Address))
            throw ArgumentException("Pool mode requires --address");
    }

    // Done for a given address in every mode, and before the memory wait, so a failure here ends
    // the run early.
    if (o.Address) o.Address = ResolvePayoutAddress(*o.Address, token);

    OptionsPlatform& platform = Platform();
    if (!o.NoGpu) {
        o.AllDevices = platform.Devices(o.GpuError);
        for (const GpuDevice& d : o.AllDevices)
            if (d.Supported) o.SupportedDevices.push_back(d);
        if (!o.ProbeCommand && o.GpuError) Console::Out("GPU: " + *o.GpuError);
    }

    // RefreshMemory must come first: Apply divides up the RamCapacity it sets, and the tune query
    // uses its MemTotal.
    o.RefreshMemory(token);
    o.Apply(platform.PhysicalCores(), std::nullopt, 1);
    if (!o.TuneCommand) {
        // The planner's errors are not the tune file's: they end the run.
        if (std::optional<SavedTune> saved = platform.LoadTune(TuneQueryOf(o))) {
            // The saved threads and depth only replace the defaults, so explicit options still win
            // and the current RAM capacity still caps the threads.
            o.Apply(saved->Threads, saved->GpuLanes, saved->Depth);
            o.Tuned = true;
            Console::Out("TUNE loaded path=" + saved->Path);
        }
    }
    if (!o.ProbeCommand) o.Print();
    return o;
}

}  // namespace quorvane::host
