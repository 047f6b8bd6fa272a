// Kernel benchmark: seconds per 2 GiB Argon2id hash on one pinned thread for
//   ours at depth 1 and depth 2 (two arenas in lock-step),
//   the reference Argon2 (libargon2) on a reused, pre-faulted arena without its wipe,
//   libsodium's crypto_pwhash (allocates, faults and wipes its own memory each call),
// all in this one process and run, with the ratios between them.
//
// The contenders take turns, one hash each per round, so that other load on the
// machine affects them alike; the best and the median of the rounds are shown.
//
//   kernel_bench [--rounds N]
#include <sched.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench/reference_argon2.hpp"
#include "host/bench.hpp"
#include "pow/kernel.hpp"


namespace {

using quorvane::bench::ReferenceHash;
using quorvane::bench::tReferenceArena;
using quorvane::pow::Kernel;
using Seconds = std::chrono::duration<double>;

constexpr size_t kArena = quorvane::pow::kArenaBytes;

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

double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int Run(int argc, char** argv);

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        // Typically too little memory: the run holds 8 GiB of arenas plus libsodium's 2 GiB.
        std::fprintf(stderr, "kernel_bench: %s\n", e.what());
        return 1;
    }
}

int Run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: kernel_bench [--rounds N]\n"
                        "  each round times one hash of every contender (two at depth 2), in turn,\n"
                        "  so that a change in machine load affects them alike; default 3 rounds\n");
            return 0;
        }
    }
    const int rounds = Count(argc, argv, "--rounds", 3);
    // The header of the miner's own bench work.
    const auto header = quorvane::host::SampleWork(0).Header;

    const int cpu = Pin();
    std::printf("kernel_bench: Argon2id v0x13, m = 2 GiB, t = 1, p = 1, one thread (processor %d), %d rounds\n",
                cpu, rounds);
    std::fflush(stdout);
    if (sodium_init() < 0) {
        std::fprintf(stderr, "kernel_bench: sodium_init failed\n");
        return 1;
    }
    // All arenas exist for the whole run (2 + 4 + 2 GiB, libsodium's 2 GiB comes and goes).
    Kernel one(1);
    Kernel two(2);

    tReferenceArena = static_cast<uint8_t*>(std::aligned_alloc(size_t{2} << 20, kArena));
    if (tReferenceArena == nullptr) {
        std::fprintf(stderr, "kernel_bench: cannot allocate the reference arena\n");
        return 1;
    }
    madvise(tReferenceArena, kArena, MADV_HUGEPAGE);  // same footing as ours
    for (size_t off = 0; off < kArena; off += 4096) tReferenceArena[off] = 1;

    // Warm-up and cross-check: the same nonce through every path.
    uint8_t oursTag[32], pairTags[64], referenceTag[32];
    const uint64_t zero = 0;
    one.Hash(header.data(), &zero, oursTag);  // also builds the address table
    const uint64_t pair[2] = {1, 0};
    two.Hash(header.data(), pair, pairTags);
    if (ReferenceHash(header.data(), 0, referenceTag) != ARGON2_OK) {
        std::fprintf(stderr, "kernel_bench: reference Argon2 failed\n");
        return 1;
    }
    const bool agree = std::memcmp(oursTag, referenceTag, 32) == 0 && std::memcmp(pairTags + 32, oursTag, 32) == 0;
    std::printf("tags of nonce 0: ours %s, depth 2 %s, reference %s: %s\n", Hex(oursTag, 8).c_str(),
                Hex(pairTags + 32, 8).c_str(), Hex(referenceTag, 8).c_str(), agree ? "equal" : "DIFFERENT");
    const double readRate = one.Bandwidth(false, 0.5);
    const double copyRate = one.Bandwidth(true, 0.5);
    std::printf("this thread's memory bandwidth over arena 0: read %.1f GB/s, copy %.1f GB/s\n", readRate, copyRate);
    std::fflush(stdout);

    std::vector<double> depth1, depth2, reference, sodium;
    uint64_t nonce = 1000;
    for (int round = 0; round < rounds; ++round) {
        uint8_t tags[64];
        double t = Now();
        one.Hash(header.data(), &nonce, tags);
        depth1.push_back(Now() - t);
        ++nonce;

        const uint64_t nonces[2] = {nonce, nonce + 1};
        t = Now();
        two.Hash(header.data(), nonces, tags);
        depth2.push_back((Now() - t) / 2);
        nonce += 2;

        t = Now();
        ReferenceHash(header.data(), nonce++, tags);
        reference.push_back(Now() - t);

        // libsodium's salt is fixed at 16 bytes: the first 16 header bytes (the same work).
        uint8_t pwd[8];
        quorvane::StoreLe64(pwd, nonce);
        ++nonce;
        t = Now();
        if (crypto_pwhash(tags, 32, reinterpret_cast<const char*>(pwd), 8, header.data(), 1, kArena,
                          crypto_pwhash_ALG_ARGON2ID13) != 0) {
            std::fprintf(stderr, "kernel_bench: crypto_pwhash failed (memory?)\n");
            return 1;
        }
        sodium.push_back(Now() - t);
        std::printf("round %d: depth 1 %.3f s, depth 2 %.3f s per hash, reference %.3f s, libsodium %.3f s\n",
                    round + 1, depth1.back(), depth2.back(), reference.back(), sodium.back());
        std::fflush(stdout);
    }
    std::free(tReferenceArena);

    std::printf("seconds per hash (best / median of %d):\n", rounds);
    std::printf("  ours depth 1          %.4f / %.4f\n", Best(depth1), Median(depth1));
    std::printf("  ours depth 2          %.4f / %.4f\n", Best(depth2), Median(depth2));
    std::printf("  reference Argon2      %.4f / %.4f   (reused pre-faulted arena, no wipe)\n", Best(reference),
                Median(reference));
    std::printf("  libsodium pwhash      %.4f / %.4f   (allocates, faults and wipes its memory)\n", Best(sodium),
                Median(sodium));
    const double d1 = Best(depth1), d2 = Best(depth2);
    std::printf("depth 1 vs reference: %.2fx faster (goal 5x)\n", Best(reference) / d1);
    std::printf("depth 1 vs libsodium: %.2fx faster (goal 3x)\n", Best(sodium) / d1);
    std::printf("depth 2 vs reference: %.2fx, vs libsodium: %.2fx\n", Best(reference) / d2, Best(sodium) / d2);
    std::printf("depth 2 throughput gain over depth 1: %+.1f %% (goal +15 %%)\n", (d1 / d2 - 1) * 100);
    return agree ? 0 : 1;
}
