/*
 * Carries a pool session's text lines over one TCP or TLS socket. ParsePoolUrl yields the
 * endpoint, PoolConnection::Open resolves, connects and handshakes under one deadline, then
 * Frames::Read takes lines in and Write sends them out. Cancellation and timeouts work by closing
 * the socket, which makes the pending operation fail. Such a failure looks like an ordinary socket
 * error, so Open, Write and Frames::Fill keep it, check the token (and the deadline, if there is
 * one), and only then choose the exception to raise. Incoming bytes become UTF-16 in decoded_,
 * move into a fixed buffer, and leave as UTF-8 lines.
 */
#include "net/pool_transport.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/tls.hpp"
#include "base/uri.hpp"
#include "host/async.hpp"

namespace quorvane::net {
namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------- endpoint

std::string PoolEndpoint::Address() const {
    // The size test comes first because front() and back() are undefined on an empty string.
    // "[::1]" gives "::1"; a host without both brackets is returned as it is.
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
    return Host;
}

PoolEndpoint ParsePoolUrl(const std::string& url) {
    std::string text = url;
    // The prefix has to go on before the split: in "host:4444" the part before the colon could
    // otherwise be read as a scheme.
    if (text.find("://") == std::string::npos) text = "stratum+tcp://" + text;
    UriParts parts = SplitUri(text);
    // The comparison is exact, so accepting any letter case depends on SplitUri returning the
    // scheme in lower case.
    if (parts.Scheme != "stratum+tcp" && parts.Scheme != "stratum+ssl")
        throw ArgumentException("Pool URL must use stratum+tcp or stratum+ssl");
    PoolEndpoint endpoint;
    endpoint.Scheme = parts.Scheme;
    endpoint.Host = parts.Host;
    // A missing port and an explicit port 0 both end up as 3333.
    endpoint.Port = parts.Port && *parts.Port >= 1 ? static_cast<int32_t>(*parts.Port) : 3333;
    return endpoint;
}

// ---------------------------------------------------------------- text

void AppendUtf16(std::string_view utf8, std::u16string& out) {
    // The loop has no increment of its own: DecodeCodePoint moves i past the bytes it consumed.
    for (size_t i = 0; i < utf8.size();) {
        char32_t c = DecodeCodePoint(utf8, i);
        if (c >= 0x10000) {
            // Code points above U+FFFF need a surrogate pair. For U+1F600 the remainder is 0xF600:
            // its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate counts as half of a pair only if a low one follows; the bounds test
        // keeps a high surrogate in last place from reading past the view.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Reverses the split in AppendUtf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra ++i then skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone surrogate has no valid UTF-8 form, so it is replaced instead of encoded.
            c = kReplacementCharacter;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// ---------------------------------------------------------------- connection

PoolConnection::PoolConnection(asio::any_io_executor executor, bool tls, std::shared_ptr<asio::ssl::context> context)
    : executor_(executor),
      tls_(tls),
      context_(context ? std::move(context) : tls::ClientContext()),
      stream_(asio::ip::tcp::socket(executor), *context_) {}

std::shared_ptr<PoolConnection> PoolConnection::Adopt(asio::ip::tcp::socket socket) {
    // A plain connection never uses its TLS context: one bare context serves them all.
    static const auto unused = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // The executor is read here, before the next statement moves the socket away, so posted closes
    // run on the executor the socket belongs to.
    std::shared_ptr<PoolConnection> connection(new PoolConnection(socket.get_executor(), false, unused));
    connection->stream_.next_layer() = std::move(socket);
    return connection;
}

void PoolConnection::Close() {
    // Only the first caller gets past this line. The flag is set before the socket closes, so an
    // operation that fails because of the close can already see it and report "Pool connection
    // closed".
    if (closed_.exchange(true)) return;
    // The captured self keeps the connection alive until the posted close has run.
    // shared_from_this requires that a shared_ptr already owns the object, which Open and Adopt
    // both ensure.
    asio::post(executor_, [self = shared_from_this()] { self->CloseHere(); });
}

void PoolConnection::CloseHere() {
    error_code ignored;
    // Works on the TCP layer directly, so no TLS close_notify is sent. Errors are ignored because
    // the socket may not be connected yet when Open is aborted.
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
}

namespace {

// A cancellation source linked to `parent` that also cancels itself after
// `after`, through a steady timer on the calling coroutine's executor (the
// timer is only touched there).
class TimedSource {
public:
    TimedSource(const asio::any_io_executor& executor, const CancellationToken& parent, std::chrono::milliseconds after)
        : source_(CancellationSource::Linked(parent)), timer_(executor, after), state_(std::make_shared<State>()) {
        // The handler holds source and state by shared pointer and never touches `this`:
        // cancelling the timer cannot recall a handler that is already queued, so it may run after
        // the TimedSource is gone.
        timer_.async_wait([source = source_, state = state_](error_code ec) {
            if (ec || state->done) return;
            // Set before Cancel, so that code woken by the cancellation already finds Expired()
            // true.
            state->expired = true;
            source->Cancel();
        });
    }
    ~TimedSource() { timer_.cancel(); }
    TimedSource(const TimedSource&) = delete;
    TimedSource& operator=(const TimedSource&) = delete;

    CancellationToken Token() const { return source_->Token(); }
    // The operation completed: a timer that fires now no longer cancels.
    void Done() { state_->done = true; }
    // Tells a timeout from a cancelled parent, since both cancel the same linked token.
    bool Expired() const { return state_->expired; }

private:
    struct State {
        bool done = false;
        bool expired = false;
    };
    std::shared_ptr<CancellationSource> source_;
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// 15000 ms reads "15 s", while 1500 ms stays "1500 ms" because it is not a whole number of
// seconds.
std::string Seconds(std::chrono::milliseconds ms) {
    return ms.count() % 1000 == 0 ? FormatInt(ms.count() / 1000) + " s" : FormatInt(ms.count()) + " ms";
}

}  // namespace

asio::awaitable<std::shared_ptr<PoolConnection>> PoolConnection::Open(const PoolEndpoint& endpoint,
                                                                      CancellationToken token,
                                                                      std::chrono::milliseconds budget) {
    token.ThrowIfCancellationRequested();
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<PoolConnection> connection(new PoolConnection(executor, endpoint.Tls()));
    TimedSource deadline(executor, token, budget);
    // The bare address is for resolving and the certificate check; `where` keeps the brackets for
    // messages, as in "[::1]:3333".
    const std::string address = endpoint.Address();
    const std::string where = endpoint.Host + ":" + FormatInt(endpoint.Port);
    std::exception_ptr failure;
    {
        // Closing the socket is the only way to abort a connect or a handshake.
        host::CancelBridge closeOnCancel(deadline.Token(), executor, [connection] { connection->Close(); });
        try {
            // The lookup gets the token itself, because closing the still unconnected socket would
            // not stop it.
            auto results = co_await host::Resolve(address, FormatInt(endpoint.Port), deadline.Token());
            error_code ec;
            co_await asio::async_connect(connection->stream_.next_layer(), results,
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec) throw IOException("Cannot connect to " + where + ": " + ec.message());
            if (connection->tls_) {
                // Has to precede the handshake, which uses the server name and the certificate
                // check set up here.
                tls::PrepareClient(connection->stream_.native_handle(), address);
                co_await connection->stream_.async_handshake(asio::ssl::stream_base::client,
                                                             asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    throw IOException("TLS handshake with " + where + " failed: " +
                                      tls::FailureText(ec, connection->stream_.native_handle()));
            }
            // From here on a timer that fires no longer cancels, so it cannot close the connection
            // that was just opened.
            deadline.Done();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // The caller's cancellation is tested before the deadline, so it wins when both have
        // happened; the raw socket error is raised only when neither has.
        if (token.IsCancellationRequested()) ThrowCanceled();
        if (deadline.Expired())
            throw OperationCanceledException("Pool connection to " + where + " timed out after " + Seconds(budget));
        std::rethrow_exception(failure);
    }
    // A cancel can arrive just as the last step succeeds: there is no failure then, yet the
    // connection is closed and must not be handed out.
    if (connection->Closed()) ThrowCanceled();
    co_return connection;
}

// `into` must not be empty: a read into zero bytes completes with 0, which callers take for the
// end of the stream.
asio::awaitable<size_t> PoolConnection::ReadSome(std::span<uint8_t> into) {
    error_code ec;
    size_t n = tls_ ? co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec))
                    : co_await stream_.next_layer().async_read_some(asio::buffer(into.data(), into.size()),
                                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return n;
    if (ec == asio::error::eof || (tls_ && tls::IsTruncated(ec))) co_return 0;
    // After Close the system's error text would only describe the aborted operation, so a fixed
    // message replaces it.
    if (closed_.load()) throw IOException("Pool connection closed");
    throw IOException("Pool read failed: " + (tls_ ? tls::FailureText(ec, nullptr) : ec.message()));
}

// `bytes` is only a view and must stay valid until the coroutine completes. After a failure part
// of it may already have been sent.
asio::awaitable<void> PoolConnection::WriteAll(std::string_view bytes) {
    error_code ec;
    if (tls_)
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    else
        co_await asio::async_write(stream_.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    if (closed_.load()) throw IOException("Pool connection closed");
    throw IOException("Pool write failed: " + (tls_ ? tls::FailureText(ec, nullptr) : ec.message()));
}

// ---------------------------------------------------------------- frames

Frames::Frames(std::shared_ptr<PoolConnection> connection)
    : connection_(std::move(connection)),
      buffer_(new char16_t[kCapacity]),
      bytes_(new uint8_t[kCapacity]) {}

// Serves leftovers in decoded_ first, then reports the end, and only then reads. A read may decode
// to nothing, for instance when it brings just part of a character, and the loop then reads again.
asio::awaitable<bool> Frames::Fill(CancellationToken& token) {
    for (;;) {
        if (decodedStart_ < decoded_.size()) {
            // Read guarantees free space here; with a full buffer n would be 0 and Fill would
            // report progress without making any. With 16000 units buffered and 1000 decoded, 384
            // move now and 616 wait in decoded_.
            size_t n = std::min(decoded_.size() - decodedStart_, kCapacity - end_);
            std::memcpy(buffer_.get() + end_, decoded_.data() + decodedStart_, n * sizeof(char16_t));
            end_ += n;
            decodedStart_ += n;
            if (decodedStart_ == decoded_.size()) {
                decoded_.clear();
                decodedStart_ = 0;
            }
            co_return true;
        }
        if (ended_) co_return false;
        size_t n = 0;
        std::exception_ptr failure;
        try {
            n = co_await connection_->ReadSome({bytes_.get(), kCapacity});
        } catch (...) {
            failure = std::current_exception();
        }
        // Checked before the failure, because cancelling closes the connection and the resulting
        // read error would hide the real cause.
        if (token.IsCancellationRequested()) ThrowCanceled();
        if (failure) std::rethrow_exception(failure);
        if (n == 0) {
            ended_ = true;
            // Finish may still yield text for an incomplete sequence at the end. The loop delivers
            // it before a later pass returns false.
            AppendUtf16(decoder_.Finish(), decoded_);
        } else {
            AppendUtf16(decoder_.Decode(std::span<const uint8_t>(bytes_.get(), n)), decoded_);
        }
    }
}

asio::awaitable<std::optional<std::string>> Frames::Read(CancellationToken token) {
    host::CancelBridge closeOnCancel(token, connection_->Executor(), [connection = connection_] { connection->Close(); });
    token.ThrowIfCancellationRequested();
    for (;;) {
        const char16_t* begin = buffer_.get() + start_;
        const char16_t* stop = buffer_.get() + end_;
        const char16_t* lf = std::find(begin, stop, u'\n');
        if (lf != stop) {
            // Strips every CR before the LF: "abc\r\r\n" gives "abc". A bare "\r\n" gives an empty
            // string, which is a line and not the end of the stream.
            const char16_t* last = lf;
            while (last > begin && last[-1] == u'\r') --last;
            std::string line = ToUtf8(std::u16string_view(begin, static_cast<size_t>(last - begin)));
            start_ = static_cast<size_t>(lf - buffer_.get()) + 1;
            co_return line;
        }
        // No LF in the buffer: the partial line moves to the front so that Fill can use the space
        // of lines already returned. The ranges can overlap, hence memmove.
        if (start_ > 0) {
            std::memmove(buffer_.get(), begin, (end_ - start_) * sizeof(char16_t));
            end_ -= start_;
            start_ = 0;
        }
        // start_ is 0 by now, so a full buffer is one unfinished line. With its LF a line must fit
        // in 16384 units, which leaves 16383 for text and CRs.
        if (end_ == kCapacity) throw IOException("Pool frame exceeds 16384 characters");
        if (!co_await Fill(token)) {
            // After the compaction end_ is the length of the unfinished line. Text without a final
            // LF is an error, never returned as a last line.
            if (end_ != 0) throw IOException("Pool disconnected during a frame");
            co_return std::nullopt;
        }
    }
}

// ---------------------------------------------------------------- write

asio::awaitable<void> Write(PoolConnection& connection, std::string_view line, CancellationToken token,
                            std::chrono::milliseconds timeout) {
    token.ThrowIfCancellationRequested();
    // The copy lives in this coroutine's frame, so it outlasts the write, and it lets line and LF
    // go out in a single WriteAll.
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line);
    data.push_back('\n');
    TimedSource deadline(connection.Executor(), token, timeout);
    std::exception_ptr failure;
    {
        host::CancelBridge closeOnTimeout(deadline.Token(), connection.Executor(),
                                          [self = connection.shared_from_this()] { self->Close(); });
        try {
            co_await connection.WriteAll(data);
            deadline.Done();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // Same order as in Open: the caller's cancellation, then the timeout, then the write's own
        // error.
        if (token.IsCancellationRequested()) ThrowCanceled();
        if (deadline.Expired()) throw IOException("Pool write timed out after " + Seconds(timeout));
        std::rethrow_exception(failure);
    }
}

// ---------------------------------------------------------------- limits

void CheckStrings(const host::JsonElement& element) {
    switch (element.Kind()) {
        case host::JsonValueKind::String:
            // A string of exactly 1024 units passes; 1025 is refused.
            if (element.Utf16Length() > 1024) throw IOException("Pool string exceeds 1024 characters");
            break;
        case host::JsonValueKind::Object:
            for (const host::JsonProperty& member : element.EnumerateObject()) {
                // The name is checked before its value, which keeps the walk in document order, so
                // the first violation is the one reported.
                if (member.nameUtf16Length > 128) throw IOException("Pool property name exceeds 128 characters");
                CheckStrings(member.value);
            }
            break;
        case host::JsonValueKind::Array:
            for (const host::JsonElement& item : element.EnumerateArray()) CheckStrings(item);
            break;
        default: break;
    }
}

}  // namespace quorvane::net
