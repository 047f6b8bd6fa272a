// The correctness check of a GPU miner on the stand-in HIP runtime with a
// stub bundle, whose kernels give fakehip::StubTag for every nonce.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/hex.hpp"
#include "gpu/gpu_miner.hpp"
#include "probe/correctness.hpp"
#include "tests/fakehip/fakehip.hpp"
#include "tests/support/test_support.hpp"

namespace quorvane::probe {
namespace {

namespace fake = quorvane::fakehip;

// Runs one check to its end and returns the result. The calling thread blocks on the future while
// the pool runs the coroutine, and get() rethrows an exception that escapes it. The factory holds
// its own copy of the bundle path, so it does not depend on the caller's string.
Correctness Check(const std::string& bundle, std::vector<Probe::KnownVector> vectors) {
    boost::asio::thread_pool pool(2);
    auto factory = [bundle] { return std::make_shared<gpu::GpuMiner>(1, 0, bundle); };
    return boost::asio::co_spawn(pool, Probe::Verify("GPU 0 gfx1100", factory, {}, std::move(vectors)),
                                 boost::asio::use_future)
        .get();
}

TEST(ProbeGpuCheck, StubKernelsPassOnTheirOwnTagsOnly) {
    quorvane::testing::TempDir dir;
    quorvane::testing::ConsoleCapture console;
    fake::Reset();
    fake::AddDevice({"Radeon", "gfx1100", 3ull << 30, 8ull << 30, false});
    // The bundle is built for gfx1100, the same target as the device added above. The directory
    // object must outlive both checks, since the file goes with it.
    const std::string bundle = dir.Write("quorvane.hipfb", fake::TestBundle({"gfx1100"}));

    std::vector<Probe::KnownVector> stub;
    // Keeps each known nonce and header index but swaps the expected tag for the one the stub
    // gives.
    for (const auto& v : Probe::KnownVectors()) {
        auto header = FromHex(Probe::KnownAnswerHeaders()[v.HeaderIndex]).value();
        auto tag = fake::StubTag(header.data(), v.Nonce);
        stub.push_back({ToHex(tag), v.Nonce, v.HeaderIndex});
    }
    Correctness passed = Check(bundle, stub);
    EXPECT_EQ(passed.Device, "GPU 0 gfx1100");
    EXPECT_EQ(passed.Status, "passed");
    EXPECT_EQ(passed.Passed, 8);
    EXPECT_EQ(passed.Error, std::nullopt);

    // The stub is not Argon2id: the real table fails at once.
    Correctness failed = Check(bundle, Probe::KnownVectors());
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_EQ(failed.Passed, 0);
    EXPECT_EQ(failed.Error, "Vector 0 hash mismatch");

    // Looked at after both checks, so the failed run too must have released its resources.
    EXPECT_EQ(fake::Violations(), std::vector<std::string>{});
    EXPECT_EQ(fake::Live(), fake::LiveResources{});
}

}  // namespace
}  // namespace quorvane::probe
