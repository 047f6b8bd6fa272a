// Locale-free number text: a point as decimal separator, no digit grouping,
// whatever the environment says. Built on std::to_chars / std::from_chars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"  // TrimBlanks: the white space the parsers accept around a number

namespace quorvane {

std::string FormatInt(int64_t value);
std::string FormatUInt(uint64_t value);
std::string FormatUInt128(unsigned __int128 value);

// The shortest text that reads back as the same double ("0.1", "1e+21" as to_chars gives it).
std::string FormatDouble(double value);

// Fixed decimals, rounded half away from zero on the exact binary value of the double.
std::string FormatFixed(double value, int decimals);

// value / 2^shift with `decimals` decimals, rounded half away from zero exactly in
// integer arithmetic (for byte counts shown in GiB and the like).
std::string FormatRatioFixed(uint64_t numerator, uint64_t denominator, int decimals);

// Up to `decimals` decimals: like FormatFixed, then trailing zeros (and a bare point) removed.
std::string FormatUpTo(double value, int decimals);

// Parsing: ASCII white space around the digits and a leading sign are accepted;
// anything else, an empty text or a value out of range gives nullopt, except
// that a decimal number below the smallest double ("1e-400") parses as 0.
enum class ParseError { None, Format, Overflow };
struct ParsedInt {
    int64_t value = 0;
    ParseError error = ParseError::None;
};
ParsedInt ParseInt64(std::string_view text);
std::optional<uint64_t> ParseUInt64(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);

}  // namespace quorvane
