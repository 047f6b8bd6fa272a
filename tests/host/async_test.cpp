// The cancel bridge to Asio objects and the cancellable waits built on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/errors.hpp"
#include "host/async.hpp"

namespace quorvane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CancelBridge, CancelRunsOnTheObjectsExecutorNotOnTheCancellingThread) {
    asio::io_context io;
    CancellationSource source;
    // Neither variable needs a lock: the cancelling thread is joined before the first read, and
    // the callback runs inside io.run() on this thread.
    std::thread::id ranOn;
    int runs = 0;
    {
        CancelBridge bridge(source.Token(), io.get_executor(), [&] {
            ranOn = std::this_thread::get_id();
            ++runs;
        });
        std::thread([&] { source.Cancel(); }).join();
        EXPECT_EQ(runs, 0);  // only posted so far
        io.run();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(CancelBridge, AlreadyCancelledTokenPostsAtOnceAndAQueuedCancelOutlivingTheBridgeDoesNothing) {
    CancellationSource source;
    source.Cancel();
    {
        asio::io_context io;
        int runs = 0;
        { CancelBridge bridge(source.Token(), io.get_executor(), [&] { ++runs; }); }
        // run() returns the number of handlers executed, so 1 shows that the cancel was queued
        // even though its callback never ran.
        EXPECT_EQ(io.run(), 1u);  // the cancel was posted, then found the bridge gone
        EXPECT_EQ(runs, 0);
    }
    {
        asio::io_context io;
        asio::steady_timer timer(io, 1h);
        // Starts out as success, so the aborted code checked below can only come from the wait
        // handler.
        boost::system::error_code result;
        timer.async_wait([&](boost::system::error_code ec) { result = ec; });
        CancelBridge bridge(source.Token(), timer);
        io.run_for(60s);  // hang guard: the cancel ends the wait
        EXPECT_EQ(result, asio::error::operation_aborted);
    }
}

TEST(CancellableDelay, EndsOnCancelFromAnotherThreadOnAPlainPoolExecutor) {
    asio::thread_pool pool(4);
    // The coroutine signals just before it starts to wait, so Cancel may land before or after the
    // delay is set up; the repeats give both orders a chance.
    for (int round = 0; round < 50; ++round) {
        CancellationSource source;
        std::promise<void> started;
        auto waiting = started.get_future();
        auto done = asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                started.set_value();
                co_await CancellableDelay(1h, source.Token());
            },
            asio::use_future);
        waiting.wait();
        source.Cancel();
        ASSERT_EQ(done.wait_for(120s), std::future_status::ready);  // hang guard
        // get() rethrows what ended the coroutine, so the delay must end by the exception and not
        // by a plain return.
        EXPECT_THROW(done.get(), OperationCanceledException);
    }
}

TEST(CancellableDelay, CancelledTokenRaisesAndZeroDurationCompletes) {
    asio::io_context io;
    CancellationSource source;
    auto zero = asio::co_spawn(io, CancellableDelay(0ms, source.Token()), asio::use_future);
    io.run();
    EXPECT_NO_THROW(zero.get());
    source.Cancel();
    // run() leaves the context stopped once its work is gone; without restart the next run_for
    // would return at once and the second coroutine would never start.
    io.restart();
    auto cancelled = asio::co_spawn(io, CancellableDelay(1h, source.Token()), asio::use_future);
    io.run_for(60s);
    // The zero wait only asks whether run_for already finished the coroutine, so that get() cannot
    // block.
    ASSERT_EQ(cancelled.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), OperationCanceledException);
}

}  // namespace
}  // namespace quorvane::host
