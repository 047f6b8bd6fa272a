#include "host/async.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::host {
namespace {

namespace asio = boost::asio;

class TimerDelay final : public Delay {
public:
    asio::awaitable<void> Until(const Clock& clock, int64_t dueMs, CancellationToken token) const override {
        // The timer lives on a strand of its own, where the bridge posts the
        // cancel: the coroutine may run on a plain pool executor, and the
        // cancel must not reach the timer while its wait is being started.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_await asio::co_spawn(strand, Wait(&clock, dueMs, std::move(token)), asio::use_awaitable);
    }

private:
    static asio::awaitable<void> Wait(const Clock* clock, int64_t dueMs, CancellationToken token) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            token.ThrowIfCancellationRequested();
            const int64_t left = dueMs - clock->MonotonicMs();
            if (left <= 0) co_return;
            timer.expires_after(std::chrono::milliseconds(left));
            CancelBridge bridge(token, timer);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
};

asio::awaitable<void> WaitFor(std::chrono::milliseconds duration, CancellationToken token) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    token.ThrowIfCancellationRequested();
    CancelBridge bridge(token, timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    token.ThrowIfCancellationRequested();
}

}  // namespace

const Delay& SystemDelay() {
    static const TimerDelay* delay = new TimerDelay;
    return *delay;
}

asio::awaitable<void> CancellableDelay(std::chrono::milliseconds duration, CancellationToken token) {
    // One steady-timer wait for the whole duration (never shorter), on a strand
    // of its own for the reason given in TimerDelay.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, WaitFor(duration, std::move(token)), asio::use_awaitable);
}

}  // namespace quorvane::host
