// The strict JSON reader: one pass over the text builds a flat list of nodes
// (each value's kind, raw span and subtree end), with strings unescaped once.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "host/json.hpp"

namespace quorvane::host {

namespace detail {
// Nodes lie in document order, with a container ahead of its children, so the first child of node
// i is i + 1 and next leads to the following sibling. For {"a":[1,2]} the object is node 0, the
// name 1, the array 2 and the numbers 3 and 4; the array and the object both have next 5.
struct JsonNodeRec {
    JsonValueKind kind;
    // Half-open range of bytes. A string's span includes its quotes and keeps its escapes as
    // written.
    uint32_t begin, end;  // raw text span
    // For a scalar or a name this is its own index plus one.
    uint32_t next;        // index of the node after this value's subtree
    // Stays zero for scalars. An object with count 2 has four direct children, since each member
    // takes a name node and a value node.
    uint32_t count;       // elements, or members of an object
    // Other kinds leave this at zero, which is also a valid index, so check the kind before using
    // it.
    uint32_t string;      // index into strings for strings (values and names)
    uint32_t utf16;       // UTF-16 length of a string
    // Describes the spelling and not the size: 1.0 is false, while a whole number too long for 64
    // bits is true.
    bool integer;         // number without fraction and exponent
};
// Elements share this block and refer to it by index, and raw views point into its text, so
// nothing here may change once parsing is done.
struct JsonData {
    std::string text;
    std::vector<JsonNodeRec> nodes;  // an object's children are name, value, name, value ...
    // One entry per string node in document order; equal strings are stored again and not merged.
    std::vector<std::string> strings;
};
}  // namespace detail

using detail::JsonData;
using detail::JsonNodeRec;

// The default branch also serves elements without data, whose kind is Undefined.
const char* JsonKindName(JsonValueKind kind) {
    switch (kind) {
        case JsonValueKind::Object: return "Object";
        case JsonValueKind::Array: return "Array";
        case JsonValueKind::String: return "String";
        case JsonValueKind::Number: return "Number";
        case JsonValueKind::True: return "True";
        case JsonValueKind::False: return "False";
        case JsonValueKind::Null: return "Null";
        default: return "Undefined";
    }
}

namespace {

// Recursive descent over the text. Each value method starts with pos_ on the first byte of its
// value, pushes its node, and leaves pos_ just past the last byte. A fault throws at once, so a
// partly filled node list never reaches a document.
class Parser {
public:
    // The text must already be in d, because the parser reads it through a reference and records
    // offsets into it.
    explicit Parser(JsonData& d) : d_(d), t_(d.text) {}

    void Run() {
        // Offsets and indices are 32-bit. Each node uses up at least one byte of text, so this
        // single check also bounds node indices, string indices and counts.
        if (t_.size() > std::numeric_limits<uint32_t>::max() - 1) Fail("The JSON text is too large.");
        SkipSpace();
        // Catches empty and all-whitespace text here, so that it gets its own message instead of
        // the one in Value.
        if (pos_ >= t_.size())
            Fail("The input does not contain any JSON tokens. Expected the input to start with a valid JSON token.");
        Value(0);
        SkipSpace();
        // Text such as "1 2" stops here, at the 2.
        if (pos_ < t_.size()) Fail(Quoted(pos_) + " is invalid after a single JSON value. Expected end of data.");
    }

private:
    [[noreturn]] void Fail(const std::string& what) {
        // Line and byte position are zero-based, as the position of the fault.
        size_t line = 0, lineStart = 0;
        const size_t at = std::min(pos_, t_.size());
        // Lines are counted only on failure, which spares the normal path any bookkeeping.
        for (size_t i = 0; i < at; ++i)
            if (t_[i] == '\n') ++line, lineStart = i + 1;
        throw JsonReaderException(what + " LineNumber: " + std::to_string(line) +
                                  " | BytePositionInLine: " + std::to_string(at - lineStart) + ".");
    }

    // The index must lie inside the text. Printable ASCII is shown as itself and any other byte in
    // hex, so a newline appears as '0x0A' and the message stays ASCII.
    std::string Quoted(size_t at) const {
        const auto c = static_cast<unsigned char>(t_[at]);
        if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
        static const char hex[] = "0123456789ABCDEF";
        return std::string("'0x") + hex[c >> 4] + hex[c & 15] + "'";
    }

    void SkipSpace() {
        while (pos_ < t_.size()) {
            const char c = t_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Returns an index and not a reference, because pushing children can reallocate the node list.
    // The fields not set here start at zero.
    uint32_t Push(JsonValueKind kind) {
        JsonNodeRec n{};
        n.kind = kind;
        n.begin = static_cast<uint32_t>(pos_);
        d_.nodes.push_back(n);
        return static_cast<uint32_t>(d_.nodes.size() - 1);
    }

    // Call this after the last byte has been consumed and all children pushed: it takes the
    // current position and the current node count as the ends of the value.
    void Close(uint32_t index) {
        auto& n = d_.nodes[index];
        n.end = static_cast<uint32_t>(pos_);
        n.next = static_cast<uint32_t>(d_.nodes.size());
    }

    // Never returns, since Fail throws. Callers rely on that and read t_[pos_] right afterwards.
    void EndOfData(const char* inside) {
        Fail(std::string("Expected depth to be zero at the end of the JSON payload. There is an open JSON ") + inside +
             " that should be closed.");
    }

    // The first byte alone decides the kind, so whitespace must have been skipped before. The
    // depth passed in counts the containers already open; entering another adds one.
    void Value(int depth) {
        if (pos_ >= t_.size()) Fail("Expected a value, but instead reached end of data.");
        const char c = t_[pos_];
        switch (c) {
            case '{': Object(depth + 1); return;
            case '[': Array(depth + 1); return;
            case '"': String(); return;
            case 't': Literal("true", JsonValueKind::True); return;
            case 'f': Literal("false", JsonValueKind::False); return;
            case 'n': Literal("null", JsonValueKind::Null); return;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    Number();
                    return;
                }
                Fail(Quoted(pos_) + " is an invalid start of a value.");
        }
    }

    // Runs before the bracket is consumed, so t_[pos_] still tells an object from an array. The
    // limit also bounds the recursion, as each nested container adds stack frames.
    void CheckDepth(int depth) {
        if (depth > JsonDocument::MaxDepth)
            Fail("The maximum configured depth of " + std::to_string(JsonDocument::MaxDepth) +
                 " has been exceeded. Cannot read next JSON " + (t_[pos_] == '{' ? "object." : "array."));
    }

    // Depth includes this object, so the outermost one has depth 1. Each round of the loop pushes
    // a name node and then the value's nodes, the layout that the lookups in JsonElement count on.
    void Object(int depth) {
        CheckDepth(depth);
        const uint32_t self = Push(JsonValueKind::Object);
        ++pos_;
        uint32_t count = 0;
        SkipSpace();
        // The empty object is settled before the loop, so a '}' found where a name should start,
        // with count above zero, can only follow a comma. A lone '{' at the end of the text goes
        // into the loop and is reported there.
        if (pos_ < t_.size() && t_[pos_] == '}') {
            ++pos_;
        } else {
            for (;;) {
                SkipSpace();
                if (pos_ >= t_.size()) EndOfData("object");
                if (t_[pos_] != '"') {
                    if (count > 0 && t_[pos_] == '}')
                        Fail("The JSON object contains a trailing comma at the end which is not supported.");
                    Fail("Expected a property name, but found " + Quoted(pos_) + ".");
                }
                // Names take the same path as string values, so they are unescaped and get a node
                // of their own. Duplicate names are kept.
                String();
                SkipSpace();
                if (pos_ >= t_.size()) EndOfData("object");
                if (t_[pos_] != ':') Fail(Quoted(pos_) + " is invalid after a property name. Expected a ':'.");
                ++pos_;
                SkipSpace();
                if (pos_ >= t_.size()) EndOfData("object");
                Value(depth);
                ++count;
                SkipSpace();
                if (pos_ >= t_.size()) EndOfData("object");
                if (t_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (t_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                Fail(Quoted(pos_) + " is invalid after a value. Expected either ',', '}', or ']'.");
            }
        }
        // Looks the node up again by index, since the members may have moved the list in memory.
        d_.nodes[self].count = count;
        Close(self);
    }

    // Works like Object without names. A wrong first byte of an element is left for Value to
    // report.
    void Array(int depth) {
        CheckDepth(depth);
        const uint32_t self = Push(JsonValueKind::Array);
        ++pos_;
        uint32_t count = 0;
        SkipSpace();
        if (pos_ < t_.size() && t_[pos_] == ']') {
            ++pos_;
        } else {
            for (;;) {
                SkipSpace();
                if (pos_ >= t_.size()) EndOfData("array");
                // "[1,]" arrives here with count 1 and gets the trailing comma message; "[,]" has
                // count 0 and fails in Value, where ',' cannot start a value.
                if (count > 0 && t_[pos_] == ']')
                    Fail("The JSON array contains a trailing comma at the end which is not supported.");
                Value(depth);
                ++count;
                SkipSpace();
                if (pos_ >= t_.size()) EndOfData("array");
                if (t_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (t_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                Fail(Quoted(pos_) + " is invalid after a value. Expected either ',', '}', or ']'.");
            }
        }
        d_.nodes[self].count = count;
        Close(self);
    }

    // Moves pos_ along with the comparison, so the error points at the first differing byte:
    // "trux" fails at the x. For "truex" the literal closes normally and the caller rejects the x
    // that follows.
    void Literal(std::string_view word, JsonValueKind kind) {
        const uint32_t self = Push(kind);
        for (size_t i = 0; i < word.size(); ++i, ++pos_) {
            if (pos_ >= t_.size()) Fail("Expected '" + std::string(word) + "', but instead reached end of data.");
            if (t_[pos_] != word[i])
                Fail(Quoted(pos_) + " is an invalid JSON literal. Expected the literal '" + std::string(word) + "'.");
        }
        Close(self);
    }

    // Includes the bounds check, so it may be asked about a position at the end of the text.
    bool Digit(size_t at) const { return at < t_.size() && t_[at] >= '0' && t_[at] <= '9'; }

    // Checks the grammar and marks the span without converting. The getters convert from the raw
    // text later, so no digits are lost and a number too large for one type can still be read as
    // another.
    void Number() {
        const uint32_t self = Push(JsonValueKind::Number);
        bool integer = true;
        if (t_[pos_] == '-') {
            ++pos_;
            if (!Digit(pos_)) {
                if (pos_ >= t_.size()) Fail("Expected a digit after '-', but instead reached end of data.");
                Fail(Quoted(pos_) + " is invalid within a number, immediately after a sign character ('+' or '-'). Expected a digit ('0'-'9').");
            }
        }
        // Here pos_ is certain to be on a digit: either Value saw one or the sign branch checked
        // for it. "0" and "0.5" pass, "01" fails at the 1.
        if (t_[pos_] == '0') {
            ++pos_;
            if (Digit(pos_)) Fail(Quoted(pos_) + " is invalid within a number. A leading zero is not allowed.");
        } else {
            while (Digit(pos_)) ++pos_;
        }
        if (pos_ < t_.size() && t_[pos_] == '.') {
            integer = false;
            ++pos_;
            if (!Digit(pos_)) Fail("Expected a digit after the decimal point.");
            while (Digit(pos_)) ++pos_;
        }
        if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
            // Even 1e2, whose value is whole, counts as non-integer from here on.
            integer = false;
            ++pos_;
            if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
            if (!Digit(pos_)) Fail("Expected a digit in the exponent.");
            while (Digit(pos_)) ++pos_;
        }
        d_.nodes[self].integer = integer;
        Close(self);
    }

    // Reads four hex digits and leaves pos_ alone on success, so the caller advances. The result
    // is 0 to 0xFFFF; "00e9" gives 14 * 16 + 9 = 233.
    int Hex4(size_t at) {
        if (at + 4 > t_.size()) {
            // Moves the reported position to the end of the text, where the missing digits should
            // have been.
            pos_ = t_.size();
            Fail("Expected end of string, but instead reached end of data.");
        }
        int v = 0;
        for (size_t i = at; i < at + 4; ++i) {
            const char c = t_[i];
            int h;
            if (c >= '0' && c <= '9') h = c - '0';
            else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
            else {
                pos_ = i;
                Fail(Quoted(i) + " is not a hex digit following '\\u' within a JSON string.");
            }
            v = v * 16 + h;
        }
        return v;
    }

    // Alternates between copying a run of plain ASCII and handling the one byte that stopped it: a
    // closing quote, a control byte, a backslash or a lead byte of UTF-8. The decoded value is
    // UTF-8, and its UTF-16 length is counted along the way.
    void String() {
        const uint32_t self = Push(JsonValueKind::String);
        ++pos_;  // opening quote
        std::string value;
        uint32_t utf16 = 0;
        for (;;) {
            // Copy the run of bytes that need no decoding.
            size_t run = pos_;
            while (run < t_.size()) {
                const auto c = static_cast<unsigned char>(t_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            value.append(t_, pos_, run - pos_);
            // Each byte of the run is ASCII and therefore one UTF-16 unit.
            utf16 += static_cast<uint32_t>(run - pos_);
            pos_ = run;
            if (pos_ >= t_.size()) Fail("Expected end of string, but instead reached end of data.");
            const auto c = static_cast<unsigned char>(t_[pos_]);
            if (c == '"') {
                ++pos_;
                break;
            }
            // Raw control bytes, newlines included, are allowed in a string only as escapes.
            if (c < 0x20) Fail(Quoted(pos_) + " is invalid within a JSON string. The string should be correctly escaped.");
            if (c == '\\') {
                if (pos_ + 1 >= t_.size()) {
                    pos_ = t_.size();
                    Fail("Expected end of string, but instead reached end of data.");
                }
                const char e = t_[pos_ + 1];
                // Zero means that no single-letter escape matched. None of them decodes to zero,
                // so the value is free for this, and only 'u' gets past the switch with it.
                char simple = 0;
                switch (e) {
                    case '"': simple = '"'; break;
                    case '\\': simple = '\\'; break;
                    case '/': simple = '/'; break;
                    case 'b': simple = '\b'; break;
                    case 'f': simple = '\f'; break;
                    case 'n': simple = '\n'; break;
                    case 'r': simple = '\r'; break;
                    case 't': simple = '\t'; break;
                    case 'u': break;
                    default:
                        // Steps onto the letter, so that the message shows it and not the
                        // backslash.
                        ++pos_;
                        Fail(Quoted(pos_) + " is not valid after a backslash within a JSON string.");
                }
                if (simple) {
                    value.push_back(simple);
                    ++utf16;
                    pos_ += 2;
                    continue;
                }
                uint32_t cp = static_cast<uint32_t>(Hex4(pos_ + 2));
                // Passes the whole escape: backslash, u and four digits.
                pos_ += 6;
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    // Steps back so that the error points at the start of the lone surrogate.
                    pos_ -= 6;
                    Fail("A low surrogate escape without a preceding high surrogate within a JSON string.");
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u')
                        Fail("A high surrogate escape must be followed by a low surrogate escape within a JSON string.");
                    // pos_ now stands on the second escape, so a wrong low half is reported there.
                    const uint32_t low = static_cast<uint32_t>(Hex4(pos_ + 2));
                    if (low < 0xDC00 || low > 0xDFFF)
                        Fail("A high surrogate escape must be followed by a low surrogate escape within a JSON string.");
                    pos_ += 6;
                    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10)
                    // + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(value, cp);
                // Code points from 0x10000 up need a surrogate pair in UTF-16, hence two units.
                utf16 += cp >= 0x10000 ? 2 : 1;
                continue;
            }
            // A multi-byte UTF-8 sequence: validate it strictly.
            size_t need;
            // min is the smallest code point that needs this many bytes; a lower result means an
            // overlong encoding.
            uint32_t cp, min;
            // C0 and C1 could only begin overlong forms, F5 and above would pass 0x10FFFF, and 80
            // to BF are continuation bytes, so none of them is accepted as a lead.
            if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F, min = 0x80;
            else if (c >= 0xE0 && c <= 0xEF) need = 2, cp = c & 0x0F, min = 0x800;
            else if (c >= 0xF0 && c <= 0xF4) need = 3, cp = c & 0x07, min = 0x10000;
            else Fail("Cannot read invalid UTF-8 JSON text.");
            for (size_t k = 1; k <= need; ++k) {
                if (pos_ + k >= t_.size()) Fail("Cannot read invalid UTF-8 JSON text.");
                const auto b = static_cast<unsigned char>(t_[pos_ + k]);
                if ((b & 0xC0) != 0x80) Fail("Cannot read invalid UTF-8 JSON text.");
                cp = (cp << 6) | (b & 0x3F);
            }
            // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below 0x800; ED A0 80
            // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
            if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Fail("Cannot read invalid UTF-8 JSON text.");
            // The input is already UTF-8, so the checked bytes are copied as they stand.
            value.append(t_, pos_, need + 1);
            utf16 += cp >= 0x10000 ? 2 : 1;
            pos_ += need + 1;
        }
        auto& n = d_.nodes[self];
        // Taken before the push below, so it is the index of the entry about to be added.
        n.string = static_cast<uint32_t>(d_.strings.size());
        n.utf16 = utf16;
        d_.strings.push_back(std::move(value));
        Close(self);
    }

    JsonData& d_;
    const std::string& t_;
    // The next unread byte; it equals the text size at the end of the data.
    size_t pos_ = 0;
};

// Expects non-null data and a valid index; callers check the kind first, which rules out an
// element without data.
const JsonNodeRec& Rec(const std::shared_ptr<const JsonData>& d, uint32_t i) { return d->nodes[i]; }

[[noreturn]] void NotFound(std::string_view name) {
    throw errors::KeyNotFound(name);
}

[[noreturn]] void BadFormat() {
    throw FormatException("One of the identified items was in an invalid format.");
}

}  // namespace

// ---------------------------------------------------------------- JsonDocument

JsonDocument JsonDocument::Parse(std::string text) {
    auto data = std::make_shared<JsonData>();
    // Must come before the parser runs, as the recorded offsets refer to this stored copy.
    data->text = std::move(text);
    data->nodes.reserve(16);
    Parser(*data).Run();
    return JsonDocument(std::move(data));
}

// The top-level value is pushed before anything else, so the root is node 0.
JsonElement JsonDocument::Root() const { return JsonElement(data_, 0); }
const std::string& JsonDocument::Text() const { return data_->text; }

// ---------------------------------------------------------------- JsonElement

JsonValueKind JsonElement::Kind() const {
    // Reporting Undefined for missing data lets the other accessors test the kind alone before
    // they touch data_.
    return data_ ? Rec(data_, index_).kind : JsonValueKind::Undefined;
}

// Always throws; callers go on to read the node without a further check.
void JsonElement::WrongKind(const char* expected) const {
    throw InvalidOperationException(std::string("The requested operation requires an element of type '") + expected +
                                    "', but the target element has type '" + JsonKindName(Kind()) + "'.");
}

// The view points into the shared text and is valid while that data lives. A container yields
// everything from its opening to its closing bracket.
std::string_view JsonElement::RawText() const {
    if (!data_) WrongKind("Any");
    const auto& n = Rec(data_, index_);
    return std::string_view(data_->text).substr(n.begin, n.end - n.begin);
}

// JSON null gives an empty optional here, whereas GetStringValue throws for it.
std::optional<std::string> JsonElement::GetString() const {
    const auto kind = Kind();
    if (kind == JsonValueKind::Null) return std::nullopt;
    if (kind != JsonValueKind::String) WrongKind("String");
    return data_->strings[Rec(data_, index_).string];
}

const std::string& JsonElement::GetStringValue() const {
    if (Kind() != JsonValueKind::String) WrongKind("String");
    return data_->strings[Rec(data_, index_).string];
}

// Counted during parsing, so no decoding is needed here.
size_t JsonElement::Utf16Length() const {
    if (Kind() != JsonValueKind::String) WrongKind("String");
    return Rec(data_, index_).utf16;
}

bool JsonElement::GetBoolean() const {
    const auto kind = Kind();
    if (kind == JsonValueKind::True) return true;
    if (kind == JsonValueKind::False) return false;
    WrongKind("Boolean");
}

bool JsonElement::IsIntegerText() const {
    if (Kind() != JsonValueKind::Number) WrongKind("Number");
    return Rec(data_, index_).integer;
}

// A non-number throws in IsIntegerText, while a number that is fractional, has an exponent or does
// not fit gives an empty optional.
std::optional<int64_t> JsonElement::TryGetInt64() const {
    if (!IsIntegerText()) return std::nullopt;
    const auto raw = RawText();
    int64_t v = 0;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
    return v;
}

// Parsing into an unsigned type accepts no minus sign, so "-1" and also "-0" give an empty
// optional.
std::optional<uint64_t> JsonElement::TryGetUInt64() const {
    if (!IsIntegerText()) return std::nullopt;
    const auto raw = RawText();
    uint64_t v = 0;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
    return v;
}

std::optional<int32_t> JsonElement::TryGetInt32() const {
    auto v = TryGetInt64();
    // 3000000000 fits 64 bits but not 32, and is turned away here instead of being cut off.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*v);
}

int32_t JsonElement::GetInt32() const {
    if (auto v = TryGetInt32()) return *v;
    BadFormat();
}

int64_t JsonElement::GetInt64() const {
    if (auto v = TryGetInt64()) return *v;
    BadFormat();
}

uint64_t JsonElement::GetUInt64() const {
    if (auto v = TryGetUInt64()) return *v;
    BadFormat();
}

// Takes integer text as well as fractions and exponents.
double JsonElement::GetDouble() const {
    if (Kind() != JsonValueKind::Number) WrongKind("Number");
    const auto raw = RawText();
    double v = 0;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow does not fit a double.
        size_t e = raw.find_first_of("eE");
        // from_chars reports both underflow and overflow with the same code, so the exponent's
        // sign is used to tell them apart: 1e-400 gives 0, -1e-400 gives -0.0, and 1e400 is a
        // format error.
        if (e != std::string_view::npos && raw.size() > e + 1 && raw[e + 1] == '-') return raw[0] == '-' ? -0.0 : 0.0;
        BadFormat();
    }
    if (r.ec != std::errc() || !std::isfinite(v)) BadFormat();
    return v;
}

// Walks the members in order and compares unescaped names. It does not stop at a match, so the
// last duplicate wins: for {"a":1,"a":2} the result is 2.
std::optional<JsonElement> JsonElement::TryGetProperty(std::string_view name) const {
    if (Kind() != JsonValueKind::Object) WrongKind("Object");
    const auto& self = Rec(data_, index_);
    std::optional<JsonElement> found;
    uint32_t i = index_ + 1;
    for (uint32_t m = 0; m < self.count; ++m) {
        const auto& key = Rec(data_, i);
        const uint32_t value = i + 1;
        if (data_->strings[key.string] == name) found = JsonElement(data_, value);
        // Jumps over the value's whole subtree to the next name, however deeply the value is
        // nested.
        i = Rec(data_, value).next;
    }
    return found;
}

JsonElement JsonElement::GetProperty(std::string_view name) const {
    if (auto e = TryGetProperty(name)) return *e;
    NotFound(name);
}

// Unlike TryGetProperty it returns duplicates too, in document order. The raw name is a view into
// the shared text, quotes included.
std::vector<JsonProperty> JsonElement::EnumerateObject() const {
    if (Kind() != JsonValueKind::Object) WrongKind("Object");
    const auto& self = Rec(data_, index_);
    std::vector<JsonProperty> out;
    out.reserve(self.count);
    uint32_t i = index_ + 1;
    for (uint32_t m = 0; m < self.count; ++m) {
        const auto& key = Rec(data_, i);
        const uint32_t value = i + 1;
        out.push_back(JsonProperty{data_->strings[key.string], key.utf16,
                                   std::string_view(data_->text).substr(key.begin, key.end - key.begin),
                                   JsonElement(data_, value)});
        i = Rec(data_, value).next;
    }
    return out;
}

size_t JsonElement::GetArrayLength() const {
    if (Kind() != JsonValueKind::Array) WrongKind("Array");
    return Rec(data_, index_).count;
}

std::vector<JsonElement> JsonElement::EnumerateArray() const {
    const size_t count = GetArrayLength();
    std::vector<JsonElement> out;
    out.reserve(count);
    uint32_t i = index_ + 1;
    for (size_t k = 0; k < count; ++k) {
        out.push_back(JsonElement(data_, i));
        // Adding one would step into a nested container, so next is used to reach the following
        // element.
        i = Rec(data_, i).next;
    }
    return out;
}

// Walks from the first element, so the cost grows with the index; EnumerateArray suits a loop over
// the whole array better.
JsonElement JsonElement::operator[](size_t index) const {
    const size_t count = GetArrayLength();
    if (index >= count) throw errors::IndexOutsideBounds();
    uint32_t i = index_ + 1;
    for (size_t k = 0; k < index; ++k) i = Rec(data_, i).next;
    return JsonElement(data_, i);
}

// ---------------------------------------------------------------- tree copy

JsonNode JsonNode::From(const JsonElement& e) {
    // Builds the tree by recursion, one level per nested container.
    switch (e.Kind()) {
        case JsonValueKind::Object: {
            JsonNode n = Object();
            auto& members = n.Members();
            // Every member is appended, duplicates included.
            for (auto& p : e.EnumerateObject()) members.emplace_back(std::string(p.name), From(p.value));
            return n;
        }
        case JsonValueKind::Array: {
            JsonNode n = Array();
            for (auto& item : e.EnumerateArray()) n.Add(From(item));
            return n;
        }
        case JsonValueKind::String: return JsonNode(e.GetStringValue());
        case JsonValueKind::True: return JsonNode(true);
        case JsonValueKind::False: return JsonNode(false);
        case JsonValueKind::Number:
            // The order matters: signed first, then unsigned for values from 9223372036854775808
            // to 18446744073709551615. Anything else hands over its raw text, so a number such as
            // 1.50 is not rounded.
            if (auto v = e.TryGetInt64()) return JsonNode(*v);
            if (auto v = e.TryGetUInt64()) return JsonNode(*v);
            return Number(std::string(e.RawText()));
        // Null and an element without data both end up here.
        default: return JsonNode();
    }
}

}  // namespace quorvane::host
