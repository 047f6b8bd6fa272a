#include <algorithm>
#include <thread>

#include "pow/miner.hpp"

namespace quorvane::pow {

struct FoundEvent::Entry {
    Subscription id;
    Handler handler;
    int running = 0;       // invocations in progress, on any thread
    bool removed = false;  // no new invocation starts once set
};

namespace {
// The entries this thread is invoking right now (nested raises are possible).
thread_local std::vector<const void*> tInvoking;
}  // namespace

FoundEvent::Subscription FoundEvent::Subscribe(Handler handler) {
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<Entry>();
    entry->id = next_++;
    entry->handler = std::move(handler);
    entries_.push_back(std::move(entry));
    return entries_.back()->id;
}

void FoundEvent::Unsubscribe(Subscription id) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](auto& e) { return e->id == id; });
    if (it == entries_.end()) return;
    std::shared_ptr<Entry> entry = *it;
    entries_.erase(it);
    entry->removed = true;
    // Invocations of this entry on the calling thread are the caller's own
    // frames; wait only for the others.
    int own = static_cast<int>(std::count(tInvoking.begin(), tInvoking.end(), entry.get()));
    idle_.wait(lock, [&] { return entry->running <= own; });
}

void FoundEvent::Raise(const Solution& solution) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = entries_;
    }
    for (auto& entry : snapshot) {
        {
            std::lock_guard lock(mutex_);
            if (entry->removed) continue;
            ++entry->running;
        }
        tInvoking.push_back(entry.get());
        try {
            entry->handler(solution);
        } catch (...) {
            // Handlers must not raise; one that does is dropped for this solution
            // rather than taking the miner thread down.
        }
        tInvoking.pop_back();
        {
            std::lock_guard lock(mutex_);
            --entry->running;
            idle_.notify_all();
        }
    }
}

}  // namespace quorvane::pow
