/*
 * Copies well-formed UTF-8 through unchanged in one pass and writes U+FFFD wherever a sequence
 * cannot start or breaks off.
 */
#include "gpu/utf8.hpp"

namespace quorvane::gpu {

std::string DecodeUtf8(const uint8_t* data, size_t size) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        uint8_t b = data[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t need;
        // Only the second byte has a special range: from A0 after E0 (no overlong forms), up to 9F
        // after ED (no surrogates).
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= size) break;
            uint8_t c = data[i + j];
            uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (j > need) {
            out.append(reinterpret_cast<const char*>(data + i), need + 1);
            i += need + 1;
        } else {
            // j covers the lead and the accepted bytes, so the byte that failed is read again as a
            // start: E2 82 41 gives one U+FFFD, then "A".
            out += kReplacement;
            i += j;
        }
    }
    return out;
}

}  // namespace quorvane::gpu
