#include "host/stats.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/options.hpp"
#include "host/tune_file.hpp"
#include "host/version.hpp"

namespace quorvane::host {
namespace {

namespace asio = boost::asio;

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

StatsSettings StatsSettingsOf(const Options& o) {
    StatsSettings s;
    s.StatsPath = o.StatsPath;
    s.Mode = o.Mode;
    s.PoolUrl = o.PoolUrl;
    s.PoolWorker = o.PoolWorker;
    s.Address = o.Address;
    s.ThreadsOption = o.ThreadsOption.has_value();
    s.GpuLanesOption = o.GpuLanesOption.has_value();
    s.DepthOption = o.DepthOption.has_value();
    s.Tuned = o.Tuned;
    s.Threads = o.Threads;
    s.GpuLanes = o.GpuLanes;
    s.Depth = o.Depth;
    for (const GpuDevice& d : o.SupportedDevices) s.SupportedDevices.push_back(StatsDevice{d.Device, d.Name});
    s.MinerVersion = VersionText();
    s.CpuName = Calibration::CpuModel();
    return s;
}

StatsSnapshot StatsSnapshot::Of(const StatsSettings& settings) {
    StatsSnapshot s;
    s.Address = settings.Address;
    s.Threads = settings.Threads;
    s.GpuLanes = settings.GpuLanes;
    s.Depth = settings.Depth;
    if (settings.ThreadsOption || settings.GpuLanesOption || settings.DepthOption)
        s.Source = PlanSource::Manual;
    else if (settings.Tuned)
        s.Source = PlanSource::Saved;
    return s;
}

}  // namespace quorvane::host
