#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pow/miner.hpp"

using namespace quorvane::pow;
using namespace std::chrono_literals;

namespace {
Solution Sol(uint64_t nonce) { return Solution{7, nonce, std::vector<uint8_t>(32, 0)}; }

template <class Pred>
void WaitFor(Pred pred) {
    while (!pred()) std::this_thread::sleep_for(1ms);
}
}  // namespace

// The caller of Unsubscribe may destroy the handler's state as soon as it
// returns; a handler still running on a miner thread must have finished by then.
TEST(FoundEvent, UnsubscribeWaitsForARunningHandlerOnAnotherThread) {
    FoundEvent found;
    auto state = std::make_unique<std::vector<uint64_t>>();
    std::atomic<bool> entered{false}, release{false}, unsubscribed{false};
    auto* raw = state.get();
    auto id = found.Subscribe([&, raw](const Solution& s) {
        entered = true;
        WaitFor([&] { return release.load(); });
        std::this_thread::sleep_for(20ms);
        raw->push_back(s.Nonce);  // touches the state the unsubscriber destroys
    });
    std::thread miner([&] { found.Raise(Sol(5)); });
    WaitFor([&] { return entered.load(); });

    std::thread host([&] {
        found.Unsubscribe(id);
        unsubscribed = true;
        state.reset();  // a data race (TSan) or use-after-free (ASan) if the handler still ran
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(unsubscribed.load()) << "Unsubscribe returned while the handler was running";
    release = true;
    host.join();
    miner.join();
    EXPECT_TRUE(unsubscribed.load());
    EXPECT_EQ(state, nullptr);

    // Once unsubscribed, no invocation starts.
    found.Raise(Sol(6));
}

TEST(FoundEvent, HandlerUnsubscribingItselfDoesNotDeadlock) {
    FoundEvent found;
    int calls = 0, others = 0;
    FoundEvent::Subscription self = 0;
    self = found.Subscribe([&](const Solution&) {
        ++calls;
        found.Unsubscribe(self);  // would wait for itself forever if not recognised
    });
    found.Subscribe([&](const Solution&) { ++others; });
    found.Raise(Sol(1));
    found.Raise(Sol(2));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(others, 2);
}

// The handler unsubscribes itself and goes on running; the host's own
// Unsubscribe of the same id must still wait for it before the state goes.
TEST(FoundEvent, SecondUnsubscribeWaitsForAHandlerThatUnsubscribedItself) {
    FoundEvent found;
    auto state = std::make_unique<int>(0);
    auto* raw = state.get();
    std::atomic<bool> selfDone{false}, release{false}, unsubscribed{false};
    FoundEvent::Subscription id = 0;
    std::atomic<FoundEvent::Subscription> published{0};
    id = found.Subscribe([&, raw](const Solution&) {
        found.Unsubscribe(published.load());
        selfDone = true;
        WaitFor([&] { return release.load(); });
        std::this_thread::sleep_for(20ms);
        *raw = 1;
    });
    published = id;
    std::thread miner([&] { found.Raise(Sol(1)); });
    WaitFor([&] { return selfDone.load(); });
    std::thread host([&] {
        found.Unsubscribe(id);
        unsubscribed = true;
        state.reset();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(unsubscribed.load()) << "returned while the handler was still running";
    release = true;
    host.join();
    miner.join();
    EXPECT_TRUE(unsubscribed.load());
}

TEST(FoundEvent, ThrowingHandlerIsDroppedAndTheRestStillRun) {
    FoundEvent found;
    std::vector<std::string> seen;
    found.Subscribe([&](const Solution& s) {
        seen.push_back("a" + std::to_string(s.Nonce));
        throw std::runtime_error("handler broke its contract");
    });
    found.Subscribe([&](const Solution& s) { seen.push_back("b" + std::to_string(s.Nonce)); });
    found.Subscribe(FoundEvent::Handler{});  // an empty function throws bad_function_call
    EXPECT_NO_THROW(found.Raise(Sol(1)));
    EXPECT_NO_THROW(found.Raise(Sol(2)));
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

TEST(FoundEvent, RaisesInSubscriptionOrderAndIgnoresUnknownIds) {
    FoundEvent found;
    found.Raise(Sol(0));  // no subscriber: harmless
    std::vector<int> order;
    auto a = found.Subscribe([&](const Solution&) { order.push_back(1); });
    found.Subscribe([&](const Solution&) { order.push_back(2); });
    found.Unsubscribe(12345);
    found.Raise(Sol(1));
    found.Unsubscribe(a);
    found.Unsubscribe(a);
    // A handler subscribed from inside a raise runs from the next raise on.
    found.Subscribe([&](const Solution&) {
        order.push_back(3);
        static bool once = false;
        if (!once) {
            once = true;
            found.Subscribe([&](const Solution&) { order.push_back(4); });
        }
    });
    found.Raise(Sol(2));
    found.Raise(Sol(3));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 2, 3, 2, 3, 4}));
}

// Several miner threads raising while the host subscribes and unsubscribes:
// every handler's state is freed right after its Unsubscribe returns.
TEST(FoundEvent, ConcurrentRaisesAndSubscriptionChurn) {
    FoundEvent found;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> total{0};
    std::vector<std::thread> miners;
    for (int t = 0; t < 4; ++t)
        miners.emplace_back([&, t] {
            for (uint64_t n = 0; !stop.load(); ++n) found.Raise(Sol(n * 4 + t));
        });
    // At least 300 rounds, and on until some handler has run on a miner thread
    // (on a loaded machine the miners may start late); the deadline is a hang guard.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int round = 0; round < 300 || (total.load() == 0 && std::chrono::steady_clock::now() < deadline); ++round) {
        auto counter = std::make_unique<std::atomic<int64_t>>(0);
        auto* p = counter.get();
        auto id = found.Subscribe([p, &total](const Solution&) {
            p->fetch_add(1, std::memory_order_relaxed);  // freed right after Unsubscribe
            total.fetch_add(1, std::memory_order_relaxed);
        });
        std::this_thread::sleep_for(100us);
        found.Unsubscribe(id);
        counter.reset();
    }
    stop = true;
    for (auto& m : miners) m.join();
    EXPECT_GT(total.load(), 0);
}
