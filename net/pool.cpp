// The pool client's outer loop: the account of each connection, the end of a
// fee connection once the owed time is served, the report of a failure with
// the TLS hint, the pause before the next attempt and the fee back-off.
#include "net/pool.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "host/mining.hpp"
#include "host/options.hpp"
#include "net/pool_client.hpp"

namespace quorvane::net {
namespace asio = boost::asio;

asio::awaitable<void> Pool::Run(host::Options& options, host::Mining& mining, CancellationToken token) {
    PoolAccount account{options.PoolUrl, options.Address, options.PoolWorker};
    co_await Run(std::move(account), mining, std::move(token), PoolSeams{});
}

asio::awaitable<void> Pool::Run(PoolAccount account, host::Mining& mining, CancellationToken token, PoolSeams seams) {
    // The URL once; a failure here ends the run and is not retried.
    PoolEndpoint endpoint = ParsePoolUrl(account.Url);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The client lives in this coroutine's frame and is awaited to its end below, so the
    // references its coroutines hold stay valid. The endpoint was parsed first because the account
    // is moved away here.
    PoolClient client(std::move(account), std::move(endpoint), mining, std::move(token), seams);
    co_await asio::co_spawn(strand, client.Run(), asio::use_awaitable);
}

PoolClient::PoolClient(PoolAccount account, PoolEndpoint endpoint, host::Mining& mining, CancellationToken token,
                       PoolSeams seams)
    : account_(std::move(account)),
      endpoint_(std::move(endpoint)),
      mining_(mining),
      token_(std::move(token)),
      seams_(seams),
      delay_(seams.delay ? *seams.delay : host::SystemDelay()) {}

int64_t PoolClient::Now() const { return mining_.ClockSource().MonotonicMs(); }

// Decides the account of a new attempt, and the session loop compares it with the running
// attempt's account to know when to switch. feeDueTick_ starts at 0, so only a failed fee attempt
// holds the fee back.
bool PoolClient::FeeAccountDue() const { return mining_.Fee() && Now() >= feeDueTick_; }

asio::awaitable<void> PoolClient::Run() {
    executor_ = co_await asio::this_coro::executor;
    while (!token_.IsCancellationRequested()) co_await Attempt();
}

asio::awaitable<void> PoolClient::Attempt() {
    PoolAttempt attempt;
    attempt.isFee = FeeAccountDue();
    // The exception is carried out of the handler because a coroutine cannot co_await inside a
    // catch block, and the pause below has to.
    std::exception_ptr error;
    try {
        std::shared_ptr<PoolConnection> stream = co_await PoolConnection::Open(endpoint_, token_, seams_.connectBudget);
        attempt.connecting = false;
        // A completed connect resets the count, so the TLS hint needs two connect failures in a
        // row.
        tlsFailures_ = 0;
        co_await Session(attempt, std::move(stream));
    } catch (...) {
        error = std::current_exception();
    }

    if (error) {
        bool cancellation = false;
        std::string message;
        try {
            std::rethrow_exception(error);
        } catch (const OperationCanceledException& e) {
            cancellation = true;
            message = e.message();
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "An unknown error ended the connection.";
        }

        // Served fee time also arrives as an error, since cancelling the session closes the stream
        // under its read. The run's token is tested first because cancelling the run can set
        // feeEnded too.
        if (!token_.IsCancellationRequested() && attempt.feeEnded.load()) {
            // The owed fee time was served: a quiet end, straight to the next attempt.
            attempt.pending.clear();
        } else if (cancellation && token_.IsCancellationRequested()) {
            // The rethrow skips the FinishAttempt at the end of this function, so it is called
            // here; the same holds after a cancelled pause.
            FinishAttempt(attempt);
            std::rethrow_exception(error);
        } else {
            Console::Out("POOL waiting: " + EscapeOutside(message));
            if (attempt.connecting && endpoint_.Tls()) {
                ++tlsFailures_;
                if (tlsFailures_ >= 2 && !tlsHintShown_) {
                    tlsHintShown_ = true;
                    Console::Out("POOL TLS failed repeatedly. To use unencrypted TCP explicitly, set --pool-url "
                                 "stratum+tcp://" +
                                 endpoint_.Host + ":3333");
                }
            }
            if (attempt.isFee) {
                // The wait is set from the current back-off before that doubles: failures in a row
                // hold the fee for 2, 4, 8, 16, 32 and then 60 seconds. A job on a fee connection
                // resets it to 2.
                feeDueTick_ = Now() + feeBackoffMs_;
                feeBackoffMs_ = std::min(2 * feeBackoffMs_, 60000);
                Console::Out("FEE account waiting, user work continues and unpaid fee time is retained");
            }
            std::exception_ptr pause;
            try {
                co_await delay_.Until(mining_.ClockSource(), Now() + 2000, token_);
            } catch (...) {
                pause = std::current_exception();
            }
            if (pause) {
                FinishAttempt(attempt);
                std::rethrow_exception(pause);
            }
        }
    }
    FinishAttempt(attempt);
}

// Submits still pending here will get no answer, so three of them add 3 to Dropped. Ends that
// should not count them clear the set beforehand.
void PoolClient::FinishAttempt(PoolAttempt& attempt) {
    mining_.Dropped.fetch_add(static_cast<int64_t>(attempt.pending.size()));
    attempt.pending.clear();
    mining_.Jobs().Clear();
    mining_.Suspend();
}

// Runs beside the fee session's loop and cancels the session once nothing is owed. The remainder
// is read again after each wait, as it may not have run down by then.
asio::awaitable<void> PoolClient::EndFee(std::shared_ptr<CancellationSource> session,
                                         std::shared_ptr<SessionTasks> tasks) {
    try {
        for (double remaining = mining_.FeeRemaining(); remaining > 0; remaining = mining_.FeeRemaining()) {
            // Seconds become milliseconds rounded up, so 1.2345 waits 1235 ms. The minimum of 1
            // keeps the loop from spinning without a pause.
            const auto wait = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(remaining * 1000)));
            co_await delay_.Until(mining_.ClockSource(), Now() + wait, session->Token());
        }
        session->Cancel();
    } catch (...) {
        // The session ended first: its end ignores this task's cancellation.
    }
    // Reached on both paths, because WaitForTasks does not let the session end while this flag is
    // set.
    tasks->endingFee = false;
    tasks->Wake();
}

}  // namespace quorvane::net
