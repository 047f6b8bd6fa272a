// The stand-in's real Argon2id kernels (a plain reference fill over fake device
// memory) driven by the GPU miner give the reference implementation's tag.
#include <argon2.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "gpu/gpu.hpp"
#include "tests/fakehip/fakehip.hpp"
#include "tests/gpu/support.hpp"

namespace quorvane::gpu {
namespace {

namespace fake = quorvane::fakehip;

TEST(GpuRealMode, OneLaneMatchesTheReferenceArgon2id) {
    pow::Work work;
    work.Epoch = 4;
    work.NonceStart = 0x0123456789ABCDEFull;
    // Byte 0 is 11, byte 6 is 233 and byte 7 wraps from 270 to 14, so a header read from a shifted
    // place gives another tag.
    for (int i = 0; i < 92; ++i) work.Header.push_back(static_cast<uint8_t>((i * 37 + 11) % 256));
    work.Target.assign(32, 0xFF);

    uint8_t expected[32];
    uint64_t nonce = work.NonceStart;
    uint8_t password[8];
    // Low byte first on any host: password[0] is 0xEF and password[7] is 0x01.
    for (int i = 0; i < 8; ++i) password[i] = static_cast<uint8_t>(nonce >> (8 * i));
    // One pass over 2097152 KiB (2 GiB) in one lane, with the nonce as password and the header as
    // salt.
    ASSERT_EQ(argon2id_hash_raw(1, 2097152, 1, password, 8, work.Header.data(), 92, expected, 32), ARGON2_OK);

    fake::Reset();
    fake::AddDevice({"Radeon", "gfx90a:xnack-", (uint64_t{3} << 30) + 1, uint64_t{16} << 30, false});
    gputest::TempDir dir;
    GpuMiner miner(1, 0, dir.Write("real.hipfb", fake::TestBundle({"gfx90a"}, "real")));
    ASSERT_EQ(miner.Lanes(), 1);
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<pow::Solution> first;
    miner.Found().Subscribe([&](const pow::Solution& s) {
        std::lock_guard lock(mutex);
        // Further solutions may arrive before the work is withdrawn, so only the first is kept.
        if (!first) first = s;
        miner.SetWork(std::nullopt);  // one round is enough
        cv.notify_all();
    });
    miner.SetWork(work);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(5), [&] { return first.has_value(); }));
    }
    // The checks below read first without the mutex, so the miner is stopped before them. It is
    // not yet destroyed either, so Live() must be empty through Dispose alone.
    miner.Dispose();
    EXPECT_EQ(first->Epoch, 4u);
    EXPECT_EQ(first->Nonce, nonce);
    EXPECT_EQ(first->Hash, std::vector<uint8_t>(expected, expected + 32));
    EXPECT_EQ(fake::Violations(), std::vector<std::string>{});
    EXPECT_EQ(fake::Live(), fake::LiveResources{});
}

}  // namespace
}  // namespace quorvane::gpu
