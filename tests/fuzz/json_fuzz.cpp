// libFuzzer target for the JSON reader, the only parser of pool and node replies
// and of the tune file. Besides not crashing (ASan and UBSan watch every
// access), an accepted document must survive a trip through the tree and the
// writer: the written text is pure ASCII, reads back, and gives the same tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors.hpp"
#include "host/json.hpp"
#include "host/wire_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace quorvane;
using namespace quorvane::host;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Walk(const JsonElement& e, int depth) {
    // Containers nest at most MaxDepth deep; a scalar may sit inside the deepest.
    const bool container = e.Kind() == JsonValueKind::Object || e.Kind() == JsonValueKind::Array;
    Check(depth <= JsonDocument::MaxDepth + (container ? 0 : 1));
    const auto raw = e.RawText();
    Check(!raw.empty());
    switch (e.Kind()) {
        case JsonValueKind::Object:
            Check(raw.front() == '{' && raw.back() == '}');
            for (auto& p : e.EnumerateObject()) {
                Check(p.nameUtf16Length <= p.name.size());
                Check(p.rawName.front() == '"' && p.rawName.back() == '"');
                auto found = e.TryGetProperty(p.name);
                Check(found.has_value());
                Walk(p.value, depth + 1);
            }
            break;
        case JsonValueKind::Array: {
            Check(raw.front() == '[' && raw.back() == ']');
            auto items = e.EnumerateArray();
            Check(items.size() == e.GetArrayLength());
            for (auto& item : items) Walk(item, depth + 1);
            break;
        }
        case JsonValueKind::String:
            Check(raw.front() == '"' && raw.size() >= 2);
            Check(e.Utf16Length() <= e.GetStringValue().size());
            break;
        case JsonValueKind::Number:
            if (auto v = e.TryGetInt64()) Check(e.IsIntegerText());
            if (!e.IsIntegerText()) Check(!e.TryGetUInt64() && !e.TryGetInt32());
            try {
                (void)e.GetDouble();
            } catch (const FormatException&) {
            }
            break;
        case JsonValueKind::True: Check(raw == "true"); break;
        case JsonValueKind::False: Check(raw == "false"); break;
        case JsonValueKind::Null: Check(raw == "null"); break;
        default: Check(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto doc = JsonDocument::Parse(text);
        Walk(doc.Root(), 1);

        const JsonNode tree = JsonNode::From(doc.Root());
        for (auto layout : {JsonLayout::Compact, JsonLayout::Indented}) {
            const std::string written = tree.ToJson(layout);
            for (unsigned char c : written) Check(c < 0x7F && (c >= 0x20 || c == '\n'));
            Check(JsonNode::From(JsonDocument::Parse(written).Root()) == tree);
        }

        try {
            (void)WireJson::Tuning().Read(doc.Root());
        } catch (const JsonException&) {
        }
    } catch (const JsonReaderException&) {
    }
    return 0;
}
