/*
 * Writes GPU devices and correctness results as JSON objects. Each contract encodes its key names
 * once, on first use, and Write then pairs those stored keys with the values of one record. The
 * order of the WriteMember calls sets the order of keys in the report.
 */
#include "probe/records.hpp"

namespace quorvane::host {

const WireContract<gpu::GpuDevice>& WireContract<gpu::GpuDevice>::Instance() {
    using wire::EncodeKey;
    // The values fill the struct's fields by position. All of them are strings, so a swapped pair
    // would still compile and write values under the wrong keys; keep this list in the header's
    // field order.
    static const WireContract contract{
        EncodeKey("Device"),         EncodeKey("Name"),          EncodeKey("Integrated"),
        EncodeKey("FreeMemory"),     EncodeKey("TotalMemory"),   EncodeKey("Architecture"),
        EncodeKey("RawArchitecture"), EncodeKey("RuntimeVersion"), EncodeKey("DriverVersion"),
        EncodeKey("Supported"),      EncodeKey("Reserve"),       EncodeKey("Capacity")};
    return contract;
}

void WireContract<gpu::GpuDevice>::Write(JsonWriter& w, const gpu::GpuDevice& v) const {
    w.StartObject();
    wire::WriteMember(w, kDevice, v.Device);
    wire::WriteMember(w, kName, v.Name);
    wire::WriteMember(w, kIntegrated, v.Integrated);
    wire::WriteMember(w, kFreeMemory, v.FreeMemory);
    wire::WriteMember(w, kTotalMemory, v.TotalMemory);
    wire::WriteMember(w, kArchitecture, v.Architecture);
    wire::WriteMember(w, kRawArchitecture, v.RawArchitecture);
    wire::WriteMember(w, kRuntimeVersion, v.RuntimeVersion);
    wire::WriteMember(w, kDriverVersion, v.DriverVersion);
    wire::WriteMember(w, kSupported, v.Supported);
    // Reserve and Capacity are calls, not stored fields, so they reflect the device's state at the
    // time of writing.
    wire::WriteMember(w, kReserve, v.Reserve());
    wire::WriteMember(w, kCapacity, v.Capacity());
    w.EndObject();
}

const WireContract<probe::Correctness>& WireContract<probe::Correctness>::Instance() {
    using wire::EncodeKey;
    // Filled by position as well, so a new key needs the same place here and in the struct.
    static const WireContract contract{EncodeKey("Device"), EncodeKey("Status"), EncodeKey("Passed"),
                                       EncodeKey("Total"), EncodeKey("Error")};
    return contract;
}

void WireContract<probe::Correctness>::Write(JsonWriter& w, const probe::Correctness& v) const {
    w.StartObject();
    wire::WriteMember(w, kDevice, v.Device);
    wire::WriteMember(w, kStatus, v.Status);
    wire::WriteMember(w, kPassed, v.Passed);
    wire::WriteMember(w, kTotal, v.Total);
    wire::WriteMember(w, kError, v.Error);
    w.EndObject();
}

}  // namespace quorvane::host
