// The pool session against the scripted pool: login, jobs, submits, replies,
// the errors that end a session, and the bytes on the wire.
#include "tests/net/pool_rig.hpp"

namespace quorvane::net::testing {
namespace {

// A second connection that takes the login and then stays quiet, so a failed
// first session is followed by an idle one instead of a loop of failures.
const std::vector<std::string> kIdle{Recv(), Hold()};

// The script holds one list of steps per connection. Here a single connection reads the login,
// accepts it, sends one job and stays open, so all the output up to the stop comes from one
// session.
TEST(PoolSession, TheFirstSessionLogsInTakesTheJobAndShowsTheSlice) {
    PoolRig rig(Script({{Recv(), Send(kLoginOk), Send(Job("j1", "100", "999999", "\"1.50\"")), Hold()}}));
    rig.Start();
    // The difficulty is handled after the job has gone to the miner, as the "no difficulty" case
    // of the next test shows. Once this line is out, the work is therefore assigned and the run
    // can be stopped without losing the log entry checked below.
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    const auto out = rig.Out("POOL");
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "POOL connected 127.0.0.1:" + std::to_string(rig.pool->Port()) + " account=ADDR");
    EXPECT_EQ(out[1], "POOL difficulty=\"1.50\"") << "a string difficulty keeps its quotes";
    ASSERT_EQ(rig.Out("FEE slice=").size(), 1u);
    // rfind with position 0 is a starts-with test; the rest of the slice line is left open.
    EXPECT_EQ(rig.Out("FEE slice=")[0].rfind("FEE slice=user ", 0), 0u);
    EXPECT_TRUE(rig.Out("POOL waiting").empty());

    // The job reached the miner: the header, the target, its share of the range.
    auto log = rig.cpu->Log();
    // A log entry with a value is work handed to the miner, and an empty one is work taken back.
    // One assignment and one withdrawal make at least two entries.
    ASSERT_GE(log.size(), 2u);
    ASSERT_TRUE(log[0].has_value());
    EXPECT_EQ(ToHex(log[0]->Header), HeaderHex());
    // The slice begins at the first nonce of the pool's range, the "100" in the job above.
    EXPECT_EQ(log[0]->NonceStart, 100u);
    EXPECT_FALSE(log.back().has_value()) << "the end of the run takes the work back";
    // The job table must be empty as well; a job left behind would outlive the session that owned
    // it.
    EXPECT_EQ(rig.mining->Jobs().Count(), 0u);
}

// Each row runs a full client against a pool that misbehaves in one way. It checks the exact
// reason shown, that the client connects again, and whether the miner saw the work before the
// session ended.
TEST(PoolSession, ErrorsThatEndTheSession) {
    struct Case {
        const char* name;
        std::vector<std::string> first;  // the first connection's script after the login is read
        std::string waiting;             // the text after "POOL waiting: "
        bool assigned;                   // the job reached the miner before the session ended
    };
    const std::string ok = Send(kLoginOk);
    // Rows without `ok` put the bad line where the login reply belongs. An "error" property counts
    // by being there, so even null fails the login, with no text after the colon; an object is
    // shown as its raw JSON, spaces included. "header 182" cuts one byte off the hex, while
    // "non-hex header" swaps that byte for "zz" and keeps the length, so that it gets past the
    // length check and reaches the hex decoder. "no difficulty" is the one row where the work was
    // already assigned when the error came.
    const std::vector<Case> cases{
        {"job before login", {Send(Job())}, "Pool sent work before login", false},
        {"error null", {Send(R"({"id":1,"error":null})")}, "Pool login: ", false},
        {"error object", {Send(R"({"id":1,"error":{"code":-1, "message":"no"}})")}, R"(Pool login: {"code":-1, "message":"no"})", false},
        {"error false", {Send(R"({"id":1,"error":false})")}, "Pool login: False", false},
        {"status OK", {Send(R"({"id":1,"status":"OK"})")}, "Pool login was not accepted", false},
        {"status null", {Send(R"({"id":1,"status":null})")}, "Pool login was not accepted", false},
        {"no status", {Send(R"({"id":1})")}, "The given key 'status' was not present in the dictionary.", false},
        {"id string", {Send(R"({"id":"1","status":"ok"})")},
         "The requested operation requires an element of type 'Number', but the target element has type 'String'.", false},
        {"id null", {Send(R"({"id":null,"status":"ok"})")},
         "The requested operation requires an element of type 'Number', but the target element has type 'Null'.", false},
        {"not an object", {Send("[1]")},
         "The requested operation requires an element of type 'Object', but the target element has type 'Array'.", false},
        {"job id empty", {ok, Send(Job(""))}, "Pool work fields exceed their limits", false},
        {"job id 129", {ok, Send(Job(std::string(129, 'j')))}, "Pool work fields exceed their limits", false},
        {"header 182", {ok, Send(Job("j", "0", "9999", "1", HeaderHex().substr(2)))}, "Pool work fields exceed their limits", false},
        {"non-hex header", {ok, Send(Job("j", "0", "9999", "1", "zz" + HeaderHex().substr(2)))},
         "The input is not a valid hex string as it contains a non-hex character.", false},
        {"header null", {ok, Send(R"({"method":"job","params":{"header_base":null}})")},
         "The requested operation requires an element of type 'String', but the target element has type 'Null'.", false},
        {"start above end", {ok, Send(Job("j", "10", "5"))}, "Pool nonce range is too small", false},
        {"no difficulty", {ok, Send(Job("j", "0", "9999", ""))}, "The given key 'difficulty' was not present in the dictionary.", true},
        {"method a number", {ok, Send(R"({"method":7})")},
         "The requested operation requires an element of type 'String', but the target element has type 'Number'.", false},
        {"clean end", {ok, Close()}, "Pool disconnected", false},
        {"string too long", {Send(R"({"x":")" + std::string(1025, 'x') + "\"}")}, "Pool string exceeds 1024 characters", false},
        {"not JSON", {Send("{nope")}, "", false},
    };
    for (const Case& c : cases) {
        // The login is read first. The Hold at the end keeps the pool from closing the connection
        // after the bad line, so that, except in "clean end", the session ends through the
        // client's own decision.
        std::vector<std::string> first{Recv()};
        first.insert(first.end(), c.first.begin(), c.first.end());
        first.push_back(Hold());
        PoolRig rig(Script({first, kIdle}));
        rig.Start();
        ASSERT_TRUE(rig.WaitOut("POOL waiting: ")) << c.name;
        // The idle second connection proves the retry.
        ASSERT_TRUE(rig.pool->WaitForLine({"\"accept\"", "\"conn\": 2"})) << c.name;
        EXPECT_TRUE(NormalStop(rig.Stop())) << c.name;
        const std::string line = rig.Out("POOL waiting: ")[0];
        // This row leaves `waiting` empty because the JSON reader's wording is not fixed here; it
        // is enough that some reason follows the prefix.
        if (std::string(c.name) == "not JSON")
            EXPECT_GT(line.size(), std::string("POOL waiting: ").size()) << "the reader's text";
        else
            EXPECT_EQ(line, "POOL waiting: " + c.waiting) << c.name;
        EXPECT_EQ(rig.Out("POOL waiting: ").size(), 1u) << c.name;
        // Empty log entries are withdrawals and do not count as work, so the log may hold entries
        // although no job was ever assigned.
        bool gotWork = false;
        for (const auto& w : rig.cpu->Log()) gotWork = gotWork || w.has_value();
        EXPECT_EQ(gotWork, c.assigned) << c.name;
        // `dues` gets an entry for each pause before a reconnect. The second connection idles, so
        // a second entry would mean that the client failed or paused twice for one error.
        EXPECT_EQ(rig.delay.dues.size(), 1u) << c.name << ": one 2 s pause";
    }
}

// The client's own login id is 1, yet the reply with id 77 is taken. After that the reply with id
// 78 would fail a login through its status "nope", but the login is already done and no submit is
// pending. A null method and an object with neither method nor id pass by as well. The job at the
// end is what proves that the session survived them all.
TEST(PoolSession, ALoginReplyIsAnyIdThatIsNoPendingSubmitAndLaterOnesAreIgnored) {
    PoolRig rig(Script({{Recv(), Send(R"({"id":77,"status":"ok"})"), Send(R"({"id":78,"status":"nope"})"),
                         Send(R"({"method":null,"id":5})"), Send(R"({"other":1})"), Send(Job()), Hold()}}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    EXPECT_TRUE(rig.Out("POOL waiting").empty());
}

TEST(PoolSession, TheLoginTimesOutAfterThirtySecondsOfClock) {
    PoolRig rig(Script({{Recv(), Hold()}, kIdle}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL connected "));
    // The session sets its deadline before it first waits; a step on the client thread comes after that.
    rig.OnClient([] {});
    // This moves the rig's clock, not real time, so the test needs no thirty-second wait.
    rig.clock.AdvanceMs(30000);
    // A real pause gives the client time to act on the new clock value. Without it the check below
    // could pass merely because the client had not run yet.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(rig.Out("POOL waiting").empty()) << "not at exactly 30 s";
    // The limit is strict: 30,000 ms are still in time and 30,001 ms are too late.
    rig.clock.AdvanceMs(1);
    ASSERT_TRUE(rig.WaitOut("POOL waiting: "));
    EXPECT_EQ(rig.Out("POOL waiting: ")[0], "POOL waiting: Pool login timed out");
    rig.Stop();
}

TEST(PoolSession, RepliesAreCountedAndShown) {
    // A reply counts only if its id is that of the pending submit, so $ID has to become the id of
    // the line the pool has just read. The rows cover an error as text and as an object, and
    // results with different pairs of status and accepted.
    const std::vector<std::string> replies{
        R"({"id":$ID,"error":"Stale share"})",
        R"({"id":$ID,"error":{"code":23,"message":"low"}})",
        R"({"id":$ID,"result":{"status":"DEFERRED","accepted":false}})",
        R"({"id":$ID,"result":{"status":"bad","accepted":false}})",
        R"({"id":$ID,"result": { "status" : null, "accepted" : true }})",
        R"({"id":$ID,"result":{"status":null,"accepted":false}})",
    };
    std::vector<std::string> steps{Recv(), Send(kLoginOk), Send(Job()), };
    // Each reply waits for its own submit, so reply i always answers solution i.
    for (const auto& r : replies) {
        steps.push_back(Recv());
        steps.push_back(Send(r));
    }
    steps.push_back(Hold());
    PoolRig rig(Script({steps, kIdle}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    // The epoch ties a solution to the job it was found for; with another epoch the solution would
    // count as stale and never be sent.
    const uint64_t epoch = rig.CurrentEpoch();
    for (size_t i = 0; i < replies.size(); ++i) {
        rig.cpu->Raise(epoch, 10 + i);
        ASSERT_TRUE(rig.WaitReceived(2 + i));
        // The last reply is left out because it prints neither a "rejected" nor a "share" line;
        // waiting for one would fail the test.
        if (i + 1 < replies.size()) {
            // One submit at a time: the next solution after this reply was handled.
            ASSERT_TRUE(rig.WaitUntil(
                [&] { return rig.Out("POOL rejected ").size() + rig.Out("POOL share ").size() >= i + 1; }, "the reply"));
        }
    }
    // The last reply (refused, status null) ends the session; its share is counted nowhere.
    ASSERT_TRUE(rig.WaitOut("POOL waiting: "));
    EXPECT_EQ(rig.Out("POOL waiting: ")[0],
              "POOL waiting: The requested operation requires an element of type 'String', but the target element has "
              "type 'Null'.");
    EXPECT_TRUE(NormalStop(rig.Stop()));
    // An error given as a string is shown without its quotes, while an object keeps its raw JSON
    // text. This differs from the difficulty, where a string keeps the quotes.
    EXPECT_EQ(rig.Out("POOL rejected "),
              (std::vector<std::string>{"POOL rejected Stale share", R"(POOL rejected {"code":23,"message":"low"})"}));
    EXPECT_EQ(rig.Out("POOL share "),
              (std::vector<std::string>{R"(POOL share {"status":"DEFERRED","accepted":false})",
                                        R"(POOL share {"status":"bad","accepted":false})",
                                        R"(POOL share { "status" : null, "accepted" : true })"}));
    // Six shares went out and five are counted: the "Stale share" error as stale, the code 23
    // error and the "bad" result as dropped, DEFERRED as deferred, and the accepted one with a
    // null status as accepted. The sixth is the one whose reply ended the session.
    EXPECT_EQ(rig.mining->Submitted.load(), 6);
    EXPECT_EQ(rig.mining->Stale.load(), 1);
    EXPECT_EQ(rig.mining->Dropped.load(), 2);
    EXPECT_EQ(rig.mining->Deferred.load(), 1);
    EXPECT_EQ(rig.mining->Accepted.load(), 1);
}

TEST(PoolSession, TheBytesOnTheWire) {
    // Connection 1: login, a job, one submit, then the pool ends it; connection 2 logs in again.
    PoolRig rig(Script({{Recv(), Send(kLoginOk), Send(Job("j\"1", "0", "18446744073709551615")), Recv(), Close()},
                        {Recv(), Send(kLoginOk), Hold()}}));
    // Without a worker the login params hold just the address, the protocol version and the
    // capabilities, as the exact texts below require.
    rig.account.Worker.reset();
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    // This is 2^64 - 1, the largest uint64_t and the last nonce of the job. It must reach the wire
    // digit for digit, which a signed integer or a double could not do.
    rig.cpu->Raise(rig.CurrentEpoch(), 18446744073709551615ull);
    // The three lines are the login, the submit and the login of the second connection.
    ASSERT_TRUE(rig.WaitReceived(3));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    const auto received = rig.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0],
              R"({"id":1,"method":"login","params":{"address":"ADDR","protocol_version":2,"capabilities":["submit_claimed_hash"]}})");
    const std::string hash = ToHex(std::vector<uint8_t>(32, 0xAB));
    EXPECT_EQ(received[1], R"({"id":2,"method":"submit","params":{"job_id":"j\u00221","nonce":18446744073709551615,"claimed_hash":")" +
                               hash + R"(","miner_version":"Quorvane/1.0"}})");
    EXPECT_EQ(received[2],
              R"({"id":3,"method":"login","params":{"address":"ADDR","protocol_version":2,"capabilities":["submit_claimed_hash"]}})")
        << "ids keep growing across connections";
    // The hex shows the raw bytes as the pool got them, so a carriage return before the line feed
    // could not be hidden by line splitting.
    for (const auto& e : rig.Events("recv")) {
        const std::string hex = e.GetProperty("hex").GetStringValue();
        EXPECT_EQ(hex.substr(hex.size() - 2), "0a") << "one LF ends every line";
        EXPECT_EQ(hex.find("0d0a"), std::string::npos);
    }
    // The unanswered submit of the failed connection counts as dropped.
    EXPECT_EQ(rig.mining->Dropped.load(), 1);
    EXPECT_EQ(rig.mining->Submitted.load(), 1);
}

TEST(PoolSession, StaleSolutionsAreCountedAndNotSent) {
    PoolRig rig(Script({{Recv(), Send(kLoginOk), Send(Job("j1", "100", "199")), Recv(), Send(kAccepted), Hold()}}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    const uint64_t epoch = rig.CurrentEpoch();
    // All four solutions are queued in one step on the client thread, so the session cannot take
    // the first before the last is in the queue.
    rig.OnClient([&] {
        // Straight into the channel, past the coordinator's share test.
        rig.mining->Solutions().TrySend(pow::Solution{epoch + 5, 150, std::vector<uint8_t>(32, 1)});  // no such job
        rig.mining->Solutions().TrySend(pow::Solution{epoch, 200, std::vector<uint8_t>(32, 1)});  // nonce = NonceEnd
        rig.mining->Solutions().TrySend(pow::Solution{epoch, 99, std::vector<uint8_t>(32, 1)});   // below the start
        // The pool's end is inclusive while NonceEnd is exclusive: the job 100 to 199 becomes the
        // range from 100 up to but not including 200, so 199 is sent and 200 is not.
        rig.mining->Solutions().TrySend(pow::Solution{epoch, 199, std::vector<uint8_t>(32, 1)});  // the last nonce
    });
    // The valid solution was queued last, so by the time its reply is shown the three before it
    // have been judged and counted.
    ASSERT_TRUE(rig.WaitOut("POOL share "));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    EXPECT_EQ(rig.mining->Stale.load(), 3);
    EXPECT_EQ(rig.mining->Submitted.load(), 1);
    EXPECT_EQ(rig.mining->Accepted.load(), 1);
    // One login and one submit: the stale solutions left no bytes on the wire.
    ASSERT_EQ(rig.Received().size(), 2u);
    EXPECT_NE(rig.Received()[1].find("\"nonce\":199"), std::string::npos);
}

TEST(PoolSession, AnExhaustedSliceDrainsTheQueueFirstAndReconnects) {
    // Two lanes: a slice of 4 nonces (2 x lanes) is accepted and exhausted at once.
    PoolRig rig(Script({{Recv(), Send(kLoginOk), Send(Job("j1", "0", "3")), Recv(), Hold()}, kIdle}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL waiting: "));
    EXPECT_EQ(rig.Out("POOL waiting: ")[0], "POOL waiting: Pool nonce slice exhausted, requesting a new assignment");
    EXPECT_TRUE(NormalStop(rig.Stop()));

    // A queued solution goes out before the exhaustion ends the session.
    PoolRig drain(Script({{Recv(), Send(kLoginOk), Send(Job("j1", "0", "999999")), Recv(), Hold()}, kIdle}));
    drain.Start();
    ASSERT_TRUE(drain.WaitOut("POOL difficulty="));
    const uint64_t epoch = drain.CurrentEpoch();
    drain.OnClient([&] {
        // The hash count that uses up the slice and the queued solution arrive in the same step,
        // so the session finds both at once. Split into two steps, the exhaustion could end the
        // session before the solution was queued, and the order would go untested.
        drain.cpu->SetHashes(999999);
        drain.mining->Solutions().TrySend(pow::Solution{epoch, 7, std::vector<uint8_t>(32, 1)});
    });
    ASSERT_TRUE(drain.WaitOut("POOL waiting: "));
    ASSERT_TRUE(drain.WaitReceived(2));
    EXPECT_EQ(drain.Out("POOL waiting: ")[0], "POOL waiting: Pool nonce slice exhausted, requesting a new assignment");
    EXPECT_TRUE(NormalStop(drain.Stop()));
    EXPECT_EQ(drain.mining->Submitted.load(), 1) << "sent on the connection it belongs to";
    EXPECT_EQ(drain.mining->Stale.load(), 0);
    EXPECT_EQ(drain.mining->Dropped.load(), 1) << "unanswered when the connection ended";
    // A third line may be there already, the login of the second connection, so the count is a
    // lower bound and the submit is looked for at index 1.
    ASSERT_GE(drain.Received().size(), 2u);
    EXPECT_NE(drain.Received()[1].find("\"method\":\"submit\""), std::string::npos);
}

}  // namespace
}  // namespace quorvane::net::testing
