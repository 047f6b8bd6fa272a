// The AVX-512 fill: blocks 2 to 2^21 - 1 of every arena, all hashes of the kernel
// in lock-step, block by block. This is the only translation unit built for
// x86-64-v4; it uses nothing from the standard library so that no shared inline
// code is emitted here with AVX-512 instructions.
// GCC 12 reports the intrinsics' own _mm512_undefined operands as uninitialised
// (a false positive inside its headers); the warning is off for this file only.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "pow/kernel.hpp"

// Everything in the block computation must inline into one function so that the
// whole block stays in registers.
#define QUORVANE_INLINE inline __attribute__((always_inline))

namespace quorvane::pow {
namespace {

constexpr uint32_t kSliceTwo = uint32_t{1} << 20;  // first data-dependent block

QUORVANE_INLINE uint32_t Reference(uint32_t n, uint32_t j1) {
    uint64_t x = (uint64_t{j1} * j1) >> 32;
    uint64_t y = (x * (n - 1)) >> 32;
    return static_cast<uint32_t>(n - 2 - y);
}

QUORVANE_INLINE void PrefetchBlock(const uint8_t* block) {
#pragma GCC unroll 16
    for (int line = 0; line < 16; ++line)
        _mm_prefetch(reinterpret_cast<const char*>(block + 64 * line), _MM_HINT_T0);
}

// BlaMka: a + b + 2 * lo32(a) * lo32(b) on eight lanes.
QUORVANE_INLINE __m512i Mul(__m512i a, __m512i b) {
    __m512i p = _mm512_mul_epu32(a, b);
    return _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(p, p));
}

// The G steps of N independent permutations, interleaved instruction by
// instruction so that their dependency chains overlap.
template <int N>
QUORVANE_INLINE void Step(__m512i* a, __m512i* b, __m512i* c, __m512i* d) {
#define QUORVANE_EACH _Pragma("GCC unroll 4") for (int n = 0; n < N; ++n)
    QUORVANE_EACH a[n] = Mul(a[n], b[n]);
    QUORVANE_EACH d[n] = _mm512_ror_epi64(_mm512_xor_si512(d[n], a[n]), 32);
    QUORVANE_EACH c[n] = Mul(c[n], d[n]);
    QUORVANE_EACH b[n] = _mm512_ror_epi64(_mm512_xor_si512(b[n], c[n]), 24);
    QUORVANE_EACH a[n] = Mul(a[n], b[n]);
    QUORVANE_EACH d[n] = _mm512_ror_epi64(_mm512_xor_si512(d[n], a[n]), 16);
    QUORVANE_EACH c[n] = Mul(c[n], d[n]);
    QUORVANE_EACH b[n] = _mm512_ror_epi64(_mm512_xor_si512(b[n], c[n]), 63);
}

// P on N x 2 groups of 16 words: each 256-bit half holds four words of one group
// in (a, b, c, d), words 0-3, 4-7, 8-11 and 12-15. The diagonal step rotates b, c
// and d within each half by one, two and three words, then back.
template <int N>
QUORVANE_INLINE void Permute(__m512i* a, __m512i* b, __m512i* c, __m512i* d) {
    Step<N>(a, b, c, d);
    QUORVANE_EACH {
        b[n] = _mm512_permutex_epi64(b[n], _MM_SHUFFLE(0, 3, 2, 1));
        c[n] = _mm512_permutex_epi64(c[n], _MM_SHUFFLE(1, 0, 3, 2));
        d[n] = _mm512_permutex_epi64(d[n], _MM_SHUFFLE(2, 1, 0, 3));
    }
    Step<N>(a, b, c, d);
    QUORVANE_EACH {
        b[n] = _mm512_permutex_epi64(b[n], _MM_SHUFFLE(2, 1, 0, 3));
        c[n] = _mm512_permutex_epi64(c[n], _MM_SHUFFLE(1, 0, 3, 2));
        d[n] = _mm512_permutex_epi64(d[n], _MM_SHUFFLE(0, 3, 2, 1));
    }
#undef QUORVANE_EACH
}

// [row r quad | row r+1 quad] <-> [column 2q of rows r, r+1 | column 2q+1 of rows r, r+1]
// (128-bit units 0, 2, 1, 3; its own inverse).
QUORVANE_INLINE __m512i RowsToColumns(__m512i v) { return _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(3, 1, 2, 0)); }

QUORVANE_INLINE void XorQuad(uint8_t* slot, uint32_t word, __m256i value) {
    auto* p = reinterpret_cast<__m256i*>(slot + 8 * word);
    _mm256_store_si256(p, _mm256_xor_si256(_mm256_load_si256(p), value));
}

// XORs permuted column pair `quad` (col[operand][quad], rows 2 operand and
// 2 operand + 1) into words 4 quad .. 4 quad + 3 of every row of the slot.
QUORVANE_INLINE void XorColumns(uint8_t* slot, const __m512i (*col)[4], int quad) {
#pragma GCC unroll 4
    for (int operand = 0; operand < 4; ++operand) {
        const __m512i rows = RowsToColumns(col[operand][quad]);
        const uint32_t row = 2 * static_cast<uint32_t>(operand);
        XorQuad(slot, 16 * row + 4 * quad, _mm512_castsi512_si256(rows));
        XorQuad(slot, 16 * (row + 1) + 4 * quad, _mm512_extracti64x4_epi64(rows, 1));
    }
}

// One block: slot = G(prev, ref), computed in place in the ring slot. `ref` may be
// the slot itself (a reference exactly eight blocks back): every 64-byte piece of
// prev and ref is read before the same piece of the slot is written.
// When `arena` is set, the reference of block `next` is prefetched from it as soon
// as word 0 of this block is final.
// Returns the block index it prefetched (0 when `arena` is not set).
QUORVANE_INLINE uint32_t Compress(const uint8_t* prev, const uint8_t* ref, uint8_t* slot, const uint8_t* arena,
                                  uint32_t next) {
    __m512i line[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
        line[j] = _mm512_xor_si512(_mm512_load_si512(prev + 64 * j), _mm512_load_si512(ref + 64 * j));
        _mm512_store_si512(slot + 64 * j, line[j]);
    }
    // Rows 2p and 2p + 1 sit in lines 4p, 4p + 1 and 4p + 2, 4p + 3.
    // q[quad][pair]: words 4 quad .. 4 quad + 3 of rows 2 pair and 2 pair + 1.
    __m512i q[4][4];
#pragma GCC unroll 4
    for (int pair = 0; pair < 4; ++pair) {
        q[0][pair] = _mm512_shuffle_i64x2(line[4 * pair], line[4 * pair + 2], 0x44);
        q[1][pair] = _mm512_shuffle_i64x2(line[4 * pair], line[4 * pair + 2], 0xEE);
        q[2][pair] = _mm512_shuffle_i64x2(line[4 * pair + 1], line[4 * pair + 3], 0x44);
        q[3][pair] = _mm512_shuffle_i64x2(line[4 * pair + 1], line[4 * pair + 3], 0xEE);
    }
    Permute<4>(q[0], q[1], q[2], q[3]);  // all eight rows
    // Columns two at a time: column pair `quad` is words 4 quad .. 4 quad + 3 of every
    // row. Pair 0 (which holds word 0) goes first and alone, the other three together.
    __m512i col[4][4];  // col[operand][quad]
#pragma GCC unroll 4
    for (int quad = 0; quad < 4; ++quad)
#pragma GCC unroll 4
        for (int operand = 0; operand < 4; ++operand) col[operand][quad] = RowsToColumns(q[quad][operand]);
    Permute<1>(&col[0][0], &col[1][0], &col[2][0], &col[3][0]);
    XorColumns(slot, col, 0);
    uint32_t prefetched = 0;
    if (arena != nullptr) {
        prefetched = Reference(next, *reinterpret_cast<const uint32_t*>(slot));
        PrefetchBlock(arena + uint64_t{prefetched} * 1024);
    }
    Permute<3>(&col[0][1], &col[1][1], &col[2][1], &col[3][1]);
#pragma GCC unroll 3
    for (int quad = 1; quad < 4; ++quad) XorColumns(slot, col, quad);
    return prefetched;
}

QUORVANE_INLINE void StreamBlock(const uint8_t* slot, uint8_t* destination) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(destination + 64 * j), _mm512_load_si512(slot + 64 * j));
}

#ifdef QUORVANE_PREFETCH_CHECK
// Debug check (built only into the check test): every prefetch must target the
// block that the block it was issued for then references. Per hash, the target
// of the first prefetch is kept for block i + 7, that of the second for i + 1.
constexpr int kMaxCheckedDepth = 4;
uint32_t g_firstTarget[kMaxCheckedDepth][8];
uint32_t g_secondTarget[kMaxCheckedDepth];
#endif

}  // namespace

#ifdef QUORVANE_PREFETCH_CHECK
detail::PrefetchCounts detail::g_prefetchCounts;
#endif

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
#ifdef QUORVANE_PREFETCH_CHECK
            if (k < kMaxCheckedDepth) {
                const bool first = i >= 9 && i < kSliceTwo, second = i > kSliceTwo;
                if (first || second) {
                    const uint32_t target = first ? g_firstTarget[k][i & 7] : g_secondTarget[k];
                    ++(first ? detail::g_prefetchCounts.first : detail::g_prefetchCounts.second);
                    if (target != ref) ++detail::g_prefetchCounts.mismatches;
                }
                if (i + 7 < kSliceTwo) g_firstTarget[k][(i + 7) & 7] = static_cast<uint32_t>(table[i + 7]);
            }
#endif
            if (i + 7 < kSliceTwo) PrefetchBlock(arena + uint64_t(static_cast<uint32_t>(table[i + 7])) * 1024);
            uint8_t* slot = ring + (i & 7) * 1024;
            const bool ahead = i >= kSliceTwo && i + 1 < kBlocks;
            [[maybe_unused]] const uint32_t prefetched = Compress(prev, reference, slot, ahead ? arena : nullptr, i + 1);
#ifdef QUORVANE_PREFETCH_CHECK
            if (k < kMaxCheckedDepth && ahead) g_secondTarget[k] = prefetched;
#endif
            StreamBlock(slot, arena + uint64_t{i} * 1024);
            if ((i & 31) == 31) _mm_sfence();
        }
    }
    _mm_sfence();
}

}  // namespace quorvane::pow
