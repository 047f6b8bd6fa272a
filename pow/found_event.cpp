#include <algorithm>
#include <thread>

#include "pow/miner.hpp"

namespace quorvane::pow {

struct FoundEvent::Entry {
    Subscription id;
    Handler handler;
    int running = 0;       // invocations in progress, on any thread (under mutex_)
    bool removed = false;  // no new invocation starts once set (under mutex_)
};

namespace {
// The invocations running on this thread, innermost first (a handler may raise
// or unsubscribe in turn). Frames live on the stack, so raising allocates nothing.
struct Frame {
    const void* entry;
    Frame* outer;
};
thread_local Frame* tInvoking = nullptr;

int OwnInvocations(const void* entry) {
    int n = 0;
    for (Frame* f = tInvoking; f; f = f->outer) n += f->entry == entry;
    return n;
}
}  // namespace

void FoundEvent::Publish() {
    snapshot_ = std::make_shared<const std::vector<std::shared_ptr<Entry>>>(entries_);
}

FoundEvent::Subscription FoundEvent::Subscribe(Handler handler) {
    auto entry = std::make_shared<Entry>();
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    entry->id = next_++;
    entries_.push_back(entry);
    Publish();
    return entry->id;
}

void FoundEvent::Unsubscribe(Subscription id) {
    std::unique_lock lock(mutex_);
    auto same = [id](auto& e) { return e->id == id; };
    std::shared_ptr<Entry> entry;
    if (auto it = std::find_if(entries_.begin(), entries_.end(), same); it != entries_.end()) {
        entry = *it;
        entries_.erase(it);
        Publish();
        entry->removed = true;
        if (entry->running > 0) retiring_.push_back(entry);
    } else if (auto r = std::find_if(retiring_.begin(), retiring_.end(), same); r != retiring_.end()) {
        // Already unsubscribed (by the handler itself, say) but still running
        // somewhere: this caller too must not return before it has finished.
        entry = *r;
    } else {
        return;
    }
    // Invocations of this entry on the calling thread are the caller's own
    // frames (a handler unsubscribing itself); wait only for the others.
    const int own = OwnInvocations(entry.get());
    idle_.wait(lock, [&] { return entry->running <= own; });
    if (own == 0) {
        // Release what the handler holds here, not later on a miner thread that
        // still has the entry in its snapshot.
        Handler released = std::move(entry->handler);
        lock.unlock();
    }
}

void FoundEvent::Raise(const Solution& solution) {
    std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = snapshot_;
    }
    if (!snapshot) return;
    for (const auto& entry : *snapshot) {
        {
            std::lock_guard lock(mutex_);
            if (entry->removed) continue;
            ++entry->running;
        }
        Frame frame{entry.get(), tInvoking};
        tInvoking = &frame;
        try {
            entry->handler(solution);
        } catch (...) {
            // Handlers must not raise; an error from one is dropped so the miner
            // thread goes on (and the handler stays subscribed for later solutions).
        }
        tInvoking = frame.outer;
        {
            std::lock_guard lock(mutex_);
            if (--entry->running == 0 && entry->removed) std::erase(retiring_, entry);
            if (entry->removed) idle_.notify_all();
        }
    }
}

}  // namespace quorvane::pow
