// The solo loop's test rig: the real coordinator over fake miners on a fake
// clock, the scripted node, and a delay that lets the loop run on virtual
// time only as far as the test says.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/hex.hpp"
#include "host/async.hpp"
#include "host/mining.hpp"
#include "host/options.hpp"
#include "net/solo.hpp"
#include "node_peer.hpp"
#include "tests/host/mining_fakes.hpp"

namespace quorvane::net::testing {

namespace asio = boost::asio;
using host::testing::ConsoleCapture;
using host::testing::FakeClock;
using host::testing::FakeMiner;
using quorvane::testing::TempDir;

// Waits complete, moving the fake clock to their due time, as long as that
// time is not past the test's limit; a wait beyond it holds until the limit
// moves. RunUntil(t) thus lets the loop run to virtual time t and returns once
// the loop holds in a later wait, with everything before it done.
class SteppedDelay final : public host::Delay {
public:
    explicit SteppedDelay(FakeClock& clock) : clock_(clock), limit_(clock.MonotonicMs()) {}

    asio::awaitable<void> Until(const Clock&, int64_t dueMs, CancellationToken token) const override {
        auto executor = co_await asio::this_coro::executor;
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(dueMs - clock_.MonotonicMs());
        }
        asio::steady_timer timer(executor);
        for (;;) {
            token.ThrowIfCancellationRequested();
            {
                std::lock_guard lock(mutex_);
                if (dueMs <= limit_) {
                    pending_.reset();
                    break;
                }
                pending_ = dueMs;
            }
            changed_.notify_all();
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        const int64_t now = clock_.MonotonicMs();
        if (dueMs > now) clock_.AdvanceMs(dueMs - now);
        // The other tasks of the strand get their turn at every wait.
        co_await asio::post(executor, asio::use_awaitable);
    }

    // Lets the loop run to virtual time `ms` and waits until it holds beyond it.
    void RunUntil(int64_t ms) {
        std::unique_lock lock(mutex_);
        limit_ = ms;
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return pending_ && *pending_ > limit_; }))
            throw std::runtime_error("the solo loop did not reach a wait past the limit");
    }
    // The same, `ms` further than the clock is now.
    void RunFor(int64_t ms) { RunUntil(clock_.MonotonicMs() + ms); }
    // The lengths of the waits so far.
    std::vector<int64_t> Waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    // Blocks until the loop holds in a wait (after its start, or a cancel test).
    void WaitHeld() { RunUntil(limit_); }

private:
    FakeClock& clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<int64_t> waits_;
    mutable std::optional<int64_t> pending_;
    int64_t limit_;
};

inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A template reply: a 92-byte header whose bytes 12..43 are the tip seeded by
// `tip`, a 32-byte target, the id, the expiry and the reward address.
struct Template {
    uint8_t tip = 1;
    std::optional<std::string> id = std::string("t1");
    int64_t expires = 0;
    std::optional<std::string> reward = std::string("Kreward");
    bool upper = false;  // hex digits in capitals

    std::vector<uint8_t> Header() const {
        std::vector<uint8_t> h = Bytes(92, 3);
        for (size_t i = 0; i < 32; ++i) h[12 + i] = static_cast<uint8_t>(tip * 31 + i);
        return h;
    }
    std::string TipHex() const {
        auto h = Header();
        return ToHex(std::span<const uint8_t>(h.data() + 12, 32));
    }
    JsonNode Json() const {
        JsonNode t = JsonNode::Object();
        t.Set("header_base", ToHex(Header(), upper));
        t.Set("template_id", id ? JsonNode(*id) : JsonNode());
        t.Set("target", ToHex(Bytes(32, 9), upper));
        t.Set("template_expires_at_unix_ms", expires);
        if (reward) t.Set("reward_address_used", *reward);
        return t;
    }
    JsonNode Reply() const { return testing::Reply(200, Json().ToJson()); }
};

inline const char* kMainnetGenesis = "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000";

struct SoloRig {
    SoloRig() {
        host::MiningEnvironment env;
        env.clock = &clock;
        mining = std::make_unique<host::Mining>(host::Mining::Miners{cpu, gpu}, env);
        mining->Listen();
        options.ApiUrl = node.Url();
        options.CookiePath = dir.Write("api.cookie", "tok");
        settings.delay = &delay;
        node.Route("/api/block/0", Reply(200, std::string(R"({"hash":")") + kMainnetGenesis + "\"}"));
        node.Route("/api/mining/blocktemplate", Template{}.Reply());
        node.Route("/api/mining/renewtemplate", Reply(200, R"({"template_expires_at_unix_ms":0})"));
        start = clock.MonotonicMs();
    }
    ~SoloRig() { Stop(); }

    // Runs Solo::Run on its own thread; returns once the first pass has ended
    // (at once when `held` is false).
    void Start(bool held = true) {
        thread = std::thread([this] {
            asio::io_context io;
            asio::co_spawn(io, Solo::Run(options, *mining, source.Token(), settings), [this](std::exception_ptr e) {
                std::lock_guard lock(mutex);
                outcome = e ? KindName(e) : "none";
            });
            io.run();
        });
        if (held) delay.WaitHeld();
    }
    // Cancels the run and returns how it ended.
    std::string Stop() {
        source.Cancel();
        if (thread.joinable()) thread.join();
        std::lock_guard lock(mutex);
        return outcome;
    }

    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : console.Out())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    size_t Templates() { return node.CountTo("/api/mining/blocktemplate"); }
    int64_t Now() const { return clock.MonotonicMs(); }

    ConsoleCapture console;
    NodePeer node;
    TempDir dir;
    FakeClock clock;
    SteppedDelay delay{clock};
    std::shared_ptr<FakeMiner> cpu = std::make_shared<FakeMiner>("CPU", 4);
    std::shared_ptr<FakeMiner> gpu = std::make_shared<FakeMiner>("AMD HIP 0", 1);
    std::unique_ptr<host::Mining> mining;
    host::Options options;
    SoloSettings settings;
    CancellationSource source;
    int64_t start = 0;
    std::thread thread;
    std::mutex mutex;
    std::string outcome = "running";
};

}  // namespace quorvane::net::testing
