// The pool URL, the frame reader over a real loopback connection, the timed
// write and the string limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "host/json.hpp"
#include "net/pool_transport.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- URL

TEST(PoolUrl, SchemesHostsAndPorts) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int32_t port;
    };
    // A missing scheme means stratum+tcp, and a port that is missing or 0 becomes 3333. Scheme and
    // host come out in lower case, an IPv6 host keeps its brackets, and user, path and query are
    // dropped: the last row leaves just pool.example and 7.
    for (Case c : {Case{"h:4444", "stratum+tcp", "h", 4444},
                   Case{"stratum+ssl://pool.example", "stratum+ssl", "pool.example", 3333},
                   Case{"stratum+ssl://pool.example:0", "stratum+ssl", "pool.example", 3333},
                   Case{"STRATUM+TCP://H:1", "stratum+tcp", "h", 1},
                   Case{"[::1]:5", "stratum+tcp", "[::1]", 5},
                   Case{"stratum+tcp://user@Pool.Example:7/path?q", "stratum+tcp", "pool.example", 7}}) {
        PoolEndpoint e = ParsePoolUrl(c.url);
        EXPECT_EQ(e.Scheme, c.scheme) << c.url;
        EXPECT_EQ(e.Host, c.host) << c.url;
        EXPECT_EQ(e.Port, c.port) << c.url;
    }
    EXPECT_EQ(ParsePoolUrl("[::1]:5").Address(), "::1") << "no brackets for resolution and the certificate";
    EXPECT_TRUE(ParsePoolUrl("stratum+SSL://h").Tls());
    EXPECT_FALSE(ParsePoolUrl("h").Tls());
}

TEST(PoolUrl, OtherSchemesAndUnparsableTextsFail) {
    try {
        // This URL is well formed and only its scheme is refused, which gives an ArgumentException
        // with its own text; the texts below cannot be parsed at all and give a
        // UriFormatException.
        ParsePoolUrl("http://h");
        ADD_FAILURE() << "http accepted";
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Pool URL must use stratum+tcp or stratum+ssl");
    }
    // In order: no host, a port above 65535, a bracket that is never closed, and a space inside
    // the host.
    for (const char* bad : {"stratum+tcp://", "h:99999", "stratum+tcp://[::1", "stratum+tcp://ho st:1"})
        EXPECT_THROW(ParsePoolUrl(bad), UriFormatException) << bad;
}

// ---------------------------------------------------------------- frames

// A loopback listener whose peer side the test drives with blocking calls.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero from the initialiser, so the system picks a free one; getsockname
        // then reads back which one it was.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // From here on the system completes incoming TCP connections by itself, even if Accept is
        // never called. The connect timeout test relies on this.
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int Port() const { return port_; }
    // This blocks until a client connects, and the caller has to close the returned descriptor;
    // the destructor closes only the listening socket.
    int Accept() const { return ::accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int port_ = 0;
};

void SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
        // makes a closed peer an error return; without it SIGPIPE would end the whole test
        // program.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A failed send is no test failure: a reader that has hit its limit may close the
        // connection before everything was sent.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

PoolEndpoint Loopback(int port) { return ParsePoolUrl("127.0.0.1:" + std::to_string(port)); }

// Connects to the loopback port and runs `body` on the connection, on this
// thread, to its end; an error that escapes `body` escapes this call.
void WithConnection(int port, const std::function<asio::awaitable<void>(std::shared_ptr<PoolConnection>)>& body) {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await body(co_await PoolConnection::Open(Loopback(port), {})); },
        [](std::exception_ptr e) {
            // An exception thrown in the completion handler leaves through io.run(), which is how
            // it gets to the caller on this thread.
            if (e) std::rethrow_exception(e);
        });
    io.run();
}

// Sends the chunks (a pause between them), ends the stream, and returns what
// Frames.Read made of it: "line:<text>" per line, then "end" or "error:<text>".
std::vector<std::string> ReadFrames(const std::vector<std::string>& chunks) {
    Listener listener;
    // The peer uses blocking calls and the client's io_context runs on the test's thread, so the
    // peer needs a thread of its own.
    std::thread peer([&] {
        int fd = listener.Accept();
        for (const auto& chunk : chunks) {
            SendAll(fd, chunk);
            // The pause makes it likely that each chunk arrives as a separate read, which is what
            // the cases with split input are after.
            std::this_thread::sleep_for(2ms);
        }
        ::close(fd);
    });
    std::vector<std::string> out;
    WithConnection(listener.Port(), [&](std::shared_ptr<PoolConnection> connection) -> asio::awaitable<void> {
        // Read returns an empty optional at a clean end of the stream, which ends the loop; an
        // IOException replaces the "end" entry, so each result has exactly one of the two as its
        // last element.
        Frames frames(connection);
        try {
            while (auto line = co_await frames.Read({})) out.push_back("line:" + *line);
            out.push_back("end");
        } catch (const IOException& e) {
            out.push_back(std::string("error:") + e.what());
        }
    });
    peer.join();
    return out;
}

std::vector<std::string> Trickled(const std::string& text, size_t piece) {
    std::vector<std::string> chunks;
    // substr stops at the end of the text, so the last piece may be shorter: 16,385 characters in
    // pieces of 1,000 give sixteen full chunks and one of 385.
    for (size_t i = 0; i < text.size(); i += piece) chunks.push_back(text.substr(i, piece));
    return chunks;
}

TEST(PoolFrames, LinesLineEndsAndTheEndOfTheStream) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    // All carriage returns directly before the line feed go, so "\r\n" alone is an empty line,
    // which is not the same as the end. In the bad bytes row, \xFF gives one U+FFFD, \xC3 without
    // its second byte gives another, and the "(" after it survives. The UTF-16 text needs its
    // explicit length of 8 because it contains zero bytes. An unfinished character at the end
    // counts as an open frame, even though it never became a character.
    const std::vector<Case> cases{
        {"two lines in one read", {"a\nb\n"}, {"line:a", "line:b", "end"}},
        {"CRs at the end go, an inner CR stays", {"abc\r\r\n", "\r\n", "a\rb\n"}, {"line:abc", "line:", "line:a\rb", "end"}},
        {"a line split across reads", {"{\"id\"", ":1}", "\n"}, {"line:{\"id\":1}", "end"}},
        {"the end inside a line", {"ok\nab"}, {"line:ok", "error:Pool disconnected during a frame"}},
        {"the end right after a line feed", {"ab\n"}, {"line:ab", "end"}},
        {"nothing at all", {}, {"end"}},
        {"a UTF-8 mark is skipped, also split", {"\xEF", "\xBB\xBFx\n"}, {"line:x", "end"}},
        {"a UTF-16 mark switches the decoding", {std::string("\xFF\xFEh\0i\0\n\0", 8)}, {"line:hi", "end"}},
        {"bad bytes read as U+FFFD", {"a\xFF\xC3(\n"}, {"line:a\xEF\xBF\xBD\xEF\xBF\xBD(", "end"}},
        {"a character split across reads", {"\xE2\x82", "\xAC\n"}, {"line:\xE2\x82\xAC", "end"}},
        {"an incomplete character at the end", {"\xE2\x82"}, {"error:Pool disconnected during a frame"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadFrames(c.chunks), c.expected) << c.name;
}

TEST(PoolFrames, TheLimitIs16383CharactersBeforeTheLineFeed) {
    // The frame limit of 16,384 includes the line feed, so 16,383 characters are the most a line
    // can hold.
    const std::string longest(16383, 'x');
    EXPECT_EQ(ReadFrames({longest + "\n"}), (std::vector<std::string>{"line:" + longest, "end"}));
    // Two-byte characters count one unit each.
    std::string wide;
    for (int i = 0; i < 16383; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(ReadFrames({wide + "\n"}), (std::vector<std::string>{"line:" + wide, "end"}));
    // A character outside the BMP counts two: 8,191 of them and one more unit fill the limit.
    std::string astral = "y";
    // 8,191 characters of two units each and the "y" make 2 x 8,191 + 1 = 16,383 units, although
    // the text has just 8,192 characters.
    for (int i = 0; i < 8191; ++i) astral += "\xF0\x9F\x98\x80";
    EXPECT_EQ(ReadFrames({astral + "\n"}), (std::vector<std::string>{"line:" + astral, "end"}));

    const std::vector<std::string> tooLong{"error:Pool frame exceeds 16384 characters"};
    // No line feed is needed for the error: with 16,384 units buffered and none found, the frame
    // cannot fit any more. The length error also comes before the one for a stream that ended
    // inside a frame.
    EXPECT_EQ(ReadFrames({std::string(16384, 'x')}), tooLong);
    EXPECT_EQ(ReadFrames(Trickled(std::string(16384, 'x') + "\n", 1000)), tooLong) << "across many reads";
    // The limit is checked before the carriage returns are removed: 16,383 characters and one CR
    // are already 16,384.
    EXPECT_EQ(ReadFrames({std::string(16383, 'x') + "\r\n"}), tooLong) << "CRs count";
    // After a consumed line the rest moves to the front, so the limit holds per line.
    EXPECT_EQ(ReadFrames({"ab\n" + longest + "\n"}), (std::vector<std::string>{"line:ab", "line:" + longest, "end"}));
}

TEST(PoolFrames, BufferedLinesNeedNoFurtherRead) {
    Listener listener;
    // The reader sets this flag from the test's thread and the peer polls it from its own, hence
    // the atomic.
    std::atomic<bool> twoLines{false};
    std::thread peer([&] {
        int fd = listener.Accept();
        SendAll(fd, "a\nb\n");
        // Only once both lines came out without more input does the peer go on.
        for (int i = 0; i < 6000 && !twoLines.load(); ++i) std::this_thread::sleep_for(10ms);
        // If the second Read waited for more input, the peer gives up after 6,000 x 10 ms, about a
        // minute, and sends a telling line. The test then fails in the final comparison and does
        // not hang.
        SendAll(fd, twoLines.load() ? "c\n" : "a read blocked the second line\n");
        ::close(fd);
    });
    std::vector<std::string> lines;
    WithConnection(listener.Port(), [&](std::shared_ptr<PoolConnection> connection) -> asio::awaitable<void> {
        Frames frames(connection);
        // The result is dereferenced unchecked because the peer keeps the stream open until both
        // lines have been read.
        lines.push_back(*co_await frames.Read({}));
        lines.push_back(*co_await frames.Read({}));
        twoLines.store(true);
        while (auto line = co_await frames.Read({})) lines.push_back(*line);
    });
    peer.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PoolFrames, ACancelledReadEndsWithTheCancellationAndClosesTheStream) {
    Listener listener;
    std::thread peer([&] {
        int fd = listener.Accept();
        char byte;
        ::recv(fd, &byte, 1, 0);  // returns once the client closed
        ::close(fd);
    });
    CancellationSource cancel;
    std::string outcome;
    std::thread canceller;
    WithConnection(listener.Port(), [&](std::shared_ptr<PoolConnection> connection) -> asio::awaitable<void> {
        Frames frames(connection);
        // The thread starts only once the connection is open, and the 20 ms let the read begin to
        // wait. The peer sends nothing, so the cancellation is the only thing that can end the
        // read.
        canceller = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            cancel.Cancel();
        });
        try {
            co_await frames.Read(cancel.Token());
            outcome = "line";
        } catch (const OperationCanceledException&) {
            outcome = "cancelled";
        }
        EXPECT_TRUE(connection->Closed());
    });
    canceller.join();
    // The peer's recv returns only when the client's side is closed, so this join would hang if
    // the cancelled read had left the socket open.
    peer.join();
    EXPECT_EQ(outcome, "cancelled");
}

// ---------------------------------------------------------------- write

TEST(PoolWrite, ALineAndOneLineFeed) {
    Listener listener;
    std::string received;
    std::thread peer([&] {
        int fd = listener.Accept();
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(n));
        ::close(fd);
    });
    WithConnection(listener.Port(), [&](std::shared_ptr<PoolConnection> connection) -> asio::awaitable<void> {
        co_await Write(*connection, "{\"id\":1}", {});
        co_await Write(*connection, "x", {});
        // The peer reads until the end of the stream, so without this Close the loop above would
        // depend on when the connection object is destroyed.
        connection->Close();
    });
    peer.join();
    // Each Write adds its own line feed, and the two writes arrive in the order they were made.
    EXPECT_EQ(received, "{\"id\":1}\nx\n");
}

TEST(PoolWrite, APeerThatNeverReadsFailsTheWriteAfterFiveSeconds) {
    Listener listener;
    std::atomic<bool> done{false};
    std::thread peer([&] {
        int fd = listener.Accept();
        while (!done.load()) std::this_thread::sleep_for(10ms);  // never reads
        ::close(fd);
    });
    std::string failure;
    std::chrono::steady_clock::duration took{};
    WithConnection(listener.Port(), [&](std::shared_ptr<PoolConnection> connection) -> asio::awaitable<void> {
        // 64 << 20 is 67,108,864 bytes. A small line would fit into the socket buffers and the
        // write would succeed even though nobody reads it.
        const std::string huge(64 << 20, 'x');  // far beyond both sockets' buffers
        const auto start = std::chrono::steady_clock::now();
        try {
            co_await Write(*connection, huge, {});
        } catch (const IOException& e) {
            failure = e.what();
        }
        took = std::chrono::steady_clock::now() - start;
        // Part of the line may already be on its way, so the connection cannot be used for another
        // frame and has to be closed after the timeout.
        EXPECT_TRUE(connection->Closed());
    });
    // The peer loops until this flag is set, so it has to be set before the join.
    done.store(true);
    peer.join();
    EXPECT_EQ(failure, "Pool write timed out after 5 s");
    // The lower bound leaves 100 ms for timer and clock granularity; the upper one only catches a
    // write that hangs.
    EXPECT_GE(took, 4900ms) << "not before the five seconds";
    EXPECT_LT(took, 60s) << "hang guard";
}

TEST(PoolConnect, RefusedAndTimedOutConnectionsFail) {
    int port;
    {
        // The block destroys the listener, which leaves a port number that was valid a moment ago
        // and now has nobody listening.
        Listener closed;
        port = closed.Port();
    }
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await PoolConnection::Open(Loopback(port), {});
                ADD_FAILURE() << "connected to a closed port";
            } catch (const IOException& e) {
                EXPECT_EQ(std::string(e.what()), "Cannot connect to 127.0.0.1:" + std::to_string(port) +
                                                     ": Connection refused");
            }
            // A TLS endpoint that accepts but never answers the handshake.
            Listener silent;
            try {
                // The TCP connection succeeds through the listen queue, so the 300 ms run out
                // while the client waits for the first handshake bytes. A timeout is reported as
                // OperationCanceledException, whereas the refused connection above is an
                // IOException.
                co_await PoolConnection::Open(ParsePoolUrl("stratum+ssl://127.0.0.1:" + std::to_string(silent.Port())),
                                              {}, 300ms);
                ADD_FAILURE() << "handshake completed";
            } catch (const OperationCanceledException& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Pool connection to 127.0.0.1:" + std::to_string(silent.Port()) + " timed out after 300 ms");
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
}

// ---------------------------------------------------------------- limits

std::string Violation(const std::string& json) {
    // The result is the text of the violation, or an empty string if the document keeps the
    // limits; a parse error of another type would escape and fail the test.
    try {
        CheckStrings(host::JsonDocument::Parse(json).Root());
        return "";
    } catch (const IOException& e) {
        return e.what();
    }
}

TEST(PoolLimits, StringsAndNamesAreCountedInUtf16Units) {
    // Each pair holds the longest allowed length and one more, so the checks below pin both sides
    // of each limit.
    const std::string s1024(1024, 's'), s1025(1025, 's'), n128(128, 'n'), n129(129, 'n');
    const std::string longString = "Pool string exceeds 1024 characters";
    const std::string longName = "Pool property name exceeds 128 characters";
    EXPECT_EQ(Violation("{\"a\":\"" + s1024 + "\"}"), "");
    EXPECT_EQ(Violation("{\"a\":\"" + s1025 + "\"}"), longString);
    EXPECT_EQ(Violation("{\"" + n128 + "\":1}"), "");
    // The long name sits in an object in an array, in an object in an array, so the walk has to go
    // down through both kinds of container.
    EXPECT_EQ(Violation("[{\"x\":[{\"" + n129 + "\":1}]}]"), longName) << "inside an array";
    EXPECT_EQ(Violation("[\"" + s1025 + "\"]"), longString);
    // An escape counts as the one character it stands for; a non-BMP character counts 2.
    std::string escaped;
    // The JSON source of this string has 6 x 1,024 = 6,144 characters, but it decodes to 1,024,
    // which is just within the limit.
    for (int i = 0; i < 1024; ++i) escaped += "\\u0041";
    EXPECT_EQ(Violation("\"" + escaped + "\""), "");
    std::string astral;
    // 512 characters of two units each make 1,024; the single "x" added below brings the count to
    // 1,025.
    for (int i = 0; i < 512; ++i) astral += "\xF0\x9F\x98\x80";
    EXPECT_EQ(Violation("\"" + astral + "\""), "");
    EXPECT_EQ(Violation("\"" + astral + "x\""), longString);
    // The first violation in walk order wins: a name before its own value.
    EXPECT_EQ(Violation("{\"a\":\"" + s1025 + "\",\"" + n129 + "\":1}"), longString);
    // Both the name and its value are too long here, and the name is reported because it is
    // checked first. In the line above, the long value belongs to an earlier property and so comes
    // before the long name.
    EXPECT_EQ(Violation("{\"" + n129 + "\":\"" + s1025 + "\"}"), longName);
}

}  // namespace
}  // namespace quorvane::net
