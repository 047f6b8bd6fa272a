// The quorvane executable.
#include <string>
#include <vector>

#include "base/console.hpp"
#include "host/bench.hpp"
#include "host/calibration.hpp"
#include "host/cpu_check.hpp"
#include "host/program.hpp"
#include "net/pool.hpp"
#include "net/solo.hpp"
#include "probe/probe.hpp"

int main(int argc, char** argv) {
    // Before anything else: the processor must reach x86-64-v4. Only the test copy
    // for the process tests that never reach the fill leaves the check out.
#ifndef QUORVANE_NO_PROCESSOR_CHECK
    quorvane::host::RequireProcessor();
#endif
    quorvane::Console::IgnoreSigpipe();
    quorvane::host::Program::Commands().Bench = &quorvane::host::Bench::Run;
    // Calibration measures 30 s per candidate and saves the best; the rows are not needed here.
    quorvane::host::Program::Commands().Calibrate = [](quorvane::host::Options& options,
                                                       quorvane::CancellationToken token)
        -> boost::asio::awaitable<void> { co_await quorvane::host::Calibration::Run(options, token, 30, true); };
    quorvane::host::Program::Commands().Pool = [](quorvane::host::Options& options, quorvane::host::Mining& mining,
                                                  quorvane::CancellationToken token) {
        return quorvane::net::Pool::Run(options, mining, std::move(token));
    };
    quorvane::host::Program::Commands().Probe = &quorvane::probe::Probe::Run;
    // Solo mode: the node client, the solo loop and its submit task.
    quorvane::host::Program::Commands().Solo = [](quorvane::host::Options& options, quorvane::host::Mining& mining,
                                                  quorvane::CancellationToken token) {
        return quorvane::net::Solo::Run(options, mining, std::move(token));
    };
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quorvane::host::Program::Main(args);
}
