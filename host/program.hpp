// The entry: banner, --version and --help, the cancel keys, option parsing and
// the dispatch to probe, bench, calibration or mining; the exit code and the one
// error line. The miner members come from MinerCreation (host/miners.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "host/miners.hpp"

namespace quorvane::host {

class Options;
class Mining;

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

class Program : public MinerCreation {
public:
    // "v" + yyyy.MM.dd + "-" + short commit + "+" + full commit, stamped at build time.
    static const std::string& Version();

    // Runs the whole program on a thread pool and blocks until it has ended;
    // returns the exit code. Blocks SIGINT, SIGQUIT and SIGTERM in the calling
    // thread (and so in every thread it starts) and takes them on a thread of its own.
    static int Main(const std::vector<std::string>& args);

    // The command table; empty members are commands this build does not have.
    static ProgramCommands& Commands();
};

}  // namespace quorvane::host
