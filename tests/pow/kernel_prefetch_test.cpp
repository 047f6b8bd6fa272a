// Built with the kernel's prefetch check compiled in: every prefetch must target
// the block that the block it was issued for then references, seven blocks ahead
// in the data-independent half, one block ahead in the data-dependent half.
#include <gtest/gtest.h>

#include <cstdint>

#include "pow/kernel.hpp"
#include "tests/support/processor.hpp"

namespace quorvane::pow {
namespace {

TEST(KernelPrefetch, TargetsAreTheReferencesLaterUsed) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    uint8_t header[92];
    for (int i = 0; i < 92; ++i) header[i] = static_cast<uint8_t>(i * 37 + 11);
    Kernel kernel(2);
    const uint64_t nonces[2] = {3, 4};
    uint8_t tags[64];
    kernel.Hash(header, nonces, tags);
    const auto& counts = detail::g_prefetchCounts;
    // Per hash: blocks 9 .. 2^20 - 1 prefetched by the first, 2^20 + 1 .. 2^21 - 1 by the second.
    EXPECT_EQ(counts.first, 2 * ((uint64_t{1} << 20) - 9));
    EXPECT_EQ(counts.second, 2 * ((uint64_t{1} << 20) - 1));
    EXPECT_EQ(counts.mismatches, 0u);
}

}  // namespace
}  // namespace quorvane::pow
