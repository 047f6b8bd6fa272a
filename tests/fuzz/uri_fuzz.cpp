// libFuzzer target for the URL split and the endpoint forms built on it: the
// stats file's pool endpoint and the pool client's endpoint. The input is one
// URL text.
//
// Invariants: a failure is UriFormatException with one of the parser's texts
// (or the pool's scheme error); the parts of an accepted URL are normalised
// (lower case, a port in range, a path that starts with "/" and holds no
// fragment) and a URL written back from them splits into the same parts; the
// stats file's endpoint reads back as itself, and the pool client's endpoint
// agrees with it (port 3333 where the URL gives none or 0).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/uri.hpp"
#include "base/text.hpp"
#include "host/stats_file.hpp"
#include "net/pool_transport.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace quorvane;

namespace {

bool IsUriMessage(std::string_view m) {
    return m == "Invalid URI: The URI is empty." || m == "Invalid URI: The format of the URI could not be determined." ||
           m == "Invalid URI: The URI scheme is not valid." || m == "Invalid URI: The hostname could not be parsed." ||
           m == "Invalid URI: Invalid port specified.";
}

std::optional<UriParts> Split(std::string_view url, std::string& error) {
    try {
        return SplitUri(url);
    } catch (const UriFormatException& e) {
        FUZZ_CHECK(IsUriMessage(e.message()));
        error = e.message();
        return std::nullopt;
    }
}

void CheckParts(const UriParts& p) {
    FUZZ_CHECK(!p.Scheme.empty() && p.Scheme[0] >= 'a' && p.Scheme[0] <= 'z');
    for (char c : p.Scheme) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    FUZZ_CHECK(!p.Host.empty());
    for (char c : p.Host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) > 0x20 && c != '/' && c != '@');
    if (p.Host.front() == '[') FUZZ_CHECK(p.Host.back() == ']' && p.BareHost().size() + 2 == p.Host.size());
    else FUZZ_CHECK(p.BareHost() == p.Host && p.Host.find(':') == std::string::npos);
    if (p.Port) FUZZ_CHECK(*p.Port >= 0 && *p.Port <= 65535);
    FUZZ_CHECK(!p.PathAndQuery.empty() && p.PathAndQuery[0] == '/' && p.PathAndQuery.find('#') == std::string::npos);
}

std::string Written(const UriParts& p) {
    return p.Scheme + "://" + p.Host + (p.Port ? ":" + std::to_string(*p.Port) : "") + p.PathAndQuery;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(fuzz::AsText(data, size));

    std::string error;
    if (auto parts = Split(url, error)) {
        CheckParts(*parts);
        std::string again;
        // A "#" keeps blanks at the end of the path from being trimmed away.
        auto back = Split(Written(*parts) + "#", again);
        FUZZ_CHECK(back && back->Scheme == parts->Scheme && back->Host == parts->Host && back->Port == parts->Port &&
                   back->PathAndQuery == parts->PathAndQuery);
    }

    // The stats file's endpoint: scheme://host:port, a stratum+tcp URL when the
    // text names no scheme, port 3333 when it names none.
    std::optional<std::string> endpoint;
    try {
        endpoint = host::PoolEndpoint(url);
    } catch (const UriFormatException& e) {
        FUZZ_CHECK(IsUriMessage(e.message()));
    }
    if (endpoint) {
        std::string unused;
        auto parts = Split(*endpoint, unused);
        FUZZ_CHECK(parts && parts->Port && parts->PathAndQuery == "/");
        FUZZ_CHECK(host::PoolEndpoint(*endpoint) == *endpoint);
    }

    // The pool client's endpoint, compared with the stats file's on the same
    // text without blanks around it.
    const std::string trimmed(TrimBlanks(url));
    std::optional<std::string> statsForm;
    std::string statsError;
    try {
        statsForm = host::PoolEndpoint(trimmed);
    } catch (const UriFormatException& e) {
        statsError = e.message();
    }
    try {
        const net::PoolEndpoint pool = net::ParsePoolUrl(trimmed);
        FUZZ_CHECK(pool.Scheme == "stratum+tcp" || pool.Scheme == "stratum+ssl");
        FUZZ_CHECK(pool.Port >= 1 && pool.Port <= 65535 && !pool.Host.empty());
        FUZZ_CHECK(statsForm);
        const std::string same = pool.Scheme + "://" + pool.Host + ":" + std::to_string(pool.Port);
        const std::string zero = pool.Scheme + "://" + pool.Host + ":0";
        FUZZ_CHECK(*statsForm == same || (pool.Port == 3333 && *statsForm == zero));
    } catch (const UriFormatException& e) {
        FUZZ_CHECK(!statsForm && e.message() == statsError);
    } catch (const ArgumentException& e) {
        FUZZ_CHECK(e.message() == "Pool URL must use stratum+tcp or stratum+ssl");
    }
    return 0;
}
