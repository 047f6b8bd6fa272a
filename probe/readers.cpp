#include "probe/readers.hpp"

#include <cmath>
#include <fnmatch.h>
#include <set>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"

namespace quorvane::probe::Probe {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> Matching(std::string_view path, std::string_view pattern, bool directoriesOnly) {
    std::vector<std::string> names;
    try {
        names = SystemRoot::List(path);
    } catch (const IOException&) {
        return {};
    } catch (const UnauthorizedAccessException&) {
        return {};
    }
    // fnmatch needs a terminated string, which a string_view does not promise. With flags 0, "*"
    // also matches names that start with a dot.
    std::string glob(pattern);
    std::vector<std::string> paths;
    for (const auto& name : names) {
        if (::fnmatch(glob.c_str(), name.c_str(), 0) != 0) continue;
        std::string full = std::string(path) + "/" + name;
        // Tested after the name, so the file system is asked only about entries that match.
        if (directoriesOnly && !SystemRoot::IsDirectory(full)) continue;
        paths.push_back(std::move(full));
    }
    return paths;
}

}  // namespace

// An empty file gives an empty text, not nothing; callers can tell it from an unreadable one.
std::optional<std::string> Read(std::string_view path) {
    try {
        return std::string(TrimWhiteSpace(SystemRoot::ReadText(path)));
    } catch (const IOException&) {
        return std::nullopt;
    } catch (const UnauthorizedAccessException&) {
        return std::nullopt;
    }
}

std::vector<std::string> Directories(std::string_view path, std::string_view pattern) {
    return Matching(path, pattern, true);
}

std::vector<std::string> Entries(std::string_view path, std::string_view pattern) {
    return Matching(path, pattern, false);
}

std::optional<int64_t> Number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = ParseInt64(*text);
    if (parsed.error != ParseError::None) return std::nullopt;
    return parsed.value;
}

std::optional<int64_t> ByteCount(const std::optional<std::string>& text) {
    auto number = Number(text);
    if (number && *number < 0) return std::nullopt;
    return number;
}

std::optional<double> Decimal(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = TrimBlanks(*text);
    // The parser below takes a "+" off and then reads a "-" of its own.
    if (t.size() >= 2 && (t[0] == '+' || t[0] == '-') && (t[1] == '+' || t[1] == '-')) return std::nullopt;
    // A number below the smallest double parses as 0; one above the largest,
    // like "inf" and "nan", gives nothing.
    auto value = ParseDouble(t);
    // Infinities and NaN are refused here, since the report's numbers must be finite.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<int64_t> KiB(const std::optional<std::string>& text, std::string_view key) {
    if (!text) return std::nullopt;
    std::string prefix = std::string(key) + ":";
    std::string_view rest = *text;
    while (true) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.substr(0, prefix.size()) == prefix) {
            std::vector<std::string_view> pieces;
            size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && IsBlank(line[i])) ++i;
                size_t start = i;
                while (i < line.size() && !IsBlank(line[i])) ++i;
                if (i > start) pieces.push_back(line.substr(start, i - start));
            }
            if (pieces.size() < 2) return std::nullopt;
            auto kib = ByteCount(std::string(pieces[1]));
            int64_t bytes = 0;
            if (!kib || __builtin_mul_overflow(*kib, int64_t{1024}, &bytes)) return std::nullopt;
            return bytes;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

std::optional<std::string> Mode(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    size_t open = text->find('[');
    size_t close = text->find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    // In "always [madvise] never" the brackets are at 7 and 15, so 7 characters from position 8
    // are taken. "[]" gives an empty text.
    return text->substr(open + 1, close - open - 1);
}

std::optional<std::string> Joined(const std::vector<std::optional<std::string>>& texts) {
    std::set<std::string> seen;
    std::optional<std::string> joined;
    for (const auto& text : texts) {
        // "32K", "32K", null, "1M" gives "32K,1M": insert reports whether the text is new.
        if (!text || !seen.insert(*text).second) continue;
        if (joined)
            *joined += "," + *text;
        else
            joined = *text;
    }
    return joined;
}

JsonNode& Section(JsonNode& report, std::string_view name) {
    JsonNode* section = report.Find(name);
    if (!section) throw errors::KeyNotFound(name);
    return *section;
}

std::string GiB1(int64_t bytes) {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    // Negating as unsigned keeps the lowest int64_t defined: it becomes 2^63 and prints as
    // "-8589934592.0".
    if (bytes < 0) return "-" + FormatRatioFixed(0 - static_cast<uint64_t>(bytes), kGiB, 1);
    return FormatRatioFixed(static_cast<uint64_t>(bytes), kGiB, 1);
}

void Fact(JsonNode& object, std::string_view key, JsonNode value, std::string_view reason) {
    // Must be read before the move below, which leaves value unspecified.
    bool known = !value.IsNull();
    object.Set(key, std::move(value));
    std::string reasonKey = std::string(key) + "Reason";
    if (known)
        object.Remove(reasonKey);
    else
        object.Set(reasonKey, std::string(reason));
}

void Log(std::string_view tag, const JsonNode& node) {
    Console::Out("PROBE " + std::string(tag) + "=" + node.ToJson(host::JsonLayout::Compact));
}

// "0:17" gives "17". Order and duplicates are kept, so result i belongs to label i; the part after
// the colon is not checked to be a number.
std::vector<std::string> ProcessorNumbers(const std::vector<std::string>& labels) {
    std::vector<std::string> numbers;
    numbers.reserve(labels.size());
    for (const auto& label : labels) {
        size_t colon = label.find(':');
        if (colon == std::string::npos)
            throw ArgumentException("The processor label '" + label + "' has no group.", "labels");
        numbers.push_back(label.substr(colon + 1));
    }
    return numbers;
}

}  // namespace quorvane::probe::Probe
