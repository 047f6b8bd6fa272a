// The solo submit task against the scripted node: the stale test, the reply
// rules and their counters, one request at a time.
#include <gtest/gtest.h>

#include "solo_fixture.hpp"

namespace quorvane::net {
namespace {

using namespace testing;

struct SubmitRig {
    SubmitRig() {
        host::MiningEnvironment env;
        env.clock = &clock;
        mining = std::make_unique<host::Mining>(host::Mining::Miners{cpu}, env);
        mining->Listen();
        options.ApiUrl = node.Url();
        options.CookiePath = dir.Write("api.cookie", "tok");
        client = std::make_unique<CoreClient>(options);
        thread = std::thread([this] {
            asio::io_context io;
            // The handler keeps the kind of the exception that ended the coroutine, or "none" for
            // a plain return. Once the coroutine is done the context has no work left, so io.run()
            // returns and the thread can be joined.
            asio::co_spawn(io, Solo::Submit(*client, *mining, source.Token()), [this](std::exception_ptr e) {
                outcome = e ? KindName(e) : "none";
            });
            io.run();
        });
    }
    // Without this join the members would go while the coroutine still uses them, and destroying a
    // joinable std::thread ends the process.
    ~SubmitRig() { Stop(); }
    // The worker thread writes `outcome`, so it is read after the join. A second call finds
    // nothing to join and returns the same text, which lets a test stop the rig before the
    // destructor does.
    std::string Stop() {
        source.Cancel();
        if (thread.joinable()) thread.join();
        return outcome;
    }

    host::Job Assign(uint8_t tip, bool fee = false, std::string id = "t") {
        Template t;
        t.tip = tip;
        return mining->Assign(id, t.TipHex(), t.Header(), Bytes(32, 9), fee, 0, 0, 0, false);
    }
    // Raises a solution and waits until the task has dealt with it, its closing
    // line included.
    void Find(uint64_t epoch, uint64_t nonce) {
        const int64_t before = Handled();
        cpu->Raise(epoch, nonce);
        if (!node.WaitFor([&] { return Handled() > before && Settled(); }))
            throw std::runtime_error("the submit task did not handle the solution");
    }
    // Every submitted solution has its closing line: the reply or the failure.
    // The task counts before it prints, so a counter alone does not say the line is there.
    bool Settled() const {
        size_t closed = 0;
        for (auto& l : Lines())
            if (l.rfind("SUBMIT epoch=", 0) != 0) ++closed;
        return closed == static_cast<size_t>(mining->Submitted.load());
    }
    // Solutions whose handling has ended: stale, or submitted and answered.
    int64_t Handled() const {
        return mining->Stale.load() + mining->Accepted.load() + mining->Dropped.load();
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (auto& l : console.Out())
            if (l.rfind("SUBMIT", 0) == 0 || l.rfind("ACCEPTED", 0) == 0 || l.rfind("DROPPED", 0) == 0)
                out.push_back(l);
        return out;
    }
    std::tuple<int64_t, int64_t, int64_t, int64_t> Counters() const {
        return {mining->Submitted.load(), mining->Accepted.load(), mining->Stale.load(), mining->Dropped.load()};
    }

    ConsoleCapture console;
    NodePeer node;
    TempDir dir;
    FakeClock clock;
    std::shared_ptr<FakeMiner> cpu = std::make_shared<FakeMiner>("CPU", 2);
    std::unique_ptr<host::Mining> mining;
    host::Options options;
    std::unique_ptr<CoreClient> client;
    CancellationSource source;
    std::thread thread;
    std::string outcome = "running";
};

TEST(SoloSubmit, AnAcceptedBlockClosesItsTip) {
    SubmitRig rig;
    rig.node.Route("/api/mining/submitblock", Reply(200, R"({"accepted":true})"));
    host::Job job = rig.Assign(1);
    // The largest 64-bit nonce: a signed integer or a double on the way to the body or the console
    // would change its digits.
    rig.Find(job.Epoch, 18446744073709551615u);
    auto requests = rig.node.RequestsTo("/api/mining/submitblock");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Body, R"({"template_id":"t","nonce":18446744073709551615})");
    EXPECT_EQ(rig.Lines(), (std::vector<std::string>{"SUBMIT epoch=1 nonce=18446744073709551615 fee=false",
                                                     "ACCEPTED epoch=1"}));
    // A second template on the same tip is closed too; a new tip opens again.
    host::Job same = rig.Assign(1);
    // Epochs 1 and 2 share the accepted tip, so both solutions end as stale without a request:
    // Submitted stays 1 and Stale reaches 2.
    rig.Find(job.Epoch, 5);
    rig.Find(same.Epoch, 6);
    EXPECT_EQ(rig.node.CountTo("/api/mining/submitblock"), 1u);
    EXPECT_EQ(rig.Counters(), std::make_tuple(1, 1, 2, 0));
    host::Job next = rig.Assign(2, true);
    // Nonce 0 is a valid solution, so the body must carry it and not treat it as absent.
    rig.Find(next.Epoch, 0);
    EXPECT_EQ(rig.node.CountTo("/api/mining/submitblock"), 2u);
    EXPECT_EQ(rig.node.RequestsTo("/api/mining/submitblock")[1].Body, R"({"template_id":"t","nonce":0})");
    EXPECT_EQ(rig.Lines()[2], "SUBMIT epoch=3 nonce=0 fee=true");
    // Cancelling surfaces as an exception out of the coroutine, not as a normal return.
    EXPECT_EQ(rig.Stop(), "OperationCanceledException");
}

TEST(SoloSubmit, RepliesAndTheirCounters) {
    // One solution meets one reply per case, so the first counter is 1 throughout. Status 409 and
    // 400 count as stale; 500 and a 200 reply without a true `accepted` count as dropped. The 400
    // case also shows an escape byte from the node printed as visible text.
    struct {
        const char* name;
        JsonNode reply;
        std::string last;  // the last line
        std::tuple<int64_t, int64_t, int64_t, int64_t> counters;  // submitted, accepted, stale, dropped
    } cases[] = {
        {"false", Reply(200, R"({"accepted":false})"), "DROPPED epoch=1", {1, 0, 0, 1}},
        {"missing", Reply(200, R"({"status":"ok"})"), "DROPPED epoch=1", {1, 0, 0, 1}},
        {"text", Reply(200, R"({"accepted":"yes"})"),
         "SUBMIT failed: The requested operation requires an element of type 'Boolean', but the target element has "
         "type 'String'.",
         {1, 0, 0, 1}},
        {"409", Reply(409, "stale block"), "SUBMIT failed: stale block", {1, 0, 1, 0}},
        {"400", Reply(400, "bad \x1b[31m nonce"), "SUBMIT failed: bad \\x1B[31m nonce", {1, 0, 1, 0}},
        {"500", Reply(500, "boom"), "SUBMIT failed: boom", {1, 0, 0, 1}},
        {"not JSON", Reply(200, "accepted"), "", {1, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        // A new rig per case starts the counters at zero and the epochs at 1, which the expected
        // lines rely on.
        SubmitRig rig;
        rig.node.Route("/api/mining/submitblock", c.reply);
        rig.Find(rig.Assign(1).Epoch, 7);
        EXPECT_EQ(rig.Counters(), c.counters) << c.name;
        auto lines = rig.Lines();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[0], "SUBMIT epoch=1 nonce=7 fee=false");
        // An empty `last` stands for a failure whose exact wording is not fixed here, so the
        // prefix alone is compared.
        if (c.last.empty())
            EXPECT_EQ(lines[1].rfind("SUBMIT failed: ", 0), 0u) << lines[1];
        else
            EXPECT_EQ(lines[1], c.last) << c.name;
    }
}

TEST(SoloSubmit, StaleSolutionsAreDroppedSilently) {
    SubmitRig rig;
    rig.node.Route("/api/mining/submitblock", Reply(200, R"({"accepted":false})"));
    host::Job old = rig.Assign(1);
    rig.Assign(2);
    rig.Find(old.Epoch, 1);  // its job is pruned with the old tip
    rig.Find(99, 2);         // never assigned
    // The stale test comes before the request is counted or printed, hence Submitted 0 and no
    // lines.
    EXPECT_EQ(rig.Counters(), std::make_tuple(0, 0, 2, 0));
    EXPECT_TRUE(rig.Lines().empty());
    EXPECT_TRUE(rig.node.Requests().empty());
}

TEST(SoloSubmit, OneRequestAtATime) {
    SubmitRig rig;
    JsonNode held = Reply(200, R"({"accepted":false})");
    held.Set("hold", "first");
    rig.node.Queue("/api/mining/submitblock", {held});
    rig.node.Route("/api/mining/submitblock", Reply(200, R"({"accepted":false})"));
    host::Job job = rig.Assign(1);
    rig.cpu->Raise(job.Epoch, 1);
    rig.cpu->Raise(job.Epoch, 2);
    ASSERT_TRUE(rig.node.WaitFor([&] { return rig.node.Held("first") == 1; }));
    EXPECT_EQ(rig.node.CountTo("/api/mining/submitblock"), 1u);
    EXPECT_EQ(rig.mining->Submitted.load(), 1);
    rig.node.Release("first");
    ASSERT_TRUE(rig.node.WaitFor([&] { return rig.mining->Dropped.load() == 2 && rig.Settled(); }));
    EXPECT_EQ(rig.node.CountTo("/api/mining/submitblock"), 2u);
    EXPECT_EQ(rig.Lines(), (std::vector<std::string>{"SUBMIT epoch=1 nonce=1 fee=false", "DROPPED epoch=1",
                                                     "SUBMIT epoch=1 nonce=2 fee=false", "DROPPED epoch=1"}));
}

TEST(SoloSubmit, ACancelledRequestCountsAsSubmittedOnly) {
    SubmitRig rig;
    JsonNode held = Reply(200, R"({"accepted":true})");
    held.Set("hold", "never");
    // This reply is not released, which leaves cancellation as the way out of the request.
    rig.node.Route("/api/mining/submitblock", held);
    rig.cpu->Raise(rig.Assign(1).Epoch, 1);
    ASSERT_TRUE(rig.node.WaitFor([&] { return rig.node.Held("never") == 1; }));
    EXPECT_EQ(rig.Stop(), "OperationCanceledException");
    // Submitted rose before the reply was awaited, and a cancelled wait adds to none of the three
    // outcome counters.
    EXPECT_EQ(rig.Counters(), std::make_tuple(1, 0, 0, 0));
    EXPECT_EQ(rig.Lines(), std::vector<std::string>{"SUBMIT epoch=1 nonce=1 fee=false"});
}

}  // namespace
}  // namespace quorvane::net
