// The pool client: logs in to a mining pool over newline-delimited JSON on TCP
// or TLS, turns its jobs into assignments, submits the shares that still
// belong to a live job, and replaces the user's connection with one logged in
// under the developer fee's account while fee time is owed. Connection after
// connection until the run is cancelled; every failure is reported as a
// "POOL waiting: " line and retried after 2 s.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.hpp"
#include "host/async.hpp"

namespace quorvane::host {
class Options;
class Mining;
}  // namespace quorvane::host

namespace quorvane::net {

// The worker name of a fee connection.
inline constexpr std::string_view kFeeWorker = "quorvane-fee";

// What a run of the pool client takes from the options.
struct PoolAccount {
    std::string Url;                     // Options.PoolUrl
    std::optional<std::string> Address;  // Options.Address: the user's payout address
    std::optional<std::string> Worker;   // Options.PoolWorker; none is left out of the login
};

// Test seams; the defaults are the real values.
struct PoolSeams {
    // The 2 s pause after a failure and the fee-end waits (default: SystemDelay()).
    const host::Delay* delay = nullptr;
    std::chrono::milliseconds connectBudget{15000};
    std::chrono::milliseconds writeTimeout{5000};
};

class Pool {
public:
    // The pool client of --mode pool. Returns when `token` is cancelled (or ends
    // with the cancellation error that surfaced in a connect, read, write or
    // pause); raises at once for an unusable pool URL. Returns only after every
    // task it started has ended. Runs on a strand of the awaiting coroutine's
    // executor.
    static boost::asio::awaitable<void> Run(host::Options& options, host::Mining& mining, CancellationToken token);
    static boost::asio::awaitable<void> Run(PoolAccount account, host::Mining& mining, CancellationToken token,
                                            PoolSeams seams);
};

}  // namespace quorvane::net
