// The system's JSON: one writer, one mutable tree, one strict reader.
//
// Writer: compact or indented (two spaces per level, one member or element per
// line, a blank after each colon, [] and {} for empty containers, no line feed
// after the last bracket). Strings are escaped conservatively so the output is
// pure ASCII: \b \t \n \f \r and \\ use short escapes; the double quote, every
// other control character, & ' + < > ` DEL and everything outside ASCII are
// written as \u with four upper-case hex digits of the UTF-16 code unit (a
// character outside the BMP as its two surrogates). Invalid UTF-8 in a string
// is written as \uFFFD per bad sequence. 64-bit integers are exact; doubles
// are the shortest text that reads back to the same value (a non-finite double,
// which JSON cannot hold, is written as null).
//
// Tree (JsonNode): null, boolean, signed and unsigned 64-bit integers, double,
// a preformatted number text, string, array, and object with members kept in
// insertion order. Used for documents written key by key (stats file, probe
// report) and for record contracts that write into a larger document.
//
// Reader (JsonDocument / JsonElement): strict RFC 8259. No comments, no
// trailing commas, nothing but whitespace after the root, valid UTF-8, no lone
// surrogate escapes, nesting at most 64 levels. Syntax errors raise
// JsonReaderException. Every value keeps its raw text exactly as received;
// strings know their length in UTF-16 code units; duplicate member names
// resolve to the last occurrence on lookup while enumeration sees every member
// in document order. Access errors use the kinds and texts callers print:
// InvalidOperationException "The requested operation requires an element of
// type 'String', but the target element has type 'Number'.", KeyNotFoundException
// "The given key 'hash' was not present in the dictionary.", FormatException for
// a number that does not fit the asked type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::host {

// ---------------------------------------------------------------- writer

enum class JsonLayout { Compact, Indented };

// Appends `text` as a JSON string (with its quotes), escaped conservatively.
void AppendJsonString(std::string& out, std::string_view text);
// The same as a new string.
std::string JsonString(std::string_view text);
// Number texts as the writer puts them.
std::string JsonDouble(double value);  // "null" for NaN and infinities

// A streaming writer into a growable buffer. Separators and indentation are
// handled by the writer; callers only say what comes next. Misuse (a value
// where a key is due, unbalanced ends) is a programming error and is not
// diagnosed beyond what keeps the buffer valid.
class JsonWriter {
public:
    explicit JsonWriter(JsonLayout layout = JsonLayout::Compact, size_t reserve = 0);

    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();

    // A member name, escaped here.
    void Key(std::string_view name);
    // A member name already encoded as a JSON string, quotes included
    // (record contracts encode their keys once and copy the bytes).
    void EncodedKey(std::string_view quotedName);

    void Null();
    void Bool(bool value);
    void Int(int64_t value);
    void UInt(uint64_t value);
    void Double(double value);
    void String(std::string_view value);
    // A value whose JSON text is already made (a number in a chosen form, a
    // compact fragment). It is copied as it is, so in indented layout a nested
    // fragment keeps its own layout.
    void Raw(std::string_view json);

    // Convenience for the common "key: value" pairs.
    template <class T>
    void Member(std::string_view name, const T& value);

    JsonLayout layout() const { return layout_; }
    const std::string& Text() const { return out_; }
    std::string Take();
    // Empties the buffer (keeping its capacity) for the next document.
    void Clear();

private:
    void BeforeValue();
    void NewLine();

    JsonLayout layout_;
    std::string out_;
    std::vector<bool> hasItems_;  // one entry per open container
    bool afterKey_ = false;
};

// ---------------------------------------------------------------- tree

class JsonNode {
public:
    enum class Kind { Null, Bool, Int, UInt, Double, Number, String, Array, Object };
    using Member = std::pair<std::string, JsonNode>;

    JsonNode() = default;  // null
    JsonNode(std::nullptr_t) {}
    JsonNode(bool value) : value_(value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JsonNode(T value) {
        if constexpr (std::is_signed_v<T>)
            value_ = static_cast<int64_t>(value);
        else
            value_ = static_cast<uint64_t>(value);
    }
    JsonNode(double value) : value_(value) {}
    JsonNode(const char* value) : value_(std::string(value)) {}
    JsonNode(std::string value) : value_(std::move(value)) {}
    JsonNode(std::string_view value) : value_(std::string(value)) {}
    // Absent optionals become null.
    template <class T>
    JsonNode(const std::optional<T>& value) {
        if (value) *this = JsonNode(*value);
    }

    static JsonNode Array();
    static JsonNode Object();
    // A number written exactly as `text` (which must be a valid JSON number),
    // for values with a fixed number of decimals or taken from a document.
    static JsonNode Number(std::string text);
    // A copy of a parsed value (objects keep every member in document order).
    static JsonNode From(const class JsonElement& element);

    Kind kind() const;
    bool IsNull() const { return kind() == Kind::Null; }

    // Scalars; asking for the wrong kind raises InvalidOperationException.
    bool AsBool() const;
    int64_t AsInt() const;     // Int, or UInt within range
    uint64_t AsUInt() const;   // UInt, or non-negative Int
    double AsDouble() const;   // any number kind
    const std::string& AsString() const;

    // Arrays. Add turns a null node into an array first.
    JsonNode& Add(JsonNode value);
    std::vector<JsonNode>& Items();
    const std::vector<JsonNode>& Items() const;

    // Objects, members in insertion order. Set replaces an existing member in
    // place or appends a new one; operator[] appends null when missing. Both
    // turn a null node into an object first.
    JsonNode& Set(std::string_view name, JsonNode value);
    JsonNode& operator[](std::string_view name);
    const JsonNode* Find(std::string_view name) const;
    JsonNode* Find(std::string_view name);
    bool Remove(std::string_view name);
    std::vector<Member>& Members();
    const std::vector<Member>& Members() const;

    // Element count of an array or member count of an object, else 0.
    size_t Size() const;

    void WriteTo(JsonWriter& writer) const;
    std::string ToJson(JsonLayout layout = JsonLayout::Compact) const;

    friend bool operator==(const JsonNode&, const JsonNode&) = default;

private:
    struct RawNumber {
        std::string text;
        friend bool operator==(const RawNumber&, const RawNumber&) = default;
    };
    using ArrayT = std::vector<JsonNode>;
    using ObjectT = std::vector<Member>;
    std::variant<std::monostate, bool, int64_t, uint64_t, double, RawNumber, std::string, ArrayT, ObjectT> value_;
};

template <class T>
void JsonWriter::Member(std::string_view name, const T& value) {
    Key(name);
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, bool>)
        Bool(value);
    else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
        Int(value);
    else if constexpr (std::is_integral_v<U>)
        UInt(value);
    else if constexpr (std::is_floating_point_v<U>)
        Double(value);
    else if constexpr (std::is_same_v<U, JsonNode>)
        value.WriteTo(*this);
    else
        String(value);
}

// ---------------------------------------------------------------- reader

enum class JsonValueKind { Undefined, Object, Array, String, Number, True, False, Null };
// "Object", "Array", "String", "Number", "True", "False", "Null", "Undefined".
const char* JsonKindName(JsonValueKind kind);

namespace detail {
struct JsonData;
}

// A view of one value of a parsed document. It shares ownership of the
// document's data, so it stays valid on its own; copies are cheap.
class JsonElement {
public:
    JsonElement() = default;  // Undefined

    JsonValueKind Kind() const;

    // The value's JSON text exactly as it appears in the document.
    std::string_view RawText() const;

    // String: the unescaped UTF-8 text; Null: nullopt; else InvalidOperationException.
    std::optional<std::string> GetString() const;
    // String only: the unescaped text, without the null case.
    const std::string& GetStringValue() const;
    // The length of a string value in UTF-16 code units (an escape counts as the
    // character it stands for, a character outside the BMP counts 2).
    size_t Utf16Length() const;

    bool GetBoolean() const;  // True/False, else InvalidOperationException ('Boolean')
    // Number only (InvalidOperationException otherwise). The Get forms raise
    // FormatException when the number is not an integer of that range (a
    // fraction or an exponent never is); the TryGet forms return nullopt.
    int32_t GetInt32() const;
    int64_t GetInt64() const;
    uint64_t GetUInt64() const;
    double GetDouble() const;  // FormatException when it does not fit a double
    std::optional<int32_t> TryGetInt32() const;
    std::optional<int64_t> TryGetInt64() const;
    std::optional<uint64_t> TryGetUInt64() const;
    // True for a number written without fraction and exponent.
    bool IsIntegerText() const;

    // Objects (InvalidOperationException 'Object' for anything else). Lookup is
    // exact and case-sensitive; with duplicates the last occurrence wins.
    JsonElement GetProperty(std::string_view name) const;  // KeyNotFoundException when missing
    std::optional<JsonElement> TryGetProperty(std::string_view name) const;
    // Every member in document order, duplicates included.
    std::vector<struct JsonProperty> EnumerateObject() const;

    // Arrays (InvalidOperationException 'Array' for anything else).
    size_t GetArrayLength() const;
    std::vector<JsonElement> EnumerateArray() const;
    JsonElement operator[](size_t index) const;  // IndexOutOfRangeException past the end

private:
    friend class JsonDocument;
    friend struct JsonProperty;
    JsonElement(std::shared_ptr<const detail::JsonData> data, uint32_t index)
        : data_(std::move(data)), index_(index) {}
    [[noreturn]] void WrongKind(const char* expected) const;
    std::shared_ptr<const detail::JsonData> data_;
    uint32_t index_ = 0;
};

// One member of an object, as EnumerateObject gives it.
struct JsonProperty {
    std::string_view name;      // unescaped; lives as long as the document data
    size_t nameUtf16Length;
    std::string_view rawName;   // the name's JSON text, quotes included
    JsonElement value;
};

class JsonDocument {
public:
    static constexpr int MaxDepth = 64;

    // Parses `text` (UTF-8; a byte order mark is not JSON: strip it first where
    // the file may carry one). Raises JsonReaderException.
    static JsonDocument Parse(std::string text);

    JsonElement Root() const;
    const std::string& Text() const;

private:
    explicit JsonDocument(std::shared_ptr<const detail::JsonData> data) : data_(std::move(data)) {}
    std::shared_ptr<const detail::JsonData> data_;
};

}  // namespace quorvane::host
