// The calibration records: a saved lane plan or candidate (Tuning) and one
// measured calibration row (Measurement). Both are immutable values: every
// field is given to the constructor, in declaration order, and read through
// accessors. Their JSON forms are the contracts in host/wire_json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::host {

class Tuning {
public:
    Tuning(std::optional<std::string> key, int32_t threads, std::optional<std::vector<int32_t>> gpuLanes,
           int32_t depth = 1, std::optional<std::string> fingerprint = std::nullopt)
        : key_(std::move(key)),
          threads_(threads),
          gpuLanes_(std::move(gpuLanes)),
          depth_(depth),
          fingerprint_(std::move(fingerprint)) {}

    // The tune key of the machine.
    const std::optional<std::string>& Key() const { return key_; }
    // CPU lanes.
    int32_t Threads() const { return threads_; }
    // Lanes per supported GPU device, in the order of the supported devices.
    const std::optional<std::vector<int32_t>>& GpuLanes() const { return gpuLanes_; }
    // Arenas per CPU lane, 1 or 2.
    int32_t Depth() const { return depth_; }
    // The build fingerprint the plan was measured with.
    const std::optional<std::string>& Fingerprint() const { return fingerprint_; }

private:
    std::optional<std::string> key_;
    int32_t threads_;
    std::optional<std::vector<int32_t>> gpuLanes_;
    int32_t depth_;
    std::optional<std::string> fingerprint_;
};

class Measurement {
public:
    Measurement(int32_t threads, std::optional<std::vector<int32_t>> gpuLanes, int64_t hashes, double seconds,
                double rate, std::optional<std::string> error = std::nullopt, int32_t depth = 1)
        : threads_(threads),
          gpuLanes_(std::move(gpuLanes)),
          hashes_(hashes),
          seconds_(seconds),
          rate_(rate),
          error_(std::move(error)),
          depth_(depth) {}

    // CPU lanes of the row.
    int32_t Threads() const { return threads_; }
    // GPU lanes of the row, per supported device.
    const std::optional<std::vector<int32_t>>& GpuLanes() const { return gpuLanes_; }
    // Hashes counted in the measuring window.
    int64_t Hashes() const { return hashes_; }
    // Length of the window in seconds.
    double Seconds() const { return seconds_; }
    // Hashes per second of the window.
    double Rate() const { return rate_; }
    // The row's error text, absent when the row ran without one.
    const std::optional<std::string>& Error() const { return error_; }
    // Depth of the row.
    int32_t Depth() const { return depth_; }

private:
    int32_t threads_;
    std::optional<std::vector<int32_t>> gpuLanes_;
    int64_t hashes_;
    double seconds_;
    double rate_;
    std::optional<std::string> error_;
    int32_t depth_;
};

}  // namespace quorvane::host
