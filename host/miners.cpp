/*
 * Turns a lane plan into running miners: it first checks that free RAM covers the planned arenas
 * plus the reserve, then starts the CPU miner and the GPU miners through a replaceable factory. A
 * GPU that fails to start costs only its own entry, while any other failure disposes the miners
 * made so far and goes to the caller. On success the caller holds the list and can end it with
 * DisposeMiners.
 */
#include "host/miners.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "gpu/gpu_miner.hpp"
#include "host/options.hpp"
#include "pow/cpu_miner.hpp"

namespace quorvane::host {

MinerFactory& MinerCreation::Factory() {
    // Allocated once and not deleted, so the reference stays valid even while other static objects
    // are being destroyed at exit.
    static MinerFactory* factory = new MinerFactory{
        [](int32_t threads, int32_t depth) -> std::shared_ptr<pow::IMiner> {
            return std::make_shared<pow::CpuMiner>(threads, depth);
        },
        [](int32_t lanes, int32_t device) -> std::shared_ptr<pow::IMiner> {
            return std::make_shared<gpu::GpuMiner>(lanes, device, std::nullopt);
        },
        [] { return Options::Memory(); },
    };
    return *factory;
}

void DisposeMiners(const MinerList& miners) {
    for (const auto& miner : miners) {
        try {
            miner->Dispose();
        } catch (...) {
            // Disposal goes on with the next miner; a failed miner has released what it could.
        }
    }
}

MinerList MinerCreation::CreateMiners(const Options& options) { return CreateMiners(options, Factory()); }

MinerList MinerCreation::CreateMiners(const Options& options, const MinerFactory& factory) {
    // Lanes on integrated GPUs are charged to system RAM like CPU lanes; lanes on other devices
    // are not. With 8 threads, depth 2 and 4 integrated lanes, 20 arenas are counted.
    int64_t integrated = 0;
    for (size_t i = 0; i < options.SupportedDevices.size() && i < options.GpuLanes.size(); ++i)
        if (options.SupportedDevices[i].Integrated) integrated += options.GpuLanes[i];
    const int64_t reserve = options.Reserve();
    const int64_t arenas = int64_t{options.Threads} * options.Depth + integrated;
    MinerList miners;
    try {
        int64_t required = 0;
        if (__builtin_mul_overflow(arenas, kArenaBytes, &required) ||
            __builtin_add_overflow(required, reserve, &required))
            throw errors::ArithmeticOverflow();
        const int64_t available = factory.Memory().Available;
        // A plan that needs exactly the available bytes still passes.
        if (required > available)
            throw OutOfMemoryException("RAM arenas require " + FormatInt(required) + " bytes including " +
                                       FormatInt(reserve) + " bytes reserve, but only " + FormatInt(available) +
                                       " bytes are available");
        if (options.Threads >= 1) miners.push_back(factory.Cpu(options.Threads, options.Depth));
        for (size_t i = 0; i < options.SupportedDevices.size() && i < options.GpuLanes.size(); ++i) {
            if (options.GpuLanes[i] == 0) continue;
            const int32_t device = options.SupportedDevices[i].Device;
            // The inner try keeps a GPU failure away from the outer handler, which would dispose
            // the miners that did start.
            try {
                miners.push_back(factory.Gpu(options.GpuLanes[i], device));
            } catch (const std::exception& e) {
                Console::Err("GPU " + FormatInt(device) + ": " + EscapeOutside(e.what()));
            } catch (...) {
                Console::Err("GPU " + FormatInt(device) + ": the GPU miner failed to start.");
            }
        }
        if (miners.empty()) throw InvalidOperationException("No mining devices could start.");
    } catch (...) {
        // The caller gets no list when this throws, so the miners already started must be disposed
        // here.
        DisposeMiners(miners);
        RethrowMapped();
    }
    return miners;
}

}  // namespace quorvane::host
