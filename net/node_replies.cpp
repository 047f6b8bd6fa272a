/*
 * Turns the JSON text of a node's replies into plain values for solo mining. ParseReplyBody makes
 * the document, and the other functions read single members from an element handed to them. They
 * share no state, and a fault leaves as an exception, so a caller never receives a half-filled
 * TemplateReply.
 */
#include "net/node_replies.hpp"

#include <span>

#include "base/errors.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "net/fee_address.hpp"

namespace quorvane::net {

using host::JsonElement;

namespace {

// A hexadecimal member as bytes.
std::vector<uint8_t> HexMember(const JsonElement& reply, const char* key) {
    std::optional<std::string> text = reply.GetProperty(key).GetString();
    if (!text) throw ArgumentNullException("Value cannot be null. (Parameter '" + std::string(key) + "')", key);
    return ParseHex(*text);
}

}  // namespace

host::JsonDocument ParseReplyBody(std::string_view body) { return host::JsonDocument::Parse(DecodeText(body)); }

bool IsTestNetwork(const JsonElement& block) {
    // Compared exactly: the same digits in capitals are the main network.
    std::optional<std::string> hash = block.GetProperty("hash").GetString();
    return hash && *hash == kTestnetGenesisHash;
}

TemplateReply ReadTemplate(const JsonElement& reply) {
    TemplateReply t;
    t.header = HexMember(reply, "header_base");
    // The tip takes 32 bytes from offset 12, so 12 + 32 = 44 is the shortest usable header. This
    // check must stay ahead of the span below, which checks no bounds itself: a 43-byte header
    // would be read one byte past its end.
    if (t.header.size() < 44) throw errors::ArgumentOutOfRange("header_base");
    // The tip is the previous block's hash inside the header.
    t.tip = ToHex(std::span<const uint8_t>(t.header.data() + 12, 32));
    t.id = reply.GetProperty("template_id").GetString();
    t.target = HexMember(reply, "target");
    t.expires = reply.GetProperty("template_expires_at_unix_ms").GetInt64();
    return t;
}

std::optional<std::string> RewardAddressUsed(const JsonElement& reply) {
    return reply.GetProperty("reward_address_used").GetString();
}

int64_t ReadRenewal(const JsonElement& reply) { return reply.GetProperty("template_expires_at_unix_ms").GetInt64(); }

bool SubmitAccepted(const JsonElement& reply) {
    std::optional<JsonElement> accepted = reply.TryGetProperty("accepted");
    return accepted && accepted->GetBoolean();
}

}  // namespace quorvane::net
