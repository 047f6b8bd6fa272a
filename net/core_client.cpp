#include "net/core_client.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "base/uri.hpp"
#include "host/async.hpp"
#include "host/options.hpp"
#include "net/event_stream.hpp"
#include "net/node_replies.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The base address, split once at construction.
struct detail::CoreBase {
    std::string Scheme;      // lower case
    bool Tls = false;
    std::string Host;        // as in the URL (IPv6 literals in brackets), lower case
    std::string BareHost;    // without the brackets: what is resolved and verified
    std::string Port;        // decimal
    std::string HostHeader;  // Host, with ":port" unless it is the scheme's default
    std::string Path;        // the base path ("/" when the URL has none)
    std::string Display;     // host:port for error texts
};

namespace {

// Bounds the replies of Call, 8388608 bytes; Events lifts the limit for its stream.
constexpr size_t kReplyLimit = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds kEventRetry{1000};

// The cancellation of one call or stream connection: the run's token, the
// client's disposal and, for calls, the deadline. It also says which of them
// ended an operation, for the error that ends the call.
struct CallScope {
    // source must be declared before disposal, whose callback copies it during initialization. The
    // copy keeps the source alive without depending on this object's address.
    CallScope(const CancellationToken& run, const CancellationToken& disposed, std::chrono::milliseconds budget)
        : source(CancellationSource::Linked(run)),
          run(run),
          budget(budget),
          disposal(disposed.native(), std::function<void()>([s = source] { s->Cancel(); })) {}

    CancellationToken Token() const { return source->Token(); }
    bool Cancelled() const { return source->IsCancellationRequested(); }

    // Precondition: Cancelled() is true, because the last line blames disposal for whatever the
    // two tests before it did not explain. The run's token comes first, so a cancel that coincides
    // with the deadline is reported as a plain cancel.
    [[noreturn]] void ThrowCancelled() const {
        if (run.IsCancellationRequested()) throw errors::Canceled();
        if (timedOut->load())
            throw OperationCanceledException("The request was canceled due to the configured time-out of " +
                                             FormatUpTo(static_cast<double>(budget.count()) / 1000.0, 3) +
                                             " seconds elapsing.");
        throw errors::Disposed("CoreClient");
    }

    std::shared_ptr<CancellationSource> source;
    // Shared with the timer handler, which may still run after this scope is gone.
    std::shared_ptr<std::atomic<bool>> timedOut = std::make_shared<std::atomic<bool>>(false);
    CancellationToken run;
    std::chrono::milliseconds budget;
    CancellationRegistration disposal;
};

bool IsPrematureEnd(const error_code& ec) {
    // An early close takes several forms: end_of_stream before a message begins, partial_message
    // inside one, eof from the socket, or a truncated TLS stream.
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           tls::IsTruncated(ec);
}

// The one mapping from a transport error to the system's kinds and texts.
[[noreturn]] void ThrowTransport(const char* stage, const error_code& ec, const detail::CoreBase& base) {
    const std::string where = " (" + base.Display + ")";
    // As a string_view the stage is compared by its characters; == on the bare pointers would
    // compare addresses.
    const std::string_view what = stage;
    if (what == "resolve") throw HttpRequestException(ec.message() + where);
    if (what == "connect") throw HttpRequestException(ec.message() + where);
    // The limit errors and two of the premature ends share the Beast category tested further down,
    // so they must be picked out first or they would be reported as an invalid response.
    if (ec == http::error::body_limit)
        throw HttpRequestException("The response is larger than the limit of " + FormatUInt(kReplyLimit) + " bytes.");
    if (ec == http::error::header_limit) throw HttpRequestException("The response headers are too large.");
    if (IsPrematureEnd(ec)) throw IOException("The response ended prematurely.");
    // bad_version only supplies the category here: the test matches every Beast HTTP error not
    // handled above, such as a bad status line or a malformed chunk.
    if (&ec.category() == &http::make_error_code(http::error::bad_version).category())
        throw HttpRequestException("The server returned an invalid or unrecognized response.");
    throw IOException(ec.message() + where);
}

// One connection of a call: the plain stream or TLS over it.
class Connection {
public:
    // Exactly one of tls_ and plain_ is engaged from here on; the other methods test tls_ alone
    // and dereference plain_ when it is empty.
    Connection(const asio::any_io_executor& executor, const detail::CoreBase& base) : base_(base) {
        if (base.Tls) {
            context_ = tls::ClientContext();
            tls_.emplace(executor, *context_);
        } else {
            plain_.emplace(executor);
        }
    }

    beast::tcp_stream& Lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
    // Runs from the cancel bridge while an operation may be pending; the close makes that
    // operation complete with an error. There is no TLS shutdown.
    void Close() {
        error_code ignored;
        Lowest().socket().close(ignored);
    }

    // Resolves, connects and, for https, shakes hands (host name checked).
    asio::awaitable<void> Open(const CallScope& scope) {
        // An address literal (the usual local node) needs no lookup.
        std::vector<tcp::endpoint> endpoints;
        error_code literal;
        // The form without brackets matters: "::1" parses as an address, "[::1]" does not and
        // would go to the lookup.
        const asio::ip::address address = asio::ip::make_address(base_.BareHost, literal);
        if (!literal) {
            endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(base_.Port)));
        } else {
            for (const auto& entry : co_await host::Resolve(base_.BareHost, base_.Port, scope.Token()))
                endpoints.push_back(entry.endpoint());
        }
        // A close during the lookup found no open socket, and async_connect would open one
        // regardless. Returning leaves the connection unopened without an error, so callers test
        // the scope next.
        if (scope.Cancelled()) co_return;
        auto [ec, endpoint] = co_await Lowest().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        (void)endpoint;
        if (ec) Fail("connect", ec, scope);
        if (tls_) {
            // Has to precede the handshake, which works with what is set on the handle by then.
            tls::PrepareClient(tls_->native_handle(), base_.BareHost);
            auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            if (hec) {
                if (scope.Cancelled()) scope.ThrowCancelled();
                throw HttpRequestException("The SSL connection could not be established: " +
                                           tls::FailureText(hec, tls_->native_handle()) + " (" + base_.Display + ")");
            }
        }
    }

    // One Beast operation, (stream) -> awaitable of (error, bytes), on
    // whichever stream the connection has.
    template <class Operation>
    asio::awaitable<error_code> OnStream(Operation operation) {
        // The operation is a generic lambda because the two stream types differ; it is compiled
        // for both and run on the engaged one. Errors come back as values, which lets Events tell
        // need_buffer from a failure.
        error_code ec;
        if (tls_)
            std::tie(ec, std::ignore) = co_await operation(*tls_);
        else
            std::tie(ec, std::ignore) = co_await operation(*plain_);
        co_return ec;
    }

    // The message is sent by reference and must stay alive until this completes. Unlike the reads,
    // a failure is thrown from here.
    template <class Message>
    asio::awaitable<void> Write(Message& message, const CallScope& scope) {
        error_code ec = co_await OnStream(
            [&](auto& stream) { return http::async_write(stream, message, asio::as_tuple(asio::use_awaitable)); });
        if (ec) Fail("write", ec, scope);
    }

    // The whole message.
    template <class Parser>
    asio::awaitable<error_code> Read(beast::flat_buffer& buffer, Parser& parser) {
        co_return co_await OnStream(
            [&](auto& stream) { return http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable)); });
    }

    // Whatever has arrived, at least some progress of the parser.
    template <class Parser>
    asio::awaitable<error_code> ReadSome(beast::flat_buffer& buffer, Parser& parser) {
        co_return co_await OnStream([&](auto& stream) {
            return http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        });
    }

    template <class Parser>
    asio::awaitable<error_code> ReadHeader(beast::flat_buffer& buffer, Parser& parser) {
        co_return co_await OnStream([&](auto& stream) {
            return http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        });
    }

    // The scope is asked before ec: once a cancel has closed the socket, ec reports only the
    // aborted operation and would show the cancel as a network failure.
    [[noreturn]] void Fail(const char* stage, const error_code& ec, const CallScope& scope) {
        if (scope.Cancelled()) scope.ThrowCancelled();
        ThrowTransport(stage, ec, base_);
    }

private:
    const detail::CoreBase& base_;
    // Declared before tls_ so that it is destroyed after the stream built on it; null for a plain
    // connection.
    std::shared_ptr<asio::ssl::context> context_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
    std::optional<beast::tcp_stream> plain_;
};

}  // namespace

CoreClient::CoreClient(const host::Options& options, CoreClientSettings settings)
    : options_(options), settings_(settings), base_(std::make_unique<detail::CoreBase>()) {
    UriParts uri = SplitUri(options.ApiUrl);
    detail::CoreBase& b = *base_;
    // Any scheme but https counts as plain with default port 80 here; one that is neither http nor
    // https is refused only when a request is built.
    b.Tls = uri.Scheme == "https";
    b.Host = uri.Host;
    b.BareHost = std::string(uri.BareHost());
    const int defaultPort = b.Tls ? 443 : 80;
    const int port = uri.Port.value_or(defaultPort);
    b.Port = FormatInt(port);
    // For https, no port or 443 gives "host", while 8443 gives "host:8443".
    b.HostHeader = port == defaultPort ? b.Host : b.Host + ":" + b.Port;
    b.Display = b.Host + ":" + b.Port;
    const std::string& pq = uri.PathAndQuery;
    // "/node/v1?x=1" is cut to "/node/v1", and "?x=1" to nothing, which becomes "/". Without
    // either mark the search gives npos and substr keeps the whole text.
    const size_t query = pq.find_first_of("?#");
    b.Path = pq.substr(0, query);
    if (b.Path.empty()) b.Path = "/";
    b.Scheme = uri.Scheme;
}

// Defined here, where CoreBase is complete, because unique_ptr needs the full type to delete it.
CoreClient::~CoreClient() = default;

void CoreClient::ThrowIfDisposed() const {
    if (disposed_.IsCancellationRequested())
        throw errors::Disposed("CoreClient");
}

// Reaches running work through the disposal registration of its CallScope. Nothing resets
// disposed_, so this is final.
void CoreClient::Dispose() { disposed_.Cancel(); }

CoreClient::HttpRequest CoreClient::Request(http::verb method, std::string_view path,
                                            const std::optional<CorePayload>& payload,
                                            const CancellationToken& token) const {
    if (!base_->Tls && base_->Scheme != "http")
        throw NotSupportedException("The '" + base_->Scheme + "' scheme is not supported.");
    // The target: a path that begins with "/" replaces the base address's
    // path; any other is taken relative to the base path's last segment.
    std::string target;
    if (path.starts_with("/"))
        target = std::string(path);
    else
        target = base_->Path.substr(0, base_->Path.rfind('/') + 1) + std::string(path);

    if (options_.CookiePath.empty())
        throw ArgumentException("Empty path name is not legal. (Parameter 'path')", "path");
    // The cookie, its file's bytes and the header value are wiped on every way out.
    token.ThrowIfCancellationRequested();
    std::string bytes = ReadFileText(options_.CookiePath);
    TextWiper wipeBytes(bytes);
    std::string text = DecodeSecretText(bytes);
    TextWiper wipeText(text);
    token.ThrowIfCancellationRequested();
    std::string_view cookie = TrimWhiteSpace(text);
    if (cookie.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw FormatException("New-line or NUL characters are not allowed in header values.");
    std::string authorization;
    TextWiper wipeAuthorization(authorization);
    authorization.reserve(7 + cookie.size());  // one buffer: appending never moves the cookie
    authorization = "Bearer";
    if (!cookie.empty()) authorization.append(" ").append(cookie);

    HttpRequest request{method, target, 11};
    request.set(http::field::host, base_->HostHeader);
    request.set(http::field::authorization, authorization);
    if (payload) {
        request.set(http::field::content_type, "application/json; charset=utf-8");
        request.body() = ToJson(*payload);
        request.prepare_payload();
    }
    return request;
}

asio::awaitable<host::JsonDocument> CoreClient::Call(std::string path, std::optional<CorePayload> payload,
                                                     CancellationToken token) {
    // The payload's password goes into the body; neither outlives the call,
    // however it ends (a refused cookie or a disposed client included).
    HttpRequest request;
    struct Wipe {
        HttpRequest& request;
        std::optional<CorePayload>& payload;
        ~Wipe() {
            WipeText(request.body());
            if (payload && payload->password()) WipeText(const_cast<std::string&>(*payload->password()));
        }
    } wipe{request, payload};
    ThrowIfDisposed();
    request = Request(payload ? http::verb::post : http::verb::get, path, payload, token);

    auto executor = co_await asio::this_coro::executor;
    CallScope scope(token, disposed_.Token(), settings_.CallTimeout);
    // One deadline for the whole call, from the resolve to the last byte: it
    // cancels the call's scope, which stops the resolve or closes the stream.
    auto deadline = std::make_shared<asio::steady_timer>(executor, settings_.CallTimeout);
    deadline->async_wait([source = scope.source, timedOut = scope.timedOut](error_code ec) {
        if (ec) return;
        timedOut->store(true);
        source->Cancel();
    });
    struct StopTimer {
        std::shared_ptr<asio::steady_timer> timer;
        ~StopTimer() { timer->cancel(); }
    } stopTimer{deadline};

    Connection connection(executor, *base_);
    host::CancelBridge bridge(scope.Token(), executor, [&connection] { connection.Close(); });
    try {
        if (scope.Cancelled()) scope.ThrowCancelled();
        co_await connection.Open(scope);
        if (scope.Cancelled()) scope.ThrowCancelled();
        co_await connection.Write(request, scope);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kReplyLimit);
        error_code ec = co_await connection.Read(buffer, parser);
        if (ec) connection.Fail("read", ec, scope);
        if (scope.Cancelled()) scope.ThrowCancelled();

        const int status = parser.get().result_int();
        // The body is read whole before the status is looked at: an error carries the node's whole reply.
        if (status < 200 || status > 299) throw ApiException(status, DecodeText(parser.get().body()));
        co_return ParseReplyBody(parser.get().body());
    } catch (const OperationCanceledException&) {
        // The resolve's own cancellation: say which of ours it was.
        if (scope.Cancelled()) scope.ThrowCancelled();
        throw;
    }
}

asio::awaitable<void> CoreClient::Events(std::function<void()> onEvent, CancellationToken token) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (token.IsCancellationRequested() || disposed_.IsCancellationRequested()) co_return;
        // No timer belongs to this scope, so timedOut stays false and the zero budget is never
        // reported.
        CallScope scope(token, disposed_.Token(), std::chrono::milliseconds(0));
        try {
            // Built inside the try, so an unreadable cookie file is printed and retried like a
            // network failure.
            HttpRequest request = Request(http::verb::get, "/api/events", std::nullopt, token);
            Connection connection(executor, *base_);
            host::CancelBridge bridge(scope.Token(), executor, [&connection] { connection.Close(); });
            co_await connection.Open(scope);
            if (scope.Cancelled()) scope.ThrowCancelled();
            co_await connection.Write(request, scope);

            beast::flat_buffer buffer;
            http::response_parser<http::buffer_body> parser;
            // Beast's default body limit would otherwise end a long-lived stream with body_limit.
            parser.body_limit(boost::none);
            // The header is read alone so that the status is judged before the reader gets any
            // text. Body bytes that came with it wait in buffer.
            error_code ec = co_await connection.ReadHeader(buffer, parser);
            if (ec) connection.Fail("read", ec, scope);
            const int status = parser.get().result_int();
            if (status < 200 || status > 299) {
                // Beast gives a known status without a phrase its standard
                // phrase, and an unknown one a marker that is no phrase.
                std::string reason(parser.get().reason());
                if (reason == "<unknown-status>") reason.clear();
                throw HttpRequestException("Response status code does not indicate success: " + FormatInt(status) +
                                           (reason.empty() ? "." : " (" + reason + ")."));
            }
            // A fresh reader drops any half line of the previous connection. onEvent runs inside
            // this loop, so a std::exception from it is printed and leads to a reconnect.
            EventStreamReader reader(onEvent);
            std::array<char, 8192> chunk;
            while (!parser.is_done()) {
                // The parser writes at data and lowers size to the room left, so both are reset
                // before each read. If 300 bytes arrive, size becomes 7892 and got is 8192 - 7892
                // = 300.
                parser.get().body().data = chunk.data();
                parser.get().body().size = chunk.size();
                ec = co_await connection.ReadSome(buffer, parser);
                // need_buffer only says that chunk is full; the next round goes on with an empty
                // one.
                if (ec == http::error::need_buffer) ec = {};
                const size_t got = chunk.size() - parser.get().body().size;
                // Fed before ec is judged, so complete lines that came with a failure still raise
                // their events.
                if (got > 0) reader.Feed(std::string_view(chunk.data(), got));
                if (ec) connection.Fail("read", ec, scope);
            }
            reader.Finish();
        } catch (const OperationCanceledException& e) {
            if (token.IsCancellationRequested()) throw;
            Console::Out("SSE waiting: " + EscapeOutside(e.message()));
        } catch (const ObjectDisposedException&) {
            // Disposal ends the stream normally, while a cancelled token leaves as an exception.
            co_return;
        } catch (const std::exception& e) {
            if (token.IsCancellationRequested()) throw errors::Canceled();
            if (disposed_.IsCancellationRequested()) co_return;
            Console::Out("SSE waiting: " + EscapeOutside(e.what()));
        }
        // Stands after the handlers because co_await is not allowed inside one; the connection is
        // already destroyed here. The wait follows only token, so a disposal is noticed at the top
        // of the loop afterwards.
        co_await host::CancellableDelay(kEventRetry, token);
    }
}

}  // namespace quorvane::net
