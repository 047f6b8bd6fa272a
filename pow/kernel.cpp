// The kernel's memory (construction, disposal, bandwidth) and the parts of a hash
// around the fill: seeding blocks 0 and 1 and taking the tag.
#include "pow/kernel.hpp"

#include <emmintrin.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "pow/blake.hpp"

namespace quorvane::pow {
namespace {

// Allocates two regions, one of 2 GiB arenas and one of small eight-block rings, and works on them
// until disposal. Hash seeds every arena, has Fill512 compute the remaining blocks of all of them
// together, then derives the tags from the rings, so the seeds must be in both regions before the
// fill starts. Bandwidth reads or copies within arena 0 and overwrites part of these same buffers,
// so it must not overlap a hash on the same kernel.
constexpr size_t kArenaAlignment = size_t{2} << 20;
constexpr size_t kScratchAlignment = 64;
constexpr size_t kPageStep = 4096;
// Divides both 1 GiB and the arena size, so offsets wrap exactly to 0 and no pass runs past its
// range: copying wraps after 64 passes, reading after 128.
constexpr uint64_t kPassBytes = uint64_t{16} << 20;
constexpr uint64_t kGigabyte = uint64_t{1} << 30;

void* DefaultAllocate(size_t alignment, size_t bytes) { return std::aligned_alloc(alignment, bytes); }
void DefaultRelease(void* region) { std::free(region); }
int DefaultAdvise(void* region, size_t bytes, int advice) { return ::madvise(region, bytes, advice); }

detail::MemoryCalls g_memory{DefaultAllocate, DefaultRelease, DefaultAdvise};

}  // namespace

// The swap takes no lock, and a region is freed through whichever release is installed at
// disposal, so a kernel must be disposed under calls matching those that allocated it.
detail::MemoryCalls detail::ExchangeMemoryCalls(MemoryCalls calls) {
    MemoryCalls previous = g_memory;
    g_memory = calls;
    return previous;
}

Kernel::Kernel(int32_t depth) : depth_(depth) {
    if (depth < 1) throw ArgumentOutOfRangeException("Depth must be at least 1.", "depth");
    const size_t arenaBytes = static_cast<size_t>(depth) * kArenaBytes;
    const size_t scratchBytes = static_cast<size_t>(depth) * kRingBytes;
    arena_ = static_cast<uint8_t*>(g_memory.allocate(kArenaAlignment, arenaBytes));
    scratch_ = static_cast<uint8_t*>(g_memory.allocate(kScratchAlignment, scratchBytes));
    // The destructor does not run when the constructor throws, so each failure path calls Dispose
    // itself; it copes with only one region having been allocated.
    if (arena_ == nullptr || scratch_ == nullptr) {
        Dispose();
        throw errors::InsufficientMemory();
    }
    // Must come before the first write below, since that write is what makes the system choose the
    // backing pages.
    if (g_memory.advise(arena_, arenaBytes, MADV_HUGEPAGE) != 0) {
        // Saved first because releasing the regions may change errno.
        const int error = errno;
        Dispose();
        throw Win32Exception(error);
    }
    // A write, not a read: reading would map the shared zero page and keep the
    // region from being backed by huge pages.
    for (size_t offset = 0; offset < arenaBytes; offset += kPageStep)
        *reinterpret_cast<volatile uint64_t*>(arena_ + offset) = 0;
}

Kernel::~Kernel() { Dispose(); }

// Nulling the pointers makes a second call, such as the destructor's, do nothing. Hash and
// Bandwidth do not check them, so neither may follow.
void Kernel::Dispose() {
    if (arena_ != nullptr) {
        g_memory.release(arena_);
        arena_ = nullptr;
    }
    if (scratch_ != nullptr) {
        g_memory.release(scratch_);
        scratch_ = nullptr;
    }
}

void Kernel::Seed(const uint8_t* header, uint64_t nonce, int32_t k) {
    uint8_t input[40 + kHeaderSize + 8];
    StoreLe32(input + 0, 1);                                         // p
    StoreLe32(input + 4, 32);                                        // T
    StoreLe32(input + 8, static_cast<uint32_t>(kArenaBytes / 1024));  // m in KiB
    StoreLe32(input + 12, 1);                                        // t
    StoreLe32(input + 16, 0x13);                                     // version
    StoreLe32(input + 20, 2);                                        // y: Argon2id
    StoreLe32(input + 24, 8);                                        // password length
    StoreLe64(input + 28, nonce);                                    // password
    StoreLe32(input + 36, kHeaderSize);                              // salt length
    std::memcpy(input + 40, header, kHeaderSize);                    // salt
    StoreLe32(input + 40 + kHeaderSize, 0);                          // secret length
    StoreLe32(input + 44 + kHeaderSize, 0);                          // associated-data length

    // 64 digest bytes, then the block index at 64 and the lane at 68; only the index differs
    // between the two blocks.
    uint8_t seed[72];
    Blake::Hash(input, sizeof input, seed, 64);
    StoreLe32(seed + 68, 0);  // lane
    uint8_t* arena = arena_ + static_cast<uint64_t>(k) * kArenaBytes;
    for (uint32_t block = 0; block < 2; ++block) {
        StoreLe32(seed + 64, block);
        Blake::Long(seed, sizeof seed, arena + block * 1024, 1024);
    }
    // The fill takes references up to eight blocks back from the ring and older ones from the
    // arena: block 0 is read from slot 0 at block 8, but from the arena at block 9.
    std::memcpy(scratch_ + static_cast<size_t>(k) * kRingBytes, arena, 2048);
}

void Kernel::Hash(const uint8_t* header, const uint64_t* nonces, uint8_t* tags) {
    for (int32_t k = 0; k < depth_; ++k) Seed(header, nonces[k], k);
    Fill512();
    // Slot 7 holds the last block, 2^21 - 1.
    for (int32_t k = 0; k < depth_; ++k)
        Blake::Long(scratch_ + static_cast<size_t>(k) * kRingBytes + 7 * 1024, 1024, tags + 32 * k, 32);
}

double Kernel::Bandwidth(bool copy, double seconds) { return Bandwidth(copy, seconds, SystemClock()); }

double Kernel::Bandwidth(bool copy, double seconds, const Clock& clock) {
    const int64_t start = clock.MonotonicTicks();
    uint64_t offset = 0;
    uint64_t count = 0;
    // The two 256-bit accumulators, each as two 128-bit halves (baseline code).
    __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
    __m128i b0 = _mm_setzero_si128(), b1 = _mm_setzero_si128();
    for (;;) {
        if (copy) {
            std::memcpy(arena_ + kGigabyte + offset, arena_ + offset, kPassBytes);
            // A copy both reads and writes, so each pass counts 32 MiB.
            count += 2 * kPassBytes;
            offset = (offset + kPassBytes) % kGigabyte;
        } else {
            const auto* p = reinterpret_cast<const __m128i*>(arena_ + offset);
            const auto* end = p + kPassBytes / sizeof(__m128i);
            for (; p < end; p += 4) {
                a0 = _mm_xor_si128(a0, _mm_load_si128(p));
                a1 = _mm_xor_si128(a1, _mm_load_si128(p + 1));
                b0 = _mm_xor_si128(b0, _mm_load_si128(p + 2));
                b1 = _mm_xor_si128(b1, _mm_load_si128(p + 3));
            }
            count += kPassBytes;
            offset = (offset + kPassBytes) % kArenaBytes;
        }
        const double elapsed = static_cast<double>(clock.MonotonicTicks() - start) / 1e7;
        // Tested after a pass, so zero, negative or NaN seconds still measure one pass.
        if (!(seconds > elapsed)) break;
    }
    const double elapsed = static_cast<double>(clock.MonotonicTicks() - start) / 1e7;
    // Only the low 64 bits are kept, but every byte must really have been read.
    asm volatile("" : "+x"(a1), "+x"(b1));
    const uint64_t checksum = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(a0, b0)));
    // Overwrites the start of ring slot 0, which Seed refills before the next fill.
    std::memcpy(scratch_, &checksum, sizeof checksum);
    // Decimal gigabytes: 64 copy passes in 0.5 s are 2147483648 bytes, about 4.29 GB/s.
    return static_cast<double>(count) / elapsed / 1e9;
}

}  // namespace quorvane::pow
