#include "probe/facts.hpp"

#include <dlfcn.h>
#include <map>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "host/options.hpp"
#include "probe/readers.hpp"

namespace quorvane::probe::Probe {
namespace {

constexpr const char* kNoArenaMeasurement = "No CPU arena measurement completed";
constexpr const char* kLargePagesWindowsOnly = "Windows-only allocation result, see arenaHugePagesBytes on Linux";

std::string CpuDirectory(const std::string& number) { return "/sys/devices/system/cpu/cpu" + number; }

std::optional<std::string> JoinedPerCpu(const std::vector<std::string>& numbers, const std::string& file) {
    std::vector<std::optional<std::string>> texts;
    for (const auto& n : numbers) texts.push_back(Read(CpuDirectory(n) + "/cpufreq/" + file));
    return Joined(texts);
}

}  // namespace

void HardwareFacts(JsonNode& report, const std::vector<std::string>& labels) {
    JsonNode& cpu = Section(report, "cpu");
    JsonNode& memory = Section(report, "memory");
    JsonNode& system = Section(report, "system");
    std::vector<std::string> numbers = ProcessorNumbers(labels);

    auto meminfo = Read("/proc/meminfo");
    std::optional<int64_t> swapUsed;
    auto swapTotal = KiB(meminfo, "SwapTotal");
    auto swapFree = KiB(meminfo, "SwapFree");
    int64_t difference = 0;
    // More swap free than there is makes no usage figure.
    if (swapTotal && swapFree && !__builtin_sub_overflow(*swapTotal, *swapFree, &difference) && difference >= 0)
        swapUsed = difference;
    Fact(memory, "swapUsedBytes", swapUsed, "Swap usage is not readable without extra access");

    Fact(memory, "thpDefrag", Mode(Read("/sys/kernel/mm/transparent_hugepage/defrag")),
         "THP defrag setting is not readable");

    // The meminfo figure only stands in when the sysfs file does not parse; a
    // parsed 0 (or a nonsensical negative) there means no known size.
    auto hugePage = Number(Read("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"));
    if (!hugePage) hugePage = KiB(meminfo, "Hugepagesize");
    if (hugePage && *hugePage <= 0) hugePage.reset();
    Fact(memory, "hugePageSizeBytes", hugePage, "Huge pages are not supported or their size is not readable");

    Fact(memory, "anonHugePagesBytes", nullptr, kNoArenaMeasurement);
    Fact(memory, "arenaHugePagesBytes", nullptr, kNoArenaMeasurement);
    Fact(memory, "largePageLanes", nullptr, kLargePagesWindowsOnly);
    Fact(memory, "dimms", nullptr, "DIMM data is not exposed by a portable root-free Linux interface");

    Fact(cpu, "l2Bytes", CacheBytes(2, labels), "L2 cache size is not readable");
    Fact(cpu, "l3Bytes", CacheBytes(3, labels), "L3 cache size is not readable");
    std::optional<bool> smt;
    if (auto active = Number(Read("/sys/devices/system/cpu/smt/active"))) smt = *active != 0;
    Fact(cpu, "smtEnabled", smt, "SMT state is not readable");
    Fact(cpu, "governor", JoinedPerCpu(numbers, "scaling_governor"), "CPU governor is not readable");
    Fact(cpu, "epp", JoinedPerCpu(numbers, "energy_performance_preference"), "CPU EPP is not readable");

    Fact(system, "powerSource", PowerSource(), "AC or battery state is not exposed");

    Log("cpu_facts", cpu);
    Log("memory_facts", memory);
    Log("system_facts", system);
}

std::optional<int64_t> CacheBytes(int level, const std::vector<std::string>& labels) {
    std::map<std::string, int64_t> bySharing;
    for (const auto& n : ProcessorNumbers(labels)) {
        for (const auto& dir : Directories(CpuDirectory(n) + "/cache", "index*")) {
            auto dirLevel = Number(Read(dir + "/level"));
            if (!dirLevel || *dirLevel != level) continue;
            auto size = Read(dir + "/size");
            if (!size) continue;
            auto shared = Read(dir + "/shared_cpu_list");
            if (!shared) continue;
            int64_t multiplier = 1;
            if (!size->empty() && size->back() == 'K') {
                multiplier = 1024;
                size->pop_back();
            } else if (!size->empty() && size->back() == 'M') {
                multiplier = 1048576;
                size->pop_back();
            }
            auto number = ByteCount(size);
            int64_t bytes = 0;
            if (!number || __builtin_mul_overflow(*number, multiplier, &bytes)) continue;
            bySharing[*shared] = bytes;
        }
    }
    if (bySharing.empty()) return std::nullopt;
    int64_t total = 0;
    for (const auto& [sharing, bytes] : bySharing)
        if (__builtin_add_overflow(total, bytes, &total)) return std::nullopt;
    return total;
}

std::optional<std::string> PowerSource() {
    auto supplies = Directories("/sys/class/power_supply", "*");
    // An online supply wins even while a battery discharges. A file that gives no text compares
    // unequal to the literal, so it just does not match.
    for (const auto& s : supplies)
        if (Read(s + "/online") == "1") return "AC";
    for (const auto& s : supplies)
        if (Read(s + "/type") == "Battery" && Read(s + "/status") == "Discharging") return "battery";
    // Reached only when no supply reads as online and no battery as discharging; a charging or
    // full battery is then taken as a sign of mains power.
    for (const auto& s : supplies) {
        if (Read(s + "/type") != "Battery") continue;
        auto status = Read(s + "/status");
        if (status == "Charging" || status == "Full") return "AC";
    }
    return std::nullopt;
}

std::optional<int64_t> AnonymousHugePages() { return KiB(Read("/proc/self/smaps_rollup"), "AnonHugePages"); }

void ArenaFacts(JsonNode& memory, const pow::IMiner*, std::optional<int64_t> baseline) {
    auto now = AnonymousHugePages();
    Fact(memory, "anonHugePagesBytes", now, "Linux smaps_rollup is not readable or not applicable");
    // The arena's share is the growth since the baseline. The count can also fall meanwhile, and
    // then 0 is reported: from 1 to 3 GiB gives 2 GiB, from 3 to 1 GiB gives 0.
    std::optional<int64_t> growth;
    int64_t difference = 0;
    if (now && baseline && !__builtin_sub_overflow(*now, *baseline, &difference))
        growth = difference < 0 ? 0 : difference;
    Fact(memory, "arenaHugePagesBytes", growth,
         "Linux smaps_rollup baseline or current value is not readable or not applicable");
    Fact(memory, "largePageLanes", nullptr, kLargePagesWindowsOnly);
    Log("arena_memory", memory);
}

std::optional<std::string> RamFailure(const host::Options& options, int64_t freeBytes) {
    int64_t reserve = options.Reserve();
    // An exact fit is enough: with a reserve of 4 GiB and one 2 GiB arena, 6 GiB free passes.
    if (reserve + host::kArenaBytes <= freeBytes) return std::nullopt;
    return "not enough free RAM: " + GiB1(freeBytes) + " GiB available, need 2 GiB per lane + " + GiB1(reserve) +
           " GiB reserve";
}

std::optional<std::string> GlibcVersion() {
    using VersionFunction = const char* (*)();
    // Looked up at run time, so this code needs no such symbol when linking; a C library without
    // it gives none.
    auto function = reinterpret_cast<VersionFunction>(::dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
    if (!function) return std::nullopt;
    const char* text = function();
    if (!text) return std::nullopt;
    return std::string(text);
}

}  // namespace quorvane::probe::Probe
