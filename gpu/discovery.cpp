// GPU discovery: every device the HIP runtime reports, described as a GpuDevice.
#include <cstring>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "gpu/gpu_miner.hpp"
#include "gpu/hip.hpp"

namespace quorvane::gpu {
namespace {

// A NUL-terminated UTF-8 text field of at most kHipPropertiesTextMax bytes.
std::string PropertyText(const uint8_t* properties, size_t offset) {
    const char* text = reinterpret_cast<const char*>(properties + offset);
    // The runtime's field may fill all 256 bytes without a NUL, so strnlen bounds the read there;
    // a shorter name stops at its NUL.
    return SanitizeUtf8(std::string_view(text, ::strnlen(text, kHipPropertiesTextMax)));
}

// SelectDevice runs first because it makes the device current and reads its memory figures. A
// failing call here leaves by exception, so Devices adds no half-filled record.
GpuDevice Describe(int index, int runtimeVersion, int driverVersion, const std::vector<std::string>& targets) {
    SelectedDevice selected = SelectDevice(index);
    std::vector<uint8_t> properties(kHipPropertiesSize);
    Hip::Check(Hip::GetProperties(properties.data(), index));

    GpuDevice device;
    device.Device = index;
    device.Name = PropertyText(properties.data(), kHipPropertiesNameOffset);
    device.Integrated = selected.Integrated;
    device.FreeMemory = selected.FreeMemory;
    device.TotalMemory = selected.TotalMemory;
    device.RawArchitecture = PropertyText(properties.data(), kHipPropertiesArchOffset);
    // Without a ':' find gives npos and substr keeps the whole text. "gfx90a:xnack-" becomes
    // "gfx90a", the form the bundle's target names have.
    device.Architecture = device.RawArchitecture.substr(0, device.RawArchitecture.find(':'));
    device.RuntimeVersion = runtimeVersion;
    device.DriverVersion = driverVersion;
    for (const auto& target : targets) {
        if (target == device.Architecture) device.Supported = true;
    }
    return device;
}

}  // namespace

// Failures are handled at two levels: the inner catch reports one device and goes on with the
// next, while the outer ones give up the whole list and set a reason.
std::vector<GpuDevice> GpuMiner::Devices(std::optional<std::string>& reason) {
    reason.reset();
    std::vector<GpuDevice> devices;
    try {
        int count = 0, runtimeVersion = 0, driverVersion = 0;
        Hip::Check(Hip::GetDeviceCount(&count));
        Hip::Check(Hip::RuntimeVersion(&runtimeVersion));
        Hip::Check(Hip::DriverVersion(&driverVersion));
        // An unusable bundle does not stop discovery: with no targets the devices are still
        // listed, each with Supported false, and the reason set here stays.
        auto targets = BundledTargets(reason);
        for (int i = 0; i < count; ++i) {
            try {
                devices.push_back(Describe(i, runtimeVersion, driverVersion, targets));
            } catch (const InvalidOperationException& e) {
                Console::Err("GPU " + FormatInt(i) + ": " + EscapeOutside(e.message()));
            } catch (const EntryPointNotFoundException& e) {
                Console::Err("GPU " + FormatInt(i) + ": " + EscapeOutside(e.message()));
            }
        }
        // This replaces a bundle reason, since without devices the state of the bundle no longer
        // matters.
        if (count == 0) reason = "No AMD HIP devices found.";
        return devices;
    } catch (const InvalidOperationException&) {
        reason = "HIP discovery failed.";
    } catch (const DllNotFoundException&) {
        reason = "HIP runtime unavailable.";
    } catch (const EntryPointNotFoundException&) {
        reason = "HIP runtime unavailable.";
    } catch (const BadImageFormatException&) {
        reason = "HIP runtime unavailable.";
    } catch (const TypeInitializationException&) {
        reason = "HIP runtime unavailable.";
    } catch (const IOException&) {
        reason = "HIP runtime unavailable.";
    } catch (const UnauthorizedAccessException&) {
        reason = "HIP runtime unavailable.";
    }
    // Reached only from the outer catches; devices gathered before the failure are dropped.
    return {};
}

}  // namespace quorvane::gpu
