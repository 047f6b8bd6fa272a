// The machine's memory figures: /proc/meminfo, the reserve kept free and the
// arena size the lane plan counts in, with the seams of the settle loop. The
// plan itself is made by the Options members in host/options_plan.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/cancel.hpp"
#include "pow/work.hpp"

namespace quorvane::host {

// The arena size, signed for the plan's checked arithmetic.
inline constexpr int64_t kArenaBytes = static_cast<int64_t>(pow::kArenaBytes);
inline constexpr int64_t kGiB = int64_t{1} << 30;

// Available and total bytes of /proc/meminfo.
struct MemoryInfo {
    int64_t Available = 0;
    int64_t Total = 0;
    bool operator==(const MemoryInfo&) const = default;
};

// Parses /proc/meminfo text: the first "MemAvailable:" and "MemTotal:" lines,
// the second space-separated piece as kB. Failures: InvalidOperationException
// (no such line), IndexOutOfRangeException (one piece), FormatException,
// OverflowException (out of int64, also after the multiplication by 1024).
MemoryInfo ParseMeminfo(const std::string& text);

// The reserve for a MemTotal: MemTotal / 16 clamped to 1 GiB .. 6 GiB.
int64_t ReserveFor(int64_t memTotal);

// Bytes in GiB with up to three decimals, half away from zero, trailing zeros dropped.
std::string FormatGiB(int64_t bytes);

using MemoryReader = std::function<MemoryInfo()>;
// Blocks for the duration; raises OperationCanceledException when cancelled.
using Sleeper = std::function<void(std::chrono::milliseconds, const CancellationToken&)>;

}  // namespace quorvane::host
