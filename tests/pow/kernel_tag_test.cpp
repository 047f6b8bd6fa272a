// Full 2 GiB tags against the reference Argon2id, and the lock-step fill of two
// arenas against single hashes. Each reference hash costs seconds: kept few.
#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "base/hex.hpp"
#include "pow/kernel.hpp"
#include "tests/support/processor.hpp"

// Counts every operator new in this process, to show that a hash allocates nothing.
// (GCC takes the replaced pair for a mismatch once both are inlined.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<size_t> g_allocations{0};
void* operator new(size_t bytes) {
    ++g_allocations;
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorvane::pow {
namespace {

using Tag = std::array<uint8_t, 32>;

std::vector<uint8_t> SampleHeader() {
    std::vector<uint8_t> header(92);
    for (int i = 0; i < 92; ++i) header[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
    return header;
}

Tag ReferenceTag(const std::vector<uint8_t>& header, uint64_t nonce) {
    uint8_t pwd[8];
    for (int i = 0; i < 8; ++i) pwd[i] = static_cast<uint8_t>(nonce >> (8 * i));
    Tag tag{};
    EXPECT_EQ(argon2id_hash_raw(1, 2097152, 1, pwd, 8, header.data(), 92, tag.data(), 32), ARGON2_OK);
    return tag;
}

std::string Hex(const Tag& t) { return ToHex(t); }

TEST(KernelTag, MatchesReferenceArgon2id) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    std::mt19937_64 random(20261221);
    std::vector<uint8_t> randomHeader(92);
    for (auto& b : randomHeader) b = static_cast<uint8_t>(random());
    struct Case {
        std::vector<uint8_t> header;
        uint64_t nonce;
    };
    const std::vector<Case> cases = {
        {SampleHeader(), 0},
        {SampleHeader(), uint64_t{1} << 56},
        {SampleHeader(), ~uint64_t{0}},
        {randomHeader, random()},
    };
    Kernel kernel(1);
    Tag first{};
    for (const auto& c : cases) {
        Tag ours{};
        const size_t before = g_allocations;
        kernel.Hash(c.header.data(), &c.nonce, ours.data());
        // The first hash of the process builds the address table; later ones allocate nothing.
        if (&c != &cases[0]) {
            EXPECT_EQ(g_allocations - before, 0u) << "allocations in a hash";
        }
        EXPECT_EQ(Hex(ours), Hex(ReferenceTag(c.header, c.nonce))) << "nonce " << c.nonce;
        if (&c == &cases[0]) first = ours;
    }
    // The kernel keeps no state between hashes: the first case again gives the same tag.
    Tag again{};
    kernel.Hash(cases[0].header.data(), &cases[0].nonce, again.data());
    EXPECT_EQ(Hex(again), Hex(first));
}

TEST(KernelTag, DepthTwoGivesEachNonceItsOwnTag) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    const auto header = SampleHeader();
    const uint64_t x = 7, y = uint64_t{1} << 63;
    Tag tx{}, ty{};
    {
        Kernel single(1);
        single.Hash(header.data(), &x, tx.data());
        single.Hash(header.data(), &y, ty.data());
    }
    EXPECT_EQ(Hex(tx), Hex(ReferenceTag(header, x)));
    Kernel pair(2);
    EXPECT_EQ(pair.Depth(), 2);
    for (const auto& [first, second] : {std::pair{x, y}, std::pair{y, x}}) {
        const uint64_t nonces[2] = {first, second};
        uint8_t tags[64];
        pair.Hash(header.data(), nonces, tags);
        Tag a{}, b{};
        std::copy(tags, tags + 32, a.begin());
        std::copy(tags + 32, tags + 64, b.begin());
        EXPECT_EQ(Hex(a), Hex(first == x ? tx : ty));
        EXPECT_EQ(Hex(b), Hex(second == x ? tx : ty));
    }
}

}  // namespace
}  // namespace quorvane::pow
