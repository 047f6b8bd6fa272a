// Internal to the CPU miner and its tests: what a lane does at start-up (pin,
// make its kernel) behind a seam, so the miner's threading can be tested with a
// fake kernel and injected start-up failures. Not for other subsystems.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pow/cpu_miner.hpp"

namespace quorvane::pow::cpu_detail {

// What a lane needs of its kernel.
class LaneKernel {
public:
    virtual ~LaneKernel() = default;
    virtual void Hash(const uint8_t* header, const uint64_t* nonces, uint8_t* tags) = 0;
    virtual double Bandwidth(bool copy, double seconds) = 0;
    virtual void Dispose() = 0;
};

struct LaneSeam {
    // Binds the calling lane thread; empty means CpuTopology::Pin.
    std::function<void(int32_t lane)> pin;
    // Makes the lane's kernel on the lane thread, after pinning.
    std::function<std::unique_ptr<LaneKernel>(int32_t lane, int32_t depth)> kernel;
};

// A miner whose lanes start through `seam`.
std::unique_ptr<CpuMiner> MakeCpuMiner(int32_t lanes, int32_t depth, LaneSeam seam);

}  // namespace quorvane::pow::cpu_detail
