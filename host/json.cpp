// The JSON writer and the mutable tree. The reader is in json_reader.cpp.
#include "host/json.hpp"

#include <charconv>
#include <cmath>

#include "base/errors.hpp"

namespace quorvane::host {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendUnit(std::string& out, uint32_t unit) {
    char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns U+FFFD for an invalid sequence and skips its first byte (or the
// bytes of a truncated sequence that were valid so far).
uint32_t DecodeUtf8(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t need;
    uint32_t cp, min;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        // Lands here for a stray continuation byte, for C0 and C1 (which could start nothing but
        // overlong forms) and for F5 and up (beyond U+10FFFF).
        ++i;
        return 0xFFFD;
    }
    size_t j = i + 1;
    for (size_t k = 0; k < need; ++k, ++j) {
        // The byte that breaks the sequence is not consumed, so it is decoded afresh as a possible
        // start: E2 82 41 gives one U+FFFD and then a normal "A".
        if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
            i = j;
            return 0xFFFD;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    // Well-formed bits can still be an illegal value: an overlong form (E0 80 80 decodes to 0,
    // below min 0x800), a surrogate, or a value past U+10FFFF. The whole sequence is consumed
    // here, so it yields a single replacement.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        i = j;
        return 0xFFFD;
    }
    i = j;
    return cp;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        // Runs of plain printable ASCII are copied in one go.
        size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            // This list decides what gets escaped: a character missing here is copied raw and
            // never reaches the switch below.
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '&' || c == '\'' || c == '+' ||
                c == '<' || c == '>' || c == '`')
                break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case '\\': out += "\\\\"; break;
                default: AppendUnit(out, c);
            }
            continue;
        }
        const uint32_t cp = DecodeUtf8(text, i);
        if (cp >= 0x10000) {
            const uint32_t v = cp - 0x10000;
            AppendUnit(out, 0xD800 + (v >> 10));
            AppendUnit(out, 0xDC00 + (v & 0x3FF));
        } else {
            AppendUnit(out, cp);
        }
    }
    out.push_back('"');
}

std::string JsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    AppendJsonString(out, text);
    return out;
}

std::string JsonDouble(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // to_chars without a format gives the shortest text that reads back to the same value and
    // ignores the locale, so the decimal point stays a point. The longest such double text fits
    // well within 64 bytes.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------- JsonWriter

JsonWriter::JsonWriter(JsonLayout layout, size_t reserve) : layout_(layout) {
    if (reserve) out_.reserve(reserve);
}

// The depth is the number of open containers, so with two open the line starts with four spaces.
// Callers must push or pop hasItems_ before calling this.
void JsonWriter::NewLine() {
    out_.push_back('\n');
    out_.append(2 * hasItems_.size(), ' ');
}

// Puts the separator due before the next item; each writing method calls it first. In [1,2] the
// first value finds the flag false and sets it, the second finds it true and writes the comma. A
// key goes through here too, so the comma lands before the member name, and afterKey_ then lets
// the member's value follow the colon directly.
void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // A root value has no container around it, so it gets no comma and no line break.
    if (hasItems_.empty()) return;
    if (hasItems_.back()) out_.push_back(',');
    hasItems_.back() = true;
    if (layout_ == JsonLayout::Indented) NewLine();
}

void JsonWriter::StartObject() {
    BeforeValue();
    out_.push_back('{');
    // Pushed after BeforeValue, which must still see the parent's flag; the new container starts
    // without items.
    hasItems_.push_back(false);
}

void JsonWriter::EndObject() {
    const bool items = !hasItems_.empty() && hasItems_.back();
    // Popped before NewLine so that the closing bracket lines up with the parent's level. The
    // emptiness test keeps an unmatched end from popping an empty vector, and an empty container
    // skips the line break and stays {}.
    if (!hasItems_.empty()) hasItems_.pop_back();
    if (items && layout_ == JsonLayout::Indented) NewLine();
    out_.push_back('}');
}

void JsonWriter::StartArray() {
    BeforeValue();
    out_.push_back('[');
    hasItems_.push_back(false);
}

void JsonWriter::EndArray() {
    const bool items = !hasItems_.empty() && hasItems_.back();
    if (!hasItems_.empty()) hasItems_.pop_back();
    if (items && layout_ == JsonLayout::Indented) NewLine();
    out_.push_back(']');
}

void JsonWriter::Key(std::string_view name) {
    BeforeValue();
    AppendJsonString(out_, name);
    out_ += layout_ == JsonLayout::Indented ? ": " : ":";
    afterKey_ = true;
}

void JsonWriter::EncodedKey(std::string_view quotedName) {
    BeforeValue();
    out_ += quotedName;
    out_ += layout_ == JsonLayout::Indented ? ": " : ":";
    afterKey_ = true;
}

void JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
}

void JsonWriter::Int(int64_t value) {
    BeforeValue();
    // The longest 64-bit integer text is 20 characters, sign included, so to_chars cannot run out
    // of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void JsonWriter::UInt(uint64_t value) {
    BeforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void JsonWriter::Double(double value) {
    BeforeValue();
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void JsonWriter::String(std::string_view value) {
    BeforeValue();
    AppendJsonString(out_, value);
}

void JsonWriter::Raw(std::string_view json) {
    BeforeValue();
    out_ += json;
}

std::string JsonWriter::Take() {
    std::string text = std::move(out_);
    // A moved-from string has unspecified content, so it is cleared explicitly. Nesting and key
    // state are reset as well, which leaves the writer ready for a new document in the same
    // layout.
    Clear();
    return text;
}

void JsonWriter::Clear() {
    out_.clear();
    hasItems_.clear();
    afterKey_ = false;
}

// ---------------------------------------------------------------- JsonNode

namespace {
[[noreturn]] void NodeKindError(const char* wanted) {
    throw InvalidOperationException(std::string("The JSON node is not of type '") + wanted + "'.");
}
}  // namespace

JsonNode JsonNode::Array() {
    JsonNode n;
    n.value_ = ArrayT{};
    return n;
}

JsonNode JsonNode::Object() {
    JsonNode n;
    n.value_ = ObjectT{};
    return n;
}

// The text is not checked here; WriteTo later copies it into the output verbatim.
JsonNode JsonNode::Number(std::string text) {
    JsonNode n;
    n.value_ = RawNumber{std::move(text)};
    return n;
}

JsonNode::Kind JsonNode::kind() const {
    // Relies on Kind listing its values in the same order as the alternatives of value_. Adding or
    // moving one means changing both, or every kind test goes wrong.
    return static_cast<Kind>(value_.index());
}

bool JsonNode::AsBool() const {
    if (auto* b = std::get_if<bool>(&value_)) return *b;
    NodeKindError("Boolean");
}

int64_t JsonNode::AsInt() const {
    if (auto* v = std::get_if<int64_t>(&value_)) return *v;
    // An unsigned value converts while it is at most 2^63-1; 2^63 itself throws, as do doubles and
    // preformatted numbers.
    if (auto* v = std::get_if<uint64_t>(&value_); v && *v <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(*v);
    NodeKindError("Int64");
}

uint64_t JsonNode::AsUInt() const {
    if (auto* v = std::get_if<uint64_t>(&value_)) return *v;
    if (auto* v = std::get_if<int64_t>(&value_); v && *v >= 0) return static_cast<uint64_t>(*v);
    NodeKindError("UInt64");
}

double JsonNode::AsDouble() const {
    if (auto* v = std::get_if<double>(&value_)) return *v;
    // Integers beyond 2^53 may be rounded here, since a double has 53 bits of precision.
    if (auto* v = std::get_if<int64_t>(&value_)) return static_cast<double>(*v);
    if (auto* v = std::get_if<uint64_t>(&value_)) return static_cast<double>(*v);
    if (auto* v = std::get_if<RawNumber>(&value_)) {
        double d = 0;
        std::from_chars(v->text.data(), v->text.data() + v->text.size(), d);
        return d;
    }
    NodeKindError("Double");
}

const std::string& JsonNode::AsString() const {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    NodeKindError("String");
}

JsonNode& JsonNode::Add(JsonNode value) {
    auto& items = Items();
    items.push_back(std::move(value));
    // The reference points into the vector, so a later Add to the same array may leave it
    // dangling.
    return items.back();
}

std::vector<JsonNode>& JsonNode::Items() {
    // Just null is converted; a scalar or an object throws and keeps its value. The const overload
    // cannot convert, so it throws on null too.
    if (IsNull()) value_ = ArrayT{};
    if (auto* a = std::get_if<ArrayT>(&value_)) return *a;
    NodeKindError("Array");
}

const std::vector<JsonNode>& JsonNode::Items() const {
    if (auto* a = std::get_if<ArrayT>(&value_)) return *a;
    NodeKindError("Array");
}

std::vector<JsonNode::Member>& JsonNode::Members() {
    if (IsNull()) value_ = ObjectT{};
    if (auto* o = std::get_if<ObjectT>(&value_)) return *o;
    NodeKindError("Object");
}

const std::vector<JsonNode::Member>& JsonNode::Members() const {
    if (auto* o = std::get_if<ObjectT>(&value_)) return *o;
    NodeKindError("Object");
}

// A linear search, so building an object this way costs quadratic time in its member count. A
// replaced member keeps its position in the output, and the returned reference lasts until the
// member list changes.
JsonNode& JsonNode::Set(std::string_view name, JsonNode value) {
    auto& members = Members();
    for (auto& m : members)
        if (m.first == name) {
            m.second = std::move(value);
            return m.second;
        }
    members.emplace_back(std::string(name), std::move(value));
    return members.back().second;
}

JsonNode& JsonNode::operator[](std::string_view name) {
    // On a node that is not an object Find gives nullptr, and Members then either turns null into
    // an object or throws.
    if (auto* found = Find(name)) return *found;
    auto& members = Members();
    members.emplace_back(std::string(name), JsonNode());
    return members.back().second;
}

// A node of another kind counts as having no members and gives nullptr instead of throwing. With
// repeated names the first one is found.
const JsonNode* JsonNode::Find(std::string_view name) const {
    auto* o = std::get_if<ObjectT>(&value_);
    if (!o) return nullptr;
    for (auto& m : *o)
        if (m.first == name) return &m.second;
    return nullptr;
}

JsonNode* JsonNode::Find(std::string_view name) {
    // Casting const away is sound because this overload runs on a non-const node.
    return const_cast<JsonNode*>(std::as_const(*this).Find(name));
}

bool JsonNode::Remove(std::string_view name) {
    auto* o = std::get_if<ObjectT>(&value_);
    if (!o) return false;
    for (auto it = o->begin(); it != o->end(); ++it)
        if (it->first == name) {
            // Erasing shifts the later members down, which keeps their order but invalidates
            // pointers and references to them. The loop must return at once because its iterator
            // is no longer valid.
            o->erase(it);
            return true;
        }
    return false;
}

size_t JsonNode::Size() const {
    if (auto* a = std::get_if<ArrayT>(&value_)) return a->size();
    if (auto* o = std::get_if<ObjectT>(&value_)) return o->size();
    return 0;
}

// Walks the tree recursively into a writer that may already be inside a larger document; the
// writer's own state supplies commas and indentation, so nothing here needs to know the depth.
void JsonNode::WriteTo(JsonWriter& w) const {
    switch (kind()) {
        case Kind::Null: w.Null(); break;
        case Kind::Bool: w.Bool(std::get<bool>(value_)); break;
        case Kind::Int: w.Int(std::get<int64_t>(value_)); break;
        case Kind::UInt: w.UInt(std::get<uint64_t>(value_)); break;
        case Kind::Double: w.Double(std::get<double>(value_)); break;
        case Kind::Number: w.Raw(std::get<RawNumber>(value_).text); break;
        case Kind::String: w.String(std::get<std::string>(value_)); break;
        case Kind::Array:
            w.StartArray();
            for (auto& item : std::get<ArrayT>(value_)) item.WriteTo(w);
            w.EndArray();
            break;
        case Kind::Object:
            w.StartObject();
            for (auto& [name, value] : std::get<ObjectT>(value_)) {
                w.Key(name);
                value.WriteTo(w);
            }
            w.EndObject();
            break;
    }
}

std::string JsonNode::ToJson(JsonLayout layout) const {
    JsonWriter w(layout);
    WriteTo(w);
    return w.Take();
}

}  // namespace quorvane::host
