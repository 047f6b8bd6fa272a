#include "host/stats.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/console.hpp"
#include "base/numbers.hpp"
#include "host/mining.hpp"
#include "host/stats_file.hpp"

namespace quorvane::host {
namespace {

namespace asio = boost::asio;

constexpr int64_t kPeriodMs = 10'000;

class TimerDelay final : public Delay {
public:
    asio::awaitable<void> Until(const Clock& clock, int64_t dueMs, CancellationToken token) const override {
        // The timer lives on a strand of its own, and the cancellation is
        // posted to that strand: Asio objects are not thread-safe, and the
        // token may be cancelled from any thread.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_await asio::co_spawn(strand, Wait(strand, &clock, dueMs, std::move(token)), asio::use_awaitable);
    }

private:
    using Strand = asio::strand<asio::any_io_executor>;

    static asio::awaitable<void> Wait(Strand strand, const Clock* clock, int64_t dueMs, CancellationToken token) {
        auto timer = std::make_shared<asio::steady_timer>(strand);
        for (;;) {
            token.ThrowIfCancellationRequested();
            int64_t left = dueMs - clock->MonotonicMs();
            if (left <= 0) co_return;
            timer->expires_after(std::chrono::milliseconds(left));
            CancellationRegistration registration(token.native(), [strand, timer] {
                asio::post(strand, [timer] { timer->cancel(); });
            });
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
};

}  // namespace

const Delay& SystemDelay() {
    static const TimerDelay* delay = new TimerDelay;
    return *delay;
}

asio::awaitable<void> Mining::Stats(StatsSettings settings, CancellationToken token) {
    if (!settings.clock) settings.clock = environment_.clock;
    const Clock& clock = *settings.clock;
    const Delay& delay = settings.delay ? *settings.delay : SystemDelay();

    // The loop's own elapsed time (not the fee clock).
    const int64_t startTicks = clock.MonotonicTicks();
    std::unique_ptr<StatsFile> file;
    if (settings.StatsPath) file = std::make_unique<StatsFile>(settings, miners_);

    std::exception_ptr error;
    try {
        // A 10-second period on a fixed grid from the start: the first tick
        // 10 s after it. Grid points that pass while a tick is being handled
        // (or while the wait overslept) are coalesced into one tick at once.
        int64_t grid = clock.MonotonicMs() + kPeriodMs;
        int64_t previousHashes = 0;
        double previousTime = 0;
        for (;;) {
            const int64_t before = clock.MonotonicMs();
            if (before >= grid) {
                while (grid <= before) grid += kPeriodMs;
                co_await delay.Until(clock, before, token);  // no wait, but honours cancellation
            } else {
                co_await delay.Until(clock, grid, token);
                grid += kPeriodMs;
            }

            int64_t hashes = 0;
            int64_t lanes = 0;
            for (auto& miner : miners_) {
                hashes += miner->Hashes();
                lanes += miner->Lanes();
            }
            const double t = static_cast<double>(clock.MonotonicTicks() - startTicks) / 1e7;
            const double interval = t - previousTime;
            const double rate = interval > 0 ? static_cast<double>(hashes - previousHashes) / interval : 0.0;
            const int64_t elapsed = static_cast<int64_t>(t);
            Console::Out("STATS elapsed=" + FormatInt(elapsed) + " hashes=" + FormatInt(hashes) +
                         " rate=" + FormatFixed(rate, 2) + " lanes=" + FormatInt(lanes) +
                         " templates=" + FormatInt(Templates.load()) + " submitted=" + FormatInt(Submitted.load()) +
                         " stale=" + FormatInt(Stale.load()) + " accepted=" + FormatInt(Accepted.load()) +
                         " deferred=" + FormatInt(Deferred.load()) + " dropped=" + FormatInt(Dropped.load()));
            if (file) file->Write(this, elapsed, hashes, nullptr, false, rate);
            previousHashes = hashes;
            previousTime = t;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (file) file->Dispose();
    std::rethrow_exception(error);
}

}  // namespace quorvane::host
