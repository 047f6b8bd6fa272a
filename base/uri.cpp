/*
 * Cuts an absolute URL into scheme, host, optional port and path by narrowing string views over
 * the caller's text and copying the accepted pieces into the result. The scheme is checked first,
 * then the authority is split from the path, stripped of user information and divided into host
 * and port. A failed check throws, so no partial result is returned. Character tests are ASCII
 * only and ignore the locale.
 */
#include "base/uri.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace quorvane {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Characters a registered host name may hold (unreserved, sub-delimiters, percent escapes).
bool IsHostChar(char c) {
    if (IsAlpha(c) || IsDigit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

[[noreturn]] void BadHost() { throw UriFormatException("Invalid URI: The hostname could not be parsed."); }
[[noreturn]] void BadPort() { throw UriFormatException("Invalid URI: Invalid port specified."); }
[[noreturn]] void BadScheme() { throw UriFormatException("Invalid URI: The URI scheme is not valid."); }

}  // namespace

std::string_view UriParts::BareHost() const {
    std::string_view host = Host;
    // The returned view points into Host, so it is valid only while this object lives and Host is
    // unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

UriParts SplitUri(std::string_view given) {
    const std::string_view url = TrimBlanks(given);
    if (url.empty()) throw UriFormatException("Invalid URI: The URI is empty.");
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos)
        throw UriFormatException("Invalid URI: The format of the URI could not be determined.");

    UriParts parts;
    parts.Scheme = std::string(url.substr(0, sep));
    if (parts.Scheme.empty() || !IsAlpha(parts.Scheme[0])) BadScheme();
    for (char& c : parts.Scheme) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') BadScheme();
        c = Lower(c);
    }

    const std::string_view rest = url.substr(sep + 3);
    // Without a delimiter the search gives npos; clamping it to the size keeps the later substr
    // from throwing.
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    // This must precede the port search, since user information may hold a colon: "u:p@h:80"
    // becomes "h:80".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view path = rest.substr(authorityEnd);
    path = path.substr(0, path.find('#'));
    // "?a=1" becomes "/?a=1", and an empty path becomes "/".
    parts.PathAndQuery = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);

    std::string_view host, port;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) BadHost();
        host = authority.substr(0, close + 1);
        for (size_t k = 1; k < close; ++k) {
            const char c = authority[k];
            // A zone suffix such as "%eth0" is refused, because '%' is not accepted here.
            if (!IsHexDigit(c) && c != ':' && c != '.') BadHost();
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') BadHost();
            hasPort = true;
            port = after.substr(1);
        }
    } else {
        // An IPv6 literal needs brackets: a bare "::1" is cut at its first colon and fails as an
        // empty host.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = authority.substr(colon + 1);
        }
        for (char c : host)
            if (!IsHostChar(c)) BadHost();
    }
    if (host.empty() || host == "[]") BadHost();
    parts.Host.reserve(host.size());
    for (char c : host) parts.Host.push_back(Lower(c));

    if (hasPort && !port.empty()) {
        // Five digits give at most 99999, so the sum below cannot overflow; leading zeros count,
        // so "00080" is 80 but "000080" is refused.
        if (port.size() > 5) BadPort();
        int number = 0;
        for (char c : port) {
            if (!IsDigit(c)) BadPort();
            number = number * 10 + (c - '0');
        }
        if (number > 65535) BadPort();
        parts.Port = number;
    }
    return parts;
}

}  // namespace quorvane
