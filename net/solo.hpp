// Solo mode: mining for a local full node instead of a pool.
//
// Run finds out which network the node serves (and so which fee address
// applies), asks for block templates made out to the user's address or, while
// fee time is owed, to the fee address, hands each to the coordinator, renews
// the template's lease, takes a new template when the node announces a block,
// and loads the node's wallet when the node says none is loaded. Beside it the
// submit task posts found blocks and the node client's event task follows the
// node's events; all three share one strand and one CoreClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.hpp"
#include "net/core_client.hpp"

namespace quorvane::host {
class Delay;
class Mining;
class Options;
}  // namespace quorvane::host

namespace quorvane::net {

struct SoloSettings {
    // The waits of the loop (100 ms per pass, 2000 ms after a failure) on the
    // coordinator's clock; null = the real timer.
    const host::Delay* delay = nullptr;
    CoreClientSettings client;
};

class Solo {
public:
    // Runs until `token` is cancelled; no failure of the node ends it. Fails at
    // once when the node client cannot be created from options.ApiUrl.
    static boost::asio::awaitable<void> Run(host::Options& options, host::Mining& mining, CancellationToken token);
    static boost::asio::awaitable<void> Run(host::Options& options, host::Mining& mining, CancellationToken token,
                                            SoloSettings settings);

    // Drains the coordinator's solutions until `token` is cancelled: drops the
    // stale ones, posts each other one to the node and counts the outcome.
    // One request at a time.
    static boost::asio::awaitable<void> Submit(CoreClient& client, host::Mining& mining, CancellationToken token);
};

// Percent-encoding of a URI data component: letters, digits and "-._~" stay,
// every other byte becomes "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view text);

// When the lease of a template that expires at `expiresMs` (Unix ms) is
// renewed, counted from `nowMs` (monotonic): half the remaining lease, in
// wrapping 64-bit arithmetic truncated toward zero, clamped to 1000..30000 ms.
int64_t RenewAt(int64_t nowMs, int64_t expiresMs, int64_t utcNowMs);

}  // namespace quorvane::net
