#include "host/solution_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>

namespace quorvane::host {

SolutionChannel::~SolutionChannel() = default;

bool SolutionChannel::TrySend(const pow::Solution& solution) {
    std::unique_lock lock(mutex_);
    if (!waiters_.empty()) {
        std::unique_ptr<Waiter> waiter = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        waiter->Complete({}, solution);
        return true;
    }
    if (count_ == kCapacity) return false;
    pow::Solution& slot = ring_[(head_ + count_) % kCapacity];
    slot.Epoch = solution.Epoch;
    slot.Nonce = solution.Nonce;
    slot.Hash.assign(solution.Hash.begin(), solution.Hash.end());
    ++count_;
    return true;
}

pow::Solution SolutionChannel::PopLocked() {
    pow::Solution s = ring_[head_];  // a copy: the slot keeps its buffer for the next write
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return s;
}

std::optional<pow::Solution> SolutionChannel::TryReceive() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    return PopLocked();
}

size_t SolutionChannel::Count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void SolutionChannel::Cancel(uint64_t id) {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if ((*it)->id == id) {
                waiter = std::move(*it);
                waiters_.erase(it);
                break;
            }
        }
    }
    if (waiter) waiter->Complete(boost::asio::error::operation_aborted, {});
}

boost::asio::awaitable<pow::Solution> SolutionChannel::Receive(CancellationToken cancel) {
    cancel.ThrowIfCancellationRequested();
    if (auto s = TryReceive()) co_return std::move(*s);

    auto state = std::make_shared<ReceiveState>();
    // The callback runs on the cancelling thread; it only marks the state and
    // takes the waiter out under the channel's mutex, whose completion is then
    // posted to this coroutine's executor.
    CancellationRegistration registration(cancel.native(), [this, state] {
        uint64_t id;
        {
            std::lock_guard lock(state->mutex);
            state->cancelled = true;
            id = state->id;
        }
        if (id != 0) Cancel(id);
    });
    // Named locals rather than temporaries inside the co_await expression:
    // g++ 12 mishandles the lifetime of non-trivial temporaries there.
    auto initiation = [this, state](auto handler) {
        auto keep = state;  // the initiation object may go away once the waiter is visible
        Start(std::move(handler), keep);
    };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::tuple<boost::system::error_code, pow::Solution> result =
        co_await boost::asio::async_initiate<decltype(token), Signature>(std::move(initiation), token);
    auto& [ec, solution] = result;
    if (ec) ThrowCanceled();
    co_return std::move(solution);
}

}  // namespace quorvane::host
