// WireJson: the one JSON configuration through which every record the system
// writes or reads as JSON passes (the tune file, the pool requests, the node
// request bodies, the probe's device and correctness entries).
//
// Fixed rules, the same for every record:
//   - keys are the records' property names exactly as declared, in declaration
//     order (which is the constructor's parameter order);
//   - an absent value (an empty optional text, array, record or number) is left
//     out: no key, no null; plain integers and booleans are always written;
//   - compact layout, conservative escaping (pure ASCII), exact 64-bit
//     integers, never quoted numbers (see host/json.hpp);
//   - reading: one JSON value (whitespace around it allowed), strict syntax,
//     depth at most 64, keys matched exactly and case-sensitively, unknown keys
//     skipped with whatever value they hold, a duplicated key taken from its
//     last occurrence, missing keys giving the constructor's defaults; integer
//     fields accept only JSON integers in range (no strings, fractions,
//     exponents or null). Every failure raises JsonException (JsonReaderException
//     for text that is not JSON); no partial record is produced.
//
// A contract is a specialisation of WireContract<T>. The set of types the
// configuration knows is exactly the set of specialisations: the records here,
// the wire records of net/wire_records.hpp, the device and correctness records
// when they join, arrays of those records, and the standard value types the
// records use. Asking for any other type is a compile-time error (the primary
// template below refuses to instantiate), not a run-time NotSupportedException:
// no code can ever reach an unknown type, so there is nothing to look up.
//
// Each contract's keys are encoded once, when the contract is first asked for
// (a function-local static, so racing first uses build it once), and its
// writer copies those bytes straight into the output without building a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host/json.hpp"
#include "host/tuning.hpp"

namespace quorvane::host {

template <class T>
struct WireContract {
    static_assert(sizeof(T) == 0,
                  "WireJson knows no contract for this type: add a WireContract specialisation "
                  "with the record's keys, writer and (if it is read back) reader");
};

// Value forms shared by all contracts.
namespace wire {

// A key as a JSON string with its quotes, encoded once by a contract.
std::string EncodeKey(std::string_view name);

inline void WriteValue(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteValue(JsonWriter& w, int32_t v) { w.Int(v); }
inline void WriteValue(JsonWriter& w, int64_t v) { w.Int(v); }
inline void WriteValue(JsonWriter& w, uint64_t v) { w.UInt(v); }
inline void WriteValue(JsonWriter& w, double v) { w.Double(v); }
inline void WriteValue(JsonWriter& w, const std::string& v) { w.String(v); }
void WriteValue(JsonWriter& w, const std::vector<int32_t>& v);
void WriteValue(JsonWriter& w, const std::vector<std::string>& v);
// A record (or array of records) through its own contract.
template <class T>
    requires std::is_class_v<T>
void WriteValue(JsonWriter& w, const T& record) {
    WireContract<T>::Instance().Write(w, record);
}

// A member that is always written.
template <class T>
void WriteMember(JsonWriter& w, std::string_view encodedKey, const T& value) {
    w.EncodedKey(encodedKey);
    WriteValue(w, value);
}
// A member that is left out when absent.
template <class T>
void WriteMember(JsonWriter& w, std::string_view encodedKey, const std::optional<T>& value) {
    if (!value) return;
    w.EncodedKey(encodedKey);
    WriteValue(w, *value);
}

// Readers of a member's value; `name` goes into the error message. Each raises
// JsonException when the value has the wrong JSON kind or is out of range.
int32_t ReadInt32(const JsonElement& e, std::string_view name);
int64_t ReadInt64(const JsonElement& e, std::string_view name);
uint64_t ReadUInt64(const JsonElement& e, std::string_view name);
double ReadDouble(const JsonElement& e, std::string_view name);
bool ReadBool(const JsonElement& e, std::string_view name);
std::optional<std::string> ReadText(const JsonElement& e, std::string_view name);          // null: absent
std::optional<std::vector<int32_t>> ReadInt32Array(const JsonElement& e, std::string_view name);  // null: absent
// The object a record is read from: nullopt for JSON null, JsonException for
// anything that is not an object.
std::optional<JsonElement> RecordObject(const JsonElement& e, std::string_view type);

}  // namespace wire

// Writes arrays of records: "[", the elements through the record's contract
// separated by ",", "]". An array of records joins the configuration by
// deriving its WireContract specialisation from this.
template <class T>
struct RecordArrayContract {
    void Write(JsonWriter& w, const std::vector<T>& items) const {
        w.StartArray();
        for (auto& item : items) WireContract<T>::Instance().Write(w, item);
        w.EndArray();
    }
};

template <>
struct WireContract<Tuning> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const Tuning& value) const;
    // nullopt for the JSON null; JsonException for anything not convertible.
    std::optional<Tuning> Read(const JsonElement& e) const;

    std::string kKey, kThreads, kGpuLanes, kDepth, kFingerprint;
};

template <>
struct WireContract<Measurement> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const Measurement& value) const;
    std::optional<Measurement> Read(const JsonElement& e) const;

    std::string kThreads, kGpuLanes, kHashes, kSeconds, kRate, kError, kDepth;
};

template <>
struct WireContract<std::vector<Measurement>> : RecordArrayContract<Measurement> {
    static const WireContract& Instance() {
        static const WireContract contract;
        return contract;
    }
};

// The standard value types the records use; each writes its standard form.
template <class T>
struct StandardValueContract {
    static const WireContract<T>& Instance() {
        static const WireContract<T> contract;
        return contract;
    }
    void Write(JsonWriter& w, const T& value) const { wire::WriteValue(w, value); }
};
template <> struct WireContract<bool> : StandardValueContract<bool> {};
template <> struct WireContract<int32_t> : StandardValueContract<int32_t> {};
template <> struct WireContract<int64_t> : StandardValueContract<int64_t> {};
template <> struct WireContract<uint64_t> : StandardValueContract<uint64_t> {};
template <> struct WireContract<double> : StandardValueContract<double> {};
template <> struct WireContract<std::string> : StandardValueContract<std::string> {};
template <> struct WireContract<std::vector<int32_t>> : StandardValueContract<std::vector<int32_t>> {};
template <> struct WireContract<std::vector<std::string>> : StandardValueContract<std::vector<std::string>> {};
// The optional unsigned 64-bit form (a nonce that may be absent): standalone an
// absent value is null; inside a record WriteMember leaves it out.
template <>
struct WireContract<std::optional<uint64_t>> {
    static const WireContract& Instance() {
        static const WireContract contract;
        return contract;
    }
    void Write(JsonWriter& w, const std::optional<uint64_t>& value) const {
        if (value)
            w.UInt(*value);
        else
            w.Null();
    }
};

class WireJson {
public:
    // The fixed settings (never changed after start).
    struct SettingsT {
        JsonLayout layout = JsonLayout::Compact;
        int maxDepth = JsonDocument::MaxDepth;
        bool leaveOutAbsent = true;
        bool caseSensitiveKeys = true;
        bool skipUnknownKeys = true;
        bool allowComments = false;
        bool allowTrailingCommas = false;
    };
    static const SettingsT& Settings();

    // The contract of T, built on first request and kept.
    template <class T>
    static const WireContract<T>& Contract() {
        return WireContract<T>::Instance();
    }
    static const WireContract<host::Tuning>& Tuning() { return Contract<host::Tuning>(); }

    // Operation 1: a value to one compact JSON text. An absent record is null.
    template <class T>
    static std::string Write(const T& value) {
        JsonWriter w(Settings().layout);
        Contract<T>().Write(w, value);
        return w.Take();
    }
    template <class T>
    static std::string Write(const std::optional<T>& value) {
        if (!value) return "null";
        return Write(*value);
    }

    // Operation 2: a value as a tree node for a larger document; the node holds
    // exactly what the text holds (absent members are missing, not null).
    template <class T>
    static JsonNode ToNode(const T& value) {
        return JsonNode::From(JsonDocument::Parse(Write(value)).Root());
    }

    // Operation 3: a value read from a JSON text, for contracts that read.
    // nullopt when the text is the literal null.
    template <class T>
    static std::optional<T> Read(std::string text) {
        return Contract<T>().Read(JsonDocument::Parse(std::move(text)).Root());
    }
};

}  // namespace quorvane::host
