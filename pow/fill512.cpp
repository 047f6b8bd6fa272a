// The AVX-512 fill: blocks 2 to 2^21 - 1 of every arena, all hashes of the kernel
// in lock-step, block by block. This is the only translation unit built for
// x86-64-v4; it uses nothing from the standard library so that no shared inline
// code is emitted here with AVX-512 instructions.
// GCC 12 reports the intrinsics' own _mm512_undefined operands as uninitialised
// (a false positive inside its headers); the warning is off for this file only.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "pow/kernel.hpp"

namespace quorvane::pow {
namespace {

constexpr uint32_t kSliceTwo = uint32_t{1} << 20;  // first data-dependent block

inline uint32_t Reference(uint32_t n, uint32_t j1) {
    uint64_t x = (uint64_t{j1} * j1) >> 32;
    uint64_t y = (x * (n - 1)) >> 32;
    return static_cast<uint32_t>(n - 2 - y);
}

inline void PrefetchBlock(const uint8_t* block) {
    for (int line = 0; line < 16; ++line)
        _mm_prefetch(reinterpret_cast<const char*>(block + 64 * line), _MM_HINT_T0);
}

// BlaMka: a + b + 2 * lo32(a) * lo32(b) on eight lanes.
inline __m512i Mul(__m512i a, __m512i b) {
    __m512i p = _mm512_mul_epu32(a, b);
    return _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(p, p));
}

inline void Step(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    a = Mul(a, b);
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
    c = Mul(c, d);
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
    a = Mul(a, b);
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
    c = Mul(c, d);
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// P on two groups of 16 words at once: each 256-bit half holds four words of the
// same group in (a, b, c, d), words 0-3, 4-7, 8-11 and 12-15. The diagonal step
// rotates b, c and d within each half by one, two and three words, then back.
inline void Permute(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    Step(a, b, c, d);
    b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
    Step(a, b, c, d);
    b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// [row r quad | row r+1 quad] <-> [column 2q of rows r, r+1 | column 2q+1 of rows r, r+1]
// (128-bit units 0, 2, 1, 3; its own inverse).
inline __m512i RowsToColumns(__m512i v) { return _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(3, 1, 2, 0)); }

inline void XorQuad(uint8_t* slot, uint32_t word, __m256i value) {
    auto* p = reinterpret_cast<__m256i*>(slot + 8 * word);
    _mm256_store_si256(p, _mm256_xor_si256(_mm256_load_si256(p), value));
}

// One block: slot = G(prev, ref), computed in place in the ring slot. `ref` may be
// the slot itself (a reference exactly eight blocks back): every 64-byte piece of
// prev and ref is read before the same piece of the slot is written.
// When `arena` is set, the reference of block `next` is prefetched from it as soon
// as word 0 of this block is final.
inline void Compress(const uint8_t* prev, const uint8_t* ref, uint8_t* slot, const uint8_t* arena, uint32_t next) {
    __m512i line[16];
    for (int j = 0; j < 16; ++j) {
        line[j] = _mm512_xor_si512(_mm512_load_si512(prev + 64 * j), _mm512_load_si512(ref + 64 * j));
        _mm512_store_si512(slot + 64 * j, line[j]);
    }
    // Rows 2p and 2p + 1 sit in lines 4p, 4p + 1 and 4p + 2, 4p + 3.
    __m512i q[4][4];  // q[quad][pair]: words 4 quad .. 4 quad + 3 of rows 2 pair, 2 pair + 1
    for (int pair = 0; pair < 4; ++pair) {
        const __m512i& r0 = line[4 * pair], &r0h = line[4 * pair + 1];
        const __m512i& r1 = line[4 * pair + 2], &r1h = line[4 * pair + 3];
        q[0][pair] = _mm512_shuffle_i64x2(r0, r1, 0x44);
        q[1][pair] = _mm512_shuffle_i64x2(r0, r1, 0xEE);
        q[2][pair] = _mm512_shuffle_i64x2(r0h, r1h, 0x44);
        q[3][pair] = _mm512_shuffle_i64x2(r0h, r1h, 0xEE);
        Permute(q[0][pair], q[1][pair], q[2][pair], q[3][pair]);
    }
    // Columns two at a time: column pair `quad` is words 4 quad .. 4 quad + 3 of every row.
    for (int quad = 0; quad < 4; ++quad) {
        __m512i a = RowsToColumns(q[quad][0]);
        __m512i b = RowsToColumns(q[quad][1]);
        __m512i c = RowsToColumns(q[quad][2]);
        __m512i d = RowsToColumns(q[quad][3]);
        Permute(a, b, c, d);
        const __m512i out[4] = {RowsToColumns(a), RowsToColumns(b), RowsToColumns(c), RowsToColumns(d)};
        for (int pair = 0; pair < 4; ++pair) {
            const uint32_t row = 2 * static_cast<uint32_t>(pair);
            XorQuad(slot, 16 * row + 4 * quad, _mm512_castsi512_si256(out[pair]));
            XorQuad(slot, 16 * (row + 1) + 4 * quad, _mm512_extracti64x4_epi64(out[pair], 1));
        }
        if (quad == 0 && arena != nullptr) {
            const uint32_t j1 = *reinterpret_cast<const uint32_t*>(slot);
            PrefetchBlock(arena + uint64_t{Reference(next, j1)} * 1024);
        }
    }
}

inline void StreamBlock(const uint8_t* slot, uint8_t* destination) {
    for (int j = 0; j < 16; ++j)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(destination + 64 * j), _mm512_load_si512(slot + 64 * j));
}

}  // namespace

void Kernel::Fill512() {
    const int32_t* table = AddressTable();
    const int32_t depth = depth_;
    for (uint32_t i = 2; i < kBlocks; ++i) {
        for (int32_t k = 0; k < depth; ++k) {
            uint8_t* arena = arena_ + static_cast<uint64_t>(k) * kArenaBytes;
            uint8_t* ring = scratch_ + static_cast<size_t>(k) * kRingBytes;
            const uint8_t* prev = ring + ((i - 1) & 7) * 1024;
            uint32_t ref;
            if (i < kSliceTwo) {
                ref = static_cast<uint32_t>(table[i]);
            } else {
                ref = Reference(i, *reinterpret_cast<const uint32_t*>(prev));
            }
            const uint8_t* reference = (i - ref <= 8) ? ring + (ref & 7) * 1024 : arena + uint64_t{ref} * 1024;
            if (i + 7 < kSliceTwo) PrefetchBlock(arena + uint64_t(static_cast<uint32_t>(table[i + 7])) * 1024);
            uint8_t* slot = ring + (i & 7) * 1024;
            const bool ahead = i >= kSliceTwo && i + 1 < kBlocks;
            Compress(prev, reference, slot, ahead ? arena : nullptr, i + 1);
            StreamBlock(slot, arena + uint64_t{i} * 1024);
            if ((i & 31) == 31) _mm_sfence();
        }
    }
    _mm_sfence();
}

}  // namespace quorvane::pow
