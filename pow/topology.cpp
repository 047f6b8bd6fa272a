/*
 * Finds the logical processors the calling thread may run on, describes each from sysfs, and
 * arranges them in the order in which miner lanes receive them. Data flows one way: an affinity
 * mask becomes numbers, each number becomes a record with a core key and a cache key, and the
 * ordering compares only those keys and the numbers. The result is made once and shared by the
 * whole process, so the thread that asks first decides which processors it holds. Pinning looks a
 * lane's processor up there and narrows the calling thread's mask to one bit.
 */
#include "pow/topology.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <sched.h>
#include <set>
#include <string_view>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace quorvane::pow {
namespace topology {
namespace {

// A sysfs value: the whole file with surrounding white space removed; kept as text.
std::string Value(const std::string& path) {
    std::string text = SystemRoot::ReadText(path);
    const char* blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    // An empty or all-blank file gives an empty string; without this exit the substr below would
    // start at npos and throw.
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<int32_t> AffinityCpus(const GetAffinity& get) {
    std::vector<uint8_t> mask(128);
    for (;;) {
        std::fill(mask.begin(), mask.end(), 0);
        int rc = get ? get(mask.size(), mask.data())
                     : ::sched_getaffinity(0, mask.size(), reinterpret_cast<cpu_set_t*>(mask.data()));
        if (rc == 0) break;
        int error = errno;
        if (error != EINVAL) throw Win32Exception(error);
        // The buffer is smaller than the kernel's processor mask.
        mask.resize(mask.size() * 2);
    }
    std::vector<int32_t> numbers;
    // Bit b of byte i stands for processor 8 * i + b, so bit 2 of byte 1 is processor 10; walking
    // upwards gives the increasing order.
    for (size_t byte = 0; byte < mask.size(); ++byte)
        for (int bit = 0; bit < 8; ++bit)
            if (mask[byte] & (1u << bit)) numbers.push_back(static_cast<int32_t>(byte * 8 + bit));
    return numbers;
}

CpuTopology::Cpu ReadCpu(int32_t number) {
    const std::string d = "/sys/devices/system/cpu/cpu" + std::to_string(number);
    const std::string t = d + "/topology/";

    std::string package = Value(t + "physical_package_id");
    std::string core = Value(t + "core_id");

    std::string node = "node0";
    for (const auto& name : SystemRoot::List(d)) {
        if (StartsWith(name, "node") && SystemRoot::IsDirectory(d + "/" + name)) {
            node = name;
            break;
        }
    }

    // Every level-3 index counts; the last one listed wins.
    bool haveL3 = false;
    std::string l3;
    const std::string cache = d + "/cache";
    for (const auto& name : SystemRoot::List(cache)) {
        const std::string index = cache + "/" + name;
        if (!StartsWith(name, "index") || !SystemRoot::IsDirectory(index)) continue;
        if (Value(index + "/level") == "3") {
            l3 = Value(index + "/shared_cpu_list");
            haveL3 = true;
        }
    }

    std::string die = SystemRoot::Exists(t + "die_id") ? Value(t + "die_id") : "0";
    std::string cluster = SystemRoot::Exists(t + "cluster_id") ? Value(t + "cluster_id") : die;

    CpuTopology::Cpu cpu;
    cpu.Group = 0;
    cpu.Number = number;
    cpu.Core = die + ":" + package + ":" + core;
    // The node comes first in both forms because Order counts nodes by the text before the first
    // colon. Examples are node0:0-7 with a level-3 cache and node0:0:0:0 without one. The flag
    // haveL3, not an empty l3, picks the form.
    cpu.Cache = haveL3 ? node + ":" + l3 : node + ":" + package + ":" + die + ":" + cluster;
    return cpu;
}

// Gives each processor a rank, its position among the threads of its core within one cache domain,
// then deals out rank 0 over the domains in turn, then rank 1, and so on. With 0, 1, 4, 5 in one
// domain and 2, 3, 6, 7 in another, where n and n + 4 share a core, the order is 0, 2, 1, 3, 4, 6,
// 5, 7.
Layout Order(std::vector<CpuTopology::Cpu> cpus) {
    // Ranks are given in this order, so the lowest-numbered thread of a core gets rank 0. Ranked
    // keeps pointers into cpus, which must not be sorted again or resized after this.
    std::stable_sort(cpus.begin(), cpus.end(), [](auto& a, auto& b) { return a.Number < b.Number; });

    // Cache domains in order of their lowest processor; each holds (rank, cpu).
    struct Ranked {
        int rank;
        const CpuTopology::Cpu* cpu;
    };
    std::vector<std::string> domainKeys;
    std::vector<std::vector<Ranked>> domains;
    std::vector<std::map<std::string, int>> coreCounts;
    for (const auto& cpu : cpus) {
        auto it = std::find(domainKeys.begin(), domainKeys.end(), cpu.Cache);
        // Taken before the push_back below invalidates the iterator; for a new key it equals the
        // old size, which is the index the new domain gets.
        size_t d = static_cast<size_t>(it - domainKeys.begin());
        if (it == domainKeys.end()) {
            domainKeys.push_back(cpu.Cache);
            domains.emplace_back();
            coreCounts.emplace_back();
        }
        int rank = coreCounts[d][cpu.Core]++;
        domains[d].push_back({rank, &cpu});
    }
    int maxRank = 0;
    for (auto& domain : domains) {
        std::stable_sort(domain.begin(), domain.end(), [](const Ranked& a, const Ranked& b) {
            return a.rank != b.rank ? a.rank < b.rank : a.cpu->Number < b.cpu->Number;
        });
        for (auto& r : domain) maxRank = std::max(maxRank, r.rank);
    }

    Layout layout;
    for (int rank = 0; rank <= maxRank; ++rank) {
        std::vector<std::vector<const CpuTopology::Cpu*>> lists;
        size_t longest = 0;
        for (auto& domain : domains) {
            auto& list = lists.emplace_back();
            for (auto& r : domain)
                if (r.rank == rank) list.push_back(r.cpu);
            longest = std::max(longest, list.size());
        }
        for (size_t k = 0; k < longest; ++k)
            for (auto& list : lists)
                if (k < list.size()) layout.Cpus.push_back(*list[k]);
    }

    std::set<std::string> cores, caches, nodes;
    for (const auto& cpu : layout.Cpus) {
        cores.insert(cpu.Core);
        caches.insert(cpu.Cache);
        nodes.insert(cpu.Cache.substr(0, cpu.Cache.find(':')));
    }
    layout.PhysicalCores = static_cast<int32_t>(cores.size());
    layout.L3Groups = static_cast<int32_t>(caches.size());
    layout.NumaNodes = static_cast<int32_t>(nodes.size());
    return layout;
}

Layout Build(const std::vector<int32_t>& numbers) {
    // Keeps Cpus() from ever being empty, which the modulo in Pin and Placement relies on to avoid
    // dividing by zero.
    if (numbers.empty()) throw InvalidOperationException("The process may use no logical processor.");
    std::vector<CpuTopology::Cpu> cpus;
    cpus.reserve(numbers.size());
    for (int32_t n : numbers) cpus.push_back(ReadCpu(n));
    return Order(std::move(cpus));
}

std::vector<uint8_t> PinMask(int32_t number) {
    // Processor 10 sets bit 2 of byte 1 in a 128-byte mask; processor 1024 needs byte 128 and so
    // gets 129 bytes.
    size_t bytes = std::max<size_t>(128, static_cast<size_t>(number) / 8 + 1);
    std::vector<uint8_t> mask(bytes, 0);
    mask[static_cast<size_t>(number) / 8] = static_cast<uint8_t>(1u << (number % 8));
    return mask;
}

}  // namespace topology

namespace {

// Made once on first use. The making never throws out of the static's
// initialiser (which would make the next use try again); a failure is kept
// and raised on every use instead.
struct Made {
    topology::Layout layout;
    std::exception_ptr error;
};

const topology::Layout& Current() {
    static const Made made = [] {
        Made m;
        try {
            try {
                m.layout = topology::Build(topology::AffinityCpus());
            } catch (...) {
                RethrowMapped();
            }
        } catch (...) {
            m.error = std::current_exception();
        }
        return m;
    }();
    if (made.error)
        throw TypeInitializationException("The one-time initialisation of the CPU topology failed.", made.error);
    return made.layout;
}

}  // namespace

// Reads the mask afresh on each call, so a thread that Pin has bound gets 1 while Cpus() keeps its
// list.
int32_t LogicalProcessorCount() { return static_cast<int32_t>(topology::AffinityCpus().size()); }

std::string CpuTopology::Cpu::ToString() const {
    return "Cpu { Group = " + std::to_string(Group) + ", Number = " + std::to_string(Number) +
           ", Core = " + Core + ", Cache = " + Cache + " }";
}

const std::vector<CpuTopology::Cpu>& CpuTopology::Cpus() { return Current().Cpus; }
int32_t CpuTopology::PhysicalCores() { return Current().PhysicalCores; }
int32_t CpuTopology::L3Groups() { return Current().L3Groups; }
int32_t CpuTopology::NumaNodes() { return Current().NumaNodes; }

void CpuTopology::Pin(int32_t lane) {
    // Fetched before the pinning, so a first use here still sees the mask as it was before this
    // call narrows it.
    const auto& cpus = Cpus();
    if (lane < 0) throw errors::ArgumentOutOfRange("lane");
    // More lanes than processors wrap round: with 8 processors, lane 9 shares the one of lane 1.
    int32_t number = cpus[static_cast<size_t>(lane) % cpus.size()].Number;
    auto mask = topology::PinMask(number);
    if (::sched_setaffinity(0, mask.size(), reinterpret_cast<const cpu_set_t*>(mask.data())) != 0)
        throw Win32Exception(errno);
}

std::vector<std::string> CpuTopology::Placement(int32_t count) {
    const auto& cpus = Cpus();
    if (count < 0)
        throw errors::Negative("count", count);
    std::vector<std::string> labels;
    labels.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const auto& cpu = cpus[static_cast<size_t>(i) % cpus.size()];
        labels.push_back(std::to_string(cpu.Group) + ":" + std::to_string(cpu.Number));
    }
    return labels;
}

}  // namespace quorvane::pow
