// BLAKE2b and H' against RFC 7693's vectors, libsodium and the reference Argon2.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "pow/blake.hpp"

// Checks Blake::Hash, Blake::Compress and Blake::Long against fixed digests, two independent
// implementations and expectations assembled by hand. Inputs come from Pattern, so a failing
// length reproduces exactly, and digests are compared as hex so that a mismatch prints readably.
// The function declared here has C linkage and no type information at link time, so this signature
// must be kept in step with its definition by hand.
extern "C" int blake2b_long(void* out, size_t outlen, const void* in, size_t inlen);

namespace quorvane::pow {
namespace {

std::string Hex(const uint8_t* data, size_t n) { return ToHex({data, n}); }

// The i >> 8 term keeps the sequence from repeating every 256 bytes: with seed 3, byte 0 is 21 and
// byte 256 is 22.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return v;
}

TEST(BlakeHash, Rfc7693Vectors) {
    uint8_t out[64];
    const uint8_t abc[] = {'a', 'b', 'c'};
    Blake::Hash(abc, 3, out, 64);
    EXPECT_EQ(Hex(out, 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // Empty input may come with a null pointer; it still has a digest of its own.
    Blake::Hash(nullptr, 0, out, 64);
    EXPECT_EQ(Hex(out, 64),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

// Lengths around the 128-byte chunk edge against libsodium, for several digest sizes.
TEST(BlakeHash, MatchesLibsodiumAcrossLengthsAndSizes) {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    ASSERT_GE(sodium_init(), 0);
    for (size_t length : {0, 1, 127, 128, 129, 140, 255, 256, 257, 1028}) {
        auto input = Pattern(length, static_cast<uint32_t>(length));
        // Sizes 1, 33 and 63 end inside a 64-bit state word, so the last word has to be cut.
        for (size_t outLength : {1, 16, 32, 33, 63, 64}) {
            uint8_t ours[64], theirs[64];
            Blake::Hash(input.data(), input.size(), ours, outLength);
            ASSERT_EQ(crypto_generichash(theirs, outLength, input.data(), input.size(), nullptr, 0), 0);
            EXPECT_EQ(Hex(ours, outLength), Hex(theirs, outLength)) << "length " << length << " out " << outLength;
        }
    }
}

// An input of exactly k * 128 bytes ends in a full chunk, which must be the one
// flagged last (with counter = total length), not followed by an empty chunk.
TEST(BlakeHash, ExactMultipleOfChunkFlagsLastFullChunk) {
    auto input = Pattern(256, 3);
    // The first word is XORed with the parameter block: digest length 64 (0x40), no key, fanout 1,
    // depth 1.
    uint64_t h[8] = {0x6a09e667f3bcc908ULL ^ 0x01010040ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                     0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                     0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    // The counter is the running total of input bytes, hence 128 and then 256.
    Blake::Compress(h, input.data(), 128, false);
    Blake::Compress(h, input.data() + 128, 256, true);
    uint8_t expected[64];
    // State words are serialised little-endian: byte 9 is bits 8 to 15 of h[1].
    for (int i = 0; i < 64; ++i) expected[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
    uint8_t out[64];
    Blake::Hash(input.data(), input.size(), out, 64);
    EXPECT_EQ(Hex(out, 64), Hex(expected, 64));
}

TEST(BlakeLong, MatchesReferenceArgon2) {
    for (size_t inLength : {0, 72, 1024}) {
        auto input = Pattern(inLength, 9);
        // 64 is the longest output made by a single hash. 65 is the shortest chained one, 32 + 33
        // bytes; 100 splits into 32 + 32 + 36.
        for (size_t t : {4, 32, 64, 65, 100, 1024}) {
            std::vector<uint8_t> ours(t), theirs(t);
            Blake::Long(input.data(), input.size(), ours.data(), t);
            ASSERT_EQ(blake2b_long(theirs.data(), t, input.data(), input.size()), 0);
            EXPECT_EQ(Hex(ours.data(), t), Hex(theirs.data(), t)) << "in " << inLength << " T " << t;
        }
    }
}

// T = 32 is one BLAKE2b-32 over LE32(32) || input; T = 1024 is thirty 32-byte
// pieces of successive BLAKE2b-64 values and a 64-byte last piece.
TEST(BlakeLong, PieceStructure) {
    auto input = Pattern(72, 1);
    std::vector<uint8_t> prefixed = {32, 0, 0, 0};
    prefixed.insert(prefixed.end(), input.begin(), input.end());
    uint8_t expected[32], out[32];
    Blake::Hash(prefixed.data(), prefixed.size(), expected, 32);
    Blake::Long(input.data(), input.size(), out, 32);
    EXPECT_EQ(Hex(out, 32), Hex(expected, 32));

    std::vector<uint8_t> big(1024);
    Blake::Long(input.data(), input.size(), big.data(), 1024);
    // 1024 is 0x400, so the prefix becomes 0, 4, 0, 0; its upper two bytes are still zero from
    // above.
    prefixed[0] = 0;
    prefixed[1] = 4;  // LE32(1024)
    uint8_t v[64];
    Blake::Hash(prefixed.data(), prefixed.size(), v, 64);
    // At the top of each round v holds the chain value for this piece, of which only the first
    // half is output, while all 64 bytes feed the next hash.
    for (int piece = 0; piece < 30; ++piece) {
        EXPECT_EQ(Hex(big.data() + 32 * piece, 32), Hex(v, 32)) << "piece " << piece;
        uint8_t next[64];
        Blake::Hash(v, 64, next, 64);
        std::copy(next, next + 64, v);
    }
    // Thirty rounds leave the 31st value in v; it is output whole, at offset 30 * 32 = 960.
    EXPECT_EQ(Hex(big.data() + 960, 64), Hex(v, 64));
}

}  // namespace
}  // namespace quorvane::pow
