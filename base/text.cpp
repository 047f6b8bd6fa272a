#include "base/text.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <new>

namespace quorvane {
namespace {

bool IsAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Valid: a character decoded; Invalid: U+FFFD for an invalid subpart; NeedMore:
// the bytes end inside a sequence that is valid so far and more may follow.
enum class Step { Valid, Invalid, NeedMore };

// One UTF-8 sequence at p[0..n): its code point and length.
Step Utf8Step(const uint8_t* p, size_t n, bool final, char32_t& c, size_t& length) {
    // The caller must pass at least one byte; after NeedMore neither c nor length is to be used.
    const uint8_t b = p[0];
    if (b < 0x80) {
        c = b;
        length = 1;
        return Step::Valid;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // no overlong forms
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence, so it
        // is replaced alone.
        c = kReplacementCharacter;
        length = 1;
        return Step::Invalid;
    }
    for (size_t j = 1; j <= need; ++j) {
        if (j >= n) {
            if (!final) return Step::NeedMore;
            c = kReplacementCharacter;
            length = j;
            return Step::Invalid;
        }
        const uint8_t next = p[j];
        if (next < (j == 1 ? lo : 0x80) || next > (j == 1 ? hi : 0xBF)) {
            c = kReplacementCharacter;
            // The offending byte is left out of the length and decoded afresh: E2 82 41 gives one
            // U+FFFD for two bytes, then the letter A.
            length = j;
            return Step::Invalid;
        }
        // Each following byte adds six bits: E2 82 AC takes c from 2 to 0x82 to 0x20AC.
        c = (c << 6) | (next & 0x3F);
    }
    length = need + 1;
    return Step::Valid;
}

// Assembling by shifts works at any alignment and on any host byte order.
uint32_t Unit16(const uint8_t* p, bool big) {
    return big ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
}

uint32_t Unit32(const uint8_t* p, bool big) {
    return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
               : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

// One UTF-16 character at p[0..n): lone surrogates and a last odd byte become U+FFFD.
Step Utf16Step(const uint8_t* p, size_t n, bool big, bool final, char32_t& c, size_t& length) {
    if (n < 2) {
        if (!final) return Step::NeedMore;
        c = kReplacementCharacter;
        length = n;
        return Step::Invalid;
    }
    const uint32_t unit = Unit16(p, big);
    // Set before the surrogate tests, so each Invalid return below uses up just this unit and the
    // next one is decoded on its own.
    length = 2;
    if (unit < 0xD800 || unit > 0xDFFF) {
        c = unit;
        return Step::Valid;
    }
    c = kReplacementCharacter;
    if (unit >= 0xDC00) return Step::Invalid;  // a low surrogate without its high one
    if (n < 4) {
        if (!final) return Step::NeedMore;
        return Step::Invalid;  // the high surrogate alone; a last odd byte follows on its own
    }
    const uint32_t low = Unit16(p + 2, big);
    if (low < 0xDC00 || low > 0xDFFF) return Step::Invalid;
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    c = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    length = 4;
    return Step::Valid;
}

Step Utf32Step(const uint8_t* p, size_t n, bool big, bool final, char32_t& c, size_t& length) {
    if (n < 4) {
        if (!final) return Step::NeedMore;
        c = kReplacementCharacter;
        length = n;
        return Step::Invalid;
    }
    const uint32_t value = Unit32(p, big);
    // A surrogate or a value past the last code point still uses up its four bytes; the
    // replacement is put in c directly, so Valid here does not mean the input was well formed.
    c = value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ? kReplacementCharacter : value;
    length = 4;
    return Step::Valid;
}

bool Prefix(const uint8_t* p, size_t n, std::string_view mark) {
    // Compares only the bytes both sides have, so true means a full mark or a possible start of
    // one.
    for (size_t i = 0; i < n && i < mark.size(); ++i)
        if (p[i] != static_cast<uint8_t>(mark[i])) return false;
    return true;
}

// The encoding a stream's first bytes name and the length of its mark, or
// none while the bytes seen could still be the start of a longer mark.
std::optional<TextEncoding> DetectEncoding(const uint8_t* p, size_t n, bool final, size_t& markLength) {
    using namespace std::string_view_literals;
    struct Mark {
        std::string_view bytes;
        TextEncoding encoding;
    };
    // Longest first: FF FE 00 00 must win over FF FE.
    static constexpr Mark kMarks[] = {
        {"\xFF\xFE\x00\x00"sv, TextEncoding::Utf32Le},
        {"\x00\x00\xFE\xFF"sv, TextEncoding::Utf32Be},
        {"\xEF\xBB\xBF"sv, TextEncoding::Utf8},
        {"\xFF\xFE"sv, TextEncoding::Utf16Le},
        {"\xFE\xFF"sv, TextEncoding::Utf16Be},
    };
    for (const Mark& mark : kMarks) {
        if (!Prefix(p, n, mark.bytes)) continue;
        if (n >= mark.bytes.size()) {
            markLength = mark.bytes.size();
            return mark.encoding;
        }
        // FF FE alone may still grow into the UTF-32 mark, so the decision waits; at the end of
        // the stream the loop goes on and settles for UTF-16 LE.
        if (!final) return std::nullopt;  // more bytes decide
    }
    markLength = 0;
    if (n == 0 && !final) return std::nullopt;
    return TextEncoding::Utf8;
}

// Decodes p[i..n) in `encoding`, appending UTF-8 to `out`. Returns where it
// stopped: n, or, when more bytes may follow (not final), the start of a
// sequence that they complete.
size_t DecodeRun(const uint8_t* p, size_t n, size_t i, TextEncoding encoding, bool final, std::string& out) {
    const bool big = encoding == TextEncoding::Utf16Be || encoding == TextEncoding::Utf32Be;
    while (i < n) {
        char32_t c = 0;
        size_t length = 0;
        Step step;
        switch (encoding) {
            case TextEncoding::Utf8:
                step = Utf8Step(p + i, n - i, final, c, length);
                if (step == Step::Valid) {
                    out.append(reinterpret_cast<const char*>(p + i), length);  // valid: copied as it is
                    i += length;
                    continue;
                }
                break;
            case TextEncoding::Utf16Le:
            case TextEncoding::Utf16Be:
                step = Utf16Step(p + i, n - i, big, final, c, length);
                break;
            default:
                step = Utf32Step(p + i, n - i, big, final, c, length);
                break;
        }
        if (step == Step::NeedMore) break;
        AppendUtf8(out, c);
        i += length;
    }
    return i;
}

// All of a text's bytes at once: the mark and every sequence are decided here,
// so nothing is held back.
void DecodeWhole(std::string_view bytes, std::string& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t mark = 0;
    const TextEncoding encoding = *DetectEncoding(p, bytes.size(), true, mark);
    DecodeRun(p, bytes.size(), mark, encoding, true, out);
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool IsWhiteSpace(char32_t c) {
    if (c < 0x80) return IsAsciiWhiteSpace(static_cast<char>(c));
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view TrimWhiteSpace(std::string_view text) {
    // From the front: decode forward.
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!IsWhiteSpace(DecodeCodePoint(text, next))) break;
        begin = next;
    }
    text.remove_prefix(begin);
    // From the back: a UTF-8 sequence is at most 4 bytes; step back to its lead byte.
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        size_t end = start;
        const char32_t c = DecodeCodePoint(text, end);
        // The decoded sequence must end exactly where the text ends: for an x, a space and a lone
        // A0 byte, the step back lands on the space, and without this test both bytes would be
        // cut.
        if (end != text.size() || !IsWhiteSpace(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

char32_t DecodeCodePoint(std::string_view text, size_t& i) {
    char32_t c = 0;
    size_t length = 0;
    // final is true, so length is at least 1 and callers that loop on i always advance.
    Utf8Step(reinterpret_cast<const uint8_t*>(text.data()) + i, text.size() - i, true, c, length);
    i += length;
    return c;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string SanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t c = 0;
        size_t length = 0;
        if (Utf8Step(reinterpret_cast<const uint8_t*>(bytes.data()) + i, bytes.size() - i, true, c, length) ==
            Step::Valid)
            out.append(bytes.data() + i, length);
        else
            AppendUtf8(out, c);
        i += length;
    }
    return out;
}

std::string SanitizeUtf8(std::span<const uint8_t> bytes) {
    return SanitizeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string TextDecoder::Decode(std::span<const uint8_t> bytes) {
    held_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Run(false);
}

std::string TextDecoder::Decode(std::string_view bytes) {
    held_.append(bytes);
    return Run(false);
}

std::string TextDecoder::Finish() { return Run(true); }

std::string TextDecoder::Run(bool final) {
    const auto* p = reinterpret_cast<const uint8_t*>(held_.data());
    const size_t n = held_.size();
    size_t i = 0;
    if (!encoding_) {
        encoding_ = DetectEncoding(p, n, final, i);
        if (!encoding_) return {};
    }
    std::string out;
    out.reserve(n - i);
    i = DecodeRun(p, n, i, *encoding_, final, out);
    held_.erase(0, i);
    return out;
}

std::string DecodeText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    DecodeWhole(bytes, out);
    return out;
}

std::string DecodeText(std::span<const uint8_t> bytes) {
    return DecodeText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void WipeText(std::string& text) { OPENSSL_cleanse(text.data(), text.capacity()); }

std::string DecodeSecretText(std::string_view bytes) {
    // No byte gives more than 3 bytes of text: an invalid UTF-8 byte becomes
    // U+FFFD (3), a UTF-16 unit (2) gives at most 3, a pair or a UTF-32 unit
    // (4) at most 4, a short last unit (1 to 3) one U+FFFD. A capacity of 16
    // or more is never the string's inline buffer.
    constexpr size_t kMaxPerByte = 3;
    constexpr size_t kHeapCapacity = 16;
    if (bytes.size() > std::numeric_limits<size_t>::max() / kMaxPerByte) throw std::bad_alloc();
    std::string out;
    out.reserve(std::max(bytes.size() * kMaxPerByte, kHeapCapacity));
    try {
        DecodeWhole(bytes, out);
    } catch (...) {
        WipeText(out);
        throw;
    }
    return out;
}

}  // namespace quorvane
