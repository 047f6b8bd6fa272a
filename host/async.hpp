// Waiting and cancellation on Asio: the one bridge from a CancellationToken to
// an Asio object, the Delay seam of the timed loops, and a cancellable sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/cancel.hpp"
#include "base/clock.hpp"

namespace quorvane::host {

// Cancels an Asio object (a timer, a socket, a resolver, a stream) when a
// CancellationToken is cancelled, for as long as the bridge lives.
//
// The token may be cancelled on any thread, and Asio objects are not
// thread-safe, so the bridge never touches the object on the cancelling
// thread: it posts `cancel` to the object's executor (a strand where the
// object is used from a pool). A token that is already cancelled posts it at
// once. A cancel that is still queued when the bridge is destroyed does
// nothing when it runs, so the object may go away with the bridge. Create and
// destroy the bridge on the object's executor.
class CancelBridge {
public:
    template <typename Executor>
    CancelBridge(const CancellationToken& token, const Executor& executor, std::function<void()> cancel)
        : state_(std::make_shared<State>(std::move(cancel))),
          registration_(token.native(), std::function<void()>([state = state_, executor] {
                            boost::asio::post(executor, [state] {
                                if (state->live) state->cancel();
                            });
                        })) {}

    // For an object that has get_executor() and cancel().
    template <typename Object>
    CancelBridge(const CancellationToken& token, Object& object)
        : CancelBridge(token, object.get_executor(), [&object] { object.cancel(); }) {}

    CancelBridge(const CancelBridge&) = delete;
    CancelBridge& operator=(const CancelBridge&) = delete;

    ~CancelBridge() { state_->live = false; }

private:
    struct State {
        explicit State(std::function<void()> c) : cancel(std::move(c)) {}
        // Cleared by the bridge's destructor; read by a posted cancel.
        std::atomic<bool> live{true};
        std::function<void()> cancel;
    };

    std::shared_ptr<State> state_;
    CancellationRegistration registration_;
};

// Waits on a monotonic clock. Tests substitute one that moves a fake clock
// forward instead of sleeping.
class Delay {
public:
    virtual ~Delay() = default;
    // Completes once clock.MonotonicMs() >= dueMs (at once when it already
    // is); raises OperationCanceledException when `token` is or becomes cancelled.
    virtual boost::asio::awaitable<void> Until(const Clock& clock, int64_t dueMs, CancellationToken token) const = 0;
};

// A steady timer on a strand of the awaiting coroutine's executor.
const Delay& SystemDelay();

// Waits for the duration on a steady timer, or raises
// OperationCanceledException as soon as the token is cancelled (at once when
// it already is).
boost::asio::awaitable<void> CancellableDelay(std::chrono::milliseconds duration, CancellationToken token);

// Name resolution that a deadline or a cancellation can leave behind.
// getaddrinfo cannot be cancelled, and a lookup can hang for a long time on a
// broken resolver. Resolve runs it on a thread of its own; the awaiting
// coroutine resumes on its executor with the result, or as soon as `token` is
// cancelled, whichever comes first. A lookup still running then is abandoned:
// its thread ends on its own and its result is dropped.
//
// The addresses of `host` (a name or a literal, without brackets) for the
// service `port`. Raises OperationCanceledException when `token` is or becomes
// cancelled (callers that pass a linked timed token tell their budget from the
// run's cancellation themselves), IOException "Cannot resolve <host>: <reason>"
// when the lookup fails.
//
// `lookup`, when given, runs on the thread in place of getaddrinfo (a test
// seam for a resolver that fails or hangs); it reports failures through its
// error code and must not throw.
using BlockingLookup = std::function<boost::asio::ip::tcp::resolver::results_type(
    const std::string& host, const std::string& port, boost::system::error_code& error)>;
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> Resolve(std::string host, std::string port,
                                                                           CancellationToken token,
                                                                           BlockingLookup lookup = {});

}  // namespace quorvane::host
