// The solo loop on virtual time against the scripted node: network detection,
// when templates are requested, what a template does to the coordinator, the
// lease renewal, the reply errors, the fee slice and its back-off, the wallet
// load and the end of the run.
#include <gtest/gtest.h>

#include <climits>

#include "net/fee_address.hpp"
#include "solo_fixture.hpp"

namespace quorvane::net {
namespace {

using namespace testing;

// In this test the fixture's limit starts at the rig's start time, so Start returns with the first
// pass done and the loop held in the 100 ms wait that follows it. Each later RunFor moves the
// limit on and returns when the loop holds again, so the counts below are read while no pass is
// running.
TEST(SoloLoop, TwoTemplatesAtStartThenOnlyForEvents) {
    SoloRig rig;
    rig.options.Address = std::string("Kuser-1.x");
    rig.mining->SetAddress(rig.options.Address);  // as the entry does
    rig.Start();
    EXPECT_EQ(rig.node.CountTo("/api/block/0"), 1u);
    EXPECT_EQ(rig.Templates(), 1u);
    // Moves the limit to start + 100, exactly where the held wait is due, so one more pass runs
    // and the loop holds again at start + 200.
    rig.delay.RunFor(100);
    EXPECT_EQ(rig.Templates(), 2u) << "the start value of the event flag is taken by the second pass";
    // Ten further passes, 100 ms apart, none of which may ask for a template.
    rig.delay.RunFor(1000);
    EXPECT_EQ(rig.Templates(), 2u);
    EXPECT_EQ(rig.node.CountTo("/api/block/0"), 1u) << "the network is detected once";

    auto requests = rig.node.RequestsTo("/api/mining/blocktemplate");
    EXPECT_EQ(requests[0].Target, "/api/mining/blocktemplate?address=Kuser-1.x");
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(rig.Lines("FEE network="), std::vector<std::string>{"FEE network=mainnet"});
    // The printed address is the one in the node's reply, Kreward, not the Kuser-1.x that was sent
    // in the query. There is one line for each of the two templates.
    EXPECT_EQ(rig.Lines("SOLO "), (std::vector<std::string>{"SOLO reward_address=Kreward", "SOLO reward_address=Kreward"}));
    EXPECT_EQ(rig.Lines("FEE slice=").size(), 1u) << "the slice is announced once";
    EXPECT_EQ(rig.Lines("FEE slice=")[0].rfind("FEE slice=user ", 0), 0u);
    EXPECT_EQ(rig.Lines("WORK ").size(), 2u);
    EXPECT_EQ(rig.mining->Address(), std::optional<std::string>("Kuser-1.x")) << "--address is kept";

    // The assigned job: the tip is the lower-case hex of header bytes 12..43.
    auto job = rig.mining->Jobs().TryGet(2);
    // Epoch 2 belongs to the second template. The assertion stops the test here if that job is
    // missing, because the checks below dereference it.
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Id, "t1");
    EXPECT_EQ(job->Tip, Template{}.TipHex());
    EXPECT_EQ(rig.mining->LastTip(), Template{}.TipHex());
    EXPECT_FALSE(job->Fee);
    EXPECT_FALSE(job->Pool);
    EXPECT_EQ(*job->Header, Template{}.Header());
    EXPECT_EQ(rig.cpu->Current()->Epoch, 2u);
    // The top byte of the start nonce is the miner's position in Miners{cpu, gpu}: 0 for the CPU
    // and 1 for the GPU. This keeps their nonce ranges apart.
    EXPECT_EQ(rig.cpu->Current()->NonceStart >> 56, 0u);
    EXPECT_EQ(rig.gpu->Current()->NonceStart >> 56, 1u);

    // A node event: one template at the next pass.
    rig.node.Event({"event: new_block\ndata: {}\n"});
    // The event travels over a real connection while the loop lives on virtual time, so it is
    // unknown which pass will see it. Every try of the predicate lets the loop run 100 ms further,
    // one pass, until the third template shows up.
    ASSERT_TRUE(rig.node.WaitFor([&] {
        rig.delay.RunFor(100);
        return rig.Templates() == 3u;
    }));
    // The refresh would fall due at start + 60,100, so a template before start + 60,000 can't have
    // come from it.
    EXPECT_LT(rig.Now(), rig.start + 60'000) << "the event's template, not the refresh";
    // Five more passes show that one event is used up by one template.
    rig.delay.RunFor(500);
    EXPECT_EQ(rig.Templates(), 3u);
    // The loop is held in a wait here. That wait looks at the token about every real millisecond
    // and throws once it is cancelled, which becomes the outcome of the run.
    EXPECT_EQ(rig.Stop(), "OperationCanceledException");
}

TEST(SoloLoop, TemplatesFollowTheRefreshAndTheNodesRewardAddress) {
    SoloRig rig;
    Template capitals;
    capitals.upper = true;
    // The route has to be replaced before Start, because the first pass already fetches a
    // template.
    rig.node.Route("/api/mining/blocktemplate", capitals.Reply());
    rig.Start();
    rig.delay.RunFor(100);
    ASSERT_EQ(rig.Templates(), 2u);
    EXPECT_EQ(rig.node.RequestsTo("/api/mining/blocktemplate")[0].Target, "/api/mining/blocktemplate")
        << "no query without an address";
    // With no address in the options, the coordinator shows the reward address of the node's
    // reply. With one set, as in the test above, the reply leaves it alone.
    EXPECT_EQ(rig.mining->Address(), std::optional<std::string>("Kreward"));
    EXPECT_EQ(rig.mining->LastTip(), capitals.TipHex()) << "the tip is lower case whatever the node sent";

    // A null reward address prints nothing after "=" and clears the shown address.
    Template null = capitals;
    // Json() leaves the key out when reward is empty, and a missing key is an error for a user
    // template, as ReplyErrors shows. The key is therefore put back below with an explicit null.
    null.reward.reset();
    JsonNode json = null.Json();
    json.Set("reward_address_used", nullptr);
    rig.node.Route("/api/mining/blocktemplate", Reply(200, json.ToJson()));
    // The second template came at start + 100; the refresh is 60 s after it.
    rig.delay.RunUntil(rig.start + 100 + 59'999);
    // The last pass before this limit ran at start + 60,000, 59,900 ms after the second template,
    // so the refresh isn't due yet. The next pass lands exactly on the 60 s.
    EXPECT_EQ(rig.Templates(), 2u);
    rig.delay.RunUntil(rig.start + 100 + 60'000);
    EXPECT_EQ(rig.Templates(), 3u);
    EXPECT_EQ(rig.Lines("SOLO ").back(), "SOLO reward_address=");
    EXPECT_EQ(rig.mining->Address(), std::nullopt);
}

// The hash is compared character by character with the testnet's genesis hash, and whatever
// differs counts as mainnet, a null included. A reply with no hash key at all is a failure
// instead, which the next test covers.
TEST(SoloLoop, NetworkDetection) {
    struct {
        const char* name;
        std::string reply;
        const char* network;
    } cases[] = {
        {"test network", std::string(R"({"hash":")") + std::string(kTestnetGenesisHash) + "\"}", "testnet"},
        {"null hash", R"({"hash":null})", "mainnet"},
        {"capitals are another hash", R"({"hash":"7E57AE7000000000000000000000000000000000000000000000000000000000"})",
         "mainnet"},
    };
    for (const auto& c : cases) {
        SoloRig rig;
        // Replaces the mainnet reply that the rig's constructor has set for this path.
        rig.node.Route("/api/block/0", Reply(200, c.reply));
        rig.Start();
        EXPECT_EQ(rig.Lines("FEE network="), std::vector<std::string>{std::string("FEE network=") + c.network}) << c.name;
    }
}

TEST(SoloLoop, MissingHashIsRetriedEvery2100Ms) {
    SoloRig rig;
    rig.node.Route("/api/block/0", Reply(200, R"({"height":0})"));
    rig.Start();
    // A failed pass waits 2000 ms and then the usual 100 ms, so the next try is due at start +
    // 2100. One millisecond earlier the loop must still hold.
    rig.delay.RunUntil(rig.start + 2099);
    EXPECT_EQ(rig.node.CountTo("/api/block/0"), 1u);
    rig.delay.RunUntil(rig.start + 2100);
    EXPECT_EQ(rig.node.CountTo("/api/block/0"), 2u);
    rig.delay.RunUntil(rig.start + 4200);
    EXPECT_EQ(rig.node.CountTo("/api/block/0"), 3u);
    EXPECT_EQ(rig.Templates(), 0u) << "no template before the network is known";
    EXPECT_EQ(rig.Lines("SOLO waiting: "),
              std::vector<std::string>(3, "SOLO waiting: The given key 'hash' was not present in the dictionary."));
    EXPECT_TRUE(rig.Lines("FEE network=").empty());
    auto waits = rig.delay.Waits();
    // Guards the begin() + 4 below. Three failed passes have recorded five waits by now: 2000,
    // 100, 2000, 100 and the 2000 in which the loop holds.
    ASSERT_GE(waits.size(), 4u);
    EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 4), (std::vector<int64_t>{2000, 100, 2000, 100}));
}

TEST(SoloLoop, AnEventDuringAPassThatTemplatesAnywayGivesOneMore) {
    SoloRig rig;
    rig.Start();
    rig.delay.RunFor(100);
    ASSERT_EQ(rig.Templates(), 2u);
    // The event stream must be open before the event is sent, and its count must stand at 1 so
    // that the reconnection further down is recognised by a 2.
    ASSERT_TRUE(rig.node.WaitFor([&] { return rig.node.EventsOpened() == 1; }));

    // Fee time falls due: the next pass changes the slice and templates. Its
    // request is held while a node event arrives; the stream's clean end
    // behind the event, seen as the client's reconnection, shows the event was read.
    rig.clock.AdvanceSeconds(294);
    Template fee;
    fee.tip = 2;
    JsonNode held = fee.Reply();
    // The node keeps a reply with this key back until Release is called with the same name, which
    // leaves the pass suspended in the middle of its request.
    held.Set("hold", "fee");
    rig.node.Queue("/api/mining/blocktemplate", {held});
    // RunUntil blocks until the loop reaches its next wait, and it can't get there while the reply
    // is held. It therefore needs a thread of its own, so that this one can send the event and
    // release the reply.
    std::thread pass([&] { rig.delay.RunUntil(rig.Now()); });
    ASSERT_TRUE(rig.node.WaitFor([&] { return rig.node.Held("fee") == 1; }));
    rig.node.Event({"event: new_block\ndata: x\n"});
    rig.node.EndEvents();
    ASSERT_TRUE(rig.node.WaitFor([&] { return rig.node.EventsOpened() == 2; }));
    // Released only after the reconnection was seen. Any earlier, the pass might end before the
    // event was read, and the test would no longer cover an event that arrives during a pass.
    rig.node.Release("fee");
    pass.join();
    EXPECT_EQ(rig.Templates(), 3u);
    EXPECT_EQ(rig.Lines("SOLO ").back(), "SOLO slice=fee");
    rig.delay.RunFor(100);
    EXPECT_EQ(rig.Templates(), 4u) << "the pending event gives the next pass a template";
    rig.delay.RunFor(300);
    // Three more passes: the event was worth one extra template, not one per pass.
    EXPECT_EQ(rig.Templates(), 4u);
}

// The renewal is due after half of the remaining lease, held between 1 s and 30 s. An expired
// lease thus gets the lower bound: -5000 ms gives 1000. Halving drops the fraction, so 2003 ms
// gives 1001.
TEST(SoloLoop, RenewalAfterHalfTheLease) {
    struct {
        int64_t remainingMs;
        int64_t renewAfterMs;
    } cases[] = {{10'000, 5000}, {120'000, 30'000}, {0, 1000}, {-5000, 1000}, {2003, 1001}, {60'001, 30'000}};
    for (const auto& c : cases) {
        // The arguments are the monotonic time now, the expiry in Unix time and the Unix time now.
        // The result is again monotonic, hence the 500 on both sides.
        EXPECT_EQ(RenewAt(500, 1'000'000 + c.remainingMs, 1'000'000), 500 + c.renewAfterMs) << c.remainingMs;
    }
    // The remaining lease wraps in 64 bits: both ends of the range are far ahead.
    EXPECT_EQ(RenewAt(0, INT64_MIN, 1'767'225'600'000), 30'000);
    // This difference fits in 64 bits without wrapping and meets the 30 s cap. The INT64_MIN case
    // above reaches the same cap by wrapping round to a large positive number.
    EXPECT_EQ(RenewAt(0, INT64_MAX, 1'767'225'600'000), 30'000);
    EXPECT_EQ(RenewAt(0, INT64_MAX, -1), 1000) << "INT64_MAX + 1 wraps to the most negative";

    SoloRig rig;
    Template lease;
    // At the second template 9,900 ms of this lease remain, so the renewal is due 4,950 ms later.
    // The passes are 100 ms apart: the one at 4,900 is too early, and the one at 5,000 renews.
    lease.expires = rig.clock.UtcNowMs() + 10'000;
    rig.node.Route("/api/mining/blocktemplate", lease.Reply());
    rig.node.Route("/api/mining/renewtemplate",
                   Reply(200, R"({"template_expires_at_unix_ms":)" + std::to_string(lease.expires + 60'000) + "}"));
    rig.Start();
    rig.delay.RunFor(100);  // the second template, at start + 100, sets the lease
    rig.delay.RunUntil(rig.start + 100 + 4999);
    EXPECT_EQ(rig.node.CountTo("/api/mining/renewtemplate"), 0u);
    rig.delay.RunUntil(rig.start + 100 + 5000);
    auto renewals = rig.node.RequestsTo("/api/mining/renewtemplate");
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_EQ(renewals[0].Method, "POST");
    EXPECT_EQ(renewals[0].Body, R"({"template_id":"t1"})");
    EXPECT_EQ(rig.Lines("LEASE "), std::vector<std::string>{"LEASE renewed id=t1"});
    // The job is still found under epoch 2: a renewal changes the expiry of the stored job and
    // starts no new epoch.
    EXPECT_EQ(rig.mining->Jobs().TryGet(2)->Expires, lease.expires + 60'000) << "the renewed copy is stored";
    EXPECT_EQ(rig.Templates(), 2u) << "a renewal is no new template";
    // The new lease runs 65 s from the renewal: the next renewal 30 s later.
    rig.delay.RunUntil(rig.start + 100 + 5000 + 29'999);
    // About 65 s remain, and half of that is over the cap, so 30 s count. One millisecond before
    // that there must be no second renewal.
    EXPECT_EQ(rig.node.CountTo("/api/mining/renewtemplate"), 1u);
    rig.delay.RunUntil(rig.start + 100 + 5000 + 30'000);
    EXPECT_EQ(rig.node.CountTo("/api/mining/renewtemplate"), 2u);
}

TEST(SoloLoop, AFailedRenewalKeepsTheJobAndTheNextPassTemplates) {
    SoloRig rig;
    Template lease;
    // At the second template 1,900 ms remain. Half of that, 950, is raised to the lower bound of
    // 1000 ms, which is why the renewal is expected at start + 1100.
    lease.expires = rig.clock.UtcNowMs() + 2000;
    lease.id.reset();  // a null id is left out of the renewal
    rig.node.Route("/api/mining/blocktemplate", lease.Reply());
    rig.node.Route("/api/mining/renewtemplate", Reply(404, "unknown template"));
    rig.Start();
    rig.delay.RunFor(100);
    rig.delay.RunUntil(rig.start + 100 + 1000);
    ASSERT_EQ(rig.node.CountTo("/api/mining/renewtemplate"), 1u);
    EXPECT_EQ(rig.node.RequestsTo("/api/mining/renewtemplate")[0].Body, "{}");
    // The body of the node's error reply becomes the text of the message.
    EXPECT_EQ(rig.Lines("SOLO waiting: "), std::vector<std::string>{"SOLO waiting: unknown template"});
    // The failed renewal must leave the stored expiry as the template gave it.
    EXPECT_EQ(rig.mining->Jobs().TryGet(2)->Expires, lease.expires);
    EXPECT_EQ(rig.Templates(), 2u);
    rig.delay.RunUntil(rig.start + 100 + 1000 + 2100);
    // Neither an event nor the 60 s refresh is due after these few seconds; the failure alone
    // makes the next pass fetch a template.
    EXPECT_EQ(rig.Templates(), 3u);
    EXPECT_TRUE(rig.Lines("LEASE ").empty());
}

TEST(SoloLoop, ReplyErrors) {
    // Starts from a good template and applies one change, so that each message can be traced to
    // the fault the case names.
    auto with = [](const std::function<void(JsonNode&)>& change) {
        JsonNode t = Template{}.Json();
        change(t);
        return t.ToJson();
    };
    // The assigned flag marks a case in which the work reached the miners before the pass failed.
    // That holds for the missing reward address, which is read after the job has been assigned.
    struct {
        const char* name;
        std::string body;
        std::string message;
        bool assigned;
    } cases[] = {
        {"missing header", with([](JsonNode& t) { t.Remove("header_base"); }),
         "The given key 'header_base' was not present in the dictionary.", false},
        {"header of the wrong type", with([](JsonNode& t) { t.Set("header_base", 5); }),
         "The requested operation requires an element of type 'String', but the target element has type 'Number'.",
         false},
        {"not an object", "[]",
         "The requested operation requires an element of type 'Object', but the target element has type 'Array'.",
         false},
        {"null header", with([](JsonNode& t) { t.Set("header_base", nullptr); }),
         "Value cannot be null. (Parameter 'header_base')", false},
        {"odd header", with([](JsonNode& t) { t.Set("header_base", "abc"); }),
         "The input is not a valid hex string as its length is not a multiple of 2.", false},
        {"odd non-hex target", with([](JsonNode& t) { t.Set("target", "xyz"); }),
         "The input is not a valid hex string as its length is not a multiple of 2.", false},
        {"non-hex target", with([](JsonNode& t) { t.Set("target", "zz"); }),
         "The input is not a valid hex string as it contains a non-hex character.", false},
        {"43 bytes, before the missing id", with([](JsonNode& t) {
             // 86 digits are 43 bytes, one short of the 44 that the tip in bytes 12..43 needs. The
             // id is missing as well, but the range message wins, so the tip is cut out before the
             // id is read. The 91 bytes of the next case are enough for the tip and fail at the
             // size check instead.
             t.Set("header_base", std::string(86, 'a'));
             t.Remove("template_id");
         }),
         "Specified argument was out of the range of valid values.", false},
        {"91 bytes", with([](JsonNode& t) { t.Set("header_base", std::string(182, 'a')); }),
         "Work must have a 92-byte header and 32-byte target", false},
        {"expiry text", with([](JsonNode& t) { t.Set("template_expires_at_unix_ms", "1"); }),
         "The requested operation requires an element of type 'Number', but the target element has type 'String'.",
         false},
        {"user template without reward address", with([](JsonNode& t) { t.Remove("reward_address_used"); }),
         "The given key 'reward_address_used' was not present in the dictionary.", true},
    };
    for (const auto& c : cases) {
        SoloRig rig;
        rig.options.Address = std::string("Kme");
        rig.node.Route("/api/mining/blocktemplate", Reply(200, c.body));
        rig.Start();
        EXPECT_EQ(rig.Lines("SOLO waiting: "), std::vector<std::string>{"SOLO waiting: " + c.message}) << c.name;
        EXPECT_EQ(rig.Lines("WORK ").size(), c.assigned ? 1u : 0u) << c.name;
        // The slice is announced only by a pass that gets to its end, so even the case with
        // assigned work prints no such line.
        EXPECT_TRUE(rig.Lines("FEE slice=").empty()) << c.name;
        // After the failure every pass templates again, 2.1 s apart.
        rig.delay.RunUntil(rig.start + 2100);
        EXPECT_EQ(rig.Templates(), 2u) << c.name;
    }
    // A fraction is no 64-bit integer.
    SoloRig rig;
    // The value is a JSON number and so passes the type check that the text "1" fails, but it
    // can't be read as an integer. The missing WORK line shows that the expiry is read before the
    // job is assigned.
    rig.node.Route("/api/mining/blocktemplate",
                   Reply(200, with([](JsonNode& t) { t.Set("template_expires_at_unix_ms", JsonNode::Number("1.5")); })));
    rig.Start();
    ASSERT_EQ(rig.Lines("SOLO waiting: ").size(), 1u);
    EXPECT_TRUE(rig.Lines("WORK ").empty());
}

TEST(SoloLoop, FeeTemplatesAndTheirBackOff) {
    SoloRig rig;
    rig.Start();
    rig.delay.RunFor(100);
    ASSERT_EQ(rig.Templates(), 2u);
    const std::string feeTarget = "/api/mining/blocktemplate?address=" + PercentEncode(kMainnetFeeAddress);
    // This route covers the fee address's full target, query included. User templates are asked
    // for without a query here and still get the rig's default reply.
    rig.node.Route(feeTarget, Reply(500, "fee side down"));

    // Fee time is owed from 294 s after the first template.
    rig.clock.AdvanceSeconds(294);
    const int64_t f = rig.Now();  // the held pass runs at once: the first fee pass
    auto feeRequests = [&] {
        size_t n = 0;
        for (auto& r : rig.node.RequestsTo("/api/mining/blocktemplate")) n += r.Target == feeTarget;
        return n;
    };
    // Templates() counts fee and user requests alike, since it goes by the path, while feeRequests
    // compares the whole target with its query.
    const size_t before = rig.Templates();
    rig.delay.RunUntil(f);
    EXPECT_EQ(feeRequests(), 1u);
    EXPECT_EQ(rig.Lines("FEE waiting"), std::vector<std::string>{"FEE waiting, user work continues and unpaid fee time is retained"});
    // 2 s back-off: the pass after the failure's 2.1 s is a fee pass again.
    rig.delay.RunUntil(f + 2100);
    EXPECT_EQ(feeRequests(), 2u);
    // 4 s back-off from there: user templates in between.
    rig.delay.RunUntil(f + 2100 + 4000 - 1);
    EXPECT_EQ(feeRequests(), 2u);
    // The three are the fee requests at f and f + 2100 and the user template at f + 4200, the
    // first pass after the second failure's 2.1 s.
    EXPECT_EQ(rig.Templates() - before, 3u) << "a user template after the second failure";
    rig.delay.RunUntil(f + 2100 + 4000);
    EXPECT_EQ(feeRequests(), 3u);
    // 8 s from there; then the fee side recovers.
    rig.node.Route(feeTarget, Template{.tip = 1, .id = std::string("fee1")}.Reply());
    rig.delay.RunUntil(f + 6100 + 8000 - 1);
    EXPECT_EQ(feeRequests(), 3u);
    // The third failure was at f + 6100 and backs off 8 s, which makes f + 14,100 the first pass
    // that may try the fee side again.
    rig.delay.RunUntil(f + 6100 + 8000);
    EXPECT_EQ(feeRequests(), 4u);
    EXPECT_EQ(rig.Lines("FEE waiting").size(), 3u);
    EXPECT_EQ(rig.Lines("SOLO ").back(), "SOLO slice=fee");
    EXPECT_TRUE(rig.mining->InFee());
    auto slices = rig.Lines("FEE slice=");
    ASSERT_EQ(slices.size(), 2u) << "user at the start, fee now: failed fee passes announce nothing";
    EXPECT_EQ(slices.back().rfind("FEE slice=fee ", 0), 0u);

    // The fee template reset the back-off: a fee failure now backs off 2 s.
    rig.node.Route("/api/mining/renewtemplate", Reply(500, "renewal down"));
    // Earlier templates with expiry 0 have already been renewed during the run, so the check below
    // compares with this count and not with zero.
    const size_t renewals = rig.node.CountTo("/api/mining/renewtemplate");
    const int64_t renewal = rig.Now() + 1000;  // the fee template's lease (expiry 0) renews after 1 s
    rig.delay.RunUntil(renewal);
    ASSERT_EQ(rig.node.CountTo("/api/mining/renewtemplate"), renewals + 1);
    // A failed renewal during the fee slice is reported and backed off like a failed fee template,
    // with FEE waiting as the fourth such line.
    EXPECT_EQ(rig.Lines("FEE waiting").size(), 4u);
    rig.node.Route(feeTarget, Reply(500, "fee side down"));
    // After 2, 4 and 8 s, a back-off that was not reset would still be running at this pass, and
    // the fifth fee request would be missing.
    rig.delay.RunUntil(renewal + 2100);
    EXPECT_EQ(feeRequests(), 5u) << "back at 2 s after the reset";
}

// The load is triggered by the node's error text, whatever its capitals, and needs a password file
// in the options. A leading BOM and the CR and LF characters at the end are dropped from the
// password; spaces and tabs belong to it and are kept.
TEST(SoloLoop, WalletLoad) {
    struct {
        const char* name;
        bool apiError;
        bool option;
        std::string password;
        std::string loadReply;
        std::vector<std::string> wallet;
        std::string body;
    } cases[] = {
        {"loaded", true, true, "s3cret \r\n\r\n", "{}", {"WALLET loaded"}, R"({"password":"s3cret "})"},
        {"BOM and a trailing LF CR", true, true, "\xEF\xBB\xBF\ts3cret\n\r", "{}", {"WALLET loaded"},
         R"({"password":"\ts3cret"})"},
        {"load refused", true, true, "s3cret", "no", {"WALLET waiting: no"}, R"({"password":"s3cret"})"},
        {"not an API error", false, true, "s3cret", "{}", {}, ""},
        {"no password file", true, false, "s3cret", "{}", {}, ""},
    };
    for (const auto& c : cases) {
        SoloRig rig;
        // Both branches fail the first pass with the same words in the message. Only the node's
        // own error reply may lead to a wallet load; a cookie file that can't be read must not.
        if (c.apiError) {
            rig.node.Route("/api/mining/blocktemplate", Reply(500, "Error: No Wallet LOADED, load one"));
        } else {
            // The same words in a file error.
            rig.options.CookiePath = rig.dir / "no wallet loaded";
        }
        if (c.option) rig.options.WalletPasswordFile = rig.dir.Write("pw", c.password);
        // The body of the 403 becomes the text after "WALLET waiting: ".
        rig.node.Route("/api/wallet/load", c.loadReply == "{}" ? Reply(200, "{}") : Reply(403, c.loadReply));
        rig.Start();
        EXPECT_EQ(rig.Lines("WALLET "), c.wallet) << c.name;
        auto loads = rig.node.RequestsTo("/api/wallet/load");
        ASSERT_EQ(loads.size(), c.wallet.empty() ? 0u : 1u) << c.name;
        if (!loads.empty()) {
            EXPECT_EQ(loads[0].Body, c.body) << c.name;
            EXPECT_EQ(loads[0].Method, "POST");
        }
        // The password must not appear in any console line, whether the load succeeds or is
        // refused.
        for (auto& line : rig.console.Out()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        // The load comes before the failure's 2000 ms wait.
        EXPECT_EQ(rig.delay.Waits(), std::vector<int64_t>{2000}) << c.name;
    }
}

// The loop's submit task: a template without an id submits without one, and an
// empty id is sent as it is.
TEST(SoloLoop, FoundBlocksAreSubmittedWithTheTemplatesId) {
    for (bool null : {true, false}) {
        SoloRig rig;
        Template t;
        if (null)
            t.id.reset();
        else
            t.id = std::string();
        rig.node.Route("/api/mining/blocktemplate", t.Reply());
        rig.node.Route("/api/mining/submitblock", Reply(200, R"({"accepted":true})"));
        // One template has been fetched when Start returns, so the job in hand has epoch 1, the
        // epoch that Raise passes along with nonce 42.
        rig.Start();
        rig.cpu->Raise(1, 42);
        // The line comes after the counter: wait for the line.
        ASSERT_TRUE(rig.node.WaitFor([&] { return rig.Lines("ACCEPTED ").size() == 1; }));
        EXPECT_EQ(rig.mining->Accepted.load(), 1);
        auto submits = rig.node.RequestsTo("/api/mining/submitblock");
        ASSERT_EQ(submits.size(), 1u);
        // A null id leaves the key out of the body, while an empty string is an id like any other
        // and is sent.
        EXPECT_EQ(submits[0].Body, null ? R"({"nonce":42})" : R"({"template_id":"","nonce":42})");
        EXPECT_EQ(rig.Lines("ACCEPTED "), std::vector<std::string>{"ACCEPTED epoch=1"});
        EXPECT_EQ(rig.Stop(), "OperationCanceledException");
    }
}

TEST(SoloLoop, CancelDuringAWaitEndsTheRunCancelled) {
    for (bool failing : {false, true}) {
        SoloRig rig;
        if (failing) rig.node.Route("/api/block/0", Reply(503, "starting"));
        rig.Start();
        // The list holds one entry, so the cancel hits the very first wait: the 100 ms after a
        // good pass or the 2000 ms after a failed one.
        EXPECT_EQ(rig.delay.Waits(), std::vector<int64_t>{failing ? 2000 : 100});
        EXPECT_EQ(rig.Stop(), "OperationCanceledException");
        // The cancellation itself must not be reported as a failure: the one line in the failing
        // case comes from the 503.
        EXPECT_EQ(rig.Lines("SOLO waiting: ").size(), failing ? 1u : 0u);
        EXPECT_TRUE(rig.Lines("SSE").empty());
    }
    // A client that cannot be made fails the run at once.
    SoloRig rig;
    rig.options.ApiUrl = "no url";
    // The run ends before it reaches a wait, so waiting for the loop to hold would block for 60 s
    // and then throw.
    rig.Start(false);
    // Stop joins the thread before it reads the outcome, so the result is there even though
    // nothing else has waited for the run.
    EXPECT_EQ(rig.Stop(), "UriFormatException");
}

}  // namespace
}  // namespace quorvane::net
