// The solution channel: bounded FIFO, waiting readers completed on their own
// executor, cancellation that never swallows a solution.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/solution_channel.hpp"

namespace quorvane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fills the 32 hash bytes with the low byte of the nonce, so a test can check that a hash stayed
// with its nonce. The 7 is the epoch, the same for all solutions here.
pow::Solution Sol(uint64_t nonce) { return pow::Solution{7, nonce, std::vector<uint8_t>(32, uint8_t(nonce))}; }

TEST(SolutionChannel, BoundedFifoNeverEvicts) {
    SolutionChannel ch;
    for (uint64_t n = 0; n < 64; ++n) ASSERT_TRUE(ch.TrySend(Sol(n)));
    // A full channel refuses the newcomer and leaves the queue as it is, so the sender has to deal
    // with the refused solution.
    EXPECT_FALSE(ch.TrySend(Sol(64)));
    EXPECT_EQ(ch.Count(), 64u);
    // Taking 40 of the 64 leaves 24, nonces 40 to 63. The next 40 sends fill the channel again, so
    // the one after them is refused.
    for (uint64_t n = 0; n < 40; ++n) EXPECT_EQ(ch.TryReceive()->Nonce, n);
    for (uint64_t n = 100; n < 140; ++n) ASSERT_TRUE(ch.TrySend(Sol(n)));  // wraps around the ring
    EXPECT_FALSE(ch.TrySend(Sol(1000)));
    for (uint64_t n = 40; n < 64; ++n) EXPECT_EQ(ch.TryReceive()->Nonce, n);
    for (uint64_t n = 100; n < 140; ++n) {
        auto s = ch.TryReceive();
        EXPECT_EQ(s->Nonce, n);
        // After the wrap a slot is used a second time, so this also shows that no bytes of its
        // earlier solution remain.
        EXPECT_EQ(s->Hash, std::vector<uint8_t>(32, uint8_t(n)));
    }
    EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(SolutionChannel, WaitingReaderResumesOnItsOwnThread) {
    SolutionChannel ch;
    asio::io_context io;
    std::atomic<bool> done{false};
    std::thread::id consumer, resumed;
    uint64_t got = 0;
    // co_spawn just queues the coroutine; its body first runs on the thread that calls run(). The
    // lambda is handed over uncalled so that co_spawn keeps the closure, and with it the captured
    // references, for as long as the coroutine lives.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await ch.Receive();
            resumed = std::this_thread::get_id();
            got = s.Nonce;
            done = true;
        },
        asio::detached);
    // The pending receive keeps run() going until the sender delivers.
    std::thread runner([&] {
        consumer = std::this_thread::get_id();
        io.run();
    });
    // Gives the coroutine time to reach its wait, since this test is about a send that meets a
    // waiting reader.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done.load());
    std::thread sender([&] { EXPECT_TRUE(ch.TrySend(Sol(42))); });
    sender.join();
    // The join orders the runner's writes before the checks, which is why got and resumed can be
    // plain variables.
    runner.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(got, 42u);
    // The send happened on another thread, so the reader must be completed through its io_context
    // and not inside TrySend.
    EXPECT_EQ(resumed, consumer);
    EXPECT_EQ(ch.Count(), 0u);
}

TEST(SolutionChannel, QueuedSolutionIsTakenWithoutWaiting) {
    SolutionChannel ch;
    ch.TrySend(Sol(1));
    ch.TrySend(Sol(2));
    asio::io_context io;
    std::vector<uint64_t> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got.push_back((co_await ch.Receive()).Nonce);
            got.push_back((co_await ch.AsyncReceive(asio::use_awaitable)).Nonce);
        },
        asio::detached);
    // No other thread is needed: both receives find a queued solution, the coroutine ends and
    // run() returns.
    io.run();
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 2}));
}

TEST(SolutionChannel, TokenCancellation) {
    SolutionChannel ch;
    CancellationSource source;
    asio::io_context io;
    std::string outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await ch.Receive(source.Token());
                outcome = "received";
            } catch (const OperationCanceledException& e) {
                outcome = e.kind();
            }
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(20ms);
    // Cancelling from a separate thread makes the request cross threads, while the exception is
    // still raised in the coroutine on the runner.
    std::thread([&] { source.Cancel(); }).join();
    runner.join();
    EXPECT_EQ(outcome, "OperationCanceledException");
    // The cancelled reader took nothing: a later solution stays in the channel.
    EXPECT_TRUE(ch.TrySend(Sol(5)));
    // A cancelled waiter still registered would have been handed this solution, leaving the count
    // at 0.
    EXPECT_EQ(ch.Count(), 1u);

    // An already-cancelled token raises at once and leaves queued solutions alone.
    io.restart();
    outcome.clear();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await ch.Receive(source.Token());
            } catch (const OperationCanceledException&) {
                outcome = "cancelled";
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(ch.Count(), 1u);
}

TEST(SolutionChannel, SlotCancellationFromAwaitableOperators) {
    using namespace asio::experimental::awaitable_operators;
    SolutionChannel ch;
    asio::io_context io;
    int winner = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, 10ms);
            // The timer finishes first, at index 1, and the operator then cancels the receive
            // through its cancellation slot. It resumes after both sides have ended, so a receive
            // that ignored the cancellation would keep run() from returning.
            auto r = co_await (ch.AsyncReceive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
            winner = static_cast<int>(r.index());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(winner, 1);
    EXPECT_TRUE(ch.TrySend(Sol(9)));
    EXPECT_EQ(ch.TryReceive()->Nonce, 9u) << "the cancelled waiter is gone";
}

TEST(SolutionChannel, ManyWritersOneReader) {
    SolutionChannel ch;
    asio::io_context io;
    constexpr int kWriters = 4, kEach = 2000;
    std::atomic<int> sent{0}, refused{0};
    std::vector<std::vector<uint64_t>> seen(kWriters);
    CancellationSource stop;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                for (;;) {
                    auto s = co_await ch.Receive(stop.Token());
                    // The upper 32 bits name the writer and the lower 32 its counter: writer 2
                    // sending 5 is 0x200000005 and lands as 5 in seen[2].
                    seen[s.Nonce >> 32].push_back(s.Nonce & 0xFFFFFFFF);
                }
            } catch (const OperationCanceledException&) {
            }
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // A refused send is counted and not repeated. The counter moves on regardless, so
            // refusals leave gaps in a writer's sequence but do not disturb its order.
            for (int k = 0; k < kEach; ++k) (ch.TrySend(Sol((uint64_t(w) << 32) | uint64_t(k))) ? sent : refused)++;
        });
    for (auto& t : writers) t.join();
    // Let the reader drain, then stop it.
    while (ch.Count() > 0) std::this_thread::sleep_for(1ms);
    // An empty queue does not yet mean that the reader has stored the last solution it took, so it
    // gets a moment more.
    std::this_thread::sleep_for(10ms);
    // The reader loops without an end of its own; without the cancellation, run() and the join
    // below would not return.
    stop.Cancel();
    runner.join();
    size_t total = 0;
    for (auto& v : seen) {
        total += v.size();
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "each writer's solutions in order";
    }
    EXPECT_EQ(total, size_t(sent.load()));
    EXPECT_EQ(sent + refused, kWriters * kEach);
}

}  // namespace
}  // namespace quorvane::host
