// One discovered GPU and the lanes it could hold.
#pragma once

#include <cstdint>
#include <string>

#include "pow/work.hpp"

namespace quorvane::gpu {

inline constexpr uint64_t kIntegratedReserve = uint64_t{256} << 20;  // 256 MiB
inline constexpr uint64_t kDiscreteReserve = uint64_t{1} << 30;      // 1 GiB

inline uint64_t DeviceReserve(bool integrated) { return integrated ? kIntegratedReserve : kDiscreteReserve; }

struct GpuDevice {
    int32_t Device = 0;          // HIP device index
    std::string Name;            // the runtime's device name (outside text: escape when printing)
    bool Integrated = false;     // lanes live in system RAM
    uint64_t FreeMemory = 0;     // bytes free at discovery
    uint64_t TotalMemory = 0;    // bytes
    std::string Architecture;    // RawArchitecture up to its first ':'
    std::string RawArchitecture; // the runtime's gcnArchName, whole
    int32_t RuntimeVersion = 0;
    int32_t DriverVersion = 0;
    bool Supported = false;      // Architecture is one of the bundle's targets

    // Device memory kept free: 256 MiB when integrated, else 1 GiB.
    uint64_t Reserve() const { return DeviceReserve(Integrated); }
    // Whole 2 GiB lanes above the reserve.
    int32_t Capacity() const {
        if (FreeMemory <= Reserve()) return 0;
        uint64_t lanes = (FreeMemory - Reserve()) / pow::kArenaBytes;
        return lanes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lanes);
    }

    bool operator==(const GpuDevice&) const = default;
};

}  // namespace quorvane::gpu
