#include "host/async.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

namespace {

using Results = asio::ip::tcp::resolver::results_type;
using Signature = void(boost::system::error_code, Results);

// The awaiting coroutine's completion, type-erased. Completing posts it to the
// coroutine's executor (never runs it on the calling thread) and releases the
// executor, so an abandoned lookup thread holds nothing of it afterwards.
struct Completion {
    virtual ~Completion() = default;
    virtual void Complete(boost::system::error_code ec, Results results) = 0;
};

template <class Handler>
struct CompletionFor final : Completion {
    explicit CompletionFor(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
    void Complete(boost::system::error_code ec, Results results) override {
        auto executor = work.get_executor();
        asio::post(executor, [h = std::move(handler), ec, results = std::move(results)]() mutable {
            std::move(h)(ec, std::move(results));
        });
        work.reset();
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// Shared by the coroutine, the lookup thread and the cancel callback; whichever
// comes first completes, the others find the completion gone.
struct Lookup {
    void Complete(boost::system::error_code ec, Results results) {
        std::unique_ptr<Completion> taken;
        {
            std::lock_guard lock(mutex);
            taken = std::move(completion);
        }
        if (taken) taken->Complete(ec, std::move(results));
    }
    std::mutex mutex;
    std::unique_ptr<Completion> completion;
};

}  // namespace

asio::awaitable<Results> Resolve(std::string host, std::string port, CancellationToken token, BlockingLookup blocking) {
    token.ThrowIfCancellationRequested();
    auto lookup = std::make_shared<Lookup>();
    std::optional<CancellationRegistration> registration;

    auto completion = asio::as_tuple(asio::use_awaitable);
    auto [ec, results] = co_await asio::async_initiate<decltype(completion), Signature>(
        [&](auto handler) {
            {
                std::lock_guard lock(lookup->mutex);
                lookup->completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler));
            }
            std::thread([lookup, host, port, blocking = std::move(blocking)] {
                boost::system::error_code error;
                Results found;
                if (blocking) {
                    found = blocking(host, port, error);
                } else {
                    asio::io_context io;
                    asio::ip::tcp::resolver resolver(io);
                    found = resolver.resolve(host, port, error);
                }
                lookup->Complete(error, std::move(found));
            }).detach();
            registration.emplace(token.native(), std::function<void()>([lookup] {
                lookup->Complete(asio::error::operation_aborted, {});
            }));
        },
        completion);
    registration.reset();
    if (ec == asio::error::operation_aborted || token.IsCancellationRequested()) ThrowCanceled();
    if (ec) throw IOException("Cannot resolve " + host + ": " + ec.message());
    co_return std::move(results);
}

}  // namespace quorvane::host
