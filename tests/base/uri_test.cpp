#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/uri.hpp"

using namespace quorvane;

namespace {

TEST(Uri, SplitsSchemeHostPortAndPath) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        std::optional<int> port;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"stratum+tcp://pool.example:3333", "stratum+tcp", "pool.example", 3333, "/"},
        {"STRATUM+SSL://Pool.EXAMPLE", "stratum+ssl", "pool.example", std::nullopt, "/"},
        {"http://127.0.0.1:8080/base/api?x=1#frag", "http", "127.0.0.1", 8080, "/base/api?x=1"},
        {"https://node.example?key=v", "https", "node.example", std::nullopt, "/?key=v"},
        {"stratum+tcp://user:secret@pool.example:1234/path", "stratum+tcp", "pool.example", 1234, "/path"},
        {"http://[::1]:5555/", "http", "[::1]", 5555, "/"},
        {"http://[FE80::1]", "http", "[fe80::1]", std::nullopt, "/"},
        {"stratum+tcp://host:", "stratum+tcp", "host", std::nullopt, "/"},
        {"stratum+tcp://host:0", "stratum+tcp", "host", 0, "/"},
        {"stratum+tcp://host:00080", "stratum+tcp", "host", 80, "/"},
        {"  http://h:65535  ", "http", "h", 65535, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UriParts parts = SplitUri(c.url);
        EXPECT_EQ(parts.Scheme, c.scheme);
        EXPECT_EQ(parts.Host, c.host);
        EXPECT_EQ(parts.Port, c.port);
        EXPECT_EQ(parts.PathAndQuery, c.path);
    }
    EXPECT_EQ(SplitUri("http://[::1]:1").BareHost(), "::1");
    EXPECT_EQ(SplitUri("http://Name.example").BareHost(), "name.example");
}

TEST(Uri, RefusesWhatDoesNotParse) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "Invalid URI: The URI is empty."},
        {"   ", "Invalid URI: The URI is empty."},
        {"pool.example:3333", "Invalid URI: The format of the URI could not be determined."},
        {"1x://host", "Invalid URI: The URI scheme is not valid."},
        {"://host", "Invalid URI: The URI scheme is not valid."},
        {"a_b://host", "Invalid URI: The URI scheme is not valid."},
        {"stratum+tcp://", "Invalid URI: The hostname could not be parsed."},
        {"stratum+tcp://:1", "Invalid URI: The hostname could not be parsed."},
        {"stratum+tcp://ho st:1", "Invalid URI: The hostname could not be parsed."},
        {"stratum+tcp://[::1", "Invalid URI: The hostname could not be parsed."},
        {"stratum+tcp://[::g]", "Invalid URI: The hostname could not be parsed."},
        {"stratum+tcp://[::1]x", "Invalid URI: The hostname could not be parsed."},
        {"stratum+tcp://[]:1", "Invalid URI: The hostname could not be parsed."},
        {"stratum+tcp://host:99999", "Invalid URI: Invalid port specified."},
        {"stratum+tcp://host:65536", "Invalid URI: Invalid port specified."},
        {"stratum+tcp://host:123456", "Invalid URI: Invalid port specified."},
        {"stratum+tcp://host:12ab", "Invalid URI: Invalid port specified."},
        {"stratum+tcp://host:-1", "Invalid URI: Invalid port specified."},
    };
    for (const auto& [url, message] : cases) {
        try {
            SplitUri(url);
            ADD_FAILURE() << url;
        } catch (const UriFormatException& e) {
            EXPECT_EQ(e.message(), message) << url;
        }
    }
}

}  // namespace
