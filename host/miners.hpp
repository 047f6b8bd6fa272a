// Creating the miners of the current lane plan, and disposing them. The entry,
// bench and calibration make their miners here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/memory.hpp"
#include "pow/miner.hpp"

namespace quorvane::host {

class Options;

using MinerList = std::vector<std::shared_ptr<pow::IMiner>>;

// How CreateMiners makes miners and reads the free memory. Process-wide; the
// defaults are the real CPU and GPU miners and /proc/meminfo.
struct MinerFactory {
    std::function<std::shared_ptr<pow::IMiner>(int32_t threads, int32_t depth)> Cpu;
    // lanes, device index; the default code bundle beside the executable.
    std::function<std::shared_ptr<pow::IMiner>(int32_t lanes, int32_t device)> Gpu;
    MemoryReader Memory;
};

// The miner members of Program (host/program.hpp derives from this class, so
// they are called Program::CreateMiners and Program::Factory there); code that
// only creates miners uses them through this header.
class MinerCreation {
public:
    // The miners of the current plan: the CPU miner first (when it has lanes), then
    // one GPU miner per supported device with lanes. OutOfMemoryException when the
    // free RAM cannot hold the planned arenas; InvalidOperationException when no
    // miner could start. A GPU miner that fails is reported on stderr and left out.
    static MinerList CreateMiners(const Options& options);
    static MinerList CreateMiners(const Options& options, const MinerFactory& factory);

    // The factory the one-argument CreateMiners uses; tests replace its members.
    static MinerFactory& Factory();
};

// Disposes every miner in list order; errors of a Dispose are not raised.
void DisposeMiners(const MinerList& miners);

}  // namespace quorvane::host
