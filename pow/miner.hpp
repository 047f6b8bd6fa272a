// The miner interface the host uses on the CPU and GPU miners, and the Found
// event they raise on their own threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pow/work.hpp"

namespace quorvane::pow {

// Subscribing and unsubscribing are safe from any thread at any time.
// Unsubscribe returns only when no invocation of that handler is running on
// another thread and none will start, so the caller may then destroy the
// handler's state; a handler may unsubscribe itself (that call does not wait
// for its own invocation). A handler that throws despite the contract is
// caught and dropped, so a miner thread never dies of it.
class FoundEvent {
public:
    using Handler = std::function<void(const Solution&)>;
    using Subscription = uint64_t;

    FoundEvent() = default;
    FoundEvent(const FoundEvent&) = delete;
    FoundEvent& operator=(const FoundEvent&) = delete;

    Subscription Subscribe(Handler handler);
    void Unsubscribe(Subscription id);
    // Runs every current handler in subscription order on the calling thread.
    void Raise(const Solution& solution);

private:
    struct Entry;
    void Publish();  // under mutex_: a new immutable copy of entries_ for Raise
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<Entry>> entries_;
    // Unsubscribed entries with invocations still running (so a second
    // Unsubscribe of the same id waits for them too).
    std::vector<std::shared_ptr<Entry>> retiring_;
    // What Raise iterates: replaced on every change, so raising copies one pointer.
    std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> snapshot_;
    Subscription next_ = 1;
};

class IMiner {
public:
    virtual ~IMiner() = default;
    // "CPU", or "AMD HIP " + device index; constant for the miner's life.
    virtual std::string Name() const = 0;
    // Lanes the miner runs (0 for a GPU miner that has failed).
    virtual int32_t Lanes() const = 0;
    // Hashes completed since the miner was made; readable without a lock.
    virtual int64_t Hashes() const = 0;
    virtual FoundEvent& Found() = 0;
    // Work::Check first (its error leaves the miner untouched), then the work
    // becomes current; nullopt pauses. ObjectDisposedException after Dispose.
    virtual void SetWork(const std::optional<Work>& work) = 0;
    // Stops the miner's threads, waits for them and releases its memory.
    virtual void Dispose() = 0;
};

}  // namespace quorvane::pow
