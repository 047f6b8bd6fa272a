// The GPU miner: one thread per device that runs the bundle's kernels over all
// its lanes each round, behind the miner interface. Also the static entry
// points of the GPU engine: discovery (gpu/discovery.cpp) and the bundle's
// targets (gpu/bundle.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/device.hpp"
#include "pow/miner.hpp"
#include "pow/miner_threads.hpp"

namespace quorvane::gpu {

class GpuMiner final : public pow::IMiner {
public:
    // Sizes, allocates and starts the miner on `device`. maxLanes 0 takes every
    // lane that fits, a positive value caps them; a negative one raises
    // ArgumentOutOfRangeException. No bundle path means the bundle beside the
    // executable. Any failure releases what was made and passes unchanged
    // (InvalidOperationException for runtime failures and too little memory,
    // the file's error kind for the bundle).
    GpuMiner(int32_t maxLanes, int32_t device, std::optional<std::string> bundlePath = std::nullopt);
    ~GpuMiner() override;  // Dispose
    GpuMiner(const GpuMiner&) = delete;
    GpuMiner& operator=(const GpuMiner&) = delete;

    std::string Name() const override { return name_; }     // "AMD HIP " + device
    int32_t Lanes() const override;                         // 0 once failed
    int64_t Hashes() const override { return hashes_.load(std::memory_order_relaxed); }
    pow::FoundEvent& Found() override { return found_; }
    // Each call with a work makes a new work object (the nonce walk restarts
    // from its NonceStart at the next round).
    void SetWork(const std::optional<pow::Work>& work) override;
    // The same object given again keeps the nonce walk going; null pauses.
    void SetWork(std::shared_ptr<const pow::Work> work);
    void Dispose() override;

    int32_t Device() const { return device_; }
    bool Failed() const { return failed_.load(std::memory_order_acquire); }

    // Target names of the bundle beside the executable (see ReadBundleTargets).
    static std::vector<std::string> BundledTargets(std::optional<std::string>& reason);
    // Every HIP device in index order; `reason` is none or why there is no usable GPU.
    // Per-device failures are written to stderr as "GPU <i>: <message>".
    static std::vector<GpuDevice> Devices(std::optional<std::string>& reason);

private:
    // Auto-reset event: Wait returns once per Set (a Set with no waiter is kept).
    class WakeEvent {
    public:
        void Set();
        void Wait();

    private:
        std::mutex mutex_;
        std::condition_variable cv_;
        bool signalled_ = false;
    };

    void Run();
    void Mine();
    void Release() noexcept;
    std::shared_ptr<const pow::Work> CurrentWork();

    const int32_t device_;
    const std::string name_;
    int32_t lanes_ = 0;
    std::atomic<bool> failed_{false};
    std::atomic<bool> disposed_{false};
    std::atomic<int64_t> hashes_{0};
    pow::FoundEvent found_;
    WakeEvent wake_;
    std::mutex workMutex_;
    std::shared_ptr<const pow::Work> work_;
    pow::MinerThreads thread_;  // the one miner thread
    bool released_ = false;

    void* stream_ = nullptr;
    void* module_ = nullptr;
    void* seed_ = nullptr;
    void* fill_ = nullptr;
    void* evaluate_ = nullptr;
    void* arena_ = nullptr;
    void* addressTable_ = nullptr;
    void* header_ = nullptr;
    void* target_ = nullptr;
    void* results_ = nullptr;
    uint8_t* hostBuffer_ = nullptr;
};

}  // namespace quorvane::gpu
