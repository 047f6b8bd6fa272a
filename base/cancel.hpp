// Cancellation on std::stop_source semantics: callbacks run synchronously on
// the cancelling thread, and destroying a registration waits for a callback
// that is running on another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/errors.hpp"

namespace quorvane {

class CancellationToken {
public:
    CancellationToken() = default;  // never cancelled
    explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}

    bool IsCancellationRequested() const { return token_.stop_requested(); }
    bool CanBeCanceled() const { return token_.stop_possible(); }
    // Raises OperationCanceledException "The operation was canceled." when cancelled.
    void ThrowIfCancellationRequested() const;
    const std::stop_token& native() const { return token_; }

    // Blocks for up to `duration`; true when woken by cancellation.
    bool WaitFor(std::chrono::nanoseconds duration) const;
    // Like WaitFor, but raises OperationCanceledException when cancelled.
    void Sleep(std::chrono::nanoseconds duration) const;

private:
    std::stop_token token_;
};

// A registered callback; deregisters on destruction.
using CancellationRegistration = std::stop_callback<std::function<void()>>;

class CancellationSource {
public:
    CancellationSource() = default;
    CancellationSource(const CancellationSource&) = delete;
    CancellationSource& operator=(const CancellationSource&) = delete;

    // A child that is cancelled when `parent` is, or by its own Cancel().
    static std::unique_ptr<CancellationSource> Linked(const CancellationToken& parent);

    void Cancel() { source_.request_stop(); }
    bool IsCancellationRequested() const { return source_.stop_requested(); }
    CancellationToken Token() const { return CancellationToken(source_.get_token()); }

private:
    std::stop_source source_;
    std::optional<CancellationRegistration> link_;
};

[[noreturn]] void ThrowCanceled();

}  // namespace quorvane
