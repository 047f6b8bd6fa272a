// Name resolution that a deadline or a cancellation can leave behind.
//
// getaddrinfo cannot be cancelled, and a lookup can hang for a long time on a
// broken resolver. Resolve runs it on a thread of its own; the awaiting
// coroutine resumes on its executor with the result, or as soon as `token` is
// cancelled, whichever comes first. A lookup still running then is abandoned:
// its thread ends on its own and its result is dropped.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancel.hpp"

namespace quorvane::host {

// The addresses of `host` (a name or a literal, without brackets) for the
// service `port`. Raises OperationCanceledException when `token` is or becomes
// cancelled (callers that pass a linked timed token tell their budget from the
// run's cancellation themselves), IOException "Cannot resolve <host>: <reason>"
// when the lookup fails.
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> Resolve(std::string host, std::string port,
                                                                           CancellationToken token);

}  // namespace quorvane::host
