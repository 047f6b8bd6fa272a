// The address name service: turns a payout address name ("$rig.seven") into
// the address it stands for, over HTTPS on a built-in host. While the service
// cannot be reached, or answers 5xx, the lookup waits and tries again until it
// gets an answer or the run is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/cancel.hpp"

namespace quorvane::host {

// The service's host and port. A reserved name that never resolves: names
// wait ("reason=network") until a real service host replaces it.
inline constexpr std::string_view kNameServiceHost = "names.quorvane.example";
inline constexpr uint16_t kNameServicePort = 443;

// What the lookup takes from the machine. Process-wide; the defaults are the
// real ones, and tests replace members. SNI, the Host header and the
// certificate check always use kNameServiceHost.
struct NameServiceSettings {
    // The addresses of a host: a blocking call that may hang, run on a thread
    // of its own and left behind when the attempt ends first. Empty: the
    // system's resolver.
    using Resolver = std::function<std::vector<boost::asio::ip::tcp::endpoint>(const std::string& host, uint16_t port)>;
    Resolver Resolve;
    // One attempt: resolution, connect, TLS, headers and body.
    std::chrono::milliseconds AttemptTimeout{5000};
    // The wait after a failed attempt.
    std::chrono::milliseconds RetryDelay{10000};
};

NameServiceSettings& NameServiceSeam();

// Looks `name` up (already checked, lower-cased, without its "$" or "@") and
// returns the address. Prints "ADDRESS waiting reason=..." per failed attempt
// that is waited out and "ADDRESS $<name> -> <address>" on success. Runs on
// the calling thread with an io_context of its own. ArgumentException
// "Address name not found" or "Address name service unavailable";
// OperationCanceledException when `token` is cancelled.
std::string LookupAddressName(const std::string& name, const CancellationToken& token);

}  // namespace quorvane::host
