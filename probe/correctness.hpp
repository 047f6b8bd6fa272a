// The correctness check: a one-lane miner of a device mines eight known
// vectors and every reported tag is compared with the tag the reference
// Argon2id gives (scripts/known_answers made the table).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "pow/miner.hpp"

namespace quorvane::probe {

// The result of one device's check.
struct Correctness {
    std::string Device;                // "CPU v4", "CPU", "GPU 0 gfx1100", "GPU 0"
    std::string Status;                // "passed", "failed", "skipped" or "unsupported"
    int32_t Passed = 0;                // vectors that matched before the check ended
    int32_t Total = 0;                 // vectors in the check
    std::optional<std::string> Error;  // why it failed or was not run; none when passed
};

namespace Probe {

struct KnownVector {
    std::string Hash;  // the expected tag, 64 hex digits
    uint64_t Nonce = 0;
    int32_t HeaderIndex = 0;
};

// Four 92-byte headers as 184 hex digits each; header 0 is the sample header.
const std::vector<std::string>& KnownAnswerHeaders();
// (0,0) (1,0) (250,1) (251,1) (500,2) (501,2) (750,3) (751,3) as (nonce, header).
const std::vector<KnownVector>& KnownVectors();

using MinerFactoryFn = std::function<std::shared_ptr<pow::IMiner>()>;

inline constexpr std::chrono::milliseconds kVectorTimeout{45000};

// Creates a miner with `factory`, gives it each vector's work in turn (epoch
// i + 1, the vector's header, a target every tag meets, the vector's nonce) and
// compares the tag it reports for that nonce. Any failure becomes a "failed"
// record named by its kind (a silent vector gives TimeoutException); only a
// cancellation while `token` is cancelled passes on. The miner is disposed on
// every path, after its handler is removed. `vectors` index `headers`.
boost::asio::awaitable<Correctness> Verify(std::string label, MinerFactoryFn factory, CancellationToken token,
                                           std::vector<KnownVector> vectors = KnownVectors(),
                                           std::chrono::milliseconds timeout = kVectorTimeout,
                                           std::vector<std::string> headers = KnownAnswerHeaders());

}  // namespace Probe
}  // namespace quorvane::probe
