/*
 * Pins the JSON text that WireJson produces for Tuning, Measurement and the standard value types,
 * and what its reader accepts, skips and refuses. The writing tests compare complete strings, so a
 * change in member order, escaping or number spelling fails here even when the JSON would mean the
 * same. The reading tests go from hand-written text to the record's getters, or to the kind string
 * of the thrown exception. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/errors.hpp"
#include "host/wire_json.hpp"

using namespace quorvane;
using namespace quorvane::host;

TEST(WireJsonTuning, GoldenTexts) {
    const std::string f = "F-1";
    EXPECT_EQ(WireJson::Write(Tuning("K|1|gpu", 16, std::vector<int32_t>{2}, 2, f)),
              R"({"Key":"K|1|gpu","Threads":16,"GpuLanes":[2],"Depth":2,"Fingerprint":"F-1"})");
    // Threads 0 and Depth are always written; absent texts and arrays are left out; [] is kept.
    EXPECT_EQ(WireJson::Write(Tuning(std::nullopt, 0, std::nullopt)), R"({"Threads":0,"Depth":1})");
    EXPECT_EQ(WireJson::Write(Tuning("k", 0, std::vector<int32_t>{})), R"({"Key":"k","Threads":0,"GpuLanes":[],"Depth":1})");
    // An absent record has no members to leave out, so the whole value becomes the bare word null,
    // which the reader turns back into an empty optional.
    EXPECT_EQ(WireJson::Write(std::optional<Tuning>()), "null");
    // A "+" and a non-ASCII character inside a key are escaped and read back the same.
    const std::string key = "Ryzen+ caf\xc3\xa9|1024|Radeon\xe2\x84\xa2";
    // The escapes carry code points, not UTF-8 bytes: C3 A9 decodes to 00E9 and E2 84 A2 to 2122.
    // The bars and the space stay as they are.
    const std::string text = WireJson::Write(Tuning(key, 1, std::vector<int32_t>{}));
    EXPECT_EQ(text, R"({"Key":"Ryzen\u002B caf\u00E9|1024|Radeon\u2122","Threads":1,"GpuLanes":[],"Depth":1})");
    EXPECT_EQ(WireJson::Read<Tuning>(text)->Key(), key);
}

TEST(WireJsonTuning, ReadsByExactKeysSkippingOthers) {
    // The members come in the reverse of the written order, with unknown x and y among them.
    // Skipping x has to pass over its nested object as a whole: the 9 under its inner Threads must
    // not reach the record, which ends with 12.
    auto t = WireJson::Read<Tuning>(
        R"( {"Fingerprint":"F","x":{"Threads":9,"a":[1,{}]},"Depth":2,"GpuLanes":[3,-1],"Threads":12,"Key":"k","y":[[]]} )");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Key(), "k");
    EXPECT_EQ(t->Threads(), 12);
    EXPECT_EQ(t->GpuLanes(), (std::vector<int32_t>{3, -1}));
    EXPECT_EQ(t->Depth(), 2);
    EXPECT_EQ(t->Fingerprint(), "F");

    // Null reads as absent for Key and GpuLanes because both are optional; the table of refusals
    // below shows that the plain integer Threads does not take it.
    auto defaults = WireJson::Read<Tuning>(R"({"threads":5,"Key":null,"GpuLanes":null})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->Threads(), 0);  // "threads" is not "Threads"
    EXPECT_EQ(defaults->Depth(), 1);
    EXPECT_FALSE(defaults->Key());
    EXPECT_FALSE(defaults->GpuLanes());
    EXPECT_FALSE(defaults->Fingerprint());

    // A top-level null gives an empty optional, not a Tuning filled with defaults, so a caller has
    // to test the result before using it.
    EXPECT_FALSE(WireJson::Read<Tuning>(" null "));
    EXPECT_EQ(WireJson::Read<Tuning>(R"({"Threads":1,"Threads":7})")->Threads(), 7);  // last one wins
    // Names are matched after unescaping, still case-sensitively.
    EXPECT_EQ(WireJson::Read<Tuning>(R"({"\u0054hreads":3,"\u0064epth":2})")->Threads(), 3);
    // The escape 0064 is a small d, so the name becomes depth, counts as unknown, and Depth keeps
    // its default of 1.
    EXPECT_EQ(WireJson::Read<Tuning>(R"({"\u0054hreads":3,"\u0064epth":2})")->Depth(), 1);
}

TEST(WireJsonTuning, RefusesWrongKindsAndBadText) {
    // JsonException stands for well-formed text whose value has the wrong kind or range,
    // JsonReaderException for text that is not valid JSON, such as a trailing comma, a comment or
    // empty input. The number 2147483648 is one past the largest int32_t. The forms 4.0 and 4e0
    // are refused although they equal 4, so the spelling counts and not just the value.
    struct Case { const char* text; const char* kind; } cases[] = {
        {R"({"Threads":"4"})", "JsonException"},
        {R"({"Threads":4.0})", "JsonException"},
        {R"({"Threads":4e0})", "JsonException"},
        {R"({"Threads":null})", "JsonException"},
        {R"({"Threads":2147483648})", "JsonException"},
        {R"({"Depth":true})", "JsonException"},
        {R"({"GpuLanes":[1,null]})", "JsonException"},
        {R"({"GpuLanes":[1.5]})", "JsonException"},
        {R"({"GpuLanes":{}})", "JsonException"},
        {R"({"Key":5})", "JsonException"},
        {R"([1])", "JsonException"},
        {R"("x")", "JsonException"},
        {R"({"Threads":1,})", "JsonReaderException"},
        {R"({"Threads":1} x)", "JsonReaderException"},
        {R"(// c
{})", "JsonReaderException"},
        {"", "JsonReaderException"},
    };
    for (auto& c : cases) {
        try {
            WireJson::Read<Tuning>(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const JsonException& e) {
            // One handler receives both outcomes by reference, so kind() is what tells them apart.
            EXPECT_STREQ(e.kind(), c.kind) << c.text;
        }
    }
}

TEST(WireJsonMeasurement, WritesAndReadsBack) {
    // The hash count needs more than 32 bits, and 0.1 has no exact binary form: it must be written
    // in its shortest spelling and still read back as the same double.
    Measurement m(8, std::vector<int32_t>{1, 2}, 1234567890123, 10.5, 0.1, "OutOfMemoryException", 2);
    const std::string text = WireJson::Write(m);
    EXPECT_EQ(text, R"({"Threads":8,"GpuLanes":[1,2],"Hashes":1234567890123,"Seconds":10.5,"Rate":0.1,"Error":"OutOfMemoryException","Depth":2})");
    auto back = WireJson::Read<Measurement>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Hashes(), 1234567890123);
    EXPECT_EQ(back->Rate(), 0.1);
    EXPECT_EQ(back->Error(), "OutOfMemoryException");
    EXPECT_EQ(WireJson::Write(std::vector<Measurement>{Measurement(0, std::nullopt, 0, 0, 0)}),
              R"([{"Threads":0,"Hashes":0,"Seconds":0,"Rate":0,"Depth":1}])");
    EXPECT_EQ(WireJson::Write(std::vector<Measurement>{}), "[]");
}

TEST(WireJsonTree, NodeHoldsWhatTheTextHolds) {
    JsonNode report = JsonNode::Object();
    report.Set("tune", WireJson::ToNode(Tuning("k", 4, std::nullopt)));
    EXPECT_EQ(report.ToJson(), R"({"tune":{"Key":"k","Threads":4,"Depth":1}})");
    // An absent member has no child in the tree either, so Find gives a null pointer and not a
    // node that holds null.
    EXPECT_EQ(report.Find("tune")->Find("GpuLanes"), nullptr);
    EXPECT_EQ(report.ToJson(JsonLayout::Indented), "{\n  \"tune\": {\n    \"Key\": \"k\",\n    \"Threads\": 4,\n    \"Depth\": 1\n  }\n}");
    // Standard value types have their standard forms.
    EXPECT_EQ(WireJson::Write(uint64_t{UINT64_MAX}), "18446744073709551615");
    EXPECT_EQ(WireJson::Write(std::vector<std::string>{"a", "<"}), R"(["a","\u003C"])");
    EXPECT_EQ(WireJson::Write(true), "true");
}

// Every standard value type the records use is known by type without the wire
// records' header (the calibration records stand on their own).
TEST(WireJsonTree, StandardValueTypesByType) {
    // Drives a contract directly against a new JsonWriter, so the checks below do not pass through
    // WireJson::Write.
    auto text = [](const auto& contract, const auto& value) {
        JsonWriter w;
        contract.Write(w, value);
        return w.Take();
    };
    EXPECT_EQ(text(WireJson::Contract<bool>(), false), "false");
    EXPECT_EQ(text(WireJson::Contract<int32_t>(), int32_t{-7}), "-7");
    // The two 64-bit extremes catch a writer that takes a detour: INT64_MIN has no positive
    // counterpart to negate into, and UINT64_MAX would turn into -1 as a signed value.
    EXPECT_EQ(text(WireJson::Contract<int64_t>(), INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(text(WireJson::Contract<uint64_t>(), UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(text(WireJson::Contract<std::optional<uint64_t>>(), std::optional<uint64_t>(UINT64_MAX)),
              "18446744073709551615");
    // Standing alone, an empty optional has to produce some value and becomes null; leaving it out
    // is possible just for a member of a record.
    EXPECT_EQ(text(WireJson::Contract<std::optional<uint64_t>>(), std::optional<uint64_t>()), "null");
    EXPECT_EQ(text(WireJson::Contract<double>(), 0.25), "0.25");
    EXPECT_EQ(text(WireJson::Contract<std::string>(), std::string("a&b")), R"("a\u0026b")");
    EXPECT_EQ(text(WireJson::Contract<std::vector<int32_t>>(), std::vector<int32_t>{}), "[]");
    EXPECT_EQ(text(WireJson::Contract<std::vector<std::string>>(), std::vector<std::string>{"x"}), R"(["x"])");
}
