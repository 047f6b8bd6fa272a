// BLAKE2b (RFC 7693) and Argon2's variable-length hash H' (RFC 9106, 3.3).
#include "pow/blake.hpp"

#include <cstring>

#include "base/bytes.hpp"

namespace quorvane::pow::Blake {
namespace {

// These words both seed a new State and fill the lower half of the working vector in Compress.
constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// One row of message word indices per round. Rows 10 and 11 repeat rows 0 and 1, because BLAKE2b
// has ten permutations for twelve rounds. Compress loops over the rows, so their number sets the
// round count.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// n must lie in 1..63: with 0 the left shift would be by 64 bits, which is undefined.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Mixes two message words into four words of v. Additions wrap modulo 2^64, and each step uses the
// result of the one before, so the order is fixed.
inline void G(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 63);
}

// Streaming state: the chaining value, a partial chunk and the byte count so far.
// The last chunk is held back until the end so it can be flagged as last even
// when the input is an exact multiple of 128 bytes.
struct State {
    uint64_t h[8];
    uint8_t buffer[128];
    size_t buffered = 0;
    uint64_t counter = 0;

    explicit State(size_t outputLength) {
        std::memcpy(h, kIv, sizeof h);
        // The parameter block's first word: digest length, key length 0, fanout 1, depth 1. A
        // 64-byte digest gives 0x01010040. The length thus changes the whole hash, so a short
        // digest is not a cut-off longer one.
        h[0] ^= 0x01010000ULL ^ static_cast<uint64_t>(outputLength);
    }

    void Update(const uint8_t* in, size_t length) {
        while (length > 0) {
            // A full buffer is compressed only once more input is known to follow. For 200 bytes,
            // the first 128 are compressed with counter 128 and 72 stay buffered; for exactly 128,
            // nothing is compressed until Final.
            if (buffered == sizeof buffer) {
                counter += sizeof buffer;
                Compress(h, buffer, counter, false);
                buffered = 0;
            }
            size_t take = sizeof buffer - buffered;
            if (take > length) take = length;
            std::memcpy(buffer + buffered, in, take);
            buffered += take;
            in += take;
            length -= take;
        }
    }

    void Final(uint8_t* out, size_t outputLength) {
        // Counts only real input bytes, so it must precede the zero padding and leave that out.
        // Empty input becomes one zero block with counter 0.
        counter += buffered;
        std::memset(buffer + buffered, 0, sizeof buffer - buffered);
        Compress(h, buffer, counter, true);
        // Reads the words in little-endian order: byte 9 is bits 8 to 15 of h[1]. The length may
        // not exceed the 64 bytes of h and must match the one given to the constructor.
        for (size_t i = 0; i < outputLength; ++i) out[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
    }
};

}  // namespace

void Compress(uint64_t h[8], const uint8_t block[128], uint64_t counter, bool last) {
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLe64(block + 8 * i);
    uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = kIv[i];
    }
    v[12] ^= counter;  // the high half of the counter (v[13]) stays as it is: always 0
    if (last) v[14] = ~v[14];
    for (const auto& s : kSigma) {
        // Four calls mix the columns of the 4x4 state, then four mix its diagonals, so a round
        // spreads changes across columns.
        G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

void Hash(const uint8_t* input, size_t inputLength, uint8_t* output, size_t outputLength) {
    State state(outputLength);
    state.Update(input, inputLength);
    state.Final(output, outputLength);
}

// Up to 64 bytes come from a single hash. Longer output chains 64-byte digests and takes the first
// 32 bytes of each, then a final piece. For 100 bytes, the loop writes 32 and 32, leaving 36 for
// the last hash.
void Long(const uint8_t* input, size_t inputLength, uint8_t* output, size_t outputLength) {
    uint8_t prefix[4];
    StoreLe32(prefix, static_cast<uint32_t>(outputLength));
    if (outputLength <= 64) {
        State state(outputLength);
        state.Update(prefix, sizeof prefix);
        state.Update(input, inputLength);
        state.Final(output, outputLength);
        return;
    }
    uint8_t v[64];
    {
        State state(64);
        // The prefix holds the full requested length, although this first digest is 64 bytes.
        state.Update(prefix, sizeof prefix);
        state.Update(input, inputLength);
        state.Final(v, 64);
    }
    size_t remaining = outputLength;
    while (remaining > 64) {
        std::memcpy(output, v, 32);
        output += 32;
        remaining -= 32;
        // Advances the chain only if another 32-byte piece follows; otherwise v must stay the
        // digest just written from, since the last piece hashes it.
        if (remaining > 64) {
            uint8_t next[64];
            Hash(v, 64, next, 64);
            std::memcpy(v, next, 64);
        }
    }
    // The last piece: BLAKE2b with the remaining length over the last V.
    uint8_t last[64];
    // The loop leaves 33 to 64 bytes here, so the piece fits in last.
    Hash(v, 64, last, remaining);
    std::memcpy(output, last, remaining);
}

}  // namespace quorvane::pow::Blake
