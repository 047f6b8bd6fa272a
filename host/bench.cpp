/*
 * Runs the configured miners through a warmup and two further rounds without restarting them, each
 * miner on its own nonce range. A round's result is the growth of the summed hash counters over
 * steady-clock time. Errors, cancellation included, are held until the miners have been disposed.
 */
#include "host/bench.hpp"

#include <chrono>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "host/async.hpp"
#include "host/miners.hpp"
#include "host/options.hpp"

namespace quorvane::host {

pow::Work SampleWork(uint64_t minerIndex) {
    pow::Work work;
    work.Epoch = 1;
    work.Header.resize(pow::kHeaderSize);
    for (size_t i = 0; i < work.Header.size(); ++i) work.Header[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
    work.Target.assign(pow::kTargetSize, 0);
    // The index fills the top byte, which leaves each miner 2^56 nonces: miner 2 starts at
    // 0x0200000000000000. Indexes must stay below 256, as higher bits are shifted out.
    work.NonceStart = minerIndex << 56;
    return work;
}

namespace {

// The longest delay a round may wait: 4294967294 ms.
constexpr int64_t kMaxRoundSeconds = 4294967;

int64_t SumHashes(const MinerList& miners) {
    int64_t sum = 0;
    for (const auto& m : miners) sum += m->Hashes();
    return sum;
}

}  // namespace

std::string JoinLanes(const std::vector<int32_t>& lanes) {
    std::string text;
    for (size_t i = 0; i < lanes.size(); ++i) {
        if (i) text += ",";
        text += FormatInt(lanes[i]);
    }
    return text;
}

boost::asio::awaitable<void> Bench::Run(Options& options, CancellationToken token) {
    MinerList miners = MinerCreation::CreateMiners(options);
    std::exception_ptr error;
    try {
        for (size_t k = 0; k < miners.size(); ++k) miners[k]->SetWork(SampleWork(k));
        // Zero is allowed and skips the wait. The upper limit is in whole seconds: 4294967 s is
        // 4294967000 ms, while one second more would pass the longest delay.
        if (options.BenchSeconds < 0 || options.BenchSeconds > kMaxRoundSeconds)
            throw ArgumentOutOfRangeException(
                "Bench rounds must last 0 to " + FormatInt(kMaxRoundSeconds) + " seconds (--seconds " +
                    FormatInt(options.BenchSeconds) + ")",
                "delay");
        const std::string gpu = JoinLanes(options.GpuLanes);
        for (const char* round : {"warmup", "1", "2"}) {
            // The counters run on between rounds, so each round subtracts what was there at its
            // start.
            const int64_t base = SumHashes(miners);
            const auto start = std::chrono::steady_clock::now();
            if (options.BenchSeconds > 0)
                co_await CancellableDelay(std::chrono::seconds(options.BenchSeconds), token);
            const int64_t hashes = SumHashes(miners) - base;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The rate divides by this slightly later reading, so it can differ a little from
            // hashes over the printed seconds.
            const double again = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double rate = again > 0 ? static_cast<double>(hashes) / again : 0.0;
            Console::Out(std::string("BENCH round=") + round + " cpu=" + FormatInt(options.Threads) +
                         " gpu=" + gpu + " hashes=" + FormatInt(hashes) + " seconds=" + FormatFixed(seconds, 3) +
                         " rate=" + FormatFixed(rate, 3));
        }
    } catch (...) {
        error = std::current_exception();
    }
    DisposeMiners(miners);
    if (error) std::rethrow_exception(error);
}

}  // namespace quorvane::host
