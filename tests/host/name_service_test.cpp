// The address name lookup against a scripted HTTPS name service on loopback
// (tests/peers/names.py) with a test CA made by the openssl CLI. The built-in
// host is mapped to the peer through the resolver seam; SNI, the Host header
// and the certificate check keep the built-in name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/tls.hpp"
#include "host/address.hpp"
#include "host/json.hpp"
#include "host/name_service.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/test_support.hpp"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Bounds waits that ought to end much sooner. A wait returns as soon as its condition holds, so a
// passing run does not pay for the length, and it is twice the 60 s attempt limit set in SetUp.
constexpr auto kHangGuard = 120s;
// The message expected when the service did answer but the answer cannot be used. Failures that
// lead to a retry show up as waiting lines instead.
const std::string kUnavailable = "Address name service unavailable";
const std::string kAddress = "QmRigSevenPayoutAddress123";

// One names.py process with its script.
class NamePeer {
public:
    // Args runs while peer_ is being initialised and already writes into dir_, so dir_ has to stay
    // declared before peer_. The leaf picks the certificate the peer presents; an empty leaf
    // starts it without TLS.
    NamePeer(const quorvane::testing::TestCa& ca, const std::vector<JsonNode>& cues, const std::string& leaf = "localhost")
        : peer_("names.py", Args(ca, cues, leaf)) {}
    uint16_t Port() const { return static_cast<uint16_t>(peer_.Port()); }

    // The request heads received so far, in order. The peer prints a head
    // before it answers, but its line may reach us after the answer: wait
    // for the requests a test expects before looking.
    std::vector<std::string> Requests() const { return Heads(peer_.Lines()); }
    // The predicate counts the heads afresh from all lines so far. More requests than asked for
    // also satisfy it, so an exact number has to be checked through Requests.
    bool WaitForRequests(size_t count) const {
        return peer_.WaitFor([count](const std::vector<std::string>& lines) { return Heads(lines).size() >= count; },
                             kHangGuard);
    }

private:
    std::vector<std::string> Args(const quorvane::testing::TestCa& ca, const std::vector<JsonNode>& cues,
                                  const std::string& leaf) {
        // The script is a JSON array holding the cues in the order given.
        JsonNode script = JsonNode::Array();
        for (const JsonNode& cue : cues) script.Add(cue);
        std::vector<std::string> args = {"--script", dir_.Write("script.json", script.ToJson())};
        if (leaf.empty())
            args.push_back("--plain");
        else
            args.insert(args.end(), {"--cert", ca.Cert(leaf), "--key", ca.Key(leaf)});
        return args;
    }
    // A head follows the 8 characters of "REQUEST " as a JSON string, which keeps its CR LF pairs
    // escaped and so the whole head on one output line. Parsing the string restores the real line
    // breaks; lines without the prefix are skipped.
    static std::vector<std::string> Heads(const std::vector<std::string>& lines) {
        std::vector<std::string> heads;
        for (const std::string& line : lines)
            if (line.rfind("REQUEST ", 0) == 0)
                heads.push_back(JsonDocument::Parse(line.substr(8)).Root().GetStringValue());
        return heads;
    }

    quorvane::testing::TempDir dir_;  // before the peer, which reads the script
    quorvane::testing::PeerProcess peer_;
};

// Status and body are set in every cue, the body as an empty string if none is given. Other keys,
// such as "framing", "length", "stall" or "end", are added through With.
JsonNode Cue(int status, std::string body = {}) {
    JsonNode cue = JsonNode::Object();
    cue.Set("status", status);
    cue.Set("body", std::move(body));
    return cue;
}

// Takes the cue by value and returns the changed one, so calls can be nested to set several keys,
// as the chunked body that is cut short does.
JsonNode With(JsonNode cue, std::string_view key, JsonNode value) {
    cue.Set(key, std::move(value));
    return cue;
}

// Builds a list of name and value pairs with a single entry, [["Location", url]], for the
// "headers" key of a cue.
JsonNode Location(std::string url) {
    JsonNode header = JsonNode::Array();
    header.Add("Location");
    header.Add(std::move(url));
    JsonNode headers = JsonNode::Array();
    headers.Add(std::move(header));
    return headers;
}

// With its defaults this is the body that makes a lookup of $rig.seven succeed. Both values go
// through JsonString, so they arrive quoted and escaped.
std::string Answer(const std::string& handle = "rig.seven", const std::string& address = kAddress) {
    return "{\"handle\":" + JsonString(handle) + ",\"address\":" + JsonString(address) + "}";
}

// ADDRESS lines as they are printed, with a wait for the next one.
class Lines {
public:
    Lines() {
        // Lookups print from their own thread while the test reads, hence the lock around the
        // list. Only standard output is kept; text for other streams is dropped.
        Console::SetSink([this](Stream stream, std::string_view text) {
            if (stream != Stream::Out) return;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
            changed_.notify_all();
        });
    }
    // The sink captures this object, so it must be taken out before the members go.
    ~Lines() { Console::SetSink({}); }
    std::vector<std::string> All() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Counts the lines since the last Clear, including those printed before the call. Returns
    // false if the guard runs out first.
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return lines_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A lookup's end: the address, or the kind and message of its error.
struct Outcome {
    // A success fills only the address; a failure leaves it empty and fills the kind and message.
    // Tests can therefore tell the two apart by comparing plain strings.
    std::string address;
    std::string kind;
    std::string message;
};

// Tests change process-wide state: the name service seam, the trusted test authority and the
// console sink. SetUp saves the seam and TearDown puts it back, so a resolver or time limit set in
// one test does not reach the next. The certificates are made once for the whole suite.
class NameServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new quorvane::testing::TestCa({std::string(kNameServiceHost)}); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        // The copy has to be taken before the limits below are changed, or TearDown would restore
        // the test's values.
        saved_ = NameServiceSeam();
        tls::SetTestAuthority(certs_->Ca());
        // Generous limits: a loaded machine must never strike them by accident.
        NameServiceSeam().AttemptTimeout = 60s;
        // Short, so that a lookup that fails and then succeeds ends quickly. Tests that must stay
        // inside the retry wait raise it to an hour.
        NameServiceSeam().RetryDelay = 10ms;
    }
    void TearDown() override {
        NameServiceSeam() = saved_;
        tls::SetTestAuthority(std::nullopt);
    }

    // Resolves the built-in host to the ports in turn (the last repeats),
    // recording what was asked.
    void MapTo(std::vector<uint16_t> ports) {
        // The counter, list and mutex are shared with the resolver, which lives on in the seam
        // after MapTo returns and is called during a lookup on another thread. Each MapTo starts
        // them anew, so asked_ covers only the lookups since the latest call.
        auto calls = std::make_shared<std::atomic<size_t>>(0);
        asked_ = std::make_shared<std::vector<std::string>>();
        auto asked = asked_;
        auto mutex = std::make_shared<std::mutex>();
        NameServiceSeam().Resolve = [ports, calls, asked, mutex](const std::string& host, uint16_t port) {
            {
                std::lock_guard lock(*mutex);
                asked->push_back(host + ":" + std::to_string(port));
            }
            // The index stops at the last port: with two ports, calls 0, 1 and 2 give the first,
            // the second and the second again. The list must not be empty, as size() - 1 would
            // wrap around.
            const size_t i = std::min(calls->fetch_add(1), ports.size() - 1);
            return std::vector<tcp::endpoint>{{boost::asio::ip::make_address("127.0.0.1"), ports[i]}};
        };
    }

    // Starts the lookup on a thread of its own; Finish waits for it.
    void Start(std::string address) {
        // A new source for each run, so a cancel from an earlier lookup in the same test does not
        // carry over. The token is taken before the thread starts.
        source_ = std::make_unique<CancellationSource>();
        run_ = std::async(std::launch::async, [this, address, token = source_->Token()] {
            Outcome outcome;
            try {
                outcome.address = ResolvePayoutAddress(address, token);
            } catch (const Exception& e) {
                // The kind is kept as text, so an expected cancellation or refusal is compared
                // like any other value. An exception of another type is not caught here and comes
                // out of get() in Finish.
                outcome.kind = e.kind();
                outcome.message = e.message();
            }
            return outcome;
        });
    }
    Outcome Finish() {
        // get() has no time limit of its own. If the guard runs out, the failure is recorded and
        // the lookup cancelled first, which gives it a way to end.
        if (run_.wait_for(kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "the lookup did not end";
            source_->Cancel();
        }
        return run_.get();
    }
    Outcome Lookup(std::string address) {
        Start(std::move(address));
        return Finish();
    }
    // Waits for the first line, then cancels the run in the retry wait.
    Outcome FirstLineThenCancel(const std::string& address) {
        // With an hour between attempts the lookup stays in the wait after its first failure, so
        // no second attempt can add a line before the cancel.
        NameServiceSeam().RetryDelay = 3600s;
        Start(address);
        // EXPECT rather than ASSERT: the function returns a value, and the cancel must still
        // happen when no line came.
        EXPECT_TRUE(lines_.WaitFor(1));
        source_->Cancel();
        return Finish();
    }

    static quorvane::testing::TestCa* certs_;
    NameServiceSettings saved_;
    Lines lines_;
    std::unique_ptr<CancellationSource> source_;
    // Destroying a future from std::async waits for its task. Declared after lines_, it is
    // destroyed first, so a lookup still running cannot print into a dead list.
    std::future<Outcome> run_;
    std::shared_ptr<std::vector<std::string>> asked_;
};

quorvane::testing::TestCa* NameServiceTest::certs_ = nullptr;

TEST_F(NameServiceTest, SendsOneBareGetAndPrintsTheAddress) {
    NamePeer peer(*certs_, {Cue(200, Answer())});
    MapTo({peer.Port()});
    // The blanks, the @ and the capitals are all gone from what follows: the request carries
    // rig.seven and the printed line shows it with a $.
    Outcome o = Lookup("  @Rig.Seven ");
    EXPECT_EQ(o.message, "");
    EXPECT_EQ(o.address, kAddress);
    EXPECT_EQ(lines_.All(), std::vector<std::string>{"ADDRESS $rig.seven -> " + kAddress});
    ASSERT_TRUE(peer.WaitForRequests(1));
    // The whole head is compared, so an added header such as User-Agent or Accept would fail here.
    EXPECT_EQ(peer.Requests(),
              std::vector<std::string>{"GET /api/v1/resolve/rig.seven HTTP/1.1\r\nHost: names.quorvane.example\r\n\r\n"});
    // The lookup still asks for the built-in host on port 443; only the endpoint returned by MapTo
    // leads to the peer's port.
    EXPECT_EQ(*asked_, std::vector<std::string>{"names.quorvane.example:443"});
}

// A name of dots is sent as it is, never normalised into another path.
TEST_F(NameServiceTest, DotNamesAreSentVerbatim) {
    // Under the usual path rules /api/v1/resolve/.. would shrink to /api/v1/, a different
    // resource. The peer's answer names the handle "..", which must match what was asked.
    NamePeer peer(*certs_, {Cue(200, Answer("..", "Qdots"))});
    MapTo({peer.Port()});
    EXPECT_EQ(Lookup("$..").address, "Qdots");
    ASSERT_TRUE(peer.WaitForRequests(1));
    EXPECT_EQ(peer.Requests(),
              std::vector<std::string>{"GET /api/v1/resolve/.. HTTP/1.1\r\nHost: names.quorvane.example\r\n\r\n"});
    EXPECT_EQ(lines_.All(), std::vector<std::string>{"ADDRESS $.. -> Qdots"});
}

// An answer of these kinds ends the lookup at once, for good or ill, without a waiting line. A 404
// has a message of its own, whether or not it declares a body; the other refusals share
// kUnavailable. Server errors are different and are retried, as ServiceFailuresAreWaitedOut shows.
TEST_F(NameServiceTest, FinalAnswers) {
    const std::string dup = "{\"handle\":\"rig.seven\",\"address\":\"Qone\",\"address\":\"Qtwo\"}";
    struct {
        const char* what;
        JsonNode cue;
        std::string address, message;
    } cases[] = {
        {"a duplicate address: the last counts", Cue(200, dup), "Qtwo", ""},
        {"other members are ignored", Cue(200, "{\"x\":[1,{}],\"address\":\"Q1\",\"handle\":\"rig.seven\"}"), "Q1", ""},
        {"the handle's case differs", Cue(200, Answer("Rig.Seven")), "", kUnavailable},
        {"404", Cue(404, "nope"), "", "Address name not found"},
        {"404 that declares a huge body", With(Cue(404), "length", 1000000000), "", "Address name not found"},
        {"301 is not followed", With(Cue(301), "headers", Location("https://127.0.0.1/")), "", kUnavailable},
        {"204", Cue(204), "", kUnavailable},
        {"400", Cue(400, Answer()), "", kUnavailable},
        {"200 with an empty body", Cue(200), "", kUnavailable},
    };
    // Each case gets a fresh peer, so its script starts at the first cue. The lines are not
    // cleared in between, which lets the check after the loop cover all cases together.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        NamePeer peer(*certs_, {c.cue, Cue(200, "{\"handle\":\"rig.seven\",\"address\":\"Qwrong\"}")});
        MapTo({peer.Port()});
        Outcome o = Lookup("$rig.seven");
        EXPECT_EQ(o.address, c.address);
        EXPECT_EQ(o.message, c.message);
        if (!c.message.empty()) {
            EXPECT_EQ(o.kind, "ArgumentException");
        }
        // One request only: a second would have got the "Qwrong" answer.
        EXPECT_TRUE(peer.WaitForRequests(1));
    }
    // Only the successes printed, one line each.
    EXPECT_EQ(lines_.All(), (std::vector<std::string>{"ADDRESS $rig.seven -> Qtwo", "ADDRESS $rig.seven -> Q1"}));
}

// Nested(64) puts 63 arrays inside the root object, 64 levels in all, and Nested(65) one more. The
// depth must be at least 2, since 1 would leave "x" without a value.
std::string Nested(int depth) {
    // The root object is the first level.
    return "{\"handle\":\"rig.seven\",\"address\":\"Qdeep\",\"x\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

TEST_F(NameServiceTest, BodyLimitAndJsonChecks) {
    std::string full = Answer();
    full.resize(16384, ' ');
    const std::string over = full + " ";
    struct {
        const char* what;
        JsonNode cue;
        std::string address;
    } cases[] = {
        {"16384 bytes", Cue(200, full), kAddress},
        {"16384 bytes chunked", With(Cue(200, full), "framing", "chunked"), kAddress},
        {"16384 bytes to the end of the connection", With(Cue(200, full), "framing", "close"), kAddress},
        {"16385 bytes", Cue(200, over), ""},
        {"16385 bytes chunked", With(Cue(200, over), "framing", "chunked"), ""},
        {"16385 bytes to the end of the connection", With(Cue(200, over), "framing", "close"), ""},
        {"a megabyte", Cue(200, std::string(1 << 20, ' ')), ""},
        // Exactly the buffer's 16385 bytes of a declared gigabyte, then silence:
        // refused once the buffer is full, not waited on.
        {"16385 bytes of a declared gigabyte, then a stall",
         With(With(Cue(200, std::string(32770, ' ')), "length", 1000000000), "stall", "body"), ""},
        {"nesting of 64", Cue(200, Nested(64)), "Qdeep"},
        {"nesting of 65", Cue(200, Nested(65)), ""},
        {"not JSON", Cue(200, "{\"handle\":\"rig.seven\",\"address\":\"Q1\""), ""},
        {"a trailing comma", Cue(200, "{\"handle\":\"rig.seven\",\"address\":\"Q1\",}"), ""},
        {"an array root", Cue(200, "[" + Answer() + "]"), ""},
        {"no handle", Cue(200, "{\"address\":\"Q1\"}"), ""},
        {"an empty address", Cue(200, Answer("rig.seven", "")), ""},
        {"an address outside base58", Cue(200, Answer("rig.seven", "0")), ""},
        {"a number address", Cue(200, "{\"handle\":\"rig.seven\",\"address\":12}"), ""},
        {"a null handle", Cue(200, "{\"handle\":null,\"address\":\"Q1\"}"), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        NamePeer peer(*certs_, {c.cue});
        MapTo({peer.Port()});
        Outcome o = Lookup("$rig.seven");
        EXPECT_EQ(o.address, c.address);
        EXPECT_EQ(o.message, c.address.empty() ? kUnavailable : "");
    }
    // Every answer was final: none was waited out and tried again.
    for (const std::string& line : lines_.All()) EXPECT_EQ(line.rfind("ADDRESS waiting", 0), std::string::npos) << line;
}

TEST_F(NameServiceTest, ServiceFailuresAreWaitedOut) {
    // Three server errors, then a good answer: three waiting lines, the address line and four
    // requests. The 10 ms delay from SetUp keeps the three waits short.
    NamePeer peer(*certs_, {Cue(503, "busy"), Cue(503), With(Cue(500), "length", 1000000000), Cue(200, Answer())});
    MapTo({peer.Port()});
    Outcome o = Lookup("$rig.seven");
    EXPECT_EQ(o.address, kAddress);
    EXPECT_EQ(lines_.All(),
              (std::vector<std::string>{"ADDRESS waiting reason=service", "ADDRESS waiting reason=service",
                                        "ADDRESS waiting reason=service", "ADDRESS $rig.seven -> " + kAddress}));
    EXPECT_TRUE(peer.WaitForRequests(4));
}

// Each failure prints one waiting line; a cancel in the wait that follows ends
// the lookup with a cancellation and no further line.
TEST_F(NameServiceTest, TransportFailuresWaitForTheNetwork) {
    NamePeer otherCa(*certs_, {Cue(200, Answer())}, "selfsigned");
    NamePeer wrongName(*certs_, {Cue(200, Answer())}, "wrongname");
    NamePeer expired(*certs_, {Cue(200, Answer())}, "expired");
    // No cues are needed, because without TLS on the peer's side the lookup does not get as far as
    // a request.
    NamePeer plain(*certs_, {}, "");
    // Here and in the two peers below the status is a good 200, but the body does not arrive
    // whole. That counts as a network failure to wait out, not as a final bad answer.
    NamePeer reset(*certs_, {With(Cue(200, Answer()), "end", "reset")});
    NamePeer cut(*certs_, {With(Cue(200, Answer()), "end", "cut")});
    NamePeer chunkedCut(*certs_, {With(With(Cue(200, Answer()), "end", "cut"), "framing", "chunked")});
    uint16_t closed;
    {
        // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of
        // the block, which leaves a port number with no listener behind it.
        boost::asio::io_context io;
        tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed = acceptor.local_endpoint().port();
    }
    struct {
        const char* what;
        uint16_t port;
    } cases[] = {
        {"a leaf from another CA", otherCa.Port()}, {"a leaf for another name", wrongName.Port()},
        {"an expired leaf", expired.Port()},        {"plain TCP", plain.Port()},
        {"a reset in the body", reset.Port()},
        {"a body cut short", cut.Port()},           {"a chunked body cut short", chunkedCut.Port()},
        {"a closed port", closed},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the line from the case before would satisfy WaitFor(1), and the cancel
        // could come before this case's attempt has failed.
        lines_.Clear();
        MapTo({c.port});
        Outcome o = FirstLineThenCancel("$rig.seven");
        EXPECT_EQ(o.kind, "OperationCanceledException");
        EXPECT_EQ(lines_.All(), std::vector<std::string>{"ADDRESS waiting reason=network"});
    }
    // The certificate was refused before any request was sent.
    EXPECT_EQ(otherCa.Requests().size(), 0u);
    EXPECT_EQ(wrongName.Requests().size(), 0u);
    EXPECT_EQ(expired.Requests().size(), 0u);
}

TEST_F(NameServiceTest, FailingResolverWaitsForTheNetwork) {
    std::atomic<int> calls{0};
    NameServiceSeam().Resolve = [&calls](const std::string&, uint16_t) -> std::vector<tcp::endpoint> {
        ++calls;
        // A resolver error is reported with the same reason as a failed connection, and the lookup
        // waits instead of ending with the error.
        throw boost::system::system_error(boost::asio::error::host_not_found);
    };
    Outcome o = FirstLineThenCancel("$rig.seven");
    EXPECT_EQ(o.kind, "OperationCanceledException");
    EXPECT_EQ(lines_.All(), std::vector<std::string>{"ADDRESS waiting reason=network"});
    // The hour-long delay leaves room for one attempt only.
    EXPECT_EQ(calls, 1);
}

TEST_F(NameServiceTest, StallsStrikeTheDeadline) {
    // One peer stalls at the headers and the other in the body, to show that the attempt's time
    // limit covers both stages. The reason printed is timeout, not network.
    NamePeer headers(*certs_, {With(Cue(200, Answer()), "stall", "headers")});
    NamePeer body(*certs_, {With(Cue(200, Answer()), "stall", "body")});
    for (uint16_t port : {headers.Port(), body.Port()}) {
        lines_.Clear();
        MapTo({port});
        // Long enough for the request to go out on a loaded machine.
        NameServiceSeam().AttemptTimeout = 3s;
        Outcome o = FirstLineThenCancel("$rig.seven");
        EXPECT_EQ(o.kind, "OperationCanceledException");
        EXPECT_EQ(lines_.All(), std::vector<std::string>{"ADDRESS waiting reason=timeout"});
    }
    // The requests did arrive, so the limit struck while waiting for the answer and not while
    // connecting.
    EXPECT_TRUE(headers.WaitForRequests(1));
    EXPECT_TRUE(body.WaitForRequests(1));
}

// A resolver that hangs is left behind at the deadline; its late answer,
// which comes while the lookup waits, changes nothing.
TEST_F(NameServiceTest, HangingResolverIsLeftBehind) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false, returned = false;
    };
    // Shared with the resolver by value, because the lookup abandons that call and it may outlast
    // the test body's own variables.
    auto gate = std::make_shared<Gate>();
    NameServiceSeam().Resolve = [gate](const std::string&, uint16_t) {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
        // Set under the lock just before the return, so the test can wait until the late answer is
        // really on its way.
        gate->returned = true;
        gate->cv.notify_all();
        return std::vector<tcp::endpoint>{{boost::asio::ip::make_address("127.0.0.1"), 1}};
    };
    // No request has to go out here, so the limit can be much shorter than in the stall test.
    NameServiceSeam().AttemptTimeout = 300ms;
    // Keeps the lookup in its retry wait while the gate is opened; a second attempt would call the
    // resolver again.
    NameServiceSeam().RetryDelay = 3600s;
    Start("$rig.seven");
    ASSERT_TRUE(lines_.WaitFor(1));
    EXPECT_EQ(lines_.All(), std::vector<std::string>{"ADDRESS waiting reason=timeout"});
    {
        // The lock is held while the gate opens, and wait_for releases it so that the resolver can
        // wake, set returned and notify back on the same condition variable.
        std::unique_lock lock(gate->mutex);
        gate->open = true;
        gate->cv.notify_all();
        EXPECT_TRUE(gate->cv.wait_for(lock, kHangGuard, [&] { return gate->returned; }));
    }
    source_->Cancel();
    // Finish waits for the lookup's end, so the check after it would also catch a line printed
    // because of the late answer.
    EXPECT_EQ(Finish().kind, "OperationCanceledException");
    EXPECT_EQ(lines_.All(), std::vector<std::string>{"ADDRESS waiting reason=timeout"});
}

// A cancel while an attempt stalls is the run's cancellation, not a timeout.
TEST_F(NameServiceTest, CancelInAStalledAttempt) {
    NamePeer peer(*certs_, {With(Cue(200, Answer()), "stall", "headers")});
    MapTo({peer.Port()});
    Start("$rig.seven");
    // Waiting for the request puts the cancel inside the stalled attempt. The limit is still the
    // 60 s from SetUp, so a timeout is not expected to get in first.
    ASSERT_TRUE(peer.WaitForRequests(1));
    source_->Cancel();
    EXPECT_EQ(Finish().kind, "OperationCanceledException");
    EXPECT_TRUE(lines_.All().empty());
}

TEST_F(NameServiceTest, CancelledBeforeTheFirstAttempt) {
    std::atomic<int> calls{0};
    NameServiceSeam().Resolve = [&calls](const std::string&, uint16_t) {
        ++calls;
        return std::vector<tcp::endpoint>{};
    };
    // Cancelled before the call, which runs on the test's own thread. The resolver count of 0
    // shows that the token is checked before any attempt starts.
    CancellationSource source;
    source.Cancel();
    EXPECT_THROW(ResolvePayoutAddress("$rig.seven", source.Token()), OperationCanceledException);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(lines_.All().empty());
}

// Plain addresses and refused names never reach the network.
TEST_F(NameServiceTest, PlainAddressesNeedNoLookup) {
    // Acts as a tripwire: a call to the resolver fails the test by itself, even if the result
    // looks right.
    NameServiceSeam().Resolve = [](const std::string&, uint16_t) -> std::vector<tcp::endpoint> {
        ADD_FAILURE() << "resolved";
        return {};
    };
    EXPECT_EQ(ResolvePayoutAddress(" \tQabc123\n", {}), "Qabc123");
    // A $ with no name after it and a second $ inside the name are both refused by exception,
    // without a waiting line.
    EXPECT_THROW(ResolvePayoutAddress("$", {}), ArgumentException);
    EXPECT_THROW(ResolvePayoutAddress("$rig$seven", {}), ArgumentException);
    EXPECT_TRUE(lines_.All().empty());
}

}  // namespace
}  // namespace quorvane::host
