/*
 * Runs a device's miner over known vectors one at a time and turns the outcome into a single
 * record. Each vector is a handshake: the found handler, running on a miner thread, stores the
 * solution under a mutex and posts a timer cancel to the strand, where the coroutine waits on that
 * timer. Solution, token and timeout therefore all end the same wait, and what the coroutine finds
 * afterwards decides the result. The miner is disposed only after the last handler is removed.
 */
#include "probe/correctness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/errors.hpp"
#include "base/hex.hpp"
#include "base/numbers.hpp"
#include "host/async.hpp"

namespace quorvane::probe::Probe {
namespace asio = boost::asio;

const std::vector<std::string>& KnownAnswerHeaders() {
    static const std::vector<std::string> headers{
        "0b30557a9fc4e90e33587da2c7ec11365b80a5caef14395e83a8cdf2173c6186abd0f51a3f6489aed3f81d42678cb1d6fb20456a8fb4"
        "d9fe23486d92b7dc01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32",
        "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0dfdedddcdbdad9d8d7d6d5d4d3d2d1d0cfcecdcccbca"
        "c9c8c7c6c5c4c3c2c1c0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0afaeadacabaaa9a8a7a6a5a4",
        "2972bb044d96df2871ba034c95de2770b9024b94dd266fb8014a93dc256eb7004992db246db6ff4891da236cb5fe4790d9226bb4fd46"
        "8fd8216ab3fc458ed72069b2fb448dd61f68b1fa438cd51e67b0f9428bd41d66aff8418ad31c",
        "a5a4a7a6a1a0a3a2adacafaea9a8abaab5b4b7b6b1b0b3b2bdbcbfbeb9b8bbba85848786818083828d8c8f8e89888b8a959497969190"
        "93929d9c9f9e99989b9ae5e4e7e6e1e0e3e2edecefeee9e8ebeaf5f4f7f6f1f0f3f2fdfcfffe",
    };
    return headers;
}

const std::vector<KnownVector>& KnownVectors() {
    static const std::vector<KnownVector> vectors{
        {"4894500748b656003db2bb542508e64857a5fcc7a79fda0b53310118e6950770", 0, 0},
        {"41eb2cfe9cf79f1b7f5780c4683c4effff4bc7102901f46b949cb2312f3b2cae", 1, 0},
        {"70468b437d085205a27b6afc1d0423a6695d23027e1e7059c7098642c424a8d7", 250, 1},
        {"97bcc5a850c997178f9cae1c75e6fdcd41863fd3781b0f85d311e7ed5065c315", 251, 1},
        {"f72c8ab03124aa61f29991a9a98544e36716f95f9388e63e7e668b1c12caa731", 500, 2},
        {"497bce077665080b7d05874041f0429c907c3b67a8a4811c62f518f63a1dbf9c", 501, 2},
        {"d4fc5feb77671356018778eb83e0a7caf2f4c1f9309268405c0037676ca3fec4", 750, 3},
        {"f791373b8e00ad6866f8b18a947867010fedbcdd300223f7418ed18b4149a32a", 751, 3},
    };
    return vectors;
}

namespace {

// One vector's one-shot result. The miner thread only stores the solution and
// posts the wake-up to the check's strand, so the check never continues (or
// disposes the miner) on the miner's thread.
struct Waiter {
    explicit Waiter(asio::strand<asio::any_io_executor> strand) : strand(strand), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::mutex mutex;
    std::optional<pow::Solution> solution;
};

// The pointer must not be null, since rethrow_exception requires a real exception; the caller
// tests that first.
bool IsCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCanceledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Removes the handler on every way out of its scope, also when SetWork throws or the coroutine
// returns early.
struct Subscription {
    pow::IMiner& miner;
    pow::FoundEvent::Subscription id;
    ~Subscription() { miner.Found().Unsubscribe(id); }
};

asio::awaitable<std::vector<uint8_t>> Mine(pow::IMiner& miner, const pow::Work& work,
                                          asio::strand<asio::any_io_executor> strand,
                                          std::chrono::milliseconds timeout, const CancellationToken& token) {
    // Shared with the handler and the posted cancel, which may still run after this coroutine has
    // gone on.
    auto waiter = std::make_shared<Waiter>(strand);
    const uint64_t epoch = work.Epoch, nonce = work.NonceStart;
    {
        Subscription subscription{miner, miner.Found().Subscribe([waiter, epoch, nonce](const pow::Solution& s) {
                                      // The target lets every tag through, so other nonces may be
                                      // reported too, and a late report may belong to an earlier
                                      // vector. Vector 1 waits for epoch 2 and nonce 1; nonce 1 of
                                      // epoch 1 is ignored.
                                      if (s.Epoch != epoch || s.Nonce != nonce) return;
                                      std::lock_guard lock(waiter->mutex);
                                      if (waiter->solution) return;
                                      waiter->solution = s;
                                      asio::post(waiter->strand, [waiter] { waiter->timer.cancel(); });
                                  })};
        // Comes after the subscription, so a solution found at once is not missed.
        miner.SetWork(work);
        waiter->timer.expires_after(timeout);
        // The timer's executor is the check's strand, so the cancel is posted there.
        host::CancelBridge cancelOnToken(token, waiter->timer);
        {
            // A cancel that ran before the wait began would wake nothing, so a solution stored by
            // now is returned directly. One stored later posts its cancel to the strand, which
            // this coroutine occupies until it suspends in the wait, so that wake-up is not lost.
            std::lock_guard lock(waiter->mutex);
            if (waiter->solution) co_return waiter->solution->Hash;
        }
        token.ThrowIfCancellationRequested();
        boost::system::error_code ignored;
        // Expiry and cancel both just end the wait; the error code is dropped because the state
        // checked below tells the cases apart.
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    std::lock_guard lock(waiter->mutex);
    // A solution wins over a cancellation or a timeout that came at the same moment.
    if (waiter->solution) co_return waiter->solution->Hash;
    token.ThrowIfCancellationRequested();
    throw errors::TimedOut();
}

asio::awaitable<Correctness> VerifyOnStrand(asio::strand<asio::any_io_executor> strand, std::string label,
                                            MinerFactoryFn factory, CancellationToken token,
                                            std::vector<KnownVector> vectors, std::chrono::milliseconds timeout,
                                            std::vector<std::string> headers) {
    const auto total = static_cast<int32_t>(vectors.size());
    int32_t passed = 0;
    std::shared_ptr<pow::IMiner> miner;
    std::exception_ptr error;
    std::optional<Correctness> result;
    try {
        miner = factory();
        if (!miner) throw InvalidOperationException("The miner factory made no miner.");
        // Stops at the first mismatch: if vector 2 of the eight differs, the record says 2 passed
        // of 8.
        for (int32_t i = 0; i < total && !result; ++i) {
            const KnownVector& vector = vectors[i];
            pow::Work work;
            work.Epoch = static_cast<uint64_t>(i) + 1;
            // A header index outside the list throws here and ends as a failed record.
            work.Header = FromHex(headers.at(vector.HeaderIndex)).value();
            work.Target.assign(pow::kTargetSize, 0xFF);
            work.NonceStart = vector.Nonce;
            std::vector<uint8_t> tag = co_await Mine(*miner, work, strand, timeout, token);
            if (tag != FromHex(vector.Hash).value())
                result = Correctness{label, "failed", passed, total, "Vector " + FormatInt(i) + " hash mismatch"};
            else
                ++passed;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (miner) {
        try {
            miner->Dispose();
        } catch (...) {
            // A failing Dispose counts only when nothing went wrong before it, so it never hides a
            // mismatch; after eight matches it gives a failed record with 8 of 8 passed.
            if (!error && !result) error = std::current_exception();
        }
    }
    if (error) {
        // A cancellation raised while the token is not cancelled becomes a failed record like
        // other errors.
        if (IsCancellation(error) && token.IsCancellationRequested()) std::rethrow_exception(error);
        co_return Correctness{label, "failed", passed, total, KindName(error)};
    }
    if (result) co_return *result;
    co_return Correctness{label, "passed", passed, total, std::nullopt};
}

}  // namespace

asio::awaitable<Correctness> Verify(std::string label, MinerFactoryFn factory, CancellationToken token,
                                    std::vector<KnownVector> vectors, std::chrono::milliseconds timeout,
                                    std::vector<std::string> headers) {
    // The check runs on a strand of its own so that the wake-ups posted by
    // the miner's thread and by the token never race the waiting timer.
    asio::strand<asio::any_io_executor> strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand,
        VerifyOnStrand(strand, std::move(label), std::move(factory), std::move(token), std::move(vectors), timeout,
                       std::move(headers)),
        asio::use_awaitable);
}

}  // namespace quorvane::probe::Probe
