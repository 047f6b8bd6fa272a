// The node API client against the scripted node: the exact request bytes and
// the cookie rules, the reply framings and failures, the deadline, and the
// event stream (its line splitter on its own, then over real connections).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/errors.hpp"
#include "base/tls.hpp"
#include "host/options.hpp"
#include "net/core_client.hpp"
#include "net/event_stream.hpp"
#include "node_peer.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/test_support.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using namespace testing;
using quorvane::testing::ConsoleCapture;
using quorvane::testing::TempDir;

// Lets a plain test call a coroutine: run() returns when the task has nothing left to do, so the
// future is ready, and get() returns the value or rethrows the task's exception.
template <class T>
T Await(asio::awaitable<T> task) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return result.get();
}

// A call's reply document as its JSON text.
asio::awaitable<std::string> CallText(CoreClient& client, std::string path, std::optional<CorePayload> payload,
                                      CancellationToken token) {
    // The client is held by reference, so the caller must keep it alive until the task ends; Await
    // does so by blocking. The text is returned as an owned string because the document dies with
    // this coroutine.
    host::JsonDocument doc = co_await client.Call(std::move(path), std::move(payload), token);
    co_return std::string(doc.Root().RawText());
}

// The kind and message of what `f` raises ("none" when it returns).
template <class F>
std::pair<std::string, std::string> Failure(F&& f) {
    // Catches what derives from std::exception. Anything else would pass through and fail the
    // test.
    try {
        f();
    } catch (const std::exception& e) {
        return {KindName(e), e.what()};
    }
    return {"none", ""};
}

// A scripted node, a cookie file and the options that point at both. Members are built before the
// constructor body runs, so the node already has its port when its URL is taken.
struct Rig {
    explicit Rig(std::string cookie = "tok\n", std::string basePath = "") {
        options.ApiUrl = node.Url(basePath);
        options.CookiePath = dir.Write("api.cookie", cookie);
    }
    std::string Call(std::string path, std::optional<CorePayload> payload = std::nullopt,
                     CancellationToken token = {}) {
        // A new client for each call, so changes a test makes to options or settings between calls
        // take effect.
        CoreClient client(options, settings);
        return Await(CallText(client, std::move(path), std::move(payload), token));
    }
    std::pair<std::string, std::string> CallFails(std::string path, CancellationToken token = {}) {
        return Failure([&] { Call(path, std::nullopt, token); });
    }

    NodePeer node;
    TempDir dir;
    host::Options options;
    CoreClientSettings settings;
};

std::string Header(const NodeRequest& r, const std::string& name) {
    for (auto& [k, v] : r.Headers)
        if (k == name) return v;
    return "<none>";
}

// ---------------------------------------------------------------- requests

TEST(CoreClientRequest, ExactBytesOfGetAndPost) {
    // The blanks and the CR LF around the cookie must not reach the header: the request below
    // carries just "tok".
    Rig rig("  tok\r\n");
    rig.node.Route("/api/block/0", Reply(200, R"({"hash":"ab"})"));
    rig.node.Route("/api/mining/submitblock", Reply(200, R"({"accepted":true})"));
    EXPECT_EQ(rig.Call("/api/block/0"), R"({"hash":"ab"})");
    // The nonce is the largest 64-bit value. It has to be written as an integer with all its
    // digits, since a double would round it to 18446744073709551616.
    EXPECT_EQ(rig.Call("/api/mining/submitblock", CorePayload(std::string("t1"), uint64_t(18446744073709551615u))),
              R"({"accepted":true})");
    auto requests = rig.node.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string host = "127.0.0.1:" + std::to_string(rig.node.Port());
    // Compares the raw bytes, so an added header, another order or a different line end fails.
    EXPECT_EQ(requests[0].Raw, "GET /api/block/0 HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer tok\r\n\r\n");
    const std::string body = R"({"template_id":"t1","nonce":18446744073709551615})";
    EXPECT_EQ(requests[1].Raw, "POST /api/mining/submitblock HTTP/1.1\r\nHost: " + host +
                                   "\r\nAuthorization: Bearer tok\r\nContent-Type: application/json; charset=utf-8\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(CoreClientRequest, CookieIsReadForEveryRequest) {
    Rig rig;
    rig.node.Route("/api/block/0", Reply(200, "{}"));
    // One client serves all three calls, so a changed header can come only from reading the file
    // again.
    CoreClient client(rig.options, rig.settings);
    Await(CallText(client, "/api/block/0", std::nullopt, {}));
    rig.dir.Write("api.cookie", "\xEF\xBB\xBF\u00A0second\t\n");  // a BOM and Unicode blanks around it
    Await(CallText(client, "/api/block/0", std::nullopt, {}));
    rig.dir.Write("api.cookie", "");
    Await(CallText(client, "/api/block/0", std::nullopt, {}));
    auto requests = rig.node.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Header(requests[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(Header(requests[1], "Authorization"), "Bearer second");
    // An empty cookie does not drop the header or fail the call; the scheme is sent alone.
    EXPECT_EQ(Header(requests[2], "Authorization"), "Bearer");
}

TEST(CoreClientRequest, CookieErrorsFailBeforeAnythingIsSent) {
    Rig rig;
    const std::string missing = rig.dir / "none.cookie";
    // Trimming works on the ends only, so a line break or NUL inside the cookie is left and is
    // refused as a header value. The NUL case gives its length because a plain literal would stop
    // there.
    struct {
        std::string path;
        std::string kind, message;
    } cases[] = {
        {missing, "FileNotFoundException", "Could not find file '" + missing + "'."},
        {"", "ArgumentException", ""},
        {rig.dir.Write("cr", "to\rk"), "FormatException", "New-line or NUL characters are not allowed in header values."},
        {rig.dir.Write("lf", " a\nb "), "FormatException", "New-line or NUL characters are not allowed in header values."},
        {rig.dir.Write("nul", std::string("to\0k", 4)), "FormatException",
         "New-line or NUL characters are not allowed in header values."},
    };
    for (const auto& c : cases) {
        rig.options.CookiePath = c.path;
        auto [kind, message] = rig.CallFails("/api/block/0");
        EXPECT_EQ(kind, c.kind) << c.path;
        // An empty message in the table means that only the kind is checked.
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
    // Covers all the cases together: the cookie is read and checked before a request goes out.
    EXPECT_TRUE(rig.node.Requests().empty());
}

TEST(CoreClientRequest, PathReplacesTheBasePath) {
    // The base path "/node/" must vanish from the target: the node sees "/api/block/0", not
    // "/node/api/block/0".
    Rig rig("tok", "/node/");
    rig.node.Route("/api/block/0", Reply(200, "{}"));
    rig.Call("/api/block/0");
    ASSERT_EQ(rig.node.Requests().size(), 1u);
    EXPECT_EQ(rig.node.Requests()[0].Target, "/api/block/0");
    // A malformed URL is refused by the constructor, before any call is made.
    EXPECT_EQ(Failure([] {
                  host::Options o;
                  o.ApiUrl = "not a url";
                  CoreClient c(o);
              }).first,
              "UriFormatException");
}

// ---------------------------------------------------------------- replies

TEST(CoreClientReply, StatusAndBodyRules) {
    Rig rig;
    // An error status keeps its body, unchanged, as the message, even when it is empty. A success
    // status with no JSON in the body is a parse error; status 0 marks those rows, where no status
    // is compared.
    struct {
        JsonNode reply;
        std::string kind, message;
        int status;
    } cases[] = {
        {Reply(401, "unauthorized"), "ApiException", "unauthorized", 401},
        {Reply(500, ""), "ApiException", "", 500},
        {Reply(409, "stale \"template\""), "ApiException", "stale \"template\"", 409},
        {Reply(200, ""), "JsonReaderException", "", 0},
        {Reply(200, "x"), "JsonReaderException", "", 0},
        {Reply(204, ""), "JsonReaderException", "", 0},
    };
    for (auto& c : cases) {
        rig.node.Route("/r", c.reply);
        CoreClient client(rig.options);
        // Catches by type instead of using Failure, because the status is read from the
        // ApiException itself.
        try {
            Await(CallText(client, "/r", std::nullopt, {}));
            ADD_FAILURE() << "no error for " << c.reply.ToJson();
        } catch (const ApiException& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.message(), c.message);
            // Fails when a row meant to be a JSON error ends up as an API error.
            EXPECT_EQ(c.kind, "ApiException");
        } catch (const JsonException& e) {
            // The handler takes the base type, so the exact kind is checked by name.
            EXPECT_EQ(KindName(e), c.kind) << c.reply.ToJson();
        }
    }
}

TEST(CoreClientReply, RedirectIsNotFollowed) {
    Rig rig;
    JsonNode redirect = Reply(302, "moved");
    // Extra headers are a list of pairs, each an array of name and value.
    JsonNode headers = JsonNode::Array();
    JsonNode location = JsonNode::Array();
    location.Add("Location");
    location.Add("/api/block/1");
    headers.Add(location);
    redirect.Set("headers", headers);
    rig.node.Route("/api/block/0", redirect);
    // The target would answer with a valid document, so a client that followed the redirect would
    // succeed and the checks below would fail.
    rig.node.Route("/api/block/1", Reply(200, "{}"));
    auto [kind, message] = rig.CallFails("/api/block/0");
    EXPECT_EQ(kind, "ApiException");
    EXPECT_EQ(message, "moved");
    EXPECT_EQ(rig.node.Requests().size(), 1u);
}

TEST(CoreClientReply, EveryFramingGivesTheSameDocument) {
    Rig rig;
    const std::string body = R"({"a":[1,2,3],"b":"\u00e9"})";
    JsonNode chunked = Reply(200, body, "chunked");
    JsonNode pieces = JsonNode::Array();
    // Chunks of five bytes, one byte and the rest put the borders inside the document, so the
    // parts have to be joined before parsing.
    pieces.Add(body.substr(0, 5));
    pieces.Add(body.substr(5, 1));
    pieces.Add(body.substr(6));
    chunked.Set("chunks", pieces);
    // The end of the body is known from its length, from the last chunk or from the closing
    // connection.
    for (JsonNode reply : {Reply(200, body, "length"), chunked, Reply(200, body, "close")}) {
        rig.node.Route("/r", reply);
        EXPECT_EQ(rig.Call("/r"), body) << reply.ToJson();
    }
}

TEST(CoreClientReply, TransportFailures) {
    Rig rig;
    JsonNode drop = Reply(200, R"({"long":"reply"})");
    // The node breaks off inside the body. That has to be reported as a transport error, not as
    // bad JSON.
    drop.Set("drop_after", 5);
    rig.node.Route("/drop", drop);
    EXPECT_EQ(rig.CallFails("/drop"), (std::pair<std::string, std::string>{"IOException", "The response ended prematurely."}));

    // The two quotes bring the body to 8 MiB plus 2 bytes. It is valid JSON, so nothing but its
    // size can make the call fail.
    rig.node.Route("/big", Reply(200, "\"" + std::string(8 * 1024 * 1024, 'x') + "\""));
    EXPECT_EQ(rig.CallFails("/big").first, "HttpRequestException");

    // A port where nothing listens: the listener of a node that has gone.
    std::string closed;
    {
        // The peer lives just long enough to be given a port. Once it is destroyed, connecting
        // there is refused.
        NodePeer gone;
        closed = gone.Url();
    }
    rig.options.ApiUrl = closed;
    auto [kind, message] = rig.CallFails("/api/block/0");
    EXPECT_EQ(kind, "HttpRequestException");
    EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
    // An error code printed as such reads like "system:111"; the message must carry the text in
    // its place.
    EXPECT_EQ(message.find("system:"), std::string::npos) << message;
}

TEST(CoreClientReply, DeadlineIsAnOrdinaryFailureWhileTheTokenStands) {
    const std::string kTimedOut = "The request was canceled due to the configured time-out of 0.3 seconds elapsing.";
    Rig rig;
    JsonNode stall = Reply(200, "{}");
    // Far longer than the deadline set below, so the deadline is what ends the call.
    stall.Set("stall", 30);
    rig.node.Route("/stall", stall);
    rig.settings.CallTimeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto [kind, message] = rig.CallFails("/stall");
    // The same kind as a cancelled run, so only the message tells a time-out from a cancel.
    EXPECT_EQ(kind, "OperationCanceledException");
    EXPECT_EQ(message, kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "hang guard";

    // The deadline is for the whole call: a body that keeps trickling in (a
    // byte every 0.1 s, 4 s in all) does not hold it off.
    const std::string body = R"({"hash":")" + std::string(29, 'a') + R"("})";
    // Ties the body to the timing in the comment above: 40 bytes at 0.1 s each take 4 s.
    ASSERT_EQ(body.size(), 40u);
    JsonNode drip = Reply(200, body);
    drip.Set("drip", 0.1);
    rig.node.Route("/drip", drip);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.CallFails("/drip"),
              (std::pair<std::string, std::string>{"OperationCanceledException", kTimedOut}));
    // Well under the 4 s the whole body needs. A limit that started again with each byte would let
    // the call finish and fail the check above.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // The run's cancel during the same stall says so instead.
    rig.settings.CallTimeout = std::chrono::seconds(60);
    CancellationSource source;
    std::thread cancel([&] {
        // The first stalled call already counts as one, so two means that the new request has
        // reached the node and the cancel hits it in flight.
        rig.node.WaitFor([&] { return rig.node.CountTo("/stall") == 2; });
        source.Cancel();
    });
    auto cancelled = rig.CallFails("/stall", source.Token());
    // The thread uses the source and the rig by reference and must end before they do.
    cancel.join();
    EXPECT_EQ(cancelled, (std::pair<std::string, std::string>{"OperationCanceledException", "The operation was canceled."}));
}

// ---------------------------------------------------------------- event stream

std::vector<std::string> Split(const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    // Copies each line out of the view, so the result does not depend on the splitter's buffer.
    LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
    for (auto& p : pieces) splitter.Feed(p);
    // Delivers a last line that has no terminator: "last" gives one line, while "a\nb\n" gets no
    // empty line added.
    splitter.Finish();
    return lines;
}

TEST(EventStreamSplitter, EveryTerminatorAtEverySplitPoint) {
    // LF, CR and CR LF each end one line, so "a\r\rb" holds an empty line and "a\r\nb" does not.
    struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"last", {"last"}},
        {"", {}},
        {"\n", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Split({c.text}), c.lines) << c.text;
        // The cuts run from 0 to the full size, so an empty first or last piece is tried as well.
        // The hardest cut falls between CR and LF: the LF that opens the next piece must not
        // produce an empty line.
        for (size_t cut = 0; cut <= c.text.size(); ++cut)
            EXPECT_EQ(Split({c.text.substr(0, cut), c.text.substr(cut)}), c.lines) << c.text << " cut at " << cut;
    }
}

TEST(EventStreamSplitter, LongLinesKeepOnlyTheirStart) {
    // The 10 MiB line is still open when the first piece ends; its line feed is the first byte of
    // the second.
    std::vector<std::string> lines =
        Split({"data:" + std::string(10 * 1024 * 1024, 'x'), "\nevent: new_block\n"});
    ASSERT_EQ(lines.size(), 2u);
    // The excess is dropped and not turned into further lines, and the line after it arrives
    // whole.
    EXPECT_EQ(lines[0].size(), LineSplitter::kLineKeep);
    EXPECT_EQ(lines[0].substr(0, 5), "data:");
    EXPECT_EQ(lines[1], "event: new_block");
}

int Events(const std::vector<std::string>& pieces) {
    int events = 0;
    EventStreamReader reader([&] { ++events; });
    for (auto& p : pieces) reader.Feed(p);
    reader.Finish();
    return events;
}

TEST(EventStreamReader, NamesAndDataLines) {
    // Each data line counts as an event when the name in force is one of the block or connection
    // names; a blank line neither fires an event nor clears the name. So "event: new_block",
    // "data: x", a blank line and "data: y" make two. Blanks around the name are trimmed, and a
    // bare "data" without a colon does not count.
    struct {
        const char* name;
        std::string text;
        int events;
    } cases[] = {
        {"name kept over blank lines", "event: new_block\ndata: x\n\ndata: y\n", 2},
        {"capitals do not match", "event: NEW_BLOCK\ndata: x\n", 0},
        {"no blank after the colon", "event:mined_block\ndata:\n", 1},
        {"connected", "event:  connected \r\ndata\r\ndata: 1\r\n", 1},
        {"data before any event", "data: x\nevent: new_block\n", 0},
        {"comments, ids and retry are ignored", ": hi\nid: 7\nretry: 10\nevent: new_block\n:x\nid\ndata: z", 1},
        {"a later event line replaces the name", "event: new_block\nevent: other\ndata: x\n", 0},
        {"event alone clears the name", "event: new_block\nevent:\ndata: x\n", 0},
        {"a UTF-8 byte-order mark", "\xEF\xBB\xBF" "event: new_block\ndata: x\n", 1},
        {"a lone CR ends lines", "event: new_block\rdata: a\rdata: b", 2},
    };
    for (const auto& c : cases) {
        // Fed whole first and then in two pieces at every cut, which also splits the byte-order
        // mark, the field names and the CR LF pairs.
        EXPECT_EQ(Events({c.text}), c.events) << c.name;
        for (size_t cut = 0; cut <= c.text.size(); ++cut)
            EXPECT_EQ(Events({c.text.substr(0, cut), c.text.substr(cut)}), c.events) << c.name << " cut at " << cut;
    }
}

// Runs Events on its own thread until the test ends it.
struct StreamRig {
    // The client is built from the options here, so a test must set the URL and the cookie path
    // before creating the rig. The thread starts in the body, after all the members it uses exist.
    explicit StreamRig(Rig& rig) : client(rig.options) {
        thread = std::thread([this] {
            asio::io_context io;
            asio::co_spawn(io, client.Events([this] { ++events; }, source.Token()), [this](std::exception_ptr e) {
                // Written on the stream thread without a lock. Tests read it after Stop, whose
                // join makes the write visible.
                outcome = e ? KindName(e) : "none";
            });
            io.run();
        });
    }
    ~StreamRig() { Stop(); }
    // Can be called twice, by the test and again by the destructor: the second call finds nothing
    // left to join.
    void Stop() {
        source.Cancel();
        if (thread.joinable()) thread.join();
    }
    std::vector<std::string> SseLines() const {
        std::vector<std::string> lines;
        for (auto& l : console.Out())
            if (l.rfind("SSE", 0) == 0) lines.push_back(l);
        return lines;
    }

    ConsoleCapture console;
    CancellationSource source;
    CoreClient client;
    // Atomic because the stream thread counts while the test thread polls.
    std::atomic<int> events{0};
    std::string outcome;
    std::thread thread;
};

TEST(CoreClientEvents, EventsOverChunksAndReconnection) {
    Rig rig;
    auto stream = std::make_unique<StreamRig>(rig);
    // The stream must be open before the node sends, or the events would have no connection to go
    // to.
    ASSERT_TRUE(rig.node.WaitFor([&] { return rig.node.EventsOpened() == 1; }));
    // The pieces cut the event name and the CR LF pair. Two data lines under one name make two
    // events.
    rig.node.Event({"event: new", "_block\r", "\ndata: 1\n\n", "data: 2\n"});
    ASSERT_TRUE(rig.node.WaitFor([&] { return stream->events == 2; }));
    // A clean end: a new connection about a second later, without a line;
    // the name of the old connection does not carry over.
    rig.dir.Write("api.cookie", "rewritten");
    const auto ended = std::chrono::steady_clock::now();
    rig.node.EndEvents();
    ASSERT_TRUE(rig.node.WaitFor([&] { return rig.node.EventsOpened() == 2; }));
    // Slightly less than the one-second pause, to leave room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(900));
    // No name has been set on this connection, so this line must not count. The next one brings
    // its own name, which takes the total from 2 to 3.
    rig.node.Event({"data: 3\n"});
    rig.node.Event({"event: connected\ndata: 4\n"});
    ASSERT_TRUE(rig.node.WaitFor([&] { return stream->events == 3; }));
    EXPECT_TRUE(stream->SseLines().empty());
    auto requests = rig.node.RequestsTo("/api/events");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Header(requests[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(Header(requests[1], "Authorization"), "Bearer rewritten");
    EXPECT_EQ(requests[1].Method, "GET");
    // Cancelling a stream that waits for data ends the task as cancelled.
    stream->Stop();
    EXPECT_EQ(stream->outcome, "OperationCanceledException");
}

TEST(CoreClientEvents, FailuresPrintOneLineAnAttempt) {
    Rig rig;
    JsonNode unavailable = Reply(503, "busy");
    unavailable.Set("events", true);
    rig.node.Route("/api/events", unavailable);
    {
        // The inner scope stops this stream before the route is changed for the next one.
        StreamRig stream(rig);
        // A second line shows that the stream tries again after an error status.
        ASSERT_TRUE(rig.node.WaitFor([&] { return stream.SseLines().size() >= 2; }));
        EXPECT_EQ(stream.SseLines()[0],
                  "SSE waiting: Response status code does not indicate success: 503 (Service Unavailable).");
    }
    // An unknown status without a phrase (a known one gets its standard phrase).
    JsonNode bare = Reply(590, "");
    // With neither a sent phrase nor a standard one, the message ends at the number, without empty
    // brackets.
    bare.Set("reason", nullptr);
    rig.node.Route("/api/events", bare);
    {
        StreamRig stream(rig);
        ASSERT_TRUE(rig.node.WaitFor([&] { return !stream.SseLines().empty(); }));
        EXPECT_EQ(stream.SseLines()[0], "SSE waiting: Response status code does not indicate success: 590.");
    }
    // A node that is down: one line per attempt, about a second apart.
    std::string closed;
    {
        NodePeer gone;
        closed = gone.Url();
    }
    // Has to come before the stream is created, since the client takes its address from the
    // options at that point.
    rig.options.ApiUrl = closed;
    StreamRig stream(rig);
    const auto start = std::chrono::steady_clock::now();
    // The node is used here only for its polling helper; the stream is connecting to the closed
    // port.
    ASSERT_TRUE(rig.node.WaitFor([&] { return stream.SseLines().size() >= 3; }));
    // Three lines enclose two pauses of about a second, and 1900 ms leaves some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    auto lines = stream.SseLines();
    EXPECT_EQ(lines[0].rfind("SSE waiting: Connection refused", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], lines[0]);
    // Cancelled between attempts, the task ends as cancelled.
    stream.Stop();
    EXPECT_EQ(stream.outcome, "OperationCanceledException");
}

}  // namespace
}  // namespace quorvane::net

namespace quorvane::net {
namespace {

using quorvane::testing::TestCa;

// Arguments that make the scripted node serve HTTPS with the named certificate and the key that
// belongs to it.
std::vector<std::string> Server(const TestCa& ca, const std::string& name) {
    return {"--cert", ca.Cert(name), "--key", ca.Key(name)};
}

// Installs a test authority for the length of a scope. The setting is global, so the destructor
// resets it and later connections use the system's store again.
struct Authority {
    explicit Authority(const std::string& pem) { tls::SetTestAuthority(pem); }
    ~Authority() { tls::SetTestAuthority(std::nullopt); }
};

// Takes the host apart from the port, so the same node can be called by name and by address.
std::pair<std::string, std::string> HttpsCall(NodePeer& node, const std::string& host, const std::string& cookie) {
    host::Options options;
    options.ApiUrl = "https://" + host + ":" + std::to_string(node.Port());
    options.CookiePath = cookie;
    return Failure([&] {
        CoreClient client(options);
        Await(CallText(client, "/api/block/0", std::nullopt, {}));
    });
}

TEST(CoreClientHttps, TheNodeIsVerifiedBeforeAnyRequestByte) {
    TestCa ca;
    TempDir dir;
    const std::string cookie = dir.Write("api.cookie", "tok");
    {
        Authority authority(ca.Ca());
        NodePeer good(Server(ca, "localhost"));
        good.Route("/api/block/0", Reply(200, R"({"hash":"x"})"));
        // The one certificate is accepted for the host name and for the loopback address.
        EXPECT_EQ(HttpsCall(good, "localhost", cookie).first, "none");
        EXPECT_EQ(HttpsCall(good, "127.0.0.1", cookie).first, "none");
        EXPECT_EQ(good.Requests().size(), 2u);
        EXPECT_EQ(Header(good.Requests()[0], "Host"), "localhost:" + std::to_string(good.Port()));

        // The authority is still installed and the URL is the one that worked above, so the
        // certificate alone accounts for each failure.
        for (const char* name : {"wrongname", "selfsigned", "expired"}) {
            NodePeer bad(Server(ca, name));
            auto [kind, message] = HttpsCall(bad, "localhost", cookie);
            EXPECT_EQ(kind, "HttpRequestException") << name;
            EXPECT_EQ(message.rfind("The SSL connection could not be established: ", 0), 0u) << message;
            // A request would carry the cookie, so the handshake has to fail before the node
            // receives one.
            EXPECT_TRUE(bad.Requests().empty()) << name;
        }
    }
    // Without the test authority the system's store does not know the node.
    NodePeer good(Server(ca, "localhost"));
    EXPECT_EQ(HttpsCall(good, "localhost", cookie).first, "HttpRequestException");
    EXPECT_TRUE(good.Requests().empty());
}

}  // namespace
}  // namespace quorvane::net
