// The CPU miner on the real kernel: its tags are those of the reference Argon2id.
#include <gtest/gtest.h>

#include <argon2.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "pow/cpu_miner.hpp"
#include "tests/support/processor.hpp"
#include "tests/support/test_support.hpp"

using namespace quorvane::pow;
using namespace std::chrono_literals;

namespace {

// Neighbouring bytes differ (11, 48, 85, ...), and since 37 is odd no value repeats within 92
// bytes. A shifted or swapped header byte therefore changes the tag.
std::vector<uint8_t> Header() {
    std::vector<uint8_t> h(92);
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 37 + 11);
    return h;
}

// The nonce is the password and the header is the salt, with one pass, 1 << 21 KiB (2 GiB) of
// memory and one thread.
std::vector<uint8_t> ReferenceTag(const std::vector<uint8_t>& header, uint64_t nonce) {
    uint8_t password[8];
    // Little-endian: 4294967300 (0x100000004) becomes 04 00 00 00 01 00 00 00.
    for (int i = 0; i < 8; ++i) password[i] = static_cast<uint8_t>(nonce >> (8 * i));
    std::vector<uint8_t> tag(32);
    int rc = argon2id_hash_raw(1, 1u << 21, 1, password, sizeof password, header.data(), header.size(), tag.data(),
                               tag.size());
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    return tag;
}

using quorvane::testing::ThreadNames;

// The first `count` solutions of a miner given an all-0xFF target (every hash is one).
std::vector<Solution> FirstSolutions(CpuMiner& miner, const Work& work, size_t count) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Solution> found;
    auto id = miner.Found().Subscribe([&](const Solution& s) {
        std::lock_guard lock(m);
        found.push_back(s);
        cv.notify_all();
    });
    miner.SetWork(work);
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 300s, [&] { return found.size() >= count; }));
    }
    miner.SetWork(std::nullopt);
    miner.Found().Unsubscribe(id);
    std::lock_guard lock(m);
    // The lane keeps hashing until the work is cleared, so extra solutions may have arrived. After
    // a time-out fewer than `count` come back, and the caller checks the size.
    found.resize(std::min(found.size(), count));
    return found;
}

}  // namespace

TEST(CpuMinerKernel, DepthOneAndTwoGiveTheReferenceTags) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    const auto header = Header();
    const uint64_t start = 0xFFFFFFFFull + 5;  // a nonce wider than 32 bits
    const std::vector<std::vector<uint8_t>> want = {ReferenceTag(header, start), ReferenceTag(header, start + 1)};

    Work work;
    work.Epoch = 9;
    work.Header = header;
    work.Target.assign(32, 0xFF);
    work.NonceStart = start;

    for (int32_t depth : {1, 2}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        CpuMiner miner(1, depth);
        EXPECT_TRUE(ThreadNames().count("Quorvane CPU 0"));
        auto found = FirstSolutions(miner, work, 2);
        ASSERT_EQ(found.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(found[i].Epoch, 9u);
            EXPECT_EQ(found[i].Nonce, start + i);
            EXPECT_EQ(found[i].Hash, want[i]) << "nonce " << start + i;
        }
        EXPECT_GE(miner.Hashes(), 2);
        // An idle miner measures on its lane's own arena.
        EXPECT_GT(miner.MeasureMemoryBandwidth(1, false, 0), 0.0);
        miner.Dispose();
    }
}
