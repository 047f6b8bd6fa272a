// The bounded channel that carries found solutions from the miner threads to
// the network client.
//
// Many writers, one or more readers, first in first out, 64 entries. Writers
// (miner threads) never wait: TrySend fails at once on a full channel and
// never evicts. Readers take an entry without waiting (TryReceive) or wait for
// one asynchronously (AsyncReceive / Receive). A waiting reader is completed
// through its own executor (the completion is posted there), so the
// consumer's code never runs on the miner thread that sent the solution.
// Nothing ever completes or closes the channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/cancel.hpp"
#include "pow/work.hpp"

namespace quorvane::host {

class SolutionChannel {
public:
    static constexpr size_t kCapacity = 64;
    using Signature = void(boost::system::error_code, pow::Solution);

    SolutionChannel() = default;
    SolutionChannel(const SolutionChannel&) = delete;
    SolutionChannel& operator=(const SolutionChannel&) = delete;
    // Pending waiters are destroyed without being completed.
    ~SolutionChannel();

    // Non-blocking write from any thread: hands a copy of the solution to a
    // waiting reader (posting its completion) or copies it into a free slot
    // (whose buffer is reused); false when 64 are queued, without copying.
    bool TrySend(const pow::Solution& solution);
    // Non-blocking read.
    std::optional<pow::Solution> TryReceive();
    size_t Count() const;

    // Waits until a solution is there. Completes with the solution, or with
    // boost::asio::error::operation_aborted when cancelled through the
    // handler's cancellation slot (terminal, partial or total). The completion
    // always runs through the handler's associated executor, and the wait
    // keeps that executor's work count up. Emit slot cancellation from the
    // handler's executor (a strand on a multi-threaded pool), as with any
    // Asio object.
    template <typename CompletionToken>
    auto AsyncReceive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, Signature>(
            [this](auto handler) { Start(std::move(handler), nullptr); }, token);
    }

    // The awaitable form the network clients use: returns the next solution,
    // or raises OperationCanceledException when `cancel` is cancelled (also
    // when it already was) or the coroutine's cancellation slot fires.
    boost::asio::awaitable<pow::Solution> Receive(CancellationToken cancel = {});

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // Posts the completion to the waiter's executor; called once.
        virtual void Complete(boost::system::error_code ec, pow::Solution solution) = 0;
        uint64_t id = 0;
    };

    template <typename Handler>
    struct WaiterFor final : Waiter {
        explicit WaiterFor(Handler h)
            : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
        void Complete(boost::system::error_code ec, pow::Solution solution) override {
            auto executor = work.get_executor();
            boost::asio::post(executor, [h = std::move(handler), ec, s = std::move(solution)]() mutable {
                auto slot = boost::asio::get_associated_cancellation_slot(h);
                if (slot.is_connected()) slot.clear();
                std::move(h)(ec, std::move(s));
            });
            work.reset();
        }
        Handler handler;
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
    };

    // Cancels one waiting reader through its cancellation slot.
    struct SlotCancel {
        SolutionChannel* channel;
        uint64_t id;
        void operator()(boost::asio::cancellation_type type) {
            if (type != boost::asio::cancellation_type::none) channel->Cancel(id);
        }
    };

    // A cancellation that may arrive before the waiter is registered.
    struct ReceiveState {
        std::mutex mutex;
        uint64_t id = 0;
        bool cancelled = false;
    };

    template <typename Handler>
    void Start(Handler handler, const std::shared_ptr<ReceiveState>& state) {
        auto waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler));
        std::unique_lock lock(mutex_);
        if (count_ > 0) {
            pow::Solution s = PopLocked();
            lock.unlock();
            waiter->Complete({}, std::move(s));
            return;
        }
        if (state) {
            std::lock_guard stateLock(state->mutex);
            if (state->cancelled) {
                lock.unlock();
                waiter->Complete(boost::asio::error::operation_aborted, {});
                return;
            }
            state->id = nextId_;
        }
        waiter->id = nextId_++;
        // The slot handler is installed before the waiter becomes visible, so
        // a completion on another thread (which clears the slot) comes after it.
        auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler);
        if (slot.is_connected()) slot.template emplace<SlotCancel>(SlotCancel{this, waiter->id});
        waiters_.push_back(std::move(waiter));
    }

    void Cancel(uint64_t id);
    pow::Solution PopLocked();

    mutable std::mutex mutex_;
    std::array<pow::Solution, kCapacity> ring_;
    size_t head_ = 0;   // index of the oldest queued solution
    size_t count_ = 0;  // queued solutions
    std::deque<std::unique_ptr<Waiter>> waiters_;  // oldest first; only while count_ == 0
    uint64_t nextId_ = 1;
};

}  // namespace quorvane::host
