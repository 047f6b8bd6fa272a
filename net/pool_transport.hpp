// The layer under a pool session: the pool URL as an endpoint, one connection
// (TCP, optionally TLS) opened within its budget, the decoding reader, the
// frame reader that cuts the incoming text into lines under a hard limit, the
// timed line write, and the string limits every received message must pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/cancel.hpp"
#include "base/text.hpp"
#include "host/json.hpp"

namespace quorvane::net {

// Where the pool is, computed once per run from the pool URL.
struct PoolEndpoint {
    std::string Scheme;  // "stratum+tcp" or "stratum+ssl", lower case
    std::string Host;    // lower case; an IPv6 literal in brackets (for console lines and URLs)
    int32_t Port = 3333;

    bool Tls() const { return Scheme == "stratum+ssl"; }
    // The host without brackets: what is resolved and what the certificate must name.
    std::string Address() const;
};

// The pool URL as an endpoint. A text without "://" is a stratum+tcp URL; the
// scheme is compared without regard to case; no port, or one below 1, gives
// 3333. Raises UriFormatException for a text that does not parse and
// ArgumentException "Pool URL must use stratum+tcp or stratum+ssl".
PoolEndpoint ParsePoolUrl(const std::string& url);

// One connection to the pool: the TCP socket, wrapped in TLS for stratum+ssl.
// Every operation but Close runs on the connection's executor (the client's
// strand), one read and one write outstanding at most.
class PoolConnection : public std::enable_shared_from_this<PoolConnection> {
public:
    // Resolves, connects and, for TLS, performs the handshake (server name
    // indication and certificate check for the endpoint's host), all within
    // `budget`. Raises OperationCanceledException when `token` is cancelled or
    // the budget runs out, IOException for every other failure.
    static boost::asio::awaitable<std::shared_ptr<PoolConnection>> Open(
        const PoolEndpoint& endpoint, CancellationToken token,
        std::chrono::milliseconds budget = std::chrono::seconds(15));

    // Reads what has arrived (at least one byte); 0 at the end of the stream,
    // also a TLS end without close_notify. IOException for a failed read.
    boost::asio::awaitable<size_t> ReadSome(std::span<uint8_t> into);
    // Writes all of `bytes`. IOException for a failed write.
    boost::asio::awaitable<void> WriteAll(std::string_view bytes);

    // Closes the socket from any thread: the close is posted to the
    // connection's executor, and outstanding operations fail. Idempotent.
    void Close();
    bool Closed() const { return closed_.load(); }

    const boost::asio::any_io_executor& Executor() const { return executor_; }

    // A plain (stratum+tcp) connection over a socket that is already
    // connected; the frame reader's fuzz target feeds it through a socket pair.
    static std::shared_ptr<PoolConnection> Adopt(boost::asio::ip::tcp::socket socket);

private:
    PoolConnection(boost::asio::any_io_executor executor, bool tls,
                   std::shared_ptr<boost::asio::ssl::context> context = nullptr);
    void CloseHere();

    boost::asio::any_io_executor executor_;
    bool tls_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    std::atomic<bool> closed_{false};
};

// Cuts the connection's text into lines. One per connection; at most one Read
// outstanding.
class Frames {
public:
    static constexpr size_t kCapacity = 16384;  // UTF-16 code units

    explicit Frames(std::shared_ptr<PoolConnection> connection);

    // The next line (without its LF and without CRs at its end) as UTF-8, or
    // none at a clean end of stream between lines. Raises IOException "Pool
    // frame exceeds 16384 characters", "Pool disconnected during a frame", a
    // read failure, or OperationCanceledException once `token` is cancelled
    // (which closes the connection).
    boost::asio::awaitable<std::optional<std::string>> Read(CancellationToken token);

private:
    // Moves decoded units into the buffer's free space; false when the
    // connection has ended and nothing is left.
    boost::asio::awaitable<bool> Fill(CancellationToken& token);

    std::shared_ptr<PoolConnection> connection_;
    std::unique_ptr<char16_t[]> buffer_;
    size_t start_ = 0, end_ = 0;
    TextDecoder decoder_;     // the reader: byte-order mark, U+FFFD for invalid bytes
    std::u16string decoded_;  // decoded but not yet in the buffer
    size_t decodedStart_ = 0;
    std::unique_ptr<uint8_t[]> bytes_;
    bool ended_ = false;
};

// Writes `line` and one LF, flushed. When `timeout` passes first, or `token` is
// cancelled, the connection is closed, which aborts a write stuck on a peer
// that does not read. Raises the write's failure: IOException (also "Pool write
// timed out after 5 s") or OperationCanceledException when `token` was cancelled.
boost::asio::awaitable<void> Write(PoolConnection& connection, std::string_view line, CancellationToken token,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Raises IOException "Pool string exceeds 1024 characters" or "Pool property
// name exceeds 128 characters" for the first violation in a depth-first walk
// (lengths in UTF-16 code units of the unescaped text).
void CheckStrings(const host::JsonElement& element);

// UTF-8 to UTF-16 code units, appended to `out`; and back (an unpaired
// surrogate, which the decoder never makes, becomes U+FFFD).
void AppendUtf16(std::string_view utf8, std::u16string& out);
std::string ToUtf8(std::u16string_view text);

}  // namespace quorvane::net
