// The node API client: every request of solo mode goes through here.
//
// It builds each request (the base address of Options::ApiUrl, the cookie of
// Options::CookiePath as a Bearer token, read again for every request, and
// the JSON body of a CorePayload), sends request-and-reply calls on a fresh
// HTTP/1.1 connection each (https through OpenSSL with peer and host-name
// verification) under one deadline per call, and turns a reply outside
// 200..299 into ApiException(status, body). Events() follows the server-sent
// event stream, which has no deadline, and calls back for each block event.
//
// A CoreClient is used from one strand (the solo loop, its submit task and
// its event task share it): each call owns its own resolver, stream, buffers
// and deadline, and nothing of a connection is shared between calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/cancel.hpp"
#include "host/json.hpp"
#include "net/wire_records.hpp"

namespace quorvane::host {
class Options;
}

namespace quorvane::net {

namespace detail {
struct CoreBase;
}

struct CoreClientSettings {
    // The whole budget of one call, from the resolve to the reply's last byte.
    std::chrono::milliseconds CallTimeout{30'000};
};

class CoreClient {
public:
    using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

    // Takes the base address from options.ApiUrl (UriFormatException when it
    // is not an absolute URI) and keeps a reference to the options, whose
    // CookiePath is read for every request. Sends nothing.
    explicit CoreClient(const host::Options& options, CoreClientSettings settings = {});
    ~CoreClient();
    CoreClient(const CoreClient&) = delete;
    CoreClient& operator=(const CoreClient&) = delete;

    // A request ready to send: the method, the target (`path` replaces the
    // base address's path), Host, Authorization "Bearer <cookie>" and, with a
    // payload, its JSON as an "application/json; charset=utf-8" body. Cookie
    // errors: the file's error kind (FileNotFoundException "Could not find
    // file '<path>'."), ArgumentException for an empty path, FormatException
    // for CR, LF or NUL inside the trimmed text.
    HttpRequest Request(boost::beast::http::verb method, std::string_view path,
                        const std::optional<CorePayload>& payload, const CancellationToken& token) const;

    // GET without a payload, POST with one; the reply is read whole. A status
    // outside 200..299 raises ApiException with the body text; a success is
    // parsed as one JSON document (JsonException when it is not JSON). The
    // deadline raises OperationCanceledException naming it while `token`
    // stands; a cancelled `token` raises OperationCanceledException.
    boost::asio::awaitable<host::JsonDocument> Call(std::string path, std::optional<CorePayload> payload,
                                                    CancellationToken token);

    // Follows "/api/events" until `token` is cancelled, one connection at a
    // time, calling `onEvent` for every block event. A clean end reconnects
    // after 1 s without a line; a failure prints "SSE waiting: <message>" and
    // reconnects after 1 s. Ends normally when it finds the token cancelled
    // before a connection, as cancelled when the cancel ends a read or wait.
    boost::asio::awaitable<void> Events(std::function<void()> onEvent, CancellationToken token);

    // Cancels whatever is still pending on the client; later calls raise
    // ObjectDisposedException.
    void Dispose();

private:
    void ThrowIfDisposed() const;

    const host::Options& options_;
    CoreClientSettings settings_;
    std::unique_ptr<detail::CoreBase> base_;
    CancellationSource disposed_;
};

}  // namespace quorvane::net
