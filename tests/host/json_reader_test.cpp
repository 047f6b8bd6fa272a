/*
 * Checks JsonDocument and JsonElement in two ways. Differential parses a text with both Boost.JSON
 * and the reader under test, requires the same verdict, and then walks both results side by side
 * with Same; a fixed corpus and seeded random documents with mutations feed it. The remaining
 * tests pin with literal expectations what that comparison does not cover, such as raw text,
 * UTF-16 lengths, error texts and element lifetime. The oracle reports a case it cannot judge
 * through a shared flag, which holds only for the latest OracleParse call.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "host/json.hpp"

using namespace quorvane;
using namespace quorvane::host;
namespace bj = boost::json;

namespace {

// The oracle: Boost.JSON with the same limits (strict, depth 64). It refuses
// exponents too large for its own arithmetic, which RFC 8259 allows (ours reads
// them and GetDouble refuses the value instead): the oracle cannot judge those.
bool oracleCannotJudge = false;
std::optional<bj::value> OracleParse(const std::string& text) {
    bj::parse_options opts;
    opts.max_depth = 64;
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec, {}, opts);
    // Set anew on each call, so a skipped text does not affect the next one.
    oracleCannotJudge = ec == bj::error::exponent_overflow;
    if (ec) return std::nullopt;
    return v;
}

// Only a syntax refusal becomes an empty result. Another kind of exception escapes and fails the
// test, so it cannot pass for a refusal.
std::optional<JsonDocument> OurParse(const std::string& text) {
    try {
        return JsonDocument::Parse(text);
    } catch (const JsonReaderException&) {
        return std::nullopt;
    }
}

// Equal values: same kinds, same numbers (within a rounding step of the
// oracle's double parsing), same strings, same members (last duplicate wins).
::testing::AssertionResult Same(const JsonElement& e, const bj::value& v, const std::string& path = "$") {
    // The path grows with each level of recursion, so a failure names the exact spot, such as
    // $.a[1].
    auto fail = [&](const std::string& why) { return ::testing::AssertionFailure() << path << ": " << why; };
    switch (v.kind()) {
        case bj::kind::null:
            return e.Kind() == JsonValueKind::Null ? ::testing::AssertionSuccess() : fail("want null");
        case bj::kind::bool_:
            if (e.Kind() != (v.get_bool() ? JsonValueKind::True : JsonValueKind::False)) return fail("want bool");
            return ::testing::AssertionSuccess();
        case bj::kind::int64:
            // The getter returns an optional, and an empty one never equals a value, so a failed
            // read counts as a mismatch too.
            if (e.Kind() != JsonValueKind::Number || e.TryGetInt64() != v.get_int64()) return fail("want int64 " + std::to_string(v.get_int64()));
            return ::testing::AssertionSuccess();
        case bj::kind::uint64:
            // Boost.JSON uses uint64 only for integers above the int64 maximum. So
            // 9223372036854775808 must read as unsigned and must be refused as signed.
            if (e.Kind() != JsonValueKind::Number || e.TryGetUInt64() != v.get_uint64() || e.TryGetInt64())
                return fail("want uint64 " + std::to_string(v.get_uint64()));
            return ::testing::AssertionSuccess();
        case bj::kind::double_: {
            if (e.Kind() != JsonValueKind::Number) return fail("want number");
            // An integer text may be a double for the oracle only when it fits neither 64-bit
            // type, as 18446744073709551616 does.
            if (e.IsIntegerText() && (e.TryGetInt64() || e.TryGetUInt64())) return fail("integer where the oracle has a double");
            double want = v.get_double(), got;
            try {
                got = e.GetDouble();
            } catch (const FormatException&) {
                // GetDouble throws where the oracle's value overflows to infinity, so the throw is
                // right only for an infinite want.
                return std::isinf(want) ? ::testing::AssertionSuccess() : fail("double out of range");
            }
            // Near 1.0 the tolerance of 4e-16 admits one rounding step of about 2.2e-16 but not
            // two. For a want of zero it shrinks to nothing and only an exact match passes.
            if (got == want || std::fabs(got - want) <= std::fabs(want) * 4e-16) return ::testing::AssertionSuccess();
            return fail("double " + std::to_string(got) + " vs " + std::to_string(want));
        }
        case bj::kind::string:
            if (e.Kind() != JsonValueKind::String || e.GetStringValue() != std::string(v.get_string())) return fail("string differs");
            return ::testing::AssertionSuccess();
        case bj::kind::array: {
            if (e.Kind() != JsonValueKind::Array || e.GetArrayLength() != v.get_array().size()) return fail("array differs");
            auto items = e.EnumerateArray();
            for (size_t i = 0; i < items.size(); ++i)
                if (auto r = Same(items[i], v.get_array()[i], path + "[" + std::to_string(i) + "]"); !r) return r;
            return ::testing::AssertionSuccess();
        }
        case bj::kind::object: {
            if (e.Kind() != JsonValueKind::Object) return fail("want object");
            // EnumerateObject lists duplicates while the oracle keeps one member per name, so
            // distinct names are counted. For {"a":1,"a":2} that is one name, and the lookup below
            // must then find the last value, 2.
            std::vector<std::string> names;
            for (auto& p : e.EnumerateObject())
                if (std::find(names.begin(), names.end(), p.name) == names.end()) names.emplace_back(p.name);
            if (names.size() != v.get_object().size()) return fail("member count differs");
            for (auto& m : v.get_object()) {
                auto mine = e.TryGetProperty(std::string(m.key()));
                if (!mine) return fail("missing member " + std::string(m.key()));
                if (auto r = Same(*mine, m.value(), path + "." + std::string(m.key())); !r) return r;
            }
            return ::testing::AssertionSuccess();
        }
    }
    return fail("unknown kind");
}

// Our parser runs even on texts the oracle cannot judge, so a crash or a stray exception still
// shows there. The ASSERT leaves only this function; a caller that wants to stop has to check for
// the failure itself.
void Differential(const std::string& text) {
    auto oracle = OracleParse(text);
    auto ours = OurParse(text);
    if (oracleCannotJudge) return;
    ASSERT_EQ(ours.has_value(), oracle.has_value()) << "accept/refuse differs for: " << testing::PrintToString(text);
    if (ours) {
        EXPECT_TRUE(Same(ours->Root(), *oracle)) << testing::PrintToString(text);
        // The root's raw text must be the input without its outer whitespace. In "\t\r\n 7 \t\r\n"
        // the first and last other characters are both at index 4, so the length is 4 + 1 - 4 = 1.
        // An accepted text is never blank, so both searches find something.
        EXPECT_EQ(ours->Root().RawText(), std::string_view(text).substr(text.find_first_not_of(" \t\r\n"),
                                                                       text.find_last_not_of(" \t\r\n") + 1 - text.find_first_not_of(" \t\r\n")));
    }
}

// The two groups are a guide for the reader; the verdict to match comes from the oracle. Texts
// with a NUL byte need an explicit length, or the string would end at the NUL. The byte sequences
// in the second group include overlong UTF-8, an encoded surrogate and a code point above
// U+10FFFF.
const std::vector<std::string> kCorpus = {
    // valid
    "0", "-0", "1", "-1", "123456789", "1.5", "-0.0", "1e3", "1E+3", "1e-3", "2.5E-7", "1.7976931348623157e308",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551615",
    "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890", "4.9e-324",
    "true", "false", "null", "\"\"", "\"abc\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0041\\u00e9\\u20AC\"",
    "\"\\uD83D\\uDE00\"", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"\\u0000\"",
    "[]", "{}", "[1,2,3]", " [ 1 , [ ] , { } ] ", "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}",
    "{\"a\":1,\"a\":2}", "{\"\":0}", "\t\r\n 7 \t\r\n", "[[[[[]]]]]", "{\"x\":{\"y\":{\"z\":[{}]}}}",
    "[1e0,0.0,-1.25e+10,0e5]", "1e99999999999999999999",
    // invalid
    "", " ", "01", "-", "+1", "1.", ".5", "1e", "1e+", "0x10", "NaN", "Infinity", "-Infinity", "tru", "True",
    "nul", "nulll", "[1,]", "{\"a\":1,}", "[,1]", "[1 2]", "{\"a\" 1}", "{a:1}", "{'a':1}", "'a'", "\"abc",
    "\"a\nb\"", "\"\t\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "[1]]", "{}}", "1 2", "[1] x", "// c\n1",
    "/* c */ 1", "[1 /* c */]", "\"\xff\"", "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
    "\xef\xbb\xbf{}", "[", "{", "{\"a\"", "{\"a\":", "[1,", "\"\\uD83D\"", "\"\\uDE00\"", "\"\\uD83Dx\"",
    "\"\\uD83D\\u0041\"", std::string("[1]\0", 4), std::string("\0", 1), "[\x01]", "\x7f", "\"\x7f\"",
};

}  // namespace

// A text that fails ends only its own comparison, so one run reports all the texts that differ.
TEST(JsonReader, AgreesWithOracleOnCorpus) {
    for (auto& text : kCorpus) Differential(text);
}

// Random documents and their mutations (truncations, inserted and flipped bytes).
TEST(JsonReader, AgreesWithOracleOnGeneratedDocuments) {
    // The fixed seed gives the same sequence on each run, so a failing document comes up again.
    std::mt19937_64 rng(20261221);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // A lambda cannot name itself through auto, so std::function with a reference capture provides
    // the recursion.
    std::function<void(std::string&, int)> gen = [&](std::string& out, int depth) {
        static const char* scalars[] = {"0", "-1", "3.25", "1e9", "-2E-3", "18446744073709551615", "99999999999999999999",
                                        "true", "false", "null", "\"s\"", "\"\\u00e9\\n\"", "\"\xe2\x82\xac\"", "\"\\uD834\\uDD1E\""};
        // Containers open only at depths 0 to 6, so nesting stops at seven levels, well below the
        // limit of 64, and the recursion ends. Above that, half of the picks are scalars.
        const size_t k = depth > 6 ? 0 : pick(4);
        if (k == 0 || k == 1) {
            out += scalars[pick(std::size(scalars))];
        } else if (k == 2) {
            out += '[';
            size_t n = pick(4);
            for (size_t i = 0; i < n; ++i) {
                if (i) out += pick(5) == 0 ? " , " : ",";
                gen(out, depth + 1);
            }
            out += ']';
        } else {
            out += '{';
            size_t n = pick(4);
            for (size_t i = 0; i < n; ++i) {
                if (i) out += ',';
                out += "\"k";
                // With only three possible names and up to three members, duplicates come up often
                // and exercise the rule that the last one wins.
                out += static_cast<char>('a' + pick(3));
                out += pick(5) == 0 ? "\" : " : "\":";
                gen(out, depth + 1);
            }
            out += '}';
        }
    };
    // A char array without a terminator, so sizeof is exactly the number of choices. It mixes
    // structural characters with a stray UTF-8 continuation byte and a control character.
    static const char noise[] = {',', ']', '}', '[', '{', '"', '\\', ':', ' ', '0', '-', 'e', '.', 'x', '\x80', '\n', '\x01'};
    for (int round = 0; round < 3000; ++round) {
        std::string doc;
        gen(doc, 0);
        Differential(doc);
        // The generator appends at least one character, so the size here is never zero and pick
        // never divides by zero. Truncation may still leave an empty text, which is a useful case
        // of its own.
        std::string m = doc;
        switch (pick(3)) {
            case 0: m.resize(pick(m.size() + 1)); break;
            case 1: m.insert(m.begin() + static_cast<long>(pick(m.size() + 1)), noise[pick(sizeof noise)]); break;
            case 2: m[pick(m.size())] = noise[pick(sizeof noise)]; break;
        }
        // A mutant can still be valid, for example when one digit replaces another, so it is
        // compared like any document and not simply expected to fail.
        Differential(m);
        // A fatal failure inside Differential does not leave this loop, so without the check the
        // rounds would go on after a verdict mismatch.
        if (HasFatalFailure()) return;
    }
}

// What the oracle cannot judge: raw text, UTF-16 lengths, depth exactly at the limit.
TEST(JsonReader, KeepsRawTextExactlyAsReceived) {
    // An empty member name selects the root. Spaces inside a value belong to its raw text, and
    // spaces around it do not.
    struct Case { std::string doc, member, raw; } cases[] = {
        {"1.50", "", "1.50"},
        {"\"a\\u0041\"", "", "\"a\\u0041\""},
        {" { \"x\" : 1 } ", "", "{ \"x\" : 1 }"},
        {"{\"r\": {\"a\" : [1, 2.0] } , \"d\":1E2}", "r", "{\"a\" : [1, 2.0] }"},
        {"{\"r\": {\"a\" : [1, 2.0] } , \"d\":1E2}", "d", "1E2"},
        {"{\"s\":\"\\u00e9\\/\"}", "s", "\"\\u00e9\\/\""},
    };
    for (auto& c : cases) {
        auto doc = JsonDocument::Parse(c.doc);
        auto e = c.member.empty() ? doc.Root() : doc.Root().GetProperty(c.member);
        EXPECT_EQ(e.RawText(), c.raw) << c.doc;
    }
    auto doc = JsonDocument::Parse("\"a\\u0041\"");
    // The raw text keeps the escape, while the string value is decoded.
    EXPECT_EQ(doc.Root().GetStringValue(), "aA");
}

TEST(JsonReader, DepthLimitIs64) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
        // Puts a 0 inside n containers. The scalar is not a level, so 64 containers pass and the
        // 65th is refused, for arrays and objects alike.
        auto nest = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s += open;
            s += "0";
            for (int i = 0; i < n; ++i) s += close;
            return s;
        };
        EXPECT_NO_THROW(JsonDocument::Parse(nest(64))) << open;
        EXPECT_THROW(JsonDocument::Parse(nest(65)), JsonReaderException) << open;
    }
    // A deep document refused early, without deep recursion.
    EXPECT_THROW(JsonDocument::Parse(std::string(100000, '[')), JsonReaderException);
}

// Lengths are in UTF-16 code units, neither bytes nor characters. U+1F600 takes two, whether
// written as four UTF-8 bytes or as an escaped surrogate pair.
TEST(JsonReader, Utf16LengthsOfStringsAndNames) {
    struct Case { std::string doc; size_t length; } cases[] = {
        {"\"\\u0041\"", 1}, {"\"\\n\"", 1}, {"\"\xf0\x9f\x98\x80\"", 2}, {"\"\\uD83D\\uDE00\"", 2},
        {"\"caf\xc3\xa9\"", 4}, {"\"\xe2\x82\xac\"", 1}, {"\"\"", 0}, {"\"abc\"", 3},
    };
    for (auto& c : cases) EXPECT_EQ(JsonDocument::Parse(c.doc).Root().Utf16Length(), c.length) << c.doc;
    // The temporary document is gone after this statement, so the properties must be usable
    // without it. The name is one unit for U+00E9 plus two for U+1F600, hence 3, and rawName keeps
    // both the quotes and the escape.
    auto props = JsonDocument::Parse("{\"\\u00e9\xf0\x9f\x98\x80\":1}").Root().EnumerateObject();
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].nameUtf16Length, 3u);
    EXPECT_EQ(props[0].name, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(props[0].rawName, "\"\\u00e9\xf0\x9f\x98\x80\"");
}

// Enumeration shows both members named b, in their places, while a lookup returns the last. Names
// are case-sensitive: a and A are separate members, and B is absent.
TEST(JsonReader, MembersInDocumentOrderLastDuplicateWins) {
    auto doc = JsonDocument::Parse(R"({"b":1,"a":2,"b":3,"A":4})");
    auto root = doc.Root();
    EXPECT_EQ(root.GetProperty("b").GetInt32(), 3);
    EXPECT_EQ(root.GetProperty("A").GetInt32(), 4);
    std::string order;
    for (auto& p : root.EnumerateObject()) order += std::string(p.name) + "=" + std::string(p.value.RawText()) + ";";
    EXPECT_EQ(order, "b=1;a=2;b=3;A=4;");
    EXPECT_FALSE(root.TryGetProperty("B"));
}

TEST(JsonReader, AccessErrorsCarryTheirKindsAndTexts) {
    auto doc = JsonDocument::Parse(R"({"n":5,"s":"x","t":true,"z":null,"a":[1,2],"neg":-1,"frac":1.0,"exp":1e2,
        "big":18446744073709551615,"over":18446744073709551616,"i32":2147483648})");
    auto root = doc.Root();
    // Compares kind and message exactly, since both are part of what callers see. Its failures are
    // not fatal, so the later checks still run.
    auto expectMessage = [](auto&& f, const std::string& kind, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no error, wanted " << kind;
        } catch (const Exception& e) {
            EXPECT_EQ(e.kind(), kind);
            EXPECT_EQ(e.message(), text);
        }
    };
    expectMessage([&] { root.GetProperty("n").GetString(); }, "InvalidOperationException",
                  "The requested operation requires an element of type 'String', but the target element has type 'Number'.");
    expectMessage([&] { root.GetProperty("hash"); }, "KeyNotFoundException",
                  "The given key 'hash' was not present in the dictionary.");
    expectMessage([&] { root.GetProperty("s").GetBoolean(); }, "InvalidOperationException",
                  "The requested operation requires an element of type 'Boolean', but the target element has type 'String'.");
    expectMessage([&] { root.GetProperty("t").GetUInt64(); }, "InvalidOperationException",
                  "The requested operation requires an element of type 'Number', but the target element has type 'True'.");
    expectMessage([&] { root.GetProperty("a").GetProperty("x"); }, "InvalidOperationException",
                  "The requested operation requires an element of type 'Object', but the target element has type 'Array'.");
    // The unsigned getter goes by the text and not only by the value: 1.0 and 1e2 are whole
    // numbers but are refused. The last name holds UINT64_MAX + 1.
    for (auto name : {"neg", "frac", "exp", "over"}) EXPECT_THROW(root.GetProperty(name).GetUInt64(), FormatException) << name;
    // One above the int32 maximum, so the same element fails here and reads correctly as int64 on
    // the next line.
    EXPECT_THROW(root.GetProperty("i32").GetInt32(), FormatException);
    EXPECT_EQ(root.GetProperty("i32").GetInt64(), 2147483648);
    EXPECT_EQ(root.GetProperty("big").GetUInt64(), UINT64_MAX);
    // The Try form reports a number that does not fit as an empty result, where the Get form
    // throws.
    EXPECT_FALSE(root.GetProperty("big").TryGetInt64());
    EXPECT_EQ(root.GetProperty("neg").GetInt64(), -1);
    EXPECT_EQ(root.GetProperty("exp").GetDouble(), 100.0);
    // JSON null is a legal answer for GetString and gives an empty optional, unlike the number
    // above, which throws.
    EXPECT_EQ(root.GetProperty("z").GetString(), std::nullopt);
    EXPECT_EQ(root.GetProperty("s").GetString(), "x");
    EXPECT_TRUE(root.GetProperty("t").GetBoolean());
    EXPECT_EQ(root.GetProperty("a")[1].GetInt32(), 2);
    EXPECT_THROW(root.GetProperty("a")[2], IndexOutOfRangeException);
    // Overflow and underflow are treated differently: a value too large for a double throws, and
    // one too small becomes 0.
    EXPECT_THROW(JsonDocument::Parse("1e999").Root().GetDouble(), FormatException);
    EXPECT_EQ(JsonDocument::Parse("1e-999").Root().GetDouble(), 0.0);
}

TEST(JsonReader, SyntaxErrorsAreReaderExceptionsWithPosition) {
    try {
        JsonDocument::Parse("{\n  \"a\": x}");
        FAIL();
    } catch (const JsonReaderException& e) {
        EXPECT_STREQ(e.kind(), "JsonReaderException");
        // Both positions count from zero. The x is on the second line, hence 1, after two spaces,
        // the three bytes of "a", the colon and a space, hence byte 7.
        EXPECT_EQ(e.message(), "'x' is an invalid start of a value. LineNumber: 1 | BytePositionInLine: 7.");
    }
    // A byte order mark is not JSON; files are decoded as text (DecodeText) first.
    EXPECT_THROW(JsonDocument::Parse("\xef\xbb\xbf{}"), JsonReaderException);
}

TEST(JsonReader, ElementsOutliveTheirDocumentAndCopyIntoTheTree) {
    JsonElement kept;
    {
        auto doc = JsonDocument::Parse(R"({"a":[1,-2,18446744073709551615,1.50,"x\u002B",{"b":null}],"t":false})");
        // The document is destroyed at the closing brace, so the copied element must keep the
        // parsed data alive by itself.
        kept = doc.Root();
    }
    auto tree = JsonNode::From(kept);
    EXPECT_EQ(tree.ToJson(), R"({"a":[1,-2,18446744073709551615,1.50,"x\u002B",{"b":null}],"t":false})");
    EXPECT_EQ(kept.GetProperty("a")[4].GetStringValue(), "x+");
}
