// Kernel benchmark: seconds per 2 GiB Argon2id hash on one pinned thread for
//   ours at depth 1 and depth 2 (two arenas in lock-step),
//   the reference Argon2 (libargon2) on a reused, pre-faulted arena without its wipe,
//   libsodium's crypto_pwhash (allocates, faults and wipes its own memory each call),
// all in this one process and run, with the ratios between them.
//
//   kernel_bench [--ours N] [--reference N] [--sodium N]   hashes timed per contender
#include <argon2.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pow/kernel.hpp"

extern "C" int FLAG_clear_internal_memory;  // the reference library's wipe switch

namespace {

using quorvane::pow::Kernel;
using Seconds = std::chrono::duration<double>;

constexpr size_t kArena = size_t{1} << 31;

std::vector<uint8_t> SampleHeader() {
    std::vector<uint8_t> header(92);
    for (int i = 0; i < 92; ++i) header[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
    return header;
}

double Now() { return Seconds(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// One pre-faulted region handed to the reference library on every call.
uint8_t* g_referenceArena = nullptr;
int ReuseArena(uint8_t** memory, size_t bytes) {
    if (bytes > kArena) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = g_referenceArena;
    return ARGON2_OK;
}
void KeepArena(uint8_t*, size_t) {}

int ReferenceHash(const std::vector<uint8_t>& header, uint64_t nonce, uint8_t* tag) {
    uint8_t pwd[8];
    for (int i = 0; i < 8; ++i) pwd[i] = static_cast<uint8_t>(nonce >> (8 * i));
    argon2_context context{};
    context.out = tag;
    context.outlen = 32;
    context.pwd = pwd;
    context.pwdlen = 8;
    context.salt = const_cast<uint8_t*>(header.data());
    context.saltlen = 92;
    context.t_cost = 1;
    context.m_cost = 2097152;
    context.lanes = 1;
    context.threads = 1;
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = ReuseArena;
    context.free_cbk = KeepArena;
    context.flags = ARGON2_DEFAULT_FLAGS;
    return argon2_ctx(&context, Argon2_id);
}

int Pin() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    // The last allowed processor: away from where interrupts and the shell tend to run.
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpu = c;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

int Count(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: kernel_bench [--ours N] [--reference N] [--sodium N]\n");
            return 0;
        }
    }
    const int oursHashes = Count(argc, argv, "--ours", 6);
    const int referenceHashes = Count(argc, argv, "--reference", 2);
    const int sodiumHashes = Count(argc, argv, "--sodium", 2);
    const auto header = SampleHeader();

    const int cpu = Pin();
    std::printf("kernel_bench: Argon2id v0x13, m = 2 GiB, t = 1, p = 1, one thread (processor %d)\n", cpu);
    std::fflush(stdout);

    uint8_t oursTag[32], referenceTag[32], sodiumTag[32];
    double depth1 = 0, depth2 = 0, readRate = 0, copyRate = 0;
    {
        Kernel kernel(1);
        uint64_t nonce = 0;
        kernel.Hash(header.data(), &nonce, oursTag);  // warm-up; builds the address table
        double start = Now();
        for (int n = 0; n < oursHashes; ++n) {
            uint64_t other = 1000 + n;
            uint8_t tag[32];
            kernel.Hash(header.data(), &other, tag);
        }
        depth1 = (Now() - start) / oursHashes;
        readRate = kernel.Bandwidth(false, 0.5);
        copyRate = kernel.Bandwidth(true, 0.5);
    }
    std::printf("ours depth 1:        %.4f s per hash (%d hashes)\n", depth1, oursHashes);
    std::printf("this thread's memory bandwidth: read %.1f GB/s, copy %.1f GB/s\n", readRate, copyRate);
    std::fflush(stdout);
    {
        Kernel kernel(2);
        uint64_t nonces[2] = {0, 1};
        uint8_t tags[64];
        kernel.Hash(header.data(), nonces, tags);
        if (std::memcmp(tags, oursTag, 32) != 0) std::printf("WARNING: depth 2 tag differs from depth 1\n");
        double start = Now();
        for (int n = 0; n < oursHashes; ++n) {
            uint64_t more[2] = {2000 + 2 * uint64_t(n), 2001 + 2 * uint64_t(n)};
            kernel.Hash(header.data(), more, tags);
        }
        depth2 = (Now() - start) / (2.0 * oursHashes);
    }
    std::printf("ours depth 2:        %.4f s per hash (%d calls of 2)\n", depth2, oursHashes);
    std::fflush(stdout);

    double reference = 0;
    {
        FLAG_clear_internal_memory = 0;
        g_referenceArena = static_cast<uint8_t*>(std::aligned_alloc(size_t{2} << 20, kArena));
        if (g_referenceArena == nullptr) {
            std::fprintf(stderr, "kernel_bench: cannot allocate the reference arena\n");
            return 1;
        }
        madvise(g_referenceArena, kArena, MADV_HUGEPAGE);  // same footing as ours
        for (size_t off = 0; off < kArena; off += 4096) g_referenceArena[off] = 1;
        if (ReferenceHash(header, 0, referenceTag) != ARGON2_OK) {
            std::fprintf(stderr, "kernel_bench: reference Argon2 failed\n");
            return 1;
        }
        double start = Now();
        for (int n = 0; n < referenceHashes; ++n) {
            uint8_t tag[32];
            ReferenceHash(header, 1000 + n, tag);
        }
        reference = (Now() - start) / referenceHashes;
        std::free(g_referenceArena);
    }
    std::printf("reference Argon2:    %.4f s per hash (%d hashes, reused arena, no wipe)\n", reference,
                referenceHashes);
    std::fflush(stdout);

    double sodium = 0;
    {
        if (sodium_init() < 0) {
            std::fprintf(stderr, "kernel_bench: sodium_init failed\n");
            return 1;
        }
        // libsodium's salt is fixed at 16 bytes: the first 16 header bytes (same work).
        uint8_t pwd[8] = {};
        double start = Now();
        for (int n = 0; n < sodiumHashes; ++n) {
            if (crypto_pwhash(sodiumTag, 32, reinterpret_cast<const char*>(pwd), 8, header.data(), 1, kArena,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
                std::fprintf(stderr, "kernel_bench: crypto_pwhash failed (memory?)\n");
                return 1;
            }
        }
        sodium = (Now() - start) / sodiumHashes;
    }
    std::printf("libsodium pwhash:    %.4f s per hash (%d hashes)\n", sodium, sodiumHashes);

    std::printf("tags: ours %s, reference %s: %s\n", Hex(oursTag, 8).c_str(), Hex(referenceTag, 8).c_str(),
                std::memcmp(oursTag, referenceTag, 32) == 0 ? "equal" : "DIFFERENT");
    std::printf("depth 1 vs reference: %.2fx faster (goal 5x)\n", reference / depth1);
    std::printf("depth 1 vs libsodium: %.2fx faster (goal 3x)\n", sodium / depth1);
    std::printf("depth 2 vs reference: %.2fx, vs libsodium: %.2fx\n", reference / depth2, sodium / depth2);
    std::printf("depth 2 throughput gain over depth 1: %+.1f %% (goal +15 %%)\n", (depth1 / depth2 - 1) * 100);
    return std::memcmp(oursTag, referenceTag, 32) == 0 ? 0 : 1;
}
