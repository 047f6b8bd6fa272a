// /proc/meminfo, the reserve and the GiB figures of the LANES line.
#include "host/memory.hpp"

#include <string_view>

#include "base/errors.hpp"
#include "base/meminfo.hpp"
#include "base/numbers.hpp"

namespace quorvane::host {
namespace {

constexpr int64_t kMinReserve = int64_t{1} << 30;
constexpr int64_t kMaxReserve = int64_t{6} << 30;

// A meminfo figure in bytes: the field as a signed 64-bit number, times 1024 (checked).
int64_t FieldBytes(std::string_view text, std::string_view prefix) {
    const std::string_view field = MeminfoField(text, prefix);
    ParsedInt parsed = ParseInt64(field);
    if (parsed.error == ParseError::Format) throw errors::BadFormat(field);
    if (parsed.error == ParseError::Overflow) throw errors::ValueOutOfRange("Int64");
    int64_t bytes = 0;
    // Any figure above 2^53 - 1 kB no longer fits a signed 64-bit byte count, so it raises here
    // instead of wrapping to a wrong size.
    if (__builtin_mul_overflow(parsed.value, int64_t{1024}, &bytes)) throw errors::ArithmeticOverflow();
    return bytes;
}

}  // namespace

MemoryInfo ParseMeminfo(const std::string& text) {
    MemoryInfo info;
    info.Available = FieldBytes(text, "MemAvailable:");
    info.Total = FieldBytes(text, "MemTotal:");
    return info;
}

int64_t ReserveFor(int64_t memTotal) {
    // A 32 GiB machine keeps 2 GiB. With 8 GiB the sixteenth is 0.5 GiB and rises to 1 GiB; with
    // 128 GiB it is 8 GiB and falls to 6 GiB.
    int64_t reserve = memTotal / 16;
    if (reserve < kMinReserve) return kMinReserve;
    if (reserve > kMaxReserve) return kMaxReserve;
    return reserve;
}

std::string FormatGiB(int64_t bytes) {
    // Negative input counts as 0. 1610612736 bytes give "1.500", then "1.5".
    std::string s = FormatRatioFixed(static_cast<uint64_t>(bytes < 0 ? 0 : bytes), uint64_t{1} << 30, 3);
    while (s.back() == '0') s.pop_back();
    // A whole number still ends in its point: "2.000" has become "2." by now and leaves as "2".
    if (s.back() == '.') s.pop_back();
    return s;
}

}  // namespace quorvane::host
