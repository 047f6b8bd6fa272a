// The CPU miner: one pinned, named thread per lane, each owning a Kernel whose
// Depth arenas it hashes in lock-step. Lane i of L hashes NonceStart + i + m*L
// for m = 0, 1, 2, ..., Depth nonces per batch; a new work, a pause or disposal
// takes effect between batches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pow/miner.hpp"
#include "pow/miner_threads.hpp"

namespace quorvane::pow {

class CpuMiner;
namespace cpu_detail {
struct LaneSeam;
class LaneKernel;
std::unique_ptr<CpuMiner> MakeCpuMiner(int32_t lanes, int32_t depth, LaneSeam seam);
}  // namespace cpu_detail

class CpuMiner final : public IMiner {
public:
    // Starts every lane and returns once each has pinned itself and allocated its
    // kernel. ArgumentOutOfRangeException ("lanes", then "depth") below 1; a lane's
    // start-up error (Win32Exception, OutOfMemoryException, the topology's
    // TypeInitializationException) is raised after all lanes have been stopped.
    CpuMiner(int32_t lanes, int32_t depth);
    // Disposes the miner if that has not happened yet.
    ~CpuMiner() override;
    CpuMiner(const CpuMiner&) = delete;
    CpuMiner& operator=(const CpuMiner&) = delete;

    std::string Name() const override { return "CPU"; }
    int32_t Lanes() const override;
    int32_t Depth() const;
    int64_t Hashes() const override;
    FoundEvent& Found() override;
    void SetWork(const std::optional<Work>& work) override;
    // Stops the lanes and waits for them (all but the calling lane when called
    // from a Found handler, and lanes disposing from their own handlers, which
    // the destructor waits for). Each lane releases its arenas on the way out.
    void Dispose() override;

    // Runs the kernel's bandwidth measurement on the first `lanes` lane threads at
    // once and returns the sum in GB/s. The miner must be idle (no work set).
    // ArgumentOutOfRangeException for lanes outside 1..Lanes(),
    // ObjectDisposedException, InvalidOperationException when not idle.
    double MeasureMemoryBandwidth(int32_t lanes, bool copy, double seconds);

private:
    friend std::unique_ptr<CpuMiner> cpu_detail::MakeCpuMiner(int32_t, int32_t, cpu_detail::LaneSeam);
    CpuMiner(int32_t lanes, int32_t depth, cpu_detail::LaneSeam seam);

    struct Shared;
    static void LaneMain(std::shared_ptr<Shared> shared, int32_t lane);
    static void RunLane(Shared& s, int32_t lane, cpu_detail::LaneKernel& kernel);
    // Shared with the lane threads, which own it with this object.
    std::shared_ptr<Shared> shared_;
    MinerThreads threads_;
};

}  // namespace quorvane::pow
