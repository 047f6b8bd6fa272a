#include "pow/miner_threads.hpp"

#include <pthread.h>

#include <latch>

namespace quorvane::pow {
namespace {

// Which miner's thread the current thread is, and its index there.
thread_local const MinerThreads* tOwner = nullptr;
thread_local size_t tIndex = 0;

}  // namespace

MinerThreads::~MinerThreads() { Finish(); }

void MinerThreads::Start(const std::string& name, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    const size_t index = threads_.size();
    // The thread names and marks itself before anything else runs on it, and
    // Start returns only then: what the body does already happens under the
    // name, and the thread is named once the caller goes on.
    std::latch named(1);
    threads_.emplace_back([this, index, &name, &named, body = std::move(body)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        tOwner = this;
        tIndex = index;
        named.count_down();
        body();
        tOwner = nullptr;
    });
    named.wait();
}

std::optional<size_t> MinerThreads::CurrentIndex() const {
    if (tOwner != this) return std::nullopt;
    return tIndex;
}

void MinerThreads::Join(size_t i) {
    // Decided before the lock: a thread skipping itself never waits for a
    // join that is waiting for it.
    if (CurrentIndex() == i) return;
    std::lock_guard lock(mutex_);
    if (i < threads_.size() && threads_[i].joinable()) threads_[i].join();
}

void MinerThreads::JoinOthers() {
    size_t count;
    {
        std::lock_guard lock(mutex_);
        count = threads_.size();
    }
    for (size_t i = 0; i < count; ++i) Join(i);
}

void MinerThreads::Finish() {
    if (auto self = CurrentIndex()) {
        std::lock_guard lock(mutex_);
        if (threads_[*self].joinable()) threads_[*self].detach();
    }
    JoinOthers();
}

}  // namespace quorvane::pow
