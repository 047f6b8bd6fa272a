// The tune file: the lane plan calibration found fastest, kept so that later
// runs on the same machine and the same build start with it.
//
//   place       <home>/.config/quorvane/tune.json (".config/..." relative to the
//               working directory when there is no readable home)
//   contents    one Tuning record through WireJson, compact, UTF-8 without BOM
//   tune key    CPU model + "|" + MemTotal in bytes + "|" + the names of all
//               discovered GPU devices (supported or not) joined by ";"
//   fingerprint fixed at build time from digests of the hashing code and the
//               compiler and flags; a saved plan serves only the build that made it
//
// Calibration is a namespace so that calibration itself can add its
// operations beside these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "host/tuning.hpp"

namespace quorvane::host {

// What loading a saved plan reads from and applies to the parsed options.
// The entry's Options provide it; TuneOptionsOf below adapts them.
class TuneOptions {
public:
    virtual ~TuneOptions() = default;
    // Names of all discovered GPU devices in discovery order, supported or not
    // (none with --no-gpu).
    virtual std::vector<std::string> AllDeviceNames() const = 0;
    // Installed memory in bytes (MemTotal).
    virtual int64_t MemTotal() const = 0;
    // One entry per supported device, in order: whether it is an integrated GPU.
    virtual std::vector<bool> SupportedDevicesIntegrated() const = 0;
    // The current plan's lanes per supported device.
    virtual std::vector<int32_t> PlanGpuLanes() const = 0;
    // Whether --gpu-lanes was given, and the --depth value if it was.
    virtual bool GpuLanesGiven() const = 0;
    virtual std::optional<int32_t> DepthGiven() const = 0;
    // How many arenas the free memory holds.
    virtual int32_t RamCapacity() const = 0;
    // Plans the lanes (Options.Apply); its errors end the run.
    virtual void Apply(int32_t threads, const std::optional<std::vector<int32_t>>& gpuLanes, int32_t depth) = 0;
    // Marks the options as tuned (Options.Tuned).
    virtual void SetTuned() = 0;
};

// TuneOptions over an options object with the entry's members (AllDevices and
// SupportedDevices with Name and Integrated, MemTotal, GpuLanes, GpuLanesOption,
// DepthOption, RamCapacity, Apply, Tuned). Use: Calibration::Load(TuneOptionsOf(options)).
template <class OptionsT>
class TuneOptionsOf final : public TuneOptions {
public:
    explicit TuneOptionsOf(OptionsT& options) : o_(options) {}
    std::vector<std::string> AllDeviceNames() const override {
        std::vector<std::string> names;
        for (auto& d : o_.AllDevices) names.push_back(d.Name);
        return names;
    }
    int64_t MemTotal() const override { return static_cast<int64_t>(o_.MemTotal); }
    std::vector<bool> SupportedDevicesIntegrated() const override {
        std::vector<bool> integrated;
        for (auto& d : o_.SupportedDevices) integrated.push_back(d.Integrated);
        return integrated;
    }
    std::vector<int32_t> PlanGpuLanes() const override {
        return std::vector<int32_t>(o_.GpuLanes.begin(), o_.GpuLanes.end());
    }
    bool GpuLanesGiven() const override { return o_.GpuLanesOption.has_value(); }
    std::optional<int32_t> DepthGiven() const override { return o_.DepthOption; }
    int32_t RamCapacity() const override { return o_.RamCapacity; }
    void Apply(int32_t threads, const std::optional<std::vector<int32_t>>& gpuLanes, int32_t depth) override {
        o_.Apply(threads, gpuLanes, depth);
    }
    void SetTuned() override { o_.Tuned = true; }

private:
    OptionsT& o_;
};

namespace Calibration {

// The tune file path for the current home directory.
std::string ConfigPath();
// The same for a given home directory: ".config" when it is empty, home +
// ".config" when it ends in "/", else home + "/.config"; then "quorvane/tune.json".
std::string ConfigPathFor(const std::string& home);

// The processor brand string of CPUID leaves 0x80000002..4 as ASCII (a byte
// above 0x7F becomes "?"), blanks and NULs trimmed at both ends only.
std::string CpuModel();
std::string CpuModelFromBytes(const std::array<uint8_t, 48>& bytes);

// The tune key of this machine.
std::string Key(int64_t memTotal, const std::vector<std::string>& allDeviceNames);
std::string Key(const TuneOptions& options);

// This build's fingerprint: six groups of 64 upper-case hex digits joined by
// "-" (389 characters), generated when the program is built.
const std::string& BuildFingerprint();

// Loads a matching saved plan into the options: silent when there is no file or
// it belongs to other hardware or another build; prints "TUNE loaded path=" +
// path when it applied one, "TUNE cache unavailable: " + the error's kind when
// the file cannot be read or converted. Errors of Apply pass on.
void Load(TuneOptions& options);
// The same with an explicit path, key and fingerprint (tests).
void Load(TuneOptions& options, const std::string& path, const std::string& key, const std::string& fingerprint);

// Saves the selected plan: creates the directories (mode 0700), writes a
// temporary file beside the tune file and renames it over it. A cancellation
// or failure before the rename leaves any previous file as it was. Errors pass on.
void Save(const Tuning& tuning, const CancellationToken& token);
void Save(const Tuning& tuning, const std::string& path, const CancellationToken& token);

}  // namespace Calibration

}  // namespace quorvane::host
