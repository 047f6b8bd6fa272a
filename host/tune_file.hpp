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

// What loading compares a saved plan with and fits it to, taken from the
// parsed options after the default plan is made.
struct TuneQuery {
    std::string Key;                     // this machine's tune key
    std::vector<bool> Integrated;        // per supported device, in order: an integrated GPU
    std::vector<int32_t> GpuLanes;       // the current plan's lanes per supported device
    std::optional<int32_t> GpuLanesOption;  // --gpu-lanes, if given
    std::optional<int32_t> DepthOption;     // --depth, if given
    int32_t RamCapacity = 0;             // how many arenas the free memory holds
};

// A matching saved plan, ready for Options::Apply, and the file it came from.
struct SavedTune {
    int32_t Threads = 0;
    std::vector<int32_t> GpuLanes;
    int32_t Depth = 1;
    std::string Path;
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

// This build's fingerprint: six groups of 64 upper-case hex digits joined by
// "-" (389 characters), generated when the program is built.
const std::string& BuildFingerprint();

// Reads the tune file and returns the saved plan when it matches the query's
// key, its devices and this build, with the CPU lanes lowered to the RAM the
// given --gpu-lanes leave. None, without a word, when there is no file or it
// belongs to other hardware or another build; none after printing "TUNE cache
// unavailable: " + the error's kind when the file cannot be read or converted.
// The caller applies the plan and prints "TUNE loaded path=" + its path.
std::optional<SavedTune> Load(const TuneQuery& query);
// The same with an explicit path and fingerprint (tests).
std::optional<SavedTune> Load(const TuneQuery& query, const std::string& path, const std::string& fingerprint);

// Saves the selected plan: creates the directories (mode 0700), writes a
// temporary file beside the tune file and renames it over it. A cancellation
// or failure before the rename leaves any previous file as it was. Errors pass on.
void Save(const Tuning& tuning, const CancellationToken& token);
void Save(const Tuning& tuning, const std::string& path, const CancellationToken& token);

}  // namespace Calibration

}  // namespace quorvane::host
