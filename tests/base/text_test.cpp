#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

using namespace quorvane;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(Text, SanitizeReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 kept
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                                              // a mark stays text here
        {R, R},                                                                           // a real U+FFFD
        // The Unicode standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {Bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {Bytes({0xC0, 0x80}), R + R},              // overlong
        {Bytes({0xE0, 0x80, 0x80}), R + R + R},    // overlong
        {Bytes({0xED, 0xA0, 0x80}), R + R + R},    // a surrogate
        {Bytes({0xF4, 0x90, 0x80, 0x80}), R + R + R + R},  // above U+10FFFF
        {Bytes({0xF0, 0x90, 0x80, 0x41}), R + "A"},        // truncated, then ASCII
        {Bytes({0x41, 0xE2, 0x82}), "A" + R},              // truncated at the end
        {Bytes({0xFF, 0xFE}), R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SanitizeUtf8(c.in), c.out) << ::testing::PrintToString(c.in);
        size_t i = 0;
        std::string again;
        while (i < c.in.size()) AppendUtf8(again, DecodeCodePoint(c.in, i));
        EXPECT_EQ(again, c.out) << "code points of " << ::testing::PrintToString(c.in);
    }
}

struct DecodeCase {
    const char* name;
    std::string in, out;
};

std::vector<DecodeCase> DecodeCases() {
    return {
        {"no mark", "a\xC3\xA9", "a\xC3\xA9"},
        {"no mark, invalid", "a\xFF", "a" + R},
        {"utf-8 mark", "\xEF\xBB\xBF{\"K\":1}", "{\"K\":1}"},
        {"utf-8 mark only once", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"utf-8 mark, invalid byte", "\xEF\xBB\xBF" "a\x80", "a" + R},
        {"utf-16 le", Bytes({0xFF, 0xFE, 'h', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}), "h\xC3\xA9\xF0\x9F\x98\x80"},
        {"utf-16 be", Bytes({0xFE, 0xFF, 0, 'h', 0, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}), "h\xC3\xA9\xF0\x9F\x98\x80"},
        {"utf-16 le, lone high then text", Bytes({0xFF, 0xFE, 0x3D, 0xD8, 'a', 0}), R + "a"},
        {"utf-16 le, lone low", Bytes({0xFF, 0xFE, 0x00, 0xDE, 'a', 0}), R + "a"},
        {"utf-16 le, high at the end", Bytes({0xFF, 0xFE, 'a', 0, 0x3D, 0xD8}), "a" + R},
        {"utf-16 le, odd last byte", Bytes({0xFF, 0xFE, 'a', 0, 'b'}), "a" + R},
        {"utf-16 le, mark alone", Bytes({0xFF, 0xFE}), ""},
        {"utf-32 le", Bytes({0xFF, 0xFE, 0, 0, 'h', 0, 0, 0, 0x00, 0xF6, 0x01, 0}), "h\xF0\x9F\x98\x80"},
        {"utf-32 be", Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 'h', 0, 0x01, 0xF6, 0x00}), "h\xF0\x9F\x98\x80"},
        {"utf-32 be, invalid values", Bytes({0, 0, 0xFE, 0xFF, 0, 0x11, 0, 0, 0, 0, 0xD8, 0, 0, 0, 0, 'a'}),
         R + R + "a"},
        {"utf-32 le, short last unit", Bytes({0xFF, 0xFE, 0, 0, 'a', 0, 0, 0, 'b', 0}), "a" + R},
        {"ff fe 00 alone is utf-16", Bytes({0xFF, 0xFE, 0}), R},
        {"00 00 fe without ff is utf-8", Bytes({0, 0, 0xFE}), Bytes({0, 0}) + R},
        {"empty", "", ""},
    };
}

TEST(Text, DecodeTextHonoursTheByteOrderMark) {
    for (const auto& c : DecodeCases()) EXPECT_EQ(DecodeText(c.in), c.out) << c.name;
}

// The secret decoder gives the same text, also where every byte becomes a
// U+FFFD (its buffer is reserved for the longest text and never grows).
TEST(Text, SecretDecodeGivesTheSameText) {
    std::vector<DecodeCase> cases = DecodeCases();
    std::string replacements;
    for (int i = 0; i < 40; ++i) replacements += R;
    cases.push_back({"all invalid", std::string(40, '\xFF'), replacements});
    cases.push_back({"utf-16 be, three-byte characters", Bytes({0xFE, 0xFF, 0x20, 0xAC, 0x20, 0xAC}), "\xE2\x82\xAC\xE2\x82\xAC"});
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeSecretText(c.in), DecodeText(c.in)) << c.name;
        EXPECT_EQ(DecodeSecretText(c.in), c.out) << c.name;
    }
}

// A stream cut anywhere decodes to the same text as the whole.
TEST(Text, DecoderGivesTheSameTextWhereverTheStreamIsCut) {
    for (const auto& c : DecodeCases()) {
        for (size_t cut = 0; cut <= c.in.size(); ++cut) {
            TextDecoder decoder;
            std::string text = decoder.Decode(std::string_view(c.in).substr(0, cut));
            text += decoder.Decode(std::string_view(c.in).substr(cut));
            text += decoder.Finish();
            EXPECT_EQ(text, c.out) << c.name << " cut at " << cut;
        }
        TextDecoder bytewise;
        std::string text;
        for (char b : c.in) text += bytewise.Decode(std::string_view(&b, 1));
        EXPECT_EQ(text + bytewise.Finish(), c.out) << c.name << " byte by byte";
    }
}

TEST(Text, DecoderHoldsOnlyWhatTheNextBytesDecide) {
    TextDecoder decoder;
    EXPECT_EQ(decoder.Decode(std::string_view("\xFF\xFE", 2)), "");
    EXPECT_FALSE(decoder.Encoding());  // FF FE 00 00 would be UTF-32
    EXPECT_EQ(decoder.Decode(std::string_view("a\0", 2)), "a");
    EXPECT_EQ(decoder.Encoding(), TextEncoding::Utf16Le);
    EXPECT_EQ(decoder.Decode(std::string_view("\x3D\xD8", 2)), "");  // half a pair
    EXPECT_EQ(decoder.Decode(std::string_view("\x00\xDE\n\0", 4)), "\xF0\x9F\x98\x80\n");

    TextDecoder utf8;
    EXPECT_EQ(utf8.Decode(std::string_view("line\n\xE2\x82")), "line\n");
    EXPECT_EQ(utf8.Encoding(), TextEncoding::Utf8);
    EXPECT_EQ(utf8.Decode(std::string_view("\xAC")), "\xE2\x82\xAC");
    EXPECT_EQ(utf8.Finish(), "");
}

TEST(Text, TrimWhiteSpaceIsUnicode) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"\xE2\x80\x83" "abc\xC2\xA0", "abc"},  // EM SPACE, NO-BREAK SPACE
        {"\xC2\xA0", ""},
        {" \t\r\n\v\f", ""},
        {"\xE3\x80\x80x y\xE2\x80\xA8\xC2\x85\xE1\x9A\x80", "x y"},  // IDEOGRAPHIC SPACE, LS, NEL, OGHAM
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is no white space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte-order mark
        {" \xA0x\xC2", "\xA0x\xC2"},                                  // invalid bytes are not white space
        {"\xE2\x80\x83\xE2\x80\x83", ""},
        {"\x80\x80\x80\xC2\xA0", "\x80\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(TrimWhiteSpace(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(TrimBlanks("\t 12 \r\n"), "12");
    EXPECT_EQ(TrimBlanks("\xC2\xA0" "12"), "\xC2\xA0" "12");  // ASCII only
}

}  // namespace
