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
    std::string glob(pattern);
    std::vector<std::string> paths;
    for (const auto& name : names) {
        if (::fnmatch(glob.c_str(), name.c_str(), 0) != 0) continue;
        std::string full = std::string(path) + "/" + name;
        if (directoriesOnly && !SystemRoot::IsDirectory(full)) continue;
        paths.push_back(std::move(full));
    }
    return paths;
}

// For well-formed decimal text that a double cannot hold: whether its value is
// below the smallest double (it rounds to 0) rather than above the largest.
// Text that is not a plain decimal number gives false.
bool BelowSmallestDouble(std::string_view t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    auto digits = [&t](size_t from) {
        size_t end = from;
        while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
        return end;
    };
    const size_t integerEnd = digits(0);
    size_t fractionStart = integerEnd, fractionEnd = integerEnd;
    if (integerEnd < t.size() && t[integerEnd] == '.') fractionEnd = digits(fractionStart = integerEnd + 1);
    if (integerEnd == 0 && fractionEnd == fractionStart) return false;  // no digit at all
    // The power of ten of the leading nonzero digit.
    std::string_view integer = t.substr(0, integerEnd), fraction = t.substr(fractionStart, fractionEnd - fractionStart);
    const size_t leadingZeros = integer.find_first_not_of('0');
    int64_t power = 0;
    if (leadingZeros != std::string_view::npos) {
        power = static_cast<int64_t>(integer.size() - leadingZeros) - 1;
    } else {
        const size_t zeros = fraction.find_first_not_of('0');
        if (zeros == std::string_view::npos) return false;  // zero fits any double
        power = -static_cast<int64_t>(zeros) - 1;
    }
    if (fractionEnd < t.size()) {
        if (t[fractionEnd] != 'e' && t[fractionEnd] != 'E') return false;
        std::string_view exponent = t.substr(fractionEnd + 1);
        const bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
        if (exponent.empty() || digits(t.size() - exponent.size()) != t.size()) return false;
        auto parsed = ParseInt64(exponent);
        // An exponent beyond 64 bits decides alone; the digits before it are
        // bounded by the text's length.
        if (parsed.error == ParseError::Overflow) return negative;
        if (parsed.error != ParseError::None) return false;
        if (__builtin_add_overflow(power, negative ? -parsed.value : parsed.value, &power)) return negative;
    }
    return power < 0;
}

}  // namespace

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
    auto value = ParseDouble(t);
    // The parser refuses a number out of a double's range either way; one
    // below its smallest value is 0, one above its largest is not finite.
    if (!value) return BelowSmallestDouble(t) ? std::optional<double>(0.0) : std::nullopt;
    if (!std::isfinite(*value)) return std::nullopt;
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
    return text->substr(open + 1, close - open - 1);
}

std::optional<std::string> Joined(const std::vector<std::optional<std::string>>& texts) {
    std::set<std::string> seen;
    std::optional<std::string> joined;
    for (const auto& text : texts) {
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
    if (bytes < 0) return "-" + FormatRatioFixed(0 - static_cast<uint64_t>(bytes), kGiB, 1);
    return FormatRatioFixed(static_cast<uint64_t>(bytes), kGiB, 1);
}

void Fact(JsonNode& object, std::string_view key, JsonNode value, std::string_view reason) {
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
