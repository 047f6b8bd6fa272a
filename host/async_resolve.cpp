/*
 * Makes a blocking resolver call awaitable by racing a detached thread against the token's cancel
 * callback. Both share one Lookup and end in its Complete, which hands out the stored completion
 * at most once. The winner posts the handler to the coroutine's executor, and the resumed
 * coroutine turns the error code into an exception or returns the addresses.
 */
#include "host/async_resolve.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::host {
namespace {

namespace asio = boost::asio;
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
        // Released only after the post, so the executor's context has outstanding work throughout
        // and cannot run dry in between.
        work.reset();
    }
    // Must stay declared before `work`, whose initializer reads the executor from this member once
    // h has been moved away.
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
            // The move leaves a null pointer for the later caller. The completion itself runs
            // after the lock is released.
            taken = std::move(completion);
        }
        if (taken) taken->Complete(ec, std::move(results));
    }
    std::mutex mutex;
    std::unique_ptr<Completion> completion;
};

}  // namespace

asio::awaitable<Results> Resolve(std::string host, std::string port, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    auto lookup = std::make_shared<Lookup>();
    std::optional<CancellationRegistration> registration;

    auto completion = asio::as_tuple(asio::use_awaitable);
    auto [ec, results] = co_await asio::async_initiate<decltype(completion), Signature>(
        [&](auto handler) {
            {
                // The handler is stored before the thread and the callback exist, since either may
                // complete at once.
                std::lock_guard lock(lookup->mutex);
                lookup->completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler));
            }
            // Copies of host and port, because an abandoned thread can outlive the coroutine frame
            // that holds the parameters.
            std::thread([lookup, host, port] {
                asio::io_context io;
                asio::ip::tcp::resolver resolver(io);
                boost::system::error_code error;
                Results found = resolver.resolve(host, port, error);
                lookup->Complete(error, std::move(found));
            }).detach();
            registration.emplace(token.native(), std::function<void()>([lookup] {
                lookup->Complete(asio::error::operation_aborted, {});
            }));
        },
        completion);
    registration.reset();
    // The token is asked as well, so a cancellation wins over a result or a failure that arrived
    // first.
    if (ec == asio::error::operation_aborted || token.IsCancellationRequested()) ThrowCanceled();
    if (ec) throw IOException("Cannot resolve " + host + ": " + ec.message());
    co_return std::move(results);
}

}  // namespace quorvane::host
