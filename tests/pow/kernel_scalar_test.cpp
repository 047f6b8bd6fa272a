// The scalar compression against the reference Argon2: a plain Argon2id over a
// small memory (one lane, one pass), built from Blake::Long and
// Kernel::CompressScalar, must give the reference library's tag.
#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pow/blake.hpp"
#include "pow/kernel.hpp"

namespace quorvane::pow {
namespace {

using Block = std::vector<uint64_t>;

// Low byte first, so 0x13 becomes 13 00 00 00 whatever the byte order of the host.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Turns 1024 bytes into 128 little-endian words. Going from byte 7 down to byte 0 leaves the first
// byte in the low bits.
void BytesToBlock(const uint8_t* bytes, uint64_t* block) {
    for (int w = 0; w < 128; ++w) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[8 * w + b];
        block[w] = v;
    }
}

// Picks the earlier block that block n refers to. Squaring favours recent blocks: j1 = 0 gives n -
// 2, the largest j1 gives 0. As x is below 2^32, y is at most n - 2, so the result never names
// block n - 1, which is already the other input. Needs n >= 2.
uint32_t Ref(uint32_t n, uint32_t j1) {
    uint64_t x = (uint64_t{j1} * j1) >> 32;
    uint64_t y = (x * (n - 1)) >> 32;
    return static_cast<uint32_t>(n - 2 - y);
}

// Argon2id v0x13, t = 1, p = 1, T = 32, password = 8-byte LE nonce, salt = header,
// over `blocks` blocks (a multiple of 4, at least 8).
std::vector<uint8_t> PlainArgon2id(uint32_t blocks, uint64_t nonce, const std::vector<uint8_t>& header) {
    std::vector<uint8_t> h0in;
    // The order is fixed: lanes, tag length, memory, passes, version, type, password length.
    // Swapping two different values would change the whole tag.
    for (uint32_t v : {1u, 32u, blocks, 1u, 0x13u, 2u, 8u}) Put32(h0in, v);
    for (int i = 0; i < 8; ++i) h0in.push_back(static_cast<uint8_t>(nonce >> (8 * i)));
    Put32(h0in, static_cast<uint32_t>(header.size()));
    h0in.insert(h0in.end(), header.begin(), header.end());
    // The secret and the associated data are empty, but their zero lengths are still hashed.
    Put32(h0in, 0);
    Put32(h0in, 0);
    // 64 bytes of hash, then a 4-byte block number and a 4-byte lane number that stays 0.
    uint8_t seed[72];
    Blake::Hash(h0in.data(), h0in.size(), seed, 64);

    std::vector<uint64_t> memory(size_t{blocks} * 128);
    for (uint32_t b = 0; b < 2; ++b) {
        std::memset(seed + 64, 0, 8);
        seed[64] = static_cast<uint8_t>(b);
        uint8_t bytes[1024];
        Blake::Long(seed, sizeof seed, bytes, sizeof bytes);
        BytesToBlock(bytes, &memory[b * 128]);
    }
    const uint32_t segment = blocks / 4;
    const Block zero(128, 0);
    Block input(128), address(128), tmp(128);
    for (uint32_t n = 2; n < blocks; ++n) {
        uint32_t slice = n / segment, index = n % segment;
        uint32_t j1;
        if (slice < 2) {
            // One address block serves 128 indices. Slice 0 starts at index 2, so without n == 2
            // its first address block would never be built. Index 130 uses counter 2 and entry 2.
            if (index % 128 == 0 || n == 2) {
                std::fill(input.begin(), input.end(), 0);
                input[2] = slice;
                input[3] = blocks;
                input[4] = 1;
                input[5] = 2;
                input[6] = index / 128 + 1;
                Kernel::CompressScalar(zero.data(), input.data(), tmp.data());
                Kernel::CompressScalar(zero.data(), tmp.data(), address.data());
            }
            j1 = static_cast<uint32_t>(address[index % 128]);
        } else {
            // From slice 2 on, the reference depends on the block just written, so blocks must be
            // filled in order.
            j1 = static_cast<uint32_t>(memory[(n - 1) * 128]);
        }
        uint32_t ref = Ref(n, j1);
        Kernel::CompressScalar(&memory[(n - 1) * 128], &memory[size_t{ref} * 128], &memory[size_t{n} * 128]);
    }
    uint8_t last[1024];
    for (int w = 0; w < 128; ++w)
        for (int b = 0; b < 8; ++b) last[8 * w + b] = static_cast<uint8_t>(memory[(blocks - 1) * 128 + w] >> (8 * b));
    std::vector<uint8_t> tag(32);
    Blake::Long(last, sizeof last, tag.data(), tag.size());
    return tag;
}

TEST(KernelScalar, PlainArgon2idMatchesReference) {
    std::vector<uint8_t> header(92);
    for (int i = 0; i < 92; ++i) header[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
    // 64 blocks: a partly used address block; 4096 blocks: several per slice.
    for (uint32_t blocks : {64u, 4096u}) {
        // Zero, only the last password byte set, and all bits set: the middle one fails if the
        // nonce is written in the wrong byte order.
        for (uint64_t nonce : {uint64_t{0}, uint64_t{1} << 56, ~uint64_t{0}}) {
            uint8_t pwd[8];
            for (int i = 0; i < 8; ++i) pwd[i] = static_cast<uint8_t>(nonce >> (8 * i));
            std::vector<uint8_t> expected(32);
            ASSERT_EQ(argon2id_hash_raw(1, blocks, 1, pwd, 8, header.data(), header.size(), expected.data(), 32),
                      ARGON2_OK);
            EXPECT_EQ(PlainArgon2id(blocks, nonce, header), expected) << blocks << " blocks, nonce " << nonce;
        }
    }
}

// P permutes only the 16 words it is given and leaves the rest of the block alone.
TEST(KernelScalar, ScalarPTouchesOnlyItsIndices) {
    std::vector<uint64_t> block(128);
    for (int i = 0; i < 128; ++i) block[i] = 0x0123456789abcdefULL * (i + 1);
    auto before = block;
    int indices[16];
    for (int i = 0; i < 8; ++i) {
        // Two neighbouring words from each row of 16: 6, 7, 22, 23 and so on up to 118, 119.
        indices[2 * i] = 6 + 16 * i;
        indices[2 * i + 1] = 7 + 16 * i;
    }
    Kernel::ScalarP(block.data(), indices);
    for (int i = 0; i < 128; ++i) {
        bool listed = (i % 16 == 6 || i % 16 == 7);
        if (listed) EXPECT_NE(block[i], before[i]) << i;
        else EXPECT_EQ(block[i], before[i]) << i;
    }
}

}  // namespace
}  // namespace quorvane::pow
