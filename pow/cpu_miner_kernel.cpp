// The production lanes: CpuTopology::Pin, then the Argon2id kernel. Kept apart
// from the miner's threading so its tests can run on a fake kernel alone.
#include "pow/cpu_miner.hpp"
#include "pow/cpu_miner_seam.hpp"
#include "pow/kernel.hpp"

namespace quorvane::pow {
namespace {

class ArenaKernel final : public cpu_detail::LaneKernel {
public:
    explicit ArenaKernel(int32_t depth) : kernel_(depth) {}
    void Hash(const uint8_t* header, const uint64_t* nonces, uint8_t* tags) override {
        kernel_.Hash(header, nonces, tags);
    }
    double Bandwidth(bool copy, double seconds) override { return kernel_.Bandwidth(copy, seconds); }
    void Dispose() override { kernel_.Dispose(); }

private:
    Kernel kernel_;
};

cpu_detail::LaneSeam ArenaLanes() {
    cpu_detail::LaneSeam seam;
    seam.kernel = [](int32_t, int32_t depth) -> std::unique_ptr<cpu_detail::LaneKernel> {
        return std::make_unique<ArenaKernel>(depth);
    };
    return seam;
}

}  // namespace

CpuMiner::CpuMiner(int32_t lanes, int32_t depth) : CpuMiner(lanes, depth, ArenaLanes()) {}

}  // namespace quorvane::pow
