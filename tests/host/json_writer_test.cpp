/*
 * Fixes the text form of strings, numbers and layouts, and the editing rules of the JsonNode tree.
 * Text is made in two ways, by driving a JsonWriter call by call or by building a tree and calling
 * ToJson, and both are compared with complete strings. The writer puts in commas and colons by
 * itself, so its callers supply just keys, values and the start and end of containers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/errors.hpp"
#include "host/json.hpp"

using namespace quorvane::host;

// One row per class of character the conservative escaping distinguishes.
TEST(JsonWriter, EscapesEachCharacterClass) {
    // Characters above FFFF need two escapes: 1F600 less 10000 is F600, whose upper ten bits 3D
    // give D83D and whose lower ten bits 200 give DE00. Malformed UTF-8 is replaced with FFFD and
    // not refused; the truncated sequence and the encoded surrogate give one replacement, the
    // overlong pair gives two. The string with zero bytes needs its explicit length 3, or it would
    // end at the first one.
    struct Case { const char* name; std::string in, want; } cases[] = {
        {"plain ascii", "abc XYZ 09", "\"abc XYZ 09\""},
        {"slash and space stay", "a/b c", "\"a/b c\""},
        {"short escapes", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"backslash doubled", "a\\b", "\"a\\\\b\""},
        {"double quote", "say \"hi\"", "\"say \\u0022hi\\u0022\""},
        {"other controls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001F\""},
        {"html and plus", "&'+<>`", "\"\\u0026\\u0027\\u002B\\u003C\\u003E\\u0060\""},
        {"DEL", "\x7f", "\"\\u007F\""},
        {"two-byte utf-8", "caf\xc3\xa9", "\"caf\\u00E9\""},
        {"three-byte utf-8", "\xe2\x82\xac", "\"\\u20AC\""},
        {"outside the BMP", "\xf0\x9f\x98\x80", "\"\\uD83D\\uDE00\""},
        {"C1 control", "\xc2\x85", "\"\\u0085\""},
        {"invalid byte", "a\xff" "b", "\"a\\uFFFDb\""},
        {"truncated sequence", "\xe2\x82", "\"\\uFFFD\""},
        {"overlong form", "\xc0\xaf", "\"\\uFFFD\\uFFFD\""},
        {"encoded surrogate", "\xed\xa0\x80", "\"\\uFFFD\""},
        {"empty", "", "\"\""},
    };
    for (auto& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.name;
}

TEST(JsonWriter, NumbersAreExactAndShortest) {
    JsonWriter w;
    w.StartArray();
    w.UInt(UINT64_MAX);
    w.Int(INT64_MIN);
    w.Int(0);
    w.Double(0.1);
    // A whole double loses its fraction, so the text no longer shows whether a double or an
    // integer was written.
    w.Double(100.0);
    w.Double(1e21);
    w.Double(-2.5e-7);
    // JSON has no spelling for NaN or infinity; writing null keeps the array valid and the later
    // positions unchanged.
    w.Double(std::nan(""));
    w.Double(std::numeric_limits<double>::infinity());
    w.EndArray();
    EXPECT_EQ(w.Text(), "[18446744073709551615,-9223372036854775808,0,0.1,100,1e+21,-2.5e-07,null,null]");
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
    JsonNode doc = JsonNode::Object();
    doc.Set("a", 1);
    doc.Set("empty", JsonNode::Array());
    doc.Set("none", JsonNode::Object());
    // Indexing creates the missing member as null, and the first Add turns it into an array.
    doc["list"].Add("x");
    // Add returns the element it stored, so the chained Set puts k into the new object and not
    // into the list.
    doc["list"].Add(JsonNode::Object()).Set("k", nullptr);
    doc.Set("s", "read + write");
    EXPECT_EQ(doc.ToJson(), R"({"a":1,"empty":[],"none":{},"list":["x",{"k":null}],"s":"read \u002B write"})");
    EXPECT_EQ(doc.ToJson(JsonLayout::Indented),
              "{\n"
              "  \"a\": 1,\n"
              "  \"empty\": [],\n"
              "  \"none\": {},\n"
              "  \"list\": [\n"
              "    \"x\",\n"
              "    {\n"
              "      \"k\": null\n"
              "    }\n"
              "  ],\n"
              "  \"s\": \"read \\u002B write\"\n"
              "}");
    EXPECT_EQ(JsonNode(7).ToJson(JsonLayout::Indented), "7");
}

TEST(JsonWriter, StreamingMembersAndReuse) {
    JsonWriter w(JsonLayout::Compact, 65536);
    for (int round = 0; round < 2; ++round) {
        // Without this the second round would append to the finished document of the first.
        w.Clear();
        w.StartObject();
        w.Member("version", 1);
        w.Member("rate", 12.5);
        w.Member("ok", true);
        w.Member("name", std::string("cpu"));
        // EncodedKey expects a key that is already quoted and escaped, and Raw expects finished
        // JSON. Both go out unchanged, which is why 1.50 keeps the zero that Double would drop.
        w.EncodedKey("\"pre\"");
        w.Raw("1.50");
        w.Key("hist");
        w.StartArray();
        w.StartObject();
        w.Member("n", uint64_t{3});
        w.EndObject();
        w.Null();
        w.EndArray();
        w.EndObject();
        EXPECT_EQ(w.Text(), R"({"version":1,"rate":12.5,"ok":true,"name":"cpu","pre":1.50,"hist":[{"n":3},null]})");
    }
}

TEST(JsonNode, TreeEditsKeepInsertionOrder) {
    JsonNode doc;  // null until used as an object
    doc["b"] = 1;
    doc["a"] = "x";
    doc.Set("b", uint64_t{2});  // replaced in place
    // Number keeps the given spelling for output, while AsDouble further down still reads it as 3.
    doc.Set("c", JsonNode::Number("3.00"));
    doc.Set("o", std::optional<int>());
    doc.Set("p", std::optional<int>(5));
    EXPECT_EQ(doc.ToJson(), R"({"b":2,"a":"x","c":3.00,"o":null,"p":5})");
    ASSERT_NE(doc.Find("a"), nullptr);
    EXPECT_EQ(doc.Find("a")->AsString(), "x");
    EXPECT_EQ(doc.Find("b")->AsInt(), 2);
    EXPECT_DOUBLE_EQ(doc.Find("c")->AsDouble(), 3.0);
    EXPECT_TRUE(doc.Remove("a"));
    EXPECT_FALSE(doc.Remove("a"));
    EXPECT_EQ(doc.Find("zz"), nullptr);
    // The four left are b, c, o and p; a member holding null counts like the others.
    EXPECT_EQ(doc.Size(), 4u);
    // Accessors do not convert between kinds: asking the number 2 for a string throws.
    EXPECT_THROW(doc.Find("b")->AsString(), quorvane::InvalidOperationException);
    EXPECT_THROW(JsonNode(1).Items(), quorvane::InvalidOperationException);
    JsonNode copy = doc;
    EXPECT_EQ(copy, doc);
    // If the copy shared its nodes with doc, this edit would show in both and they would still
    // compare equal.
    copy["b"] = 9;
    EXPECT_NE(copy, doc);
}
