// The split of an absolute URL ("scheme://[user@]host[:port][/path][?query][#fragment]")
// into the pieces the pool client, the node client and the stats file use.
// Each caller keeps its own rule for a missing port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct UriParts {
    std::string Scheme;        // lower case
    std::string Host;          // lower case; an IPv6 literal keeps its brackets ("[::1]")
    std::optional<int> Port;   // 0 to 65535; none when the URL gives no port (or "host:")
    std::string PathAndQuery;  // from the first "/" or "?" up to a "#"; "/" when the URL has neither

    // The host without the brackets of an IPv6 literal (for resolving and certificate checks).
    std::string_view BareHost() const;
};

// Splits `url` (ASCII white space around it ignored). User information and the
// fragment are dropped. UriFormatException with the parser's texts:
// "Invalid URI: The URI is empty.", "Invalid URI: The format of the URI could
// not be determined." (no "://" after the scheme), "Invalid URI: The URI
// scheme is not valid.", "Invalid URI: The hostname could not be parsed.",
// "Invalid URI: Invalid port specified.".
UriParts SplitUri(std::string_view url);

}  // namespace quorvane
