// The Options members that plan the lanes: the memory reading and its settle
// loop, the reserve, Apply, NeedsTune and the LANES lines.
#include <algorithm>
#include <climits>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "host/memory.hpp"
#include "host/options.hpp"

namespace quorvane::host {
namespace {

constexpr int64_t kSettleBytes = int64_t{1} << 30;

// Signed overflow is undefined in C++, so it is detected and thrown instead of being allowed to
// happen.
int64_t CheckedSub(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) throw errors::ArithmeticOverflow();
    return r;
}

int64_t CheckedAbs(int64_t v) {
    // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
    if (v == INT64_MIN) throw errors::ArithmeticOverflow();
    return v < 0 ? -v : v;
}

}  // namespace

MemoryInfo Options::Memory() { return ParseMeminfo(SystemRoot::ReadText("/proc/meminfo")); }

int64_t Options::Reserve() const { return ReserveFor(MemTotal); }

void Options::RefreshMemory(const CancellationToken& token) {
    RefreshMemory(token, Platform().Memory, Platform().Sleep);
}

void Options::RefreshMemory(const CancellationToken& token, const MemoryReader& read, const Sleeper& sleep) {
    MemoryInfo now = read();
    int64_t previous = now.Available;
    int64_t delta = 0;
    // Each reading is compared with the one before it, not with the first. Readings of 10, 13 and
    // 13.5 GiB give changes of 3 and 0.5, so the loop ends after two sleeps and keeps 13.5.
    do {
        token.ThrowIfCancellationRequested();
        sleep(std::chrono::milliseconds(1000), token);
        now = read();
        delta = CheckedAbs(CheckedSub(now.Available, previous));
        previous = now.Available;
    } while (delta > kSettleBytes);
    MemAvailable = now.Available;
    MemTotal = now.Total;
    // MemTotal has to be set by now, since Reserve reads it. Less free memory than the reserve
    // gives a negative result, which the next line turns into zero arenas.
    int64_t capacity = CheckedSub(MemAvailable, Reserve()) / kArenaBytes;
    RamCapacity = static_cast<int32_t>(capacity < 0 ? 0 : capacity > INT32_MAX ? INT32_MAX : capacity);
}

// Recomputes the whole plan on each call, so a second call does not build on the first. Depth and
// Threads may already be changed when it throws.
void Options::Apply(int32_t defaultThreads, const std::optional<std::vector<int32_t>>& tunedLanes,
                    int32_t defaultDepth) {
    Depth = DepthOption.value_or(defaultDepth);
    if (Depth != 1 && Depth != 2) throw ArgumentException("CPU depth must be 1 or 2");

    // A CPU lane takes Depth arenas: 9 arenas at depth 2 allow 4 lanes and leave 1 arena to share.
    const int32_t cap = RamCapacity / Depth;
    // With a cap of 4, "--threads 8" is lowered to 4 for a probe, while other commands keep the 8
    // and fail the check below.
    if (ProbeCommand) {
        Threads = std::min(defaultThreads, cap);
        if (ThreadsOption) Threads = std::min(Threads, *ThreadsOption);
    } else if (ThreadsOption) {
        Threads = *ThreadsOption;
    } else {
        Threads = std::min(defaultThreads, cap);
    }
    if (Threads < 0 || Threads > cap || (ThreadsOption && *ThreadsOption < 0) ||
        (GpuLanesOption && *GpuLanesOption < 0))
        throw ArgumentException("CPU lanes must fit " + FormatInt(RamCapacity) + " RAM arenas with " +
                                FormatGiB(Reserve()) + " GiB free; GPU lanes cannot be negative");

    // Threads <= cap, so the CPU lanes' arenas fit into the capacity.
    int32_t shared = RamCapacity - Threads * Depth;
    // INT32_MAX stands for no requested total.
    int32_t remaining = GpuLanesOption.value_or(INT32_MAX);
    GpuLanes.assign(SupportedDevices.size(), 0);
    // Devices are filled in order. With 5 lanes requested, 3 shared arenas, a discrete device
    // holding 3 and an integrated one holding 4, the first gets 3, the second 2, and 1 arena is
    // left.
    for (size_t i = 0; i < SupportedDevices.size(); ++i) {
        const GpuDevice& device = SupportedDevices[i];
        int32_t lanes = device.Capacity();
        if (device.Integrated) lanes = std::min(lanes, shared);
        if (tunedLanes && !GpuLanesOption && i < tunedLanes->size()) lanes = std::min(lanes, (*tunedLanes)[i]);
        lanes = std::min(lanes, remaining);
        GpuLanes[i] = lanes;
        remaining -= lanes;
        if (device.Integrated) shared -= lanes;
    }
    // Lanes still remaining found no device. Under NoGpu the request is ignored instead.
    if (!NoGpu && GpuLanesOption && remaining != 0)
        throw ArgumentException("Requested GPU lanes exceed available GPU memory or shared RAM");

    // A probe may end with no lanes at all.
    if (!ProbeCommand) {
        int64_t gpu = 0;
        for (int32_t lanes : GpuLanes) gpu += lanes;
        if (Threads == 0 && gpu == 0) throw ArgumentException("At least one mining lane is required");
    }
}

// Presence counts, not value: "--depth 1" rules tuning out even though it equals the default.
bool Options::NeedsTune() const { return !Tuned && !ThreadsOption && !GpuLanesOption && !DepthOption; }

void Options::Print() const {
    int64_t gpu = 0;
    for (int32_t lanes : GpuLanes) gpu += lanes;
    OptionsPlatform& platform = Platform();
    Console::Out("LANES cpu=" + FormatInt(Threads) + " depth=" + FormatInt(Depth) +
                 " physical=" + FormatInt(platform.PhysicalCores()) +
                 " logical=" + FormatInt(platform.LogicalProcessors()) + " gpu=" + FormatInt(gpu) +
                 " ram_capacity=" + FormatInt(RamCapacity) + " reserve_gib=" + FormatGiB(Reserve()));
    for (size_t i = 0; i < SupportedDevices.size(); ++i) {
        const GpuDevice& d = SupportedDevices[i];
        Console::Out("GPU device=" + FormatInt(d.Device) + " name=" + EscapeOutside(d.Name) +
                     " integrated=" + (d.Integrated ? "true" : "false") +
                     " free_bytes=" + FormatUInt(d.FreeMemory) +
                     " lanes=" + FormatInt(i < GpuLanes.size() ? GpuLanes[i] : 0));
    }
}

}  // namespace quorvane::host
