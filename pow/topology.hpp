// CPU topology: the logical processors this process may use, in lane order
// (one processor of every physical core first, spread round-robin over the L3
// cache domains, SMT siblings after all of them), the three counts the host and
// the probe show, and the pinning of a lane thread to its processor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::pow {

class CpuTopology {
public:
    // One usable logical processor.
    struct Cpu {
        uint16_t Group = 0;   // always 0
        int32_t Number = 0;   // bit in the affinity mask, N of sysfs cpuN
        std::string Core;     // die:package:core
        std::string Cache;    // node:L3 list, or node:package:die:cluster without an L3
        bool operator==(const Cpu&) const = default;
        std::string ToString() const;
    };

    // The members below make the topology once per process on first use (from
    // the calling thread's affinity mask and the sysfs files under SystemRoot).
    // If that fails, this and every later use raise TypeInitializationException
    // carrying the underlying error; nothing is retried.
    static const std::vector<Cpu>& Cpus();
    static int32_t PhysicalCores();
    static int32_t L3Groups();
    static int32_t NumaNodes();

    // Binds the calling thread to Cpus()[lane mod n]. Win32Exception on failure.
    static void Pin(int32_t lane);

    // "Group:Number" of the processor lane i uses, for i < count (labels repeat
    // from the start when count exceeds the processors). ArgumentOutOfRangeException
    // for a negative count.
    static std::vector<std::string> Placement(int32_t count);
};

// The number of logical processors in the calling thread's affinity mask
// (topology::AffinityCpus); Win32Exception when the mask cannot be read.
int32_t LogicalProcessorCount();

// The pieces the one-time making is built from, free of process-wide state so
// they can run over fixture trees (SystemRoot) and injected affinity calls.
namespace topology {

struct Layout {
    std::vector<CpuTopology::Cpu> Cpus;  // lane order
    int32_t PhysicalCores = 0;
    int32_t L3Groups = 0;
    int32_t NumaNodes = 0;
};

// sched_getaffinity-shaped: fills `size` bytes of `mask`, returns 0, or -1 with errno set.
using GetAffinity = std::function<int(size_t size, uint8_t* mask)>;

// Processor numbers set in the calling thread's affinity mask, increasing. The
// buffer starts at 128 bytes and doubles while the call fails with EINVAL; any
// other failure raises Win32Exception. An empty `get` uses sched_getaffinity.
std::vector<int32_t> AffinityCpus(const GetAffinity& get = {});

// Reads processor `number` from /sys/devices/system/cpu/cpuN through SystemRoot.
// File errors raise their kinds.
CpuTopology::Cpu ReadCpu(int32_t number);

// Lane order and counts from processors given in increasing Number.
Layout Order(std::vector<CpuTopology::Cpu> cpus);

// ReadCpu for every number, then Order. InvalidOperationException for an empty list.
Layout Build(const std::vector<int32_t>& numbers);

// The affinity mask that pins to processor `number`: max(128, number/8 + 1) bytes, one bit set.
std::vector<uint8_t> PinMask(int32_t number);

}  // namespace topology
}  // namespace quorvane::pow
