// Hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

std::string ToHex(std::span<const uint8_t> bytes, bool upper = false);
// Decodes an even-length text of hex digits (either case); nullopt otherwise.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);
// The same for text from outside that must be hex: FormatException "The input
// is not a valid hex string as its length is not a multiple of 2." for an odd
// length (tested first), else "... as it contains a non-hex character.".
std::vector<uint8_t> ParseHex(std::string_view text);

// A fresh random identifier as 32 lower-case hexadecimal digits, for names
// that only have to be unlikely to collide (temporary and scratch files).
std::string RandomId();

}  // namespace quorvane
