// The report's "gpus" and "correctness" entries: the JSON contracts of
// GpuDevice and Correctness in the one wire configuration (host/wire_json.hpp).
// Keys are the records' property names in declaration order; an absent text is
// left out. A device's Reserve and Capacity are computed when it is written.
#pragma once

#include <string>
#include <vector>

#include "gpu/device.hpp"
#include "host/wire_json.hpp"
#include "probe/correctness.hpp"

namespace quorvane::host {

template <>
struct WireContract<gpu::GpuDevice> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const gpu::GpuDevice& value) const;

    std::string kDevice, kName, kIntegrated, kFreeMemory, kTotalMemory, kArchitecture, kRawArchitecture,
        kRuntimeVersion, kDriverVersion, kSupported, kReserve, kCapacity;
};

template <>
struct WireContract<std::vector<gpu::GpuDevice>> : RecordArrayContract<gpu::GpuDevice> {
    static const WireContract& Instance() {
        static const WireContract contract;
        return contract;
    }
};

template <>
struct WireContract<probe::Correctness> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const probe::Correctness& value) const;

    std::string kDevice, kStatus, kPassed, kTotal, kError;
};

template <>
struct WireContract<std::vector<probe::Correctness>> : RecordArrayContract<probe::Correctness> {
    static const WireContract& Instance() {
        static const WireContract contract;
        return contract;
    }
};

}  // namespace quorvane::host
