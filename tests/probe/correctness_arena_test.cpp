// The correctness check on the real CPU miner, and the known-answer table
// against the reference Argon2 library (each hash a real 2 GiB arena).
#include <argon2.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/hex.hpp"
#include "pow/cpu_miner.hpp"
#include "probe/correctness.hpp"
#include "tests/support/processor.hpp"

namespace quorvane::probe {
namespace {

// Checks the first and last vectors, which use different headers: nonce 0 with header 0 and nonce
// 751 with header 3.
TEST(ProbeCorrectnessArena, TableIsTheReferenceArgon2id) {
    for (int i : {0, 7}) {
        const auto& v = Probe::KnownVectors()[i];
        auto header = FromHex(Probe::KnownAnswerHeaders()[v.HeaderIndex]).value();
        uint8_t password[8];
        // The password is the nonce with its low byte first; another order would change the tag.
        for (int b = 0; b < 8; ++b) password[b] = static_cast<uint8_t>(v.Nonce >> (8 * b));
        uint8_t tag[32];
        // The memory is given in KiB: 2097152 KiB is 2 GiB.
        ASSERT_EQ(argon2id_hash_raw(1, 2097152, 1, password, sizeof password, header.data(), header.size(), tag,
                                    sizeof tag),
                  ARGON2_OK);
        EXPECT_EQ(ToHex(tag), v.Hash) << "vector " << i;
    }
}

TEST(ProbeCorrectnessArena, OneLaneCpuMinerPasses) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    boost::asio::thread_pool pool(2);
    auto future = boost::asio::co_spawn(
        pool, Probe::Verify("CPU v4", [] { return std::make_shared<pow::CpuMiner>(1, 1); }, {}),
        boost::asio::use_future);
    Correctness result = future.get();
    EXPECT_EQ(result.Status, "passed");
    EXPECT_EQ(result.Passed, 8);
    EXPECT_EQ(result.Total, 8);
    EXPECT_EQ(result.Error, std::nullopt);
}

}  // namespace
}  // namespace quorvane::probe
