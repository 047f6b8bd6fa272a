/*
 * Pins the JSON text that login requests, submit requests and core payloads turn into when they
 * are serialized. The tests build a record, pass it to ToJson and compare the text, which fixes
 * key order, number format and which fields are left out. An absent field disappears from its
 * object, while an absent record as a whole becomes null. Outside text is also parsed back, to
 * show that escaping loses nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "net/wire_records.hpp"

using namespace quorvane::net;
using quorvane::host::JsonDocument;
using quorvane::host::WireJson;

namespace {
LoginRequest Login(std::optional<std::string> worker) {
    return LoginRequest(1, "login",
                        LoginParams("Qaddr", std::move(worker), 2, std::vector<std::string>{"submit_claimed_hash"}));
}
}  // namespace

TEST(WireRecords, LoginLinesWithAndWithoutWorker) {
    EXPECT_EQ(ToJson(Login("rig-1")),
              R"({"id":1,"method":"login","params":{"address":"Qaddr","worker":"rig-1","protocol_version":2,"capabilities":["submit_claimed_hash"]}})");
    // An absent worker removes the key itself; neither null nor an empty string is sent.
    EXPECT_EQ(ToJson(Login(std::nullopt)),
              R"({"id":1,"method":"login","params":{"address":"Qaddr","protocol_version":2,"capabilities":["submit_claimed_hash"]}})");
    // A fee login with everything absent but the version still names the version.
    EXPECT_EQ(ToJson(LoginRequest(7, std::nullopt, LoginParams(std::nullopt, std::nullopt, 2, std::nullopt))),
              R"({"id":7,"params":{"protocol_version":2}})");
    EXPECT_EQ(ToJson(LoginRequest(7, "login", std::nullopt)), R"({"id":7,"method":"login"})");
}

TEST(WireRecords, SubmitLinesAreExactOverTheWholeNonceRange) {
    const std::string hash(64, 'a');
    // UINT64_MAX has 20 digits, more than a double can hold, so it must be written as an unsigned
    // integer. The miner version is filled in without being passed.
    EXPECT_EQ(ToJson(SubmitRequest(42, "submit", SubmitParams("j1", UINT64_MAX, hash))),
              R"({"id":42,"method":"submit","params":{"job_id":"j1","nonce":18446744073709551615,"claimed_hash":")" +
                  hash + R"(","miner_version":"Quorvane/1.0"}})");
    EXPECT_EQ(ToJson(SubmitRequest(UINT64_MAX, "submit", SubmitParams("j", 0, "h"))),
              R"({"id":18446744073709551615,"method":"submit","params":{"job_id":"j","nonce":0,"claimed_hash":"h","miner_version":"Quorvane/1.0"}})");
}

TEST(WireRecords, OutsideTextStaysOnOneAsciiLine) {
    const std::string line = ToJson(SubmitRequest(3, "submit", SubmitParams("a\"b\n\xc3\xa9+", 5, "h")));
    EXPECT_NE(line.find(R"("job_id":"a\u0022b\n\u00E9\u002B")"), std::string::npos) << line;
    // Printable ASCII only, so a raw newline in a job id cannot split the message in two.
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
    // And it is valid JSON that reads back to the same job id.
    auto doc = JsonDocument::Parse(line);
    EXPECT_EQ(doc.Root().GetProperty("params").GetProperty("job_id").GetStringValue(), "a\"b\n\xc3\xa9+");
}

TEST(WireRecords, CorePayloadBodies) {
    EXPECT_EQ(ToJson(CorePayload("t-1")), R"({"template_id":"t-1"})");
    // Nonce 0 is written out, unlike the absent nonce above.
    EXPECT_EQ(ToJson(CorePayload("t-1", 0)), R"({"template_id":"t-1","nonce":0})");
    EXPECT_EQ(ToJson(CorePayload("t", UINT64_MAX)), R"({"template_id":"t","nonce":18446744073709551615})");
    EXPECT_EQ(ToJson(CorePayload(std::nullopt, std::nullopt, "pw")), R"({"password":"pw"})");
    EXPECT_EQ(ToJson(CorePayload()), "{}");
    EXPECT_EQ(WireJson::Write(std::optional<CorePayload>()), "null");
}
