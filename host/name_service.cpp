#include "host/name_service.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/tls.hpp"
#include "host/address.hpp"
#include "host/async.hpp"
#include "host/json.hpp"

namespace quorvane::host {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// The longest body taken; the buffer holds one byte more to tell a longer one.
constexpr size_t kBodyLimit = 16384;
constexpr uint32_t kHeaderLimit = 64 * 1024;

// How an attempt that is waited out failed.
enum class Reason { Service, Network, Timeout };

const char* ReasonText(Reason reason) {
    switch (reason) {
        case Reason::Service: return "service";
        case Reason::Network: return "network";
        case Reason::Timeout: return "timeout";
    }
    return "network";
}

// An attempt that failed in a way that is waited out: no connection, a broken
// exchange or a 5xx answer. Whether it was the deadline is decided by the caller.
struct AttemptFailure {
    Reason reason;
};

[[noreturn]] void Unavailable() { throw ArgumentException("Address name service unavailable"); }

// The seam's resolver as a blocking lookup for Resolve: its endpoints, or its
// failure as an error code.
BlockingLookup LookupThrough(NameServiceSettings::Resolver resolve) {
    if (!resolve) return {};
    return [resolve = std::move(resolve)](const std::string& host, const std::string& port,
                                          boost::system::error_code& error) -> tcp::resolver::results_type {
        try {
            Endpoints endpoints = resolve(host, static_cast<uint16_t>(std::stoi(port)));
            if (!endpoints.empty())
                return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), host, port);
        } catch (...) {
        }
        error = asio::error::host_not_found;
        return {};
    };
}

// The JSON checks of a 200 answer: an object whose "handle" is the name and
// whose "address" is a non-empty base58 string (last occurrence counts).
std::string CheckAnswer(std::string body, const std::string& name) {
    JsonElement root;
    try {
        root = JsonDocument::Parse(std::move(body)).Root();
    } catch (const JsonException&) {
        Unavailable();
    }
    if (root.Kind() != JsonValueKind::Object) Unavailable();
    std::optional<JsonElement> handle = root.TryGetProperty("handle");
    std::optional<JsonElement> address = root.TryGetProperty("address");
    if (!handle || handle->Kind() != JsonValueKind::String || handle->GetStringValue() != name) Unavailable();
    if (!address || address->Kind() != JsonValueKind::String) Unavailable();
    const std::string& text = address->GetStringValue();
    if (text.empty() || !IsBase58(text)) Unavailable();
    return text;
}

class AddressLookup {
public:
    AddressLookup(std::string name, CancellationToken run)
        : name_(std::move(name)), run_(std::move(run)), settings_(NameServiceSeam()), context_(tls::ClientContext()) {}

    asio::awaitable<std::string> Run() {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            run_.ThrowIfCancellationRequested();
            Reason reason;
            {
                // The attempt's own cancellation: the run's token, or its deadline.
                std::shared_ptr<CancellationSource> attempt = CancellationSource::Linked(run_);
                asio::steady_timer deadline(executor, settings_.AttemptTimeout);
                deadline.async_wait([attempt](boost::system::error_code ec) {
                    if (!ec) attempt->Cancel();
                });
                const CancellationToken attemptToken = attempt->Token();
                try {
                    std::string address = co_await Attempt(attemptToken);
                    Console::Out("ADDRESS $" + name_ + " -> " + address);
                    co_return address;
                } catch (const AttemptFailure& failure) {
                    reason = failure.reason;
                } catch (const OperationCanceledException&) {
                    reason = Reason::Timeout;
                }
                // A cancelled run is a cancellation whatever the attempt saw;
                // else the struck deadline is a timeout, whatever broke first.
                run_.ThrowIfCancellationRequested();
                if (attempt->IsCancellationRequested()) reason = Reason::Timeout;
            }
            Console::Out(std::string("ADDRESS waiting reason=") + ReasonText(reason));
            co_await CancellableDelay(settings_.RetryDelay, run_);
        }
    }

private:
    using Stream = ssl::stream<tcp::socket>;

    // A failed step: cancelled (the deadline or the run) or a network failure.
    static void Check(const boost::system::error_code& ec, const CancellationToken& token) {
        if (token.IsCancellationRequested()) ThrowCanceled();
        if (ec) throw AttemptFailure{Reason::Network};
    }

    asio::awaitable<std::string> Attempt(CancellationToken token) {
        auto executor = co_await asio::this_coro::executor;
        const std::string host(kNameServiceHost);
        // Arguments of awaited calls are named: g++ 12 may destroy a
        // temporary in a co_await expression twice.
        const std::string port = std::to_string(kNameServicePort);
        BlockingLookup lookup = LookupThrough(settings_.Resolve);
        tcp::resolver::results_type endpoints;
        try {
            endpoints = co_await Resolve(host, port, token, lookup);
        } catch (const OperationCanceledException&) {
            throw;
        } catch (const IOException&) {
            throw AttemptFailure{Reason::Network};
        }
        Check({}, token);

        Stream stream(executor, *context_);
        // Closing the socket ends whatever step is under way; each step also
        // checks the token, for a cancel that came between two steps.
        CancelBridge bridge(token, executor, [&stream] {
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
        });
        tls::PrepareClient(stream.native_handle(), host);

        auto [connectError, endpoint] =
            co_await asio::async_connect(stream.lowest_layer(), endpoints, asio::as_tuple(asio::use_awaitable));
        (void)endpoint;
        Check(connectError, token);
        auto [handshakeError] =
            co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        Check(handshakeError, token);

        http::request<http::empty_body> request(http::verb::get, "/api/v1/resolve/" + name_, 11);
        request.set(http::field::host, host);
        auto [writeError, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
        (void)written;
        Check(writeError, token);

        boost::beast::flat_buffer buffer;
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);  // the body is bounded by our own buffer
        parser.header_limit(kHeaderLimit);
        auto [headerError, headerBytes] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)headerBytes;
        Check(headerError, token);

        // The status decides on the headers alone; only a 200 reads a body.
        const unsigned status = parser.get().result_int();
        if (status == 404) throw ArgumentException("Address name not found");
        if (status >= 500 && status <= 599) throw AttemptFailure{Reason::Service};
        if (status != 200) Unavailable();

        // Read piece by piece and look at the fill after each: a body that
        // fills the buffer exactly and then goes quiet must not be waited on
        // (the parser asks for more room only when more input arrives).
        size_t filled = 0;
        while (!parser.is_done() && filled < body_.size()) {
            parser.get().body().data = body_.data() + filled;
            parser.get().body().size = body_.size() - filled;
            auto [readError, readBytes] =
                co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)readBytes;
            filled = body_.size() - parser.get().body().size;
            if (readError == http::error::need_buffer) continue;
            if (readError && tls::IsTruncated(readError) && !token.IsCancellationRequested()) {
                // A TLS end without close_notify: the end of a body that runs
                // to the end of the connection, else a cut body.
                boost::system::error_code eof;
                parser.put_eof(eof);
                if (!eof && parser.is_done()) break;
                throw AttemptFailure{Reason::Network};
            }
            Check(readError, token);
        }
        if (filled > kBodyLimit) Unavailable();
        co_return CheckAnswer(std::string(body_.data(), filled), name_);
    }

    const std::string name_;
    const CancellationToken run_;
    const NameServiceSettings settings_;
    const std::shared_ptr<ssl::context> context_;
    std::array<char, kBodyLimit + 1> body_{};
};

}  // namespace

NameServiceSettings& NameServiceSeam() {
    static NameServiceSettings settings;
    return settings;
}

std::string LookupAddressName(const std::string& name, const CancellationToken& token) {
    auto lookup = std::make_unique<AddressLookup>(name, token);
    asio::io_context io(1);
    std::optional<std::string> address;
    std::exception_ptr error;
    asio::co_spawn(io, lookup->Run(), [&](std::exception_ptr e, std::string a) {
        error = e;
        address = std::move(a);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*address);
}

}  // namespace quorvane::host
