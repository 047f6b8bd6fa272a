/*
 * Wakes or throws on a stop request, and ties child sources to a parent token.
 */
#include "base/cancel.hpp"

namespace quorvane {

void ThrowCanceled() { throw errors::Canceled(); }

void CancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) ThrowCanceled();
}

bool CancellationToken::WaitFor(std::chrono::nanoseconds duration) const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The false predicate hides spurious wake-ups, so the result rests on the stop state.
    return cv.wait_for(lock, token_, duration, [] { return false; }) || token_.stop_requested();
}

void CancellationToken::Sleep(std::chrono::nanoseconds duration) const {
    if (WaitFor(duration)) ThrowCanceled();
}

std::unique_ptr<CancellationSource> CancellationSource::Linked(const CancellationToken& parent) {
    auto child = std::make_unique<CancellationSource>();
    auto* raw = child.get();
    // The link deregisters before source_ goes, so raw stays valid; an already cancelled parent
    // cancels the child here.
    child->link_.emplace(parent.native(), std::function<void()>([raw] { raw->Cancel(); }));
    return child;
}

}  // namespace quorvane
