// Miner benchmark: aggregate hashes per second of a CpuMiner for 1, half and all
// physical cores (bounded by what RAM holds: 2 GiB per arena plus a reserve) at
// depth 1 and 2, with the memory bandwidth its lanes measure beside it, and the
// reference Argon2 (libargon2, reused pre-faulted arenas, no wipe) run in the
// same number of pinned threads in the same process for the ratio.
//
//   miner_bench [--seconds N] [--reserve GiB]
//     --seconds  timing window per miner configuration (default 8)
//     --reserve  GiB of available memory left unused (default 3)
//     --help     this usage, before anything is read or run
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "bench/reference_argon2.hpp"
#include "host/bench.hpp"
#include "pow/cpu_miner.hpp"
#include "pow/kernel.hpp"
#include "pow/topology.hpp"


namespace {

using quorvane::pow::CpuMiner;
using quorvane::pow::CpuTopology;
using quorvane::pow::Work;
using Clock = std::chrono::steady_clock;

constexpr size_t kArena = quorvane::pow::kArenaBytes;
// Memory traffic of one hash: every block after the first two is written once
// (1 KiB, non-temporal) and reads one referenced 1 KiB block from the arena
// (references within the last 8 blocks come from the ring and are ignored here).
constexpr double kBytesPerHash = 2.0 * 1024.0 * double(uint64_t{1} << 21);

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

uint64_t AvailableBytes() {
    std::string text = quorvane::SystemRoot::ReadText("/proc/meminfo");
    auto at = text.find("MemAvailable:");
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + 13, nullptr, 10) * 1024;
}

// Anonymous memory of this process backed by transparent huge pages, in GiB.
double HugePagesGiB() {
    std::string text;
    try {
        text = quorvane::SystemRoot::ReadText("/proc/self/smaps_rollup");
    } catch (...) {
        return -1;
    }
    auto at = text.find("AnonHugePages:");
    if (at == std::string::npos) return -1;
    return double(std::strtoull(text.c_str() + at + 14, nullptr, 10)) / (1024.0 * 1024.0);
}

std::string LoadAverage() {
    try {
        std::string text = quorvane::SystemRoot::ReadText("/proc/loadavg");
        return text.substr(0, text.find(' '));
    } catch (...) {
        return "?";
    }
}

// The miner's own bench work (its target is met by no tag in practice), from nonce 1.
Work BenchWork() {
    Work w = quorvane::host::SampleWork(0);
    w.NonceStart = 1;
    return w;
}

struct MinerFigures {
    int32_t lanes, depth;
    double rate;       // hashes/s, all lanes
    double readGBs;    // Kernel.Bandwidth read, all lanes at once
    double copyGBs;    // Kernel.Bandwidth copy, all lanes at once
    double hugeGiB;    // arena memory on huge pages while the miner ran
    std::string load;  // 1-minute load average after the run (other work on the machine)
};

MinerFigures RunMiner(int32_t lanes, int32_t depth, double window) {
    CpuMiner miner(lanes, depth);
    MinerFigures f{lanes, depth, 0, 0, 0, HugePagesGiB(), ""};
    f.readGBs = miner.MeasureMemoryBandwidth(lanes, false, 1.0);
    f.copyGBs = miner.MeasureMemoryBandwidth(lanes, true, 1.0);

    miner.SetWork(BenchWork());
    // Warm up until every lane has finished a batch or so, then time from one
    // change of the counter to the last change inside the window.
    while (miner.Hashes() < int64_t{lanes} * depth) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t h0 = miner.Hashes();
    while (miner.Hashes() == h0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto t0 = Clock::now();
    h0 = miner.Hashes();
    auto t1 = t0;
    int64_t h1 = h0;
    while (Seconds(t0, Clock::now()) < window || h1 == h0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        int64_t h = miner.Hashes();
        if (h != h1) {
            h1 = h;
            t1 = Clock::now();
        }
    }
    miner.SetWork(std::nullopt);
    miner.Dispose();
    f.load = LoadAverage();
    f.rate = double(h1 - h0) / Seconds(t0, t1);
    return f;
}

// The reference: each thread hands libargon2 its own pre-faulted arena on every call.
double RunReference(int32_t threads, int hashesPerThread) {
    const Work work = BenchWork();
    std::vector<double> rates(static_cast<size_t>(threads), 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int32_t i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            CpuTopology::Pin(i);
            void* region = nullptr;
            if (posix_memalign(&region, 2u << 20, kArena) != 0) {
                ++failed;
                return;
            }
            madvise(region, kArena, MADV_HUGEPAGE);
            for (size_t off = 0; off < kArena; off += 4096) static_cast<volatile uint8_t*>(region)[off] = 0;
            quorvane::bench::tReferenceArena = static_cast<uint8_t*>(region);
            auto hash = [&](uint64_t nonce) {
                uint8_t tag[32];
                if (quorvane::bench::ReferenceHash(work.Header.data(), nonce, tag) != ARGON2_OK) ++failed;
            };
            uint64_t nonce = 1000 + static_cast<uint64_t>(i) * 1000;
            hash(nonce++);  // warm-up
            auto t0 = Clock::now();
            for (int k = 0; k < hashesPerThread; ++k) hash(nonce++);
            rates[static_cast<size_t>(i)] = hashesPerThread / Seconds(t0, Clock::now());
            quorvane::bench::tReferenceArena = nullptr;
            free(region);
        });
    for (auto& t : pool) t.join();
    if (failed) std::printf("reference: %d failures\n", failed.load());
    double sum = 0;
    for (double r : rates) sum += r;
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    // Anywhere on the line, and before the topology or memory is read.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: miner_bench [--seconds N] [--reserve GiB]\n"
                        "  times the CPU miner at 1, half and all physical cores, depth 1 and 2, for N seconds each "
                        "(default 8) with GiB of available memory left unused (default 3), then the reference "
                        "Argon2 in as many threads\n");
            return 0;
        }
    }
    double window = 8;
    double reserveGiB = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--seconds") window = std::atof(argv[i + 1]);
        else if (opt == "--reserve") reserveGiB = std::atof(argv[i + 1]);
    }

    const int32_t cores = CpuTopology::PhysicalCores();
    const uint64_t available = AvailableBytes();
    const double usable = double(available) - reserveGiB * double(uint64_t{1} << 30);
    const int32_t arenas = std::max<int32_t>(1, static_cast<int32_t>(usable / double(kArena)));
    std::printf("machine: %zu usable processors, %d physical cores, %d L3 groups, %d nodes; %.1f GiB available, "
                "room for %d arenas (reserve %.1f GiB)\n",
                CpuTopology::Cpus().size(), cores, CpuTopology::L3Groups(), CpuTopology::NumaNodes(),
                double(available) / double(uint64_t{1} << 30), arenas, reserveGiB);
    std::printf("bytes moved per hash (1 KiB write + 1 KiB referenced read per block): %.3f GB\n\n",
                kBytesPerHash / 1e9);

    std::vector<MinerFigures> runs;
    for (int32_t depth : {1, 2}) {
        std::vector<int32_t> counts;
        for (int32_t want : {1, std::max(1, cores / 2), cores}) {
            int32_t lanes = std::min(want, arenas / depth);
            if (lanes >= 1 && std::find(counts.begin(), counts.end(), lanes) == counts.end()) counts.push_back(lanes);
        }
        for (int32_t lanes : counts) {
            auto f = RunMiner(lanes, depth, window);
            runs.push_back(f);
            double traffic = f.rate * kBytesPerHash / 1e9;
            std::printf("miner  lanes %2d depth %d arenas %2d: %8.3f H/s (%.3f per lane) | bandwidth read %6.1f GB/s, "
                        "copy %6.1f GB/s | hash traffic %6.1f GB/s = %3.0f%% of copy | huge pages %.1f GiB | load %s\n",
                        lanes, depth, lanes * depth, f.rate, f.rate / lanes, f.readGBs, f.copyGBs, traffic,
                        100.0 * traffic / f.copyGBs, f.hugeGiB, f.load.c_str());
            std::fflush(stdout);
        }
    }

    auto best = *std::max_element(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.rate < b.rate; });
    const int32_t bestArenas = best.lanes * best.depth;
    double ref1 = RunReference(1, 2);
    std::printf("\nreference threads  1: %8.3f H/s\n", ref1);
    double refN = bestArenas == 1 ? ref1 : RunReference(bestArenas, 2);
    if (bestArenas != 1) std::printf("reference threads %2d: %8.3f H/s\n", bestArenas, refN);

    std::printf("\nbest: lanes %d depth %d: %.3f H/s, reference with %d arenas in parallel %.3f H/s: ratio %.2fx\n",
                best.lanes, best.depth, best.rate, bestArenas, refN, best.rate / refN);
    for (int32_t depth : {1, 2}) {
        const MinerFigures* one = nullptr;
        const MinerFigures* all = nullptr;
        for (auto& r : runs)
            if (r.depth == depth) {
                if (r.lanes == 1) one = &r;
                if (!all || r.lanes > all->lanes) all = &r;
            }
        if (!one || !all || all == one) continue;
        double perLane = all->rate / all->lanes;
        double traffic = all->rate * kBytesPerHash / 1e9;
        std::printf("scaling depth %d: per lane at %d lanes %.3f H/s = %.0f%% of one lane (%.3f H/s); "
                    "traffic %.1f GB/s against %.1f GB/s copy bandwidth (%.0f%%)\n",
                    depth, all->lanes, perLane, 100.0 * perLane / one->rate, one->rate, traffic, all->copyGBs,
                    100.0 * traffic / all->copyGBs);
    }
    return 0;
}
