#include "base/hex.hpp"

#include <random>

#include <openssl/rand.h>

#include "base/errors.hpp"

namespace quorvane {

std::string ToHex(std::span<const uint8_t> bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The high four bits come first, so 0xAF gives digits[10] and then digits[15].
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
        // Both digits are tested before they are joined, because a -1 shifted in would still make
        // a byte; "3f" gives 3 and 15, joined as 3 * 16 + 15 = 63.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::vector<uint8_t> ParseHex(std::string_view text) {
    if (text.size() % 2 != 0)
        throw FormatException("The input is not a valid hex string as its length is not a multiple of 2.");
    // The length is known to be even here, so nullopt can only mean a non-hex character.
    std::optional<std::vector<uint8_t>> bytes = FromHex(text);
    if (!bytes) throw FormatException("The input is not a valid hex string as it contains a non-hex character.");
    return std::move(*bytes);
}

std::string RandomId() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The name only has to be unlikely to collide; it guards nothing.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<uint8_t>(device());
    }
    return ToHex(bytes);
}

}  // namespace quorvane
