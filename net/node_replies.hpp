// The node's replies as solo mode reads them. Each reader takes the members in
// the order the solo loop acts on them, so the first fault of a reply is the
// error a miner sees: a missing key (KeyNotFoundException), a wrong JSON type
// or a reply that is not an object (InvalidOperationException), a number that
// is no signed 64-bit integer or text that is no hexadecimal (FormatException),
// a null hex member (ArgumentNullException).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace quorvane::net {

// The body of a successful reply: its bytes as text (a byte-order mark
// selects the encoding; UTF-8 otherwise, broken sequences as U+FFFD), parsed
// as one JSON document (JsonException when it is not JSON).
host::JsonDocument ParseReplyBody(std::string_view body);

// "/api/block/0": whether the node serves the test network, by the exact text
// of the genesis block's "hash" (a JSON null is the main network).
bool IsTestNetwork(const host::JsonElement& block);

// "/api/mining/blocktemplate", up to what the coordinator needs to assign the
// work. The header's length beyond the tip and the target's length are the
// coordinator's to check.
struct TemplateReply {
    std::vector<uint8_t> header;    // "header_base", at least 44 bytes
    std::string tip;                // header bytes 12..43 as lower-case hex
    std::optional<std::string> id;  // "template_id"; none for a JSON null
    std::vector<uint8_t> target;    // "target"
    int64_t expires = 0;            // "template_expires_at_unix_ms"
};
TemplateReply ReadTemplate(const host::JsonElement& reply);

// A template's "reward_address_used" (none for a JSON null). The loop reads
// it only after the work is assigned, so a reply without it still reaches the
// miners.
std::optional<std::string> RewardAddressUsed(const host::JsonElement& reply);

// "/api/mining/renewtemplate": the lease's new expiry.
int64_t ReadRenewal(const host::JsonElement& reply);

// "/api/mining/submitblock": true only for "accepted": true; a reply without
// "accepted" is a refusal.
bool SubmitAccepted(const host::JsonElement& reply);

}  // namespace quorvane::net
