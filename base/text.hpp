// Text: white-space trimming, UTF-8 sanitising and code points, and the
// decoder for files and streams whose byte-order mark names their encoding.
// Everything here returns UTF-8; every invalid sequence becomes U+FFFD (one
// per maximal invalid subpart, as the Unicode standard recommends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// ASCII white space (space, tab, LF, VT, FF, CR) removed at both ends.
std::string_view TrimBlanks(std::string_view text);

// Unicode white space (the White_Space characters of the Basic Multilingual
// Plane: ASCII white space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) removed at both ends of UTF-8 text. Invalid
// bytes are not white space.
std::string_view TrimWhiteSpace(std::string_view utf8);
bool IsWhiteSpace(char32_t c);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point of the UTF-8 sequence at text[i], advancing i past it; an
// invalid or truncated sequence gives U+FFFD and skips its maximal subpart.
// i must be below text.size().
char32_t DecodeCodePoint(std::string_view text, size_t& i);

// Appends the UTF-8 form of a code point (at most 0x10FFFF).
void AppendUtf8(std::string& out, char32_t c);

// Bytes that should be UTF-8 but are not trusted to be: valid sequences are
// kept as they are, invalid ones become U+FFFD. A byte-order mark is kept.
std::string SanitizeUtf8(std::string_view bytes);
std::string SanitizeUtf8(std::span<const uint8_t> bytes);

enum class TextEncoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// Decodes text read in pieces (a stream): a byte-order mark at the very start
// selects the encoding (EF BB BF UTF-8, FF FE UTF-16 LE, FE FF UTF-16 BE,
// FF FE 00 00 UTF-32 LE, 00 00 FE FF UTF-32 BE) and is not part of the text;
// without one the text is UTF-8. A sequence split between pieces is held
// until the next piece completes it.
class TextDecoder {
public:
    // The text of the bytes so far that can be decoded.
    std::string Decode(std::span<const uint8_t> bytes);
    std::string Decode(std::string_view bytes);
    // The end of the stream: whatever is held, with a U+FFFD for an incomplete sequence.
    std::string Finish();
    // Known once the start of the stream has been seen.
    std::optional<TextEncoding> Encoding() const { return encoding_; }

private:
    std::string Run(bool final);

    std::string held_;
    std::optional<TextEncoding> encoding_;
};

// A whole file's bytes as text (the same text as a TextDecoder over all of them).
std::string DecodeText(std::string_view bytes);
std::string DecodeText(std::span<const uint8_t> bytes);

// Secrets (a password, a cookie): every buffer that held one is wiped with
// OPENSSL_cleanse before its memory is given back.

// Wipes the whole buffer a string holds: its capacity, not only its size.
void WipeText(std::string& text);

// Wipes a string when the scope ends, on every way out (errors and
// cancellation included).
class TextWiper {
public:
    explicit TextWiper(std::string& text) : text_(text) {}
    ~TextWiper() { WipeText(text_); }
    TextWiper(const TextWiper&) = delete;
    TextWiper& operator=(const TextWiper&) = delete;

private:
    std::string& text_;
};

// DecodeText for a secret: the text is decoded straight into one buffer
// reserved for the longest text the bytes can give, so it never grows and no
// copy is left behind; that buffer is always on the heap, so moving the result
// hands it over instead of copying it. The caller wipes the result (WipeText).
std::string DecodeSecretText(std::string_view bytes);

}  // namespace quorvane
