// The address table (invariants, the ring distances, concurrent first users) and
// the target rule.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "pow/kernel.hpp"
#include "pow/work.hpp"

namespace quorvane::pow {
namespace {

// Run first in its process (each test is its own process under CTest), so these
// threads are the table's first users and race for its construction.
TEST(AddressTable, ConcurrentFirstUsersGetOneCompleteTable) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<const int32_t*> seen(kThreads);
    std::vector<int32_t> lastEntry(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            seen[t] = AddressTable();
            lastEntry[t] = seen[t][kAddressEntries - 1];
        });
    }
    for (auto& th : threads) th.join();
    std::unique_ptr<int32_t[]> fresh(Kernel::MakeAddresses());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(lastEntry[t], fresh[kAddressEntries - 1]);
    }
    EXPECT_EQ(std::memcmp(seen[0], fresh.get(), kAddressEntries * sizeof(int32_t)), 0);
}

TEST(AddressTable, EntriesReferenceEarlierBlocksAndCoverTheRingCases) {
    const int32_t* table = AddressTable();
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 0);
    int distanceTwo = 0, distanceEight = 0, sliceOneIntoSliceZero = 0, farthest = 0;
    for (uint32_t n = 2; n < kAddressEntries; ++n) {
        const int32_t entry = table[n];
        ASSERT_GE(entry, 0) << n;
        ASSERT_LE(entry, static_cast<int32_t>(n) - 2) << n;
        const uint32_t distance = n - static_cast<uint32_t>(entry);
        distanceTwo += distance == 2;
        distanceEight += distance == 8;
        sliceOneIntoSliceZero += n >= (1u << 19) && entry < (1 << 19);
        farthest += entry == 0;
    }
    // Distance 2 is the nearest reference; 8 reads the very ring slot being written.
    // Both occur, so the full-hash tests pass through both ring cases.
    EXPECT_GT(distanceTwo, 0);
    EXPECT_GT(distanceEight, 0);
    EXPECT_GT(sliceOneIntoSliceZero, 0);
    EXPECT_GT(farthest, 0);
}

TEST(TargetRule, TagAtOrBelowTargetMeetsIt) {
    using Bytes = std::vector<uint8_t>;
    auto filled = [](uint8_t v) { return Bytes(32, v); };
    auto with = [](Bytes b, size_t i, uint8_t v) {
        b[i] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes tag, target;
        bool meets;
    };
    const Bytes mid = filled(0x80);
    const std::vector<Case> cases = {
        {"equal", mid, mid, true},
        {"all 0xFF target, all 0xFF tag", filled(0xFF), filled(0xFF), true},
        {"all 0xFF target, any tag", with(mid, 5, 0xFE), filled(0xFF), true},
        {"all-zero target, all-zero tag", filled(0), filled(0), true},
        {"all-zero target, one bit set at the end", with(filled(0), 31, 1), filled(0), false},
        {"first byte lower, last higher", with(with(mid, 0, 0x7F), 31, 0xFF), mid, true},
        {"first byte higher, last lower", with(with(mid, 0, 0x81), 31, 0x00), mid, false},
        {"differs only in the last byte, lower", with(mid, 31, 0x7F), mid, true},
        {"differs only in the last byte, higher", with(mid, 31, 0x81), mid, false},
        {"bytes compare unsigned", with(mid, 3, 0xF0), with(mid, 3, 0x10), false},
    };
    for (const auto& c : cases) EXPECT_EQ(MeetsTarget(c.tag.data(), c.target.data()), c.meets) << c.name;
}

}  // namespace
}  // namespace quorvane::pow
