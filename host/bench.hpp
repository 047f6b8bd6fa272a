// bench: the planned lanes on a fixed sample work for three timed rounds, one
// BENCH line per round.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "pow/work.hpp"

namespace quorvane::host {

class Options;

// Miner k's sample work: epoch 1, byte i of the header (i * 37 + 11) mod 256,
// a target of 32 zero bytes (met by no realistic tag), nonces from k << 56.
pow::Work SampleWork(uint64_t minerIndex);

// GPU lanes per device as the BENCH and TUNE lines show them: "2,0"; empty
// without supported devices.
std::string JoinLanes(const std::vector<int32_t>& lanes);

class Bench {
public:
    static boost::asio::awaitable<void> Run(Options& options, CancellationToken token);
};

}  // namespace quorvane::host
