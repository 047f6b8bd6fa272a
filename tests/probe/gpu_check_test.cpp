// The correctness check and a sweep row of the GPU miner on the stand-in HIP
// runtime with a stub bundle, whose kernels give fakehip::StubTag for every
// nonce.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/hex.hpp"
#include "gpu/gpu_miner.hpp"
#include "probe/correctness.hpp"
#include "probe/probe.hpp"
#include "tests/fakehip/fakehip.hpp"
#include "tests/probe/sweep_fakes.hpp"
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

TEST(ProbeGpuCheck, GpuOnlySweepRowMinesOnTheGpuMinerAndDisposesIt) {
    quorvane::testing::ConsoleCapture console;
    fake::Reset();
    fake::AddDevice({"Radeon", "gfx1100", 3ull << 30, 8ull << 30, false});
    testing::FixtureTree tree;
    // The bundle beside the executable, where the probe's own GPU miner looks.
    tree.Link("/opt/quorvane/quorvane", "/proc/self/exe");
    tree.File("/opt/quorvane/quorvane.hipfb", fake::TestBundle({"gfx1100"}));

    const auto realGpuRow = Probe::Platform().GpuRow;
    testing::ProbeMachine machine;  // manual clock and delays; CPU rows are fakes
    std::vector<std::shared_ptr<pow::IMiner>> made;
    Probe::Platform().GpuRow = [&](int32_t lanes, int32_t device) {
        made.push_back(realGpuRow(lanes, device));
        return made.back();
    };
    // The manual clock runs the window at once: its first sampling wait lasts
    // until the device has hashed inside it.
    bool waited = false;
    machine.delay.onWait = [&](int64_t waitMs) {
        if (waited || made.empty() || waitMs > 250) return;
        waited = true;
        const int64_t seen = made[0]->Hashes();
        EXPECT_TRUE(fake::WaitUntil([&] { return made[0]->Hashes() > seen; }));
    };

    host::Options options = testing::ProbeOptions(12);
    options.ThreadsOption = 0;
    std::optional<std::string> reason;
    options.AllDevices = gpu::GpuMiner::Devices(reason);
    ASSERT_EQ(reason, std::nullopt);
    ASSERT_EQ(options.AllDevices.size(), 1u);
    ASSERT_TRUE(options.AllDevices[0].Supported);
    options.SupportedDevices = options.AllDevices;

    host::JsonNode report = testing::SweepReport();
    machine.Await(Probe::Sweep(options, report, {}));

    const auto& rows = report.Find("performance")->Items();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Find("Threads")->ToJson(), "0");
    EXPECT_EQ(rows[0].Find("GpuLanes")->ToJson(), "[1]");
    EXPECT_TRUE(rows[0].Find("Error")->IsNull()) << rows[0].ToJson();
    EXPECT_GT(rows[0].Find("Hashes")->AsInt(), 0);
    EXPECT_TRUE(waited);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->Name(), "AMD HIP 0");
    // Disposed by the sweep while the test still holds it: its device
    // resources are returned and it takes no more work.
    EXPECT_EQ(fake::Live(), fake::LiveResources{});
    EXPECT_THROW(made[0]->SetWork(std::nullopt), ObjectDisposedException);
    EXPECT_EQ(fake::Violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane::probe
