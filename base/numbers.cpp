#include "base/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvane {

std::string FormatInt(int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string FormatUInt(uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string FormatUInt128(unsigned __int128 value) {
    if (value == 0) return "0";
    char buf[48];
    int n = 0;
    while (value > 0) {
        buf[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    std::string s(buf, n);
    return std::string(s.rbegin(), s.rend());
}

std::string FormatDouble(double value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string FormatFixed(double value, int decimals) {
    if (!std::isfinite(value)) return FormatDouble(value);
    // Print the exact binary value with enough digits, then round the decimal
    // text half away from zero (to_chars with a precision rounds half to even
    // on the exact value, which differs only on exact ties; handle those here).
    // A double's exact decimal expansion has at most 1074 fractional digits, so
    // with that precision the text is the exact value and rounding it is exact.
    static thread_local char buf[1500];
    // The largest double has 309 integer digits, so with the point and 1080 decimals the text
    // takes at most 1390 characters.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, 1080);
    std::string digits(buf, r.ptr);
    auto point = digits.find('.');
    std::string intPart = digits.substr(0, point);
    std::string frac = point == std::string::npos ? std::string() : digits.substr(point + 1);
    std::string keep = frac.substr(0, static_cast<size_t>(decimals));
    // The first dropped digit settles the rounding, because the text is exact: 0.125 to two
    // decimals sees a 5 and becomes 0.13, while 2.675 is stored slightly below that and becomes
    // 2.67.
    bool roundUp = frac.size() > static_cast<size_t>(decimals) && frac[decimals] >= '5';
    std::string all = intPart + keep;
    if (roundUp) {
        int i = static_cast<int>(all.size()) - 1;
        while (i >= 0) {
            if (all[i] == '9') {
                all[i] = '0';
                --i;
            } else {
                ++all[i];
                break;
            }
        }
        // The carry ran through every digit: 9.996 to two decimals is 999 here, turns into 000 and
        // then 1000, which is split again as 10.00.
        if (i < 0) all.insert(all.begin(), '1');
    }
    std::string out;
    size_t intLen = all.size() - static_cast<size_t>(decimals);
    out = all.substr(0, intLen);
    if (decimals > 0) out += "." + all.substr(intLen);
    // A negative value that rounds to zero loses its sign: -0.001 to two decimals is 0.00.
    bool zero = out.find_first_not_of("0.") == std::string::npos;
    if (std::signbit(value) && !zero) out.insert(out.begin(), '-');
    return out;
}

std::string FormatRatioFixed(uint64_t numerator, uint64_t denominator, int decimals) {
    unsigned __int128 scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    // The product fits in 128 bits for up to 19 decimals, whatever the numerator. The denominator
    // must not be zero.
    unsigned __int128 n = static_cast<unsigned __int128>(numerator) * scale;
    unsigned __int128 q = n / denominator, rem = n % denominator;
    if (rem * 2 >= denominator) ++q;
    std::string digits = FormatUInt128(q);
    if (decimals == 0) return digits;
    while (digits.size() <= static_cast<size_t>(decimals)) digits.insert(digits.begin(), '0');
    // The padding leaves at least one digit before the point: 1/100 to two decimals has q = 1,
    // padded to 001 and split as 0.01.
    return digits.substr(0, digits.size() - decimals) + "." + digits.substr(digits.size() - decimals);
}

std::string FormatUpTo(double value, int decimals) {
    std::string s = FormatFixed(value, decimals);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

ParsedInt ParseInt64(std::string_view text) {
    text = TrimBlanks(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return {0, ParseError::Format};
    unsigned __int128 acc = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return {0, ParseError::Format};
        acc = acc * 10 + static_cast<unsigned>(c - '0');
        // Past 2^63 the value is pinned at 2^64, so further digits cannot wrap 128 bits, and the
        // loop goes on so that a later non-digit still reports Format rather than Overflow.
        if (acc > (static_cast<unsigned __int128>(1) << 63)) overflow = true, acc = static_cast<unsigned __int128>(1) << 64;
    }
    if (overflow) return {0, ParseError::Overflow};
    if (negative) {
        if (acc > (static_cast<unsigned __int128>(1) << 63)) return {0, ParseError::Overflow};
        // 2^63 itself is allowed with a minus sign; it has no positive int64_t form, so the
        // negation is done in 128 bits.
        return {static_cast<int64_t>(-static_cast<__int128>(acc)), ParseError::None};
    }
    if (acc > static_cast<unsigned __int128>(INT64_MAX)) return {0, ParseError::Overflow};
    return {static_cast<int64_t>(acc), ParseError::None};
}

std::optional<uint64_t> ParseUInt64(std::string_view text) {
    text = TrimBlanks(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

namespace {
// For a decimal number that from_chars read whole but reported out of range:
// whether it lies below the smallest double (so it rounds to 0) rather than
// above the largest, from the power of ten of its leading nonzero digit.
bool BelowSmallestDouble(std::string_view t) {
    if (t[0] == '-') t.remove_prefix(1);
    const size_t e = t.find_first_of("eE");
    const std::string_view significand = t.substr(0, e);
    const size_t point = std::min(significand.find('.'), significand.size());
    const size_t lead = significand.find_first_not_of("0.");  // a zero is never out of range
    int64_t power = lead < point ? static_cast<int64_t>(point - lead) - 1 : -static_cast<int64_t>(lead - point);
    if (e != std::string_view::npos) {
        const ParsedInt exponent = ParseInt64(t.substr(e + 1));
        const bool negative = t.substr(e + 1).starts_with('-');
        // An exponent beyond 64 bits decides alone: the significand's digits
        // are bounded by the text's length.
        if (exponent.error != ParseError::None || __builtin_add_overflow(power, exponent.value, &power))
            return negative;
    }
    return power < 0;
}
}  // namespace

std::optional<double> ParseDouble(std::string_view text) {
    text = TrimBlanks(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ptr != text.data() + text.size()) return std::nullopt;
    // from_chars refuses a number out of a double's range either way; one
    // below the smallest is 0 (as any parser rounds it), one above the largest
    // is nothing.
    if (r.ec == std::errc::result_out_of_range) return BelowSmallestDouble(text) ? std::optional<double>(0.0) : std::nullopt;
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace quorvane
