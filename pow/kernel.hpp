// The Argon2id proof-of-work kernel: RFC 9106, version 0x13, m = 2 GiB, t = 1,
// p = 1, T = 32, password = nonce (8 bytes LE), salt = the 92-byte header.
// A Kernel belongs to one thread and hashes Depth nonces at a time in lock-step,
// each in its own 2 GiB arena.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pow/work.hpp"

namespace quorvane {
class Clock;
}

namespace quorvane::pow {

inline constexpr uint32_t kBlocks = uint32_t{1} << 21;
inline constexpr uint32_t kAddressEntries = uint32_t{1} << 20;
inline constexpr size_t kRingBytes = 8 * 1024;

class Kernel {
public:
    // Allocates Depth arenas (one 2 MiB-aligned region), the rings, advises the
    // arenas for transparent huge pages and pre-faults them on this thread.
    // OutOfMemoryException or Win32Exception; nothing stays allocated on failure.
    explicit Kernel(int32_t depth);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    int32_t Depth() const { return depth_; }

    // tags[32k, 32k+32) = tag of nonces[k] over `header`, for k < Depth.
    // Allocates nothing (the process-wide address table is made once, on the first fill).
    void Hash(const uint8_t* header, const uint64_t* nonces, uint8_t* tags);

    // Memory bandwidth of this thread over arena 0 in GB/s (10^9 bytes/s).
    double Bandwidth(bool copy, double seconds);
    // The same on the given clock's monotonic ticks (tests drive it).
    double Bandwidth(bool copy, double seconds, const Clock& clock);

    // Releases the arena region, then the scratch region (each only if allocated).
    void Dispose();

    // The portable compression G(X, Y) and the permutation P over 16 word indices.
    static void CompressScalar(const uint64_t* x, const uint64_t* y, uint64_t* out);
    static void ScalarP(uint64_t* block, const int* indices);

    // Builds a new table of the 2^20 data-independent references (AddressTable()
    // keeps the one process-wide copy).
    static int32_t* MakeAddresses();

    // The regions, for tests and measurements: Depth x 2^31 arena bytes, Depth x 8 KiB rings.
    uint8_t* Arena() const { return arena_; }
    uint8_t* Scratch() const { return scratch_; }

private:
    void Seed(const uint8_t* header, uint64_t nonce, int32_t k);
    void Fill512();

    int32_t depth_;
    uint8_t* arena_ = nullptr;
    uint8_t* scratch_ = nullptr;
};

// The process-wide table of data-independent references (2^20 entries), built on
// first use; concurrent first users wait. Never freed.
const int32_t* AddressTable();

namespace detail {
// The memory calls construction and disposal make. Tests replace them to make an
// allocation or the huge-page advice fail; nothing else changes them.
struct MemoryCalls {
    void* (*allocate)(size_t alignment, size_t bytes);
    void (*release)(void* region);
    int (*advise)(void* region, size_t bytes, int advice);
};
// Installs `calls` and returns the previous set.
MemoryCalls ExchangeMemoryCalls(MemoryCalls calls);

#ifdef QUORVANE_PREFETCH_CHECK
// Only in the prefetch check build: prefetches checked against the reference the
// block then used (first: data-independent, second: data-dependent), and misses.
struct PrefetchCounts {
    uint64_t first = 0, second = 0, mismatches = 0;
};
extern PrefetchCounts g_prefetchCounts;
#endif
}  // namespace detail

}  // namespace quorvane::pow
