// The threads of one miner. Found handlers run on them, and a handler may
// dispose its own miner: its thread cannot wait for itself, so it is left to
// end by itself once the handler returns, and the owner joins it later (the
// miner's destructor calls Finish). The CPU and the GPU miner share this rule.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::pow {

class MinerThreads {
public:
    MinerThreads() = default;
    ~MinerThreads();  // Finish
    MinerThreads(const MinerThreads&) = delete;
    MinerThreads& operator=(const MinerThreads&) = delete;

    // Starts the next thread, named `name` (cut to the system's 15 bytes), to
    // run `body`, and returns once the thread carries the name.
    // std::system_error when the system makes no more threads.
    void Start(const std::string& name, std::function<void()> body);

    // The index of the calling thread among these, none on any other thread.
    std::optional<size_t> CurrentIndex() const;

    // Waits for thread i to end, unless it is the calling thread or was joined already.
    void Join(size_t i);
    // Join for every thread: all but the calling one.
    void JoinOthers();
    // Joins every thread still there. Called on one of them (a handler that
    // destroys its own miner, which it must not do) that one is detached
    // instead, since a thread cannot wait for itself.
    void Finish();

private:
    std::mutex mutex_;  // joins of one thread never run at once
    std::vector<std::thread> threads_;
};

}  // namespace quorvane::pow
