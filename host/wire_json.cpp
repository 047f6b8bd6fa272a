/*
 * Turns the calibration records into JSON and back. For writing, a contract built once holds the
 * encoded keys, and its Write passes each key and value to wire::WriteMember, which picks the
 * WriteValue overload for the type. For reading, RecordObject settles null and wrong kinds, a loop
 * over the members fills locals through the wire readers, and the record is constructed only after
 * the last member has converted. The readers check kind and number range, not meaning: a Depth of
 * 7 is read and left to the caller to refuse.
 */
#include "host/wire_json.hpp"

#include "base/errors.hpp"

namespace quorvane::host {

namespace wire {

std::string EncodeKey(std::string_view name) { return JsonString(name); }

// An empty vector still writes [], while an empty optional is dropped by WriteMember. As a plain
// function this overload wins over the record template, whose way through the vector's contract
// would call WriteValue again without end.
void WriteValue(JsonWriter& w, const std::vector<int32_t>& v) {
    w.StartArray();
    for (int32_t x : v) w.Int(x);
    w.EndArray();
}

void WriteValue(JsonWriter& w, const std::vector<std::string>& v) {
    w.StartArray();
    for (auto& x : v) w.String(x);
    w.EndArray();
}

namespace {

[[noreturn]] void NotConvertible(const JsonElement& e, std::string_view type, std::string_view name) {
    throw JsonException("The JSON value could not be converted to " + std::string(type) + ". Path: $." +
                        std::string(name) + " | Value: " + std::string(e.RawText()) + ".");
}

// A number the getter refuses ends in the same error as a wrong kind: 3000000000 fails as Int32
// but fits Int64.
template <class T>
T ReadInteger(const JsonElement& e, std::string_view type, std::string_view name) {
    if (e.Kind() == JsonValueKind::Number) {
        std::optional<T> v;
        if constexpr (std::is_same_v<T, int32_t>)
            v = e.TryGetInt32();
        else if constexpr (std::is_same_v<T, int64_t>)
            v = e.TryGetInt64();
        else
            v = e.TryGetUInt64();
        if (v) return *v;
    }
    NotConvertible(e, type, name);
}

}  // namespace

int32_t ReadInt32(const JsonElement& e, std::string_view name) { return ReadInteger<int32_t>(e, "Int32", name); }
int64_t ReadInt64(const JsonElement& e, std::string_view name) { return ReadInteger<int64_t>(e, "Int64", name); }
uint64_t ReadUInt64(const JsonElement& e, std::string_view name) { return ReadInteger<uint64_t>(e, "UInt64", name); }

double ReadDouble(const JsonElement& e, std::string_view name) {
    if (e.Kind() == JsonValueKind::Number) {
        // Swallowing FormatException falls through to NotConvertible, so callers meet
        // JsonException here as from the other readers.
        try {
            return e.GetDouble();
        } catch (const FormatException&) {
        }
    }
    NotConvertible(e, "Double", name);
}

bool ReadBool(const JsonElement& e, std::string_view name) {
    if (e.Kind() == JsonValueKind::True) return true;
    if (e.Kind() == JsonValueKind::False) return false;
    NotConvertible(e, "Boolean", name);
}

std::optional<std::string> ReadText(const JsonElement& e, std::string_view name) {
    // Null and "" stay apart: null gives no value, "" a present but empty text.
    if (e.Kind() == JsonValueKind::Null) return std::nullopt;
    if (e.Kind() == JsonValueKind::String) return e.GetStringValue();
    NotConvertible(e, "String", name);
}

std::optional<std::vector<int32_t>> ReadInt32Array(const JsonElement& e, std::string_view name) {
    if (e.Kind() == JsonValueKind::Null) return std::nullopt;
    if (e.Kind() != JsonValueKind::Array) NotConvertible(e, "Int32[]", name);
    std::vector<int32_t> out;
    out.reserve(e.GetArrayLength());
    // An element fails under the array's name without an index: "x" inside GpuLanes is reported as
    // Int32 at $.GpuLanes. A null element fails too.
    for (auto& item : e.EnumerateArray()) out.push_back(ReadInt32(item, name));
    return out;
}

std::optional<JsonElement> RecordObject(const JsonElement& e, std::string_view type) {
    // Calibration::Load takes this empty result as no plan, without a word; a bare 5 throws
    // instead and is reported there.
    if (e.Kind() == JsonValueKind::Null) return std::nullopt;
    if (e.Kind() != JsonValueKind::Object)
        throw JsonException("The JSON value could not be converted to " + std::string(type) + ". Path: $.");
    return e;
}

}  // namespace wire

const WireJson::SettingsT& WireJson::Settings() {
    static const SettingsT settings;
    return settings;
}

// ---------------------------------------------------------------- Tuning

const WireContract<Tuning>& WireContract<Tuning>::Instance() {
    // The keys fill the struct's strings by position, so an order other than the header's
    // declaration would still compile and put values under the wrong keys.
    static const WireContract contract{wire::EncodeKey("Key"), wire::EncodeKey("Threads"), wire::EncodeKey("GpuLanes"),
                                       wire::EncodeKey("Depth"), wire::EncodeKey("Fingerprint")};
    return contract;
}

void WireContract<Tuning>::Write(JsonWriter& w, const Tuning& v) const {
    w.StartObject();
    wire::WriteMember(w, kKey, v.Key());
    wire::WriteMember(w, kThreads, v.Threads());
    wire::WriteMember(w, kGpuLanes, v.GpuLanes());
    // Written even at the default of 1, because Calibration::Load ignores a file without a Depth
    // key.
    wire::WriteMember(w, kDepth, v.Depth());
    wire::WriteMember(w, kFingerprint, v.Fingerprint());
    w.EndObject();
}

std::optional<Tuning> WireContract<Tuning>::Read(const JsonElement& e) const {
    auto object = wire::RecordObject(e, "Tuning");
    if (!object) return std::nullopt;
    std::optional<std::string> key, fingerprint;
    int32_t threads = 0, depth = 1;
    std::optional<std::vector<int32_t>> gpuLanes;
    // Members are converted as they are met: "Key":"a" followed by "Key":null leaves no key, and a
    // bad value throws even if a good duplicate follows.
    for (auto& p : object->EnumerateObject()) {
        if (p.name == "Key") key = wire::ReadText(p.value, p.name);
        else if (p.name == "Threads") threads = wire::ReadInt32(p.value, p.name);
        else if (p.name == "GpuLanes") gpuLanes = wire::ReadInt32Array(p.value, p.name);
        else if (p.name == "Depth") depth = wire::ReadInt32(p.value, p.name);
        else if (p.name == "Fingerprint") fingerprint = wire::ReadText(p.value, p.name);
    }
    return Tuning(std::move(key), threads, std::move(gpuLanes), depth, std::move(fingerprint));
}

// ---------------------------------------------------------------- Measurement

const WireContract<Measurement>& WireContract<Measurement>::Instance() {
    static const WireContract contract{wire::EncodeKey("Threads"), wire::EncodeKey("GpuLanes"), wire::EncodeKey("Hashes"),
                                       wire::EncodeKey("Seconds"), wire::EncodeKey("Rate"),     wire::EncodeKey("Error"),
                                       wire::EncodeKey("Depth")};
    return contract;
}

void WireContract<Measurement>::Write(JsonWriter& w, const Measurement& v) const {
    w.StartObject();
    wire::WriteMember(w, kThreads, v.Threads());
    wire::WriteMember(w, kGpuLanes, v.GpuLanes());
    wire::WriteMember(w, kHashes, v.Hashes());
    wire::WriteMember(w, kSeconds, v.Seconds());
    wire::WriteMember(w, kRate, v.Rate());
    wire::WriteMember(w, kError, v.Error());
    wire::WriteMember(w, kDepth, v.Depth());
    w.EndObject();
}

std::optional<Measurement> WireContract<Measurement>::Read(const JsonElement& e) const {
    auto object = wire::RecordObject(e, "Measurement");
    if (!object) return std::nullopt;
    // These defaults stand for missing members: {} gives a row of zeros with depth 1, no lanes and
    // no error.
    int32_t threads = 0, depth = 1;
    std::optional<std::vector<int32_t>> gpuLanes;
    int64_t hashes = 0;
    double seconds = 0, rate = 0;
    std::optional<std::string> error;
    for (auto& p : object->EnumerateObject()) {
        if (p.name == "Threads") threads = wire::ReadInt32(p.value, p.name);
        else if (p.name == "GpuLanes") gpuLanes = wire::ReadInt32Array(p.value, p.name);
        else if (p.name == "Hashes") hashes = wire::ReadInt64(p.value, p.name);
        else if (p.name == "Seconds") seconds = wire::ReadDouble(p.value, p.name);
        else if (p.name == "Rate") rate = wire::ReadDouble(p.value, p.name);
        else if (p.name == "Error") error = wire::ReadText(p.value, p.name);
        else if (p.name == "Depth") depth = wire::ReadInt32(p.value, p.name);
    }
    // seconds and rate are both doubles, so the compiler would not notice a swap. Error comes
    // before depth here, as in the constructor.
    return Measurement(threads, std::move(gpuLanes), hashes, seconds, rate, std::move(error), depth);
}

}  // namespace quorvane::host
