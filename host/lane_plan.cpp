// Memory, reserve, the settle loop and the lane plan (members of Options).
#include "host/lane_plan.hpp"

#include <cerrno>
#include <climits>
#include <sched.h>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "host/options.hpp"

namespace quorvane::host {
namespace {

// These two bound the memory left free, at 1 GiB and 6 GiB.
constexpr int64_t kMinReserve = int64_t{1} << 30;
constexpr int64_t kMaxReserve = int64_t{6} << 30;
// The largest change between two successive readings that still counts as settled.
constexpr int64_t kSettleBytes = int64_t{1} << 30;

[[noreturn]] void ThrowOverflow() { throw OverflowException("Arithmetic operation resulted in an overflow."); }

int64_t CheckedSub(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) ThrowOverflow();
    return r;
}

int64_t CheckedAbs(int64_t v) {
    // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
    if (v == INT64_MIN) ThrowOverflow();
    return v < 0 ? -v : v;
}

// Lines as a line reader sees them: split at "\n", "\r\n" or "\r".
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // Takes "\r\n" as one break; otherwise an empty line would appear between the two.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // Adds a last line without a line break, but no empty line after a final break.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Uses the first line with the prefix and reads its second word as a count of 1024-byte units.
// "MemTotal:   16384000 kB" gives 16777216000 bytes. The unit word itself is not examined.
int64_t FieldBytes(const std::vector<std::string_view>& lines, std::string_view prefix) {
    const std::string_view* line = nullptr;
    for (const auto& l : lines)
        if (l.substr(0, prefix.size()) == prefix) {
            line = &l;
            break;
        }
    if (!line) throw InvalidOperationException("Sequence contains no matching element");
    std::vector<std::string_view> pieces;
    std::string_view rest = *line;
    while (!rest.empty()) {
        size_t space = rest.find(' ');
        std::string_view piece = rest.substr(0, space);
        // The padding between name and number yields empty pieces; dropping them makes the number
        // pieces[1].
        if (!piece.empty()) pieces.push_back(piece);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (pieces.size() < 2) throw IndexOutOfRangeException("Index was outside the bounds of the array.");
    ParsedInt parsed = ParseInt64(pieces[1]);
    if (parsed.error == ParseError::Format)
        throw FormatException("The input string '" + std::string(pieces[1]) + "' was not in a correct format.");
    if (parsed.error == ParseError::Overflow)
        throw OverflowException("Value was either too large or too small for an Int64.");
    int64_t bytes = 0;
    if (__builtin_mul_overflow(parsed.value, int64_t{1024}, &bytes)) ThrowOverflow();
    return bytes;
}

}  // namespace

MemoryInfo ParseMeminfo(const std::string& text) {
    auto lines = Lines(text);
    MemoryInfo info;
    info.Available = FieldBytes(lines, "MemAvailable:");
    info.Total = FieldBytes(lines, "MemTotal:");
    return info;
}

// One sixteenth of the memory within the two bounds: 8 GiB gives 1, 32 GiB gives 2, and 128 GiB
// gives 6.
int64_t ReserveFor(int64_t memTotal) {
    int64_t reserve = memTotal / 16;
    if (reserve < kMinReserve) return kMinReserve;
    if (reserve > kMaxReserve) return kMaxReserve;
    return reserve;
}

std::string FormatGiB(int64_t bytes) {
    std::string s = FormatRatioFixed(static_cast<uint64_t>(bytes < 0 ? 0 : bytes), uint64_t{1} << 30, 3);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// Counts the processors this thread may run on, which can be fewer than the machine has. The
// kernel answers EINVAL if the mask is too small, so the size doubles until it fits.
int32_t LogicalProcessorCount() {
    for (size_t cpus = 1024;; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) throw OutOfMemoryException("Insufficient memory to continue the execution of the program.");
        size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        int rc = sched_getaffinity(0, size, set);
        // Saved at once, because freeing the set could change errno.
        int error = errno;
        int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count;
        if (error != EINVAL) throw Win32Exception(error);
    }
}

MemoryInfo Options::Memory() { return ParseMeminfo(SystemRoot::ReadText("/proc/meminfo")); }

int64_t Options::Reserve() const { return ReserveFor(MemTotal); }

void Options::RefreshMemory(const CancellationToken& token) {
    RefreshMemory(token, Platform().Memory, Platform().Sleep);
}

// Waits until two readings a second apart differ by at most 1 GiB, then sizes the RAM capacity
// from the last one. At least one wait takes place; readings of 10, 14 and 14.5 GiB end after the
// second.
void Options::RefreshMemory(const CancellationToken& token, const MemoryReader& read, const Sleeper& sleep) {
    MemoryInfo now = read();
    int64_t previous = now.Available;
    int64_t delta = 0;
    do {
        token.ThrowIfCancellationRequested();
        sleep(std::chrono::milliseconds(1000), token);
        now = read();
        delta = CheckedAbs(CheckedSub(now.Available, previous));
        // Compares neighbouring readings and not the first with the last, so a slow drift counts
        // as settled.
        previous = now.Available;
    } while (delta > kSettleBytes);
    MemAvailable = now.Available;
    // Must be set before Reserve() below, which is computed from it.
    MemTotal = now.Total;
    int64_t capacity = CheckedSub(MemAvailable, Reserve()) / kArenaBytes;
    // Available memory below the reserve gives a negative number, which becomes zero arenas.
    RamCapacity = static_cast<int32_t>(capacity < 0 ? 0 : capacity > INT32_MAX ? INT32_MAX : capacity);
}

// Plans in a fixed order: depth, CPU lanes, then GPU lanes from what is left. RamCapacity and
// MemTotal must be filled in beforehand, as RefreshMemory does.
void Options::Apply(int32_t defaultThreads, const std::optional<std::vector<int32_t>>& tunedLanes,
                    int32_t defaultDepth) {
    Depth = DepthOption.value_or(defaultDepth);
    if (Depth != 1 && Depth != 2) throw ArgumentException("CPU depth must be 1 or 2");

    // Each CPU lane takes Depth arenas, so 25 arenas at depth 2 allow 12 lanes.
    const int32_t cap = RamCapacity / Depth;
    if (ProbeCommand) {
        Threads = std::min(defaultThreads, cap);
        // A probe treats the requested count as an upper limit. Outside a probe it is taken
        // exactly and rejected below if it does not fit.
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
    // Without a requested total, INT32_MAX stands for no limit.
    int32_t remaining = GpuLanesOption.value_or(INT32_MAX);
    GpuLanes.assign(SupportedDevices.size(), 0);
    for (size_t i = 0; i < SupportedDevices.size(); ++i) {
        const GpuDevice& device = SupportedDevices[i];
        int32_t lanes = device.Capacity();
        // Integrated devices draw on the same RAM arenas as the CPU, so each one lowers what later
        // ones can get.
        if (device.Integrated) lanes = std::min(lanes, shared);
        // Tuned counts can only lower a device's lanes, and they are ignored once the user gives a
        // GPU total. Devices beyond the end of the list keep their capacity.
        if (tunedLanes && !GpuLanesOption && i < tunedLanes->size()) lanes = std::min(lanes, (*tunedLanes)[i]);
        lanes = std::min(lanes, remaining);
        GpuLanes[i] = lanes;
        remaining -= lanes;
        if (device.Integrated) shared -= lanes;
    }
    // Anything left over means the devices could not hold the requested total.
    if (!NoGpu && GpuLanesOption && remaining != 0)
        throw ArgumentException("Requested GPU lanes exceed available GPU memory or shared RAM");

    // A probe may end up with no lanes at all.
    if (!ProbeCommand) {
        int64_t gpu = 0;
        for (int32_t lanes : GpuLanes) gpu += lanes;
        if (Threads == 0 && gpu == 0) throw ArgumentException("At least one mining lane is required");
    }
}

// A single explicit lane or depth option is enough to skip tuning.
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
