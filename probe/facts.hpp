// The probe's hardware facts: caches, SMT, frequency policy, swap, huge pages,
// power supply and C library, each null with a reason when the machine does
// not expose it, and the RAM gate of one 2 GiB arena.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace quorvane::host {
class Options;
}
namespace quorvane::pow {
class IMiner;
}

namespace quorvane::probe::Probe {

using host::JsonNode;

// Fills the fact keys of the report's "memory", "cpu" and "system" objects
// (which must exist) and prints the cpu_facts, memory_facts and system_facts
// lines. `labels` are the placement labels of every usable processor in lane
// order.
void HardwareFacts(JsonNode& report, const std::vector<std::string>& labels);

// Total bytes of one cache level (2 or 3) over the processors of `labels`,
// each shared instance (one shared_cpu_list text) counted once.
std::optional<int64_t> CacheBytes(int level, const std::vector<std::string>& labels);

// "AC", "battery" or nothing, from /sys/class/power_supply.
std::optional<std::string> PowerSource();

// AnonHugePages of /proc/self/smaps_rollup in bytes.
std::optional<int64_t> AnonymousHugePages();

// After the CPU arena measurement: anonHugePagesBytes, arenaHugePagesBytes
// (growth over `baseline`, not below 0) and largePageLanes of the "memory"
// object, then the arena_memory line. The miner is not consulted.
void ArenaFacts(JsonNode& memory, const pow::IMiner* miner, std::optional<int64_t> baseline);

// The RAM gate for one 2 GiB arena above the reserve: nothing when it fits,
// else "not enough free RAM: ..." with both figures in GiB.
std::optional<std::string> RamFailure(const host::Options& options, int64_t freeBytes);
inline std::optional<std::string> CpuFailure(const host::Options& options, int64_t freeBytes) {
    return RamFailure(options, freeBytes);
}

// gnu_get_libc_version() of the C library; nothing when it has no such function.
std::optional<std::string> GlibcVersion();

}  // namespace quorvane::probe::Probe
