// libFuzzer target for the node's replies in solo mode: the input is the body
// of a successful reply, decoded and parsed as the node client does it, then
// read as each reply the solo loop and its submit task act on (the genesis
// block, a block template with the reward address, a lease renewal and a
// submit reply).
//
// Invariants: the body either parses or fails as JsonException; each reader
// either succeeds or raises exactly the error of the first fault in its read
// order, with its text, as a plain model of the reply format predicts from the
// document (the last of duplicate keys counts); what a template yields is the
// hexadecimal text decoded, a header of at least 44 bytes and its tip in
// lower-case hex.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "host/json.hpp"
#include "net/fee_address.hpp"
#include "net/node_replies.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace quorvane;
using host::JsonDocument;
using host::JsonElement;
using host::JsonValueKind;

namespace {

// What a reader should end in: a value or an error's kind and text.
struct Expected {
    std::string kind;  // empty: success
    std::string message;
};

struct Fault {
    Expected error;
};

const Expected kFine{};

[[noreturn]] void Raise(std::string kind, std::string message) { throw Fault{{std::move(kind), std::move(message)}}; }

[[noreturn]] void WrongType(const char* expected, JsonValueKind actual) {
    Raise("InvalidOperationException", std::string("The requested operation requires an element of type '") +
                                           expected + "', but the target element has type '" + host::JsonKindName(actual) +
                                           "'.");
}

// The model of the reply format, written apart from the readers.
struct Model {
    const JsonElement& root;

    std::optional<JsonElement> Find(std::string_view key) const {
        if (root.Kind() != JsonValueKind::Object) WrongType("Object", root.Kind());
        std::optional<JsonElement> last;
        for (const auto& p : root.EnumerateObject())
            if (p.name == key) last = p.value;
        return last;
    }
    JsonElement Member(std::string_view key) const {
        auto value = Find(key);
        if (!value) Raise("KeyNotFoundException", "The given key '" + std::string(key) + "' was not present in the dictionary.");
        return *value;
    }
    std::optional<std::string> Text(std::string_view key) const {
        JsonElement value = Member(key);
        if (value.Kind() == JsonValueKind::Null) return std::nullopt;
        if (value.Kind() != JsonValueKind::String) WrongType("String", value.Kind());
        return value.GetStringValue();
    }
    std::vector<uint8_t> Hex(std::string_view key) const {
        std::optional<std::string> text = Text(key);
        if (!text)
            Raise("ArgumentNullException", "Value cannot be null. (Parameter '" + std::string(key) + "')");
        if (text->size() % 2 != 0)
            Raise("FormatException", "The input is not a valid hex string as its length is not a multiple of 2.");
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < text->size(); i += 2) {
            unsigned value = 0;
            for (size_t j = i; j < i + 2; ++j) {
                const char c = (*text)[j];
                const char* digits = "0123456789abcdef0123456789ABCDEF";
                const char* at = std::char_traits<char>::find(digits, 32, c);
                if (!at)
                    Raise("FormatException", "The input is not a valid hex string as it contains a non-hex character.");
                value = value * 16 + static_cast<unsigned>((at - digits) % 16);
            }
            bytes.push_back(static_cast<uint8_t>(value));
        }
        return bytes;
    }
    int64_t Int64(std::string_view key) const {
        JsonElement value = Member(key);
        if (value.Kind() != JsonValueKind::Number) WrongType("Number", value.Kind());
        const std::string_view raw = value.RawText();
        int64_t n = 0;
        auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
        // A fraction or an exponent is never an integer; out of range neither.
        if (ec != std::errc() || end != raw.data() + raw.size()) Raise("FormatException", "");
        return n;
    }
};

template <class Read, class Value>
void Compare(const Expected& expected, Read read, const Value& modelValue) {
    try {
        const auto got = read();
        FUZZ_CHECK(expected.kind.empty());
        FUZZ_CHECK(got == modelValue);
    } catch (const Exception& e) {
        fuzz::CheckKind(e);
        FUZZ_CHECK(e.kind() == expected.kind);
        // The text of a number outside the range is the JSON reader's own.
        if (!expected.message.empty()) FUZZ_CHECK(e.message() == expected.message);
    }
}

// Runs the model; its fault, if any, is what the reader must raise.
template <class F>
auto Predict(Expected& expected, F f) -> decltype(f()) {
    try {
        return f();
    } catch (const Fault& fault) {
        expected = fault.error;
        return {};
    }
}

struct Template {
    std::vector<uint8_t> header;
    std::string tip;
    std::optional<std::string> id;
    std::vector<uint8_t> target;
    int64_t expires = 0;
    bool operator==(const Template&) const = default;
};

void CheckReplies(const JsonElement& root) {
    const Model model{root};

    Expected e = kFine;
    const bool testnet = Predict(e, [&] {
        std::optional<std::string> hash = model.Text("hash");
        return hash.has_value() && *hash == net::kTestnetGenesisHash;
    });
    Compare(e, [&] { return net::IsTestNetwork(root); }, testnet);

    e = kFine;
    const Template t = Predict(e, [&] {
        Template m;
        m.header = model.Hex("header_base");
        if (m.header.size() < 44)
            Raise("ArgumentOutOfRangeException", "Specified argument was out of the range of valid values.");
        static const char* kLower = "0123456789abcdef";
        for (size_t i = 12; i < 44; ++i) {
            m.tip.push_back(kLower[m.header[i] >> 4]);
            m.tip.push_back(kLower[m.header[i] & 15]);
        }
        m.id = model.Text("template_id");
        m.target = model.Hex("target");
        m.expires = model.Int64("template_expires_at_unix_ms");
        return m;
    });
    Compare(
        e,
        [&] {
            net::TemplateReply r = net::ReadTemplate(root);
            FUZZ_CHECK(r.tip.size() == 64);
            return Template{r.header, r.tip, r.id, r.target, r.expires};
        },
        t);

    e = kFine;
    const auto reward = Predict(e, [&] { return model.Text("reward_address_used"); });
    Compare(e, [&] { return net::RewardAddressUsed(root); }, reward);

    e = kFine;
    const int64_t expires = Predict(e, [&] { return model.Int64("template_expires_at_unix_ms"); });
    Compare(e, [&] { return net::ReadRenewal(root); }, expires);

    e = kFine;
    const bool accepted = Predict(e, [&] {
        std::optional<JsonElement> value = model.Find("accepted");
        if (!value) return false;
        if (value->Kind() == JsonValueKind::True) return true;
        if (value->Kind() == JsonValueKind::False) return false;
        WrongType("Boolean", value->Kind());
    });
    Compare(e, [&] { return net::SubmitAccepted(root); }, accepted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<JsonDocument> doc;
    try {
        doc.emplace(net::ParseReplyBody(fuzz::AsText(data, size)));
    } catch (const JsonException& e) {
        fuzz::CheckKind(e);
        return 0;
    }
    CheckReplies(doc->Root());
    return 0;
}
