// The shared TLS client setup and the abandonable resolution, against the
// scripted pool on loopback with certificates of a test CA.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/tls.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "tests/net/pool_rig.hpp"
#include "tests/support/peer_process.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using quorvane::testing::PeerProcess;
using quorvane::testing::TempDir;
using quorvane::testing::TestCa;

// Runs `body` on a fresh io_context to its end; rethrows what it raised.
template <class Body>
void RunAsync(Body body) {
    // `body` is a coroutine lambda whose captures live in the lambda object and not in the
    // coroutine frame. It is a parameter of this function, and io.run() returns before the
    // function does, so the captures stay alive for as long as the coroutine runs.
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { error = e; });
    io.run();
    // The completion handler only stores the exception. It is rethrown after run() has returned,
    // when the context has no work left, so the tests can use EXPECT_THROW around the whole call.
    if (error) std::rethrow_exception(error);
}

const TestCa& Ca() {
    // The CA is made on first use and shared by the tests of this program. It is held by pointer
    // and never deleted, so no destructor runs during the static teardown at exit.
    static TestCa* ca = new TestCa;
    return *ca;
}

// A pool that sends one line after the handshake and then ends the way `close` says.
std::string Script(const TempDir& dir, const std::string& close = "fin") {
    return dir.Write("script.json", R"({"connections": [[{"send": "hello"}, {"close": ")" + close + R"("}]]})");
}

// `failure` is filled only when the handshake fails, `line` and `end` only when it succeeds.
struct HandshakeResult {
    bool ok = false;
    std::string failure;
    std::string line;              // what was read after the handshake
    boost::system::error_code end;  // how the stream ended
};

HandshakeResult Handshake(int port, const std::string& host) {
    HandshakeResult result;
    RunAsync([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The context is built anew for each handshake, so it follows the test authority set at
        // that moment.
        auto context = tls::ClientContext();
        asio::ssl::stream<asio::ip::tcp::socket> stream(executor, *context);
        auto endpoints = co_await host::Resolve(host, std::to_string(port), {});
        co_await asio::async_connect(stream.next_layer(), endpoints, asio::use_awaitable);
        // The server name and the expected certificate name belong to this one TLS session and
        // have to be set before the handshake: the name goes out in the client's first message,
        // and the certificate is checked while the handshake runs.
        tls::PrepareClient(stream.native_handle(), host);
        boost::system::error_code ec;
        // The error is taken as a code and not as an exception, because FailureText needs the code
        // together with the TLS handle, which still holds the verification result.
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            result.failure = tls::FailureText(ec, stream.native_handle());
            co_return;
        }
        result.ok = true;
        std::string data(64, '\0');
        // The loop has no success exit: it reads until the stream reports an error, and a normal
        // end of stream is one too. The bytes are appended before the error is looked at, so none
        // that came with it are lost.
        for (;;) {
            size_t n = co_await stream.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
            result.line.append(data.data(), n);
            if (ec) break;
        }
        result.end = ec;
    });
    return result;
}

class TlsSetup : public ::testing::Test {
protected:
    void SetUp() override { tls::SetTestAuthority(Ca().Ca()); }
    // The authority is state shared by the whole process; without this reset, tests outside the
    // fixture would go on accepting the test CA.
    void TearDown() override { tls::SetTestAuthority(std::nullopt); }

    std::unique_ptr<PeerProcess> Start(const std::string& cert, const std::string& close = "fin") {
        return std::make_unique<PeerProcess>(
            "pool.py", std::vector<std::string>{"--script", Script(dir_, close), "--tls", Ca().Cert(cert), Ca().Key(cert)});
    }
    // The SNI the pool saw for its first connection ("null" for none).
    static std::string Sni(const PeerProcess& pool) {
        // The pool is another process, so its log line may arrive after the client has finished;
        // the wait closes that gap.
        EXPECT_TRUE(pool.WaitForLine({"\"handshake\""}));
        // The raw JSON text keeps a name in quotes, so a sent name, "\"localhost\"", cannot be
        // confused with the bare word null for no name.
        for (const auto& line : pool.Lines())
            if (line.find("\"handshake\"") != std::string::npos)
                return std::string(host::JsonDocument::Parse(line).Root().GetProperty("sni").RawText());
        // An empty text matches neither of the values the tests expect, so a missing handshake
        // event fails the comparison too.
        return "";
    }
    TempDir dir_;
};

// The same certificate is used for both connections, so it has to be valid for the name localhost
// and for the address 127.0.0.1.
TEST_F(TlsSetup, NameAndAddressAreVerifiedAndSniGoesOnlyWithNames) {
    {
        auto pool = Start("localhost");
        HandshakeResult r = Handshake(pool->Port(), "localhost");
        ASSERT_TRUE(r.ok) << r.failure;
        EXPECT_EQ(r.line, "hello\n");
        EXPECT_EQ(r.end, asio::error::eof) << "a clean close_notify is an end of stream: " << r.end.message();
        EXPECT_EQ(Sni(*pool), "\"localhost\"");
    }
    {
        auto pool = Start("localhost");
        HandshakeResult r = Handshake(pool->Port(), "127.0.0.1");
        ASSERT_TRUE(r.ok) << r.failure;
        EXPECT_EQ(Sni(*pool), "null") << "no server name for an IP literal";
    }
}

TEST_F(TlsSetup, BadCertificatesFailTheHandshakeWithTheReason) {
    struct Case {
        const char* cert;
        const char* host;
        const char* reason;
    };
    // "wrongname" appears twice because names and IP addresses are matched by separate rules, each
    // with its own error text. The other two rows use the right host, so only the expiry or the
    // signer can be the reason.
    for (Case c : {Case{"wrongname", "localhost", "hostname mismatch"},
                   Case{"wrongname", "127.0.0.1", "IP address mismatch"},
                   Case{"expired", "localhost", "certificate has expired"},
                   Case{"selfsigned", "localhost", "self-signed certificate"}}) {
        auto pool = Start(c.cert);
        HandshakeResult r = Handshake(pool->Port(), c.host);
        EXPECT_FALSE(r.ok) << c.cert;
        // Only the reason itself is searched for; the words around it are not fixed here.
        EXPECT_NE(r.failure.find(c.reason), std::string::npos) << c.cert << ": " << r.failure;
    }
}

TEST_F(TlsSetup, WithoutTheTestAuthorityTheSystemRootsRejectTheTestCa) {
    // This undoes what SetUp did, and it has to happen before Handshake builds its context. The
    // same certificate and host pass in the first test, so the missing authority is the only
    // difference.
    tls::SetTestAuthority(std::nullopt);
    auto pool = Start("localhost");
    HandshakeResult r = Handshake(pool->Port(), "localhost");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.failure.find("certificate rejected"), std::string::npos) << r.failure;
}

TEST_F(TlsSetup, AnEndWithoutCloseNotifyIsRecognised) {
    auto pool = Start("localhost", "abort");
    HandshakeResult r = Handshake(pool->Port(), "localhost");
    ASSERT_TRUE(r.ok) << r.failure;
    // A line received before the stream was cut off is still delivered; only the way the stream
    // ended differs.
    EXPECT_EQ(r.line, "hello\n");
    // A cut-off TLS stream has its own error, different from the clean end and from a TCP reset,
    // and IsTruncated must tell the three apart.
    EXPECT_TRUE(tls::IsTruncated(r.end)) << r.end.message();
    EXPECT_FALSE(tls::IsTruncated(asio::error::eof));
    EXPECT_FALSE(tls::IsTruncated(asio::error::connection_reset));
}

TEST(TlsLiterals, IpLiteralsAreToldFromNames) {
    EXPECT_TRUE(tls::IsIpLiteral("127.0.0.1"));
    EXPECT_TRUE(tls::IsIpLiteral("::1"));
    // Brackets belong to the URL notation of an IPv6 address and not to the address, so they have
    // to be removed before this test is asked.
    EXPECT_FALSE(tls::IsIpLiteral("[::1]"));
    EXPECT_FALSE(tls::IsIpLiteral("localhost"));
    // A name may start like an address; the whole text has to parse as one.
    EXPECT_FALSE(tls::IsIpLiteral("1.2.3.4.example"));
}

TEST(Resolve, LiteralsNamesAndFailures) {
    RunAsync([]() -> asio::awaitable<void> {
        auto v4 = co_await host::Resolve("127.0.0.1", "3333", {});
        EXPECT_EQ(v4.begin()->endpoint(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 3333));
        auto v6 = co_await host::Resolve("::1", "5", {});
        EXPECT_EQ(v6.begin()->endpoint().port(), 5);
        auto local = co_await host::Resolve("localhost", "1", {});
        EXPECT_FALSE(local.empty());
        try {
            // The unknown part is the service and not the host, so the failure does not depend on
            // an outside name server.
            co_await host::Resolve("localhost", "no-such-service-here", {});
            ADD_FAILURE() << "an unknown service resolved";
        } catch (const IOException& e) {
            // Only the prefix is fixed, since the text after it comes from the system's resolver.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot resolve localhost: ", 0), 0u) << e.what();
        }
    });
}

TEST(Resolve, ACancelledTokenEndsTheWaitAtOnce) {
    CancellationSource cancelled;
    cancelled.Cancel();
    // The token is cancelled before the lookup starts, so the outcome does not depend on timing.
    EXPECT_THROW(RunAsync([&]() -> asio::awaitable<void> { co_await host::Resolve("localhost", "1", cancelled.Token()); }),
                 OperationCanceledException);
    // A cancel from another thread while the lookup may still run: the wait
    // ends with the result or the cancellation, never both and never a hang.
    for (int round = 0; round < 50; ++round) {
        // The winner of the race differs from run to run, so it is tried fifty times, and both a
        // result and a cancellation are accepted.
        CancellationSource source;
        std::thread canceller([&] { source.Cancel(); });
        try {
            RunAsync([&]() -> asio::awaitable<void> { co_await host::Resolve("localhost", "1", source.Token()); });
        } catch (const OperationCanceledException&) {
        }
        // The thread uses `source` by reference, so it has to end before the round does;
        // destroying a thread that was not joined would also terminate the program.
        canceller.join();
    }
}


// ---------------------------------------------------------------- the pool client over TLS

namespace pool = quorvane::net::testing;

class PoolTls : public TlsSetup {
protected:
    // A client of the TLS pool at `host` with certificate `cert`.
    std::unique_ptr<pool::PoolRig> Rig(const std::string& script, const std::string& cert = "localhost",
                                       const std::string& host = "localhost") {
        // The pool picks its port when it starts, so the URL can be written only after the rig
        // exists.
        auto rig = std::make_unique<pool::PoolRig>(script, std::vector<std::string>{"--tls", Ca().Cert(cert), Ca().Key(cert)});
        rig->account.Url = "stratum+ssl://" + host + ":" + std::to_string(rig->pool->Port());
        // The budget covers connecting and the handshake. At 300 ms, a pool that stalls fails
        // quickly and several failures fit into one test.
        rig->seams.connectBudget = std::chrono::milliseconds(300);
        return rig;
    }
    static std::string Hint(const std::string& host) {
        // The hint names the fixed port 3333 and not the port of the rig's pool.
        return "POOL TLS failed repeatedly. To use unencrypted TCP explicitly, set --pool-url stratum+tcp://" + host + ":3333";
    }
};

TEST_F(PoolTls, ByNameAndByAddress) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto rig = Rig(pool::Script({{pool::Recv(), pool::Send(pool::kLoginOk), pool::Send(pool::Job()), pool::Hold()}}),
                       "localhost", host);
        rig->Start();
        ASSERT_TRUE(rig->WaitOut("POOL difficulty=")) << host;
        EXPECT_TRUE(pool::NormalStop(rig->Stop()));
        EXPECT_EQ(rig->Out("POOL connected ")[0],
                  "POOL connected " + std::string(host) + ":" + std::to_string(rig->pool->Port()) + " account=ADDR");
        // The name is sent to a named host only; for the address the pool must have seen none.
        EXPECT_EQ(Sni(*rig->pool), std::string(host) == "localhost" ? "\"localhost\"" : "null") << host;
    }
}

TEST_F(PoolTls, RejectedCertificatesAndPlainTcpFailTheConnectionPhase) {
    struct Case {
        const char* cert;  // nullptr: a plain TCP pool
        const char* reason;
    };
    for (Case c : {Case{"wrongname", "certificate rejected: hostname mismatch"},
                   Case{"expired", "certificate rejected: certificate has expired"},
                   Case{"selfsigned", "certificate rejected: self-signed certificate"}, Case{nullptr, ""}}) {
        std::unique_ptr<pool::PoolRig> rig;
        if (c.cert) {
            rig = Rig(pool::Script({{pool::Hold()}}), c.cert);
        } else {
            // A plain pool: its first bytes are no TLS record.
            rig = std::make_unique<pool::PoolRig>(pool::Script({{pool::Send("hello"), pool::Hold()}}));
            rig->account.Url = "stratum+ssl://localhost:" + std::to_string(rig->pool->Port());
            rig->seams.connectBudget = std::chrono::milliseconds(300);
        }
        rig->Start();
        // Two failures are awaited because the hint belongs to the second one.
        ASSERT_TRUE(rig->WaitOut("POOL waiting: ", 2)) << (c.cert ? c.cert : "tcp");
        EXPECT_TRUE(pool::NormalStop(rig->Stop()));
        const std::string first = rig->Out("POOL waiting: ")[0];
        const std::string prefix = "POOL waiting: TLS handshake with localhost:" + std::to_string(rig->pool->Port()) + " failed: ";
        // For the plain TCP pool `reason` is empty, so only the prefix is compared and the
        // library's wording stays open.
        EXPECT_EQ(first.rfind(prefix + c.reason, 0), 0u) << first;
        EXPECT_EQ(rig->Out("POOL TLS failed repeatedly").size(), 1u) << "a connection-phase failure counts";
        // The "connected" line belongs to a finished handshake, so a connection that failed in
        // this phase must not print it.
        EXPECT_TRUE(rig->Out("POOL connected").empty());
    }
}

TEST_F(PoolTls, TheHintComesOnceAfterTheSecondFailure) {
    auto rig = Rig(pool::Script({{pool::Stall()}}));
    rig->Start();
    // Two failures would be enough to bring the hint; the third and fourth show that it is not
    // repeated.
    ASSERT_TRUE(rig->WaitOut("POOL waiting: ", 4));
    EXPECT_TRUE(pool::NormalStop(rig->Stop()));
    std::vector<std::string> lines;
    // The waiting lines are reduced to one word, because here only their order relative to the
    // hint matters; any other line is kept in full.
    for (const auto& l : rig->Out("POOL "))
        lines.push_back(l.rfind("POOL waiting: ", 0) == 0 ? "waiting" : l);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"waiting", "waiting", Hint("localhost"), "waiting", "waiting"}));
    EXPECT_EQ(rig->Out("POOL TLS").size(), 1u);
    EXPECT_EQ(rig->Out("POOL waiting: ")[0], "POOL waiting: Pool connection to localhost:" +
                                                 std::to_string(rig->pool->Port()) + " timed out after 300 ms");
}

TEST_F(PoolTls, ACompletedHandshakeResetsTheCount) {
    // fail, succeed (and then fail in the session, which does not count), fail: no hint.
    auto rig = Rig(pool::Script({{pool::Stall()}, {pool::Recv(), pool::Close()}, {pool::Stall()}, {pool::Recv(), pool::Hold()}}));
    rig->Start();
    ASSERT_TRUE(rig->WaitOut("POOL connected ", 2));
    EXPECT_TRUE(pool::NormalStop(rig->Stop()));
    // Two stalls and one ended session each print a waiting line, though only the stalls count
    // towards the hint.
    EXPECT_EQ(rig->Out("POOL waiting: ").size(), 3u);
    EXPECT_TRUE(rig->Out("POOL TLS").empty());
}

TEST_F(PoolTls, PlainTcpNeverHints) {
    // The rig's own pool is not used here; the URL below points at a port without a listener.
    auto rig = std::make_unique<pool::PoolRig>(pool::Script({{pool::Hold()}}));
    // A port that was just free: nothing listens there.
    int closed;
    {
        // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of
        // the block, so a later connect is refused at once and does not time out.
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed = acceptor.local_endpoint().port();
    }
    rig->account.Url = "127.0.0.1:" + std::to_string(closed);
    rig->Start();
    // Three failures are one more than the two that bring the hint over TLS.
    ASSERT_TRUE(rig->WaitOut("POOL waiting: ", 3));
    EXPECT_TRUE(pool::NormalStop(rig->Stop()));
    EXPECT_EQ(rig->Out("POOL waiting: ")[0], "POOL waiting: Cannot connect to 127.0.0.1:" + std::to_string(closed) +
                                                 ": Connection refused");
    EXPECT_TRUE(rig->Out("POOL TLS").empty());
}

TEST_F(PoolTls, AnEndWithoutCloseNotifyIsAnEndOfStream) {
    struct Case {
        std::string end;  // the last steps of the first connection
        const char* waiting;
    };
    // For the session, a cut-off stream and a clean close both end in "Pool disconnected". What
    // matters is whether unfinished data is buffered: the second row sends two bytes without a
    // line feed first. That row packs two steps into one string, which works because the steps are
    // joined as JSON text.
    for (const Case& c : {Case{pool::Close("abort"), "POOL waiting: Pool disconnected"},
                          Case{R"({"send_hex": "6162"}, )" + pool::Close("abort"), "POOL waiting: Pool disconnected during a frame"},
                          Case{pool::Close("fin"), "POOL waiting: Pool disconnected"}}) {
        auto rig = Rig(pool::Script({{pool::Recv(), pool::Send(pool::kLoginOk), c.end}, {pool::Recv(), pool::Hold()}}));
        rig->Start();
        ASSERT_TRUE(rig->WaitOut("POOL waiting: ")) << c.end;
        EXPECT_TRUE(pool::NormalStop(rig->Stop()));
        EXPECT_EQ(rig->Out("POOL waiting: ")[0], c.waiting) << c.end;
    }
}

}  // namespace
}  // namespace quorvane
