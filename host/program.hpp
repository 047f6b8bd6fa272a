// The entry: banner, --version and --help, the cancel keys, option parsing and
// the dispatch to probe, bench, calibration or mining; the exit code and the one
// error line. Also the creation of the miners of the current plan.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "host/lane_plan.hpp"
#include "pow/miner.hpp"

namespace quorvane::host {

class Options;
class Mining;

using MinerList = std::vector<std::shared_ptr<pow::IMiner>>;

// How CreateMiners makes miners and reads the free memory. Process-wide; the
// defaults are the real CPU and GPU miners and /proc/meminfo.
struct MinerFactory {
    std::function<std::shared_ptr<pow::IMiner>(int32_t threads, int32_t depth)> Cpu;
    // lanes, device index; the default code bundle beside the executable.
    std::function<std::shared_ptr<pow::IMiner>(int32_t lanes, int32_t device)> Gpu;
    MemoryReader Memory;
};

// The commands the entry dispatches to. An empty member is a command that this
// build does not have yet: the run ends with a one-line error saying so.
struct ProgramCommands {
    using Command = std::function<boost::asio::awaitable<void>(Options&, CancellationToken)>;
    Command Probe;
    Command Bench;
    // Calibration.Run(options, token, 30, true): measures the candidates and saves the best.
    Command Calibrate;
    // The mining clients: run until the token is cancelled or they fail.
    using Client = std::function<boost::asio::awaitable<void>(Options&, Mining&, CancellationToken)>;
    Client Pool;  // --mode pool
    Client Solo;  // --mode solo
};

class Program {
public:
    // "v" + yyyy.MM.dd + "-" + short commit + "+" + full commit, stamped at build time.
    static const std::string& Version();

    // Runs the whole program on a thread pool and blocks until it has ended;
    // returns the exit code. Blocks SIGINT and SIGQUIT in the calling thread (and
    // so in every thread it starts) and takes them on a thread of its own.
    static int Main(const std::vector<std::string>& args);

    // The miners of the current plan: the CPU miner first (when it has lanes), then
    // one GPU miner per supported device with lanes. OutOfMemoryException when the
    // free RAM cannot hold the planned arenas; InvalidOperationException when no
    // miner could start. A GPU miner that fails is reported on stderr and left out.
    static MinerList CreateMiners(const Options& options);
    static MinerList CreateMiners(const Options& options, const MinerFactory& factory);

    static MinerFactory& Factory();
    static ProgramCommands& Commands();
};

// Disposes every miner in list order; errors of a Dispose are not raised.
void DisposeMiners(const MinerList& miners);

// Waits for the duration on the calling coroutine's executor, or raises
// OperationCanceledException as soon as the token is cancelled.
boost::asio::awaitable<void> CancellableDelay(std::chrono::milliseconds duration, CancellationToken token);

}  // namespace quorvane::host
