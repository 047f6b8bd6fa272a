// Control of the stand-in HIP runtime used by the GPU tests.
//
// libamdhip64.so (built here, one directory per variant) exports only the HIP
// entry points the binding loads; the runtime behind them lives in
// libfakehip_control.so, which the tests link as well, so a test configures
// the devices, injects failures and reads the contract violations in-process.
// Tests reach the runtime only through the binding (dlopen by name, found
// through LD_LIBRARY_PATH).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::fakehip {

// Statuses the stand-in returns itself (their values follow HIP's).
inline constexpr int kInvalidValue = 1;
inline constexpr int kOutOfMemory = 2;
inline constexpr int kInvalidDevice = 101;
inline constexpr int kInvalidImage = 200;
inline constexpr int kNoBinaryForGpu = 209;
inline constexpr int kInvalidHandle = 400;
inline constexpr int kNotFound = 500;
inline constexpr int kLaunchFailure = 719;

struct DeviceConfig {
    std::string Name;
    std::string Architecture;  // gcnArchName, such as "gfx90a:sramecc+:xnack-"
    uint64_t FreeMemory = 0;
    uint64_t TotalMemory = 0;
    bool Integrated = false;
};

// Forgets devices, failures, counters, violations and gates (live resources stay).
void Reset();
void AddDevice(const DeviceConfig& device);
void SetVersions(int runtime, int driver);
// The text hipGetErrorString gives for `status`; none makes it return null.
void SetErrorText(int status, std::optional<std::string> text);

// The nth call of `entry` (1-based, counted since Reset; 0 = every call)
// returns `status` without writing its out-values.
void FailCall(const std::string& entry, int nth, int status);
// The nth call of a stream operation (hipModuleLaunchKernel, hipMemcpyAsync,
// hipMemsetAsync) is accepted, but its work faults on the stream: the next
// hipStreamSynchronize returns `status`.
void FaultAsync(const std::string& entry, int nth, int status);

// Calls of `entry` since Reset.
int Calls(const std::string& entry);
// Everything the caller did against the contract, in order.
std::vector<std::string> Violations();

struct LiveResources {
    int DeviceBuffers = 0;
    int HostBuffers = 0;
    int Streams = 0;
    int Modules = 0;
    bool operator==(const LiveResources&) const = default;
};
LiveResources Live();

// One launch as the runtime saw it (recorded at launch time).
struct LaunchRecord {
    std::string Kernel;
    uint64_t Base = 0;
    int32_t Lanes = 0;
    unsigned Grid = 0;
    unsigned Block = 0;
};
std::vector<LaunchRecord> Launches();

// While held, stream workers start no further work (hipStreamSynchronize waits).
void HoldStreams(bool hold);
// While gated, each launch of "seed" waits for one permit from AllowSeeds.
void GateSeeds(bool gated);
void AllowSeeds(int count);

// Polls `condition` until it holds or the time-out passes. Only a hang guard:
// generous, so that a sanitizer build on a loaded machine never reaches it.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(120000));

// The tag that the stub kernels give a nonce over a 92-byte header.
std::array<uint8_t, 32> StubTag(const uint8_t* header, uint64_t nonce);

// The code object text of a test bundle entry: "stub" or "real" kernels, the
// kernels it exports, and how many entries beyond the found ones the stub
// "evaluate" claims (a faulty kernel).
std::string CodeObject(const std::string& mode, const std::vector<std::string>& kernels = {"addresses", "seed", "fill",
                                                                                            "evaluate"},
                       int foundExtra = 0);

// One entry of a test bundle: its id and code object bytes.
struct BundleEntry {
    std::string Id;
    std::string Code;
};
// The bytes of an uncompressed offload bundle holding `entries`.
std::string BundleBytes(const std::vector<BundleEntry>& entries);
// A bundle with a host entry and one stub (or real) entry per target, such as "gfx90a:xnack-".
std::string TestBundle(const std::vector<std::string>& targets, const std::string& mode = "stub", int foundExtra = 0);

}  // namespace quorvane::fakehip
