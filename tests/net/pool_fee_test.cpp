// The attempt loop on the fake clock: failures and their pause, the fee
// connection and its quiet end, the fee back-off, the drain before an account
// switch, and cancellation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/net/pool_rig.hpp"

namespace quorvane::net::testing {
namespace {

// Waits on the fake clock without moving it: a wait whose due time lies ahead
// parks until Release, then looks at the clock again. So the fee's end comes
// when the test moves the clock, not at once with the first fee job. Waits and
// Release run on the client's thread.
class HeldDelay final : public host::Delay {
public:
    boost::asio::awaitable<void> Until(const Clock& clock, int64_t dueMs, CancellationToken token) const override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (clock.MonotonicMs() < dueMs) {
            token.ThrowIfCancellationRequested();
            timer.expires_at(boost::asio::steady_timer::time_point::max());
            host::CancelBridge bridge(token, timer);
            parked_.push_back(&timer);
            co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            std::erase(parked_, &timer);
        }
        token.ThrowIfCancellationRequested();
    }
    void Release() const {
        for (auto* timer : parked_) timer->cancel();
    }

private:
    mutable std::vector<boost::asio::steady_timer*> parked_;
};

const std::string kFeeRefused = R"({"id":$ID,"error":"nope"})";

std::string Account(const std::string& loginLine) {
    auto params = host::JsonDocument::Parse(loginLine).Root().GetProperty("params");
    return params.GetProperty("address").GetStringValue();
}

TEST(PoolReconnect, AFailureIsShownPausedAndSettled) {
    PoolRig rig(Script({{Recv(), Send(kLoginOk), Send(Job()), Recv(), Close()}, {Recv(), Send(kLoginOk), Hold()}}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    const uint64_t epoch = rig.CurrentEpoch();
    const int64_t before = rig.clock.MonotonicMs();
    rig.cpu->Raise(epoch, 5);
    ASSERT_TRUE(rig.WaitOut("POOL waiting: "));
    ASSERT_TRUE(rig.WaitOut("POOL connected ", 2));
    // A late solution of the first connection's job: its job is gone, so it is stale.
    rig.cpu->Raise(epoch, 6);
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.mining->Stale.load() == 1; }, "the stale count"));
    ASSERT_TRUE(rig.WaitReceived(3));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    EXPECT_EQ(rig.Out("POOL waiting: "), std::vector<std::string>{"POOL waiting: Pool disconnected"});
    EXPECT_EQ(rig.delay.dues, std::vector<int64_t>{before + 2000}) << "one 2 s pause";
    EXPECT_EQ(rig.mining->Submitted.load(), 1);
    EXPECT_EQ(rig.mining->Dropped.load(), 1) << "the unanswered submit";
    EXPECT_EQ(rig.mining->Jobs().Count(), 0u);
    EXPECT_EQ(rig.Received().size(), 3u) << "login, submit, login: nothing sent for the stale one";
    // The failure took the work from the miner before the next connection.
    auto log = rig.cpu->Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[0].has_value());
    EXPECT_FALSE(log[1].has_value());
}

TEST(PoolFee, TheFeeConnectionServesTheOwedTimeAndEndsQuietly) {
    const std::vector<std::string> serve{Serve(kLoginOk, {Job()}, kAccepted)};
    PoolRig rig(Script({serve, {Serve(kLoginOk, {Job("fee-job")}, kAccepted)}, serve}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    rig.clock.AdvanceSeconds(294);
    ASSERT_TRUE(rig.WaitOut("POOL connected ", 3));
    ASSERT_TRUE(rig.WaitReceived(3));
    EXPECT_TRUE(NormalStop(rig.Stop()));

    const std::string where = "POOL connected 127.0.0.1:" + std::to_string(rig.pool->Port());
    EXPECT_EQ(rig.Out("POOL connected "),
              (std::vector<std::string>{where + " account=ADDR", where + " slice=fee", where + " account=ADDR"}));
    auto slices = rig.Out("FEE slice=");
    ASSERT_GE(slices.size(), 2u) << "one per connection, at its first job";
    EXPECT_EQ(slices[1].rfind("FEE slice=fee ", 0), 0u) << slices[1];
    EXPECT_TRUE(rig.Out("POOL waiting").empty()) << "the switch and the fee's end are quiet";
    EXPECT_TRUE(rig.Out("FEE account").empty());
    EXPECT_FALSE(rig.mining->Fee()) << "the owed time was served";

    const auto received = rig.Received();
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(Account(received[1]), std::string(kMainnetFeeAddress));
    auto params = host::JsonDocument::Parse(received[1]).Root().GetProperty("params");
    EXPECT_EQ(params.GetProperty("worker").GetStringValue(), "quorvane-fee");
    EXPECT_EQ(Account(received[2]), "ADDR");
    // The fee job reached the miner as a fee job.
    bool feeWork = false;
    for (const auto& job : rig.Out("WORK ")) feeWork = feeWork || job.find("fee=true id=fee-job") != std::string::npos;
    EXPECT_TRUE(feeWork);
}

TEST(PoolFee, ARefusedFeeLoginBacksOffWhileUserWorkContinues) {
    const std::vector<std::string> user{Serve(kLoginOk, {Job()}, kAccepted)};
    const std::vector<std::string> refused{Recv(), Send(kFeeRefused), Hold()};
    PoolRig rig(Script({user, refused, refused, user, {Serve(kLoginOk, {Job("fee")}, kAccepted)}, user}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    rig.clock.AdvanceSeconds(294);
    ASSERT_TRUE(rig.WaitOut("POOL connected ", 4));
    // The fourth connection is the user's: the second failure holds fee connections off for 4 s,
    // of which the 2 s pause served half.
    const auto waiting = rig.Out("POOL waiting: ");
    EXPECT_EQ(waiting, (std::vector<std::string>{"POOL waiting: Pool login: nope", "POOL waiting: Pool login: nope"}));
    EXPECT_EQ(rig.Out("FEE account waiting, user work continues and unpaid fee time is retained").size(), 2u);
    ASSERT_TRUE(rig.WaitReceived(4));
    EXPECT_EQ(Account(rig.Received()[3]), "ADDR");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.Out("POOL connected ").size(), 4u) << "the user connection stays while the back-off runs";

    // Once the back-off has passed, the user connection is left for the fee account.
    rig.clock.AdvanceMs(2000);
    ASSERT_TRUE(rig.WaitOut("POOL connected ", 5));
    ASSERT_TRUE(rig.WaitReceived(5));
    EXPECT_EQ(Account(rig.Received()[4]), std::string(kMainnetFeeAddress));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    EXPECT_EQ(rig.Out("POOL waiting: ").size(), 2u);
}

TEST(PoolFee, AFeePoolThatSendsNoWorkFailsAfterThirtySeconds) {
    PoolRig rig(Script({{Serve(kLoginOk, {Job()}, kAccepted)}, {Recv(), Send(kLoginOk), Hold()},
                        {Serve(kLoginOk, {Job()}, kAccepted)}}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    rig.clock.AdvanceSeconds(294);
    ASSERT_TRUE(rig.WaitOut("POOL connected ", 2));
    // Wait until the fee connection is logged in: only then does a solution of
    // a live fee job go out instead of counting stale.
    host::Job job;
    job.Epoch = 1000;
    job.Id = "probe";
    job.Tip = rig.mining->LastTip();
    job.Fee = true;
    job.NonceEnd = 10;
    job.Pool = true;
    rig.mining->Jobs().Set(job);
    ASSERT_TRUE(rig.WaitUntil([&] {
        rig.OnClient([&] { rig.mining->Solutions().TrySend(pow::Solution{1000, 1, std::vector<uint8_t>(32, 1)}); });
        return rig.pool->WaitFor(
            [](const std::vector<std::string>& lines) {
                return PeerProcess::CountLines(lines, {"\"conn\": 2", "\\\"method\\\":\\\"submit\\\""}) > 0;
            },
            100ms);
    }, "the fee login"));
    rig.clock.AdvanceMs(30001);
    ASSERT_TRUE(rig.WaitOut("POOL waiting: "));
    EXPECT_EQ(rig.Out("POOL waiting: ")[0], "POOL waiting: Pool sent no work");
    ASSERT_TRUE(rig.WaitOut("FEE account waiting"));
    ASSERT_TRUE(rig.WaitOut("POOL connected ", 3));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    // The first failure holds fee connections off for 2 s, which the pause has served.
    EXPECT_NE(rig.Out("POOL connected ")[2].find("slice=fee"), std::string::npos);
}

TEST(PoolFee, QueuedSolutionsGoOutBeforeTheSwitch) {
    const std::vector<std::string> user{Serve(kLoginOk, {Job()}, kAccepted)};
    PoolRig rig(Script({user, {Serve(kLoginOk, {Job("fee")}, kAccepted)}, user}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    const uint64_t epoch = rig.CurrentEpoch();
    // Fee time falls due just as a solution is queued: it belongs to this connection.
    rig.OnClient([&] {
        rig.clock.AdvanceSeconds(294);
        rig.mining->Solutions().TrySend(pow::Solution{epoch, 9, std::vector<uint8_t>(32, 1)});
    });
    ASSERT_TRUE(rig.WaitOut("POOL connected ", 3));
    EXPECT_TRUE(rig.pool->WaitForLine({"\"conn\": 1", "\\\"method\\\":\\\"submit\\\""}));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    auto submits = rig.pool->Lines();
    EXPECT_EQ(PeerProcess::CountLines(submits, {"\"conn\": 1", "\\\"method\\\":\\\"submit\\\""}), 1u);
    EXPECT_EQ(rig.mining->Submitted.load(), 1);
    EXPECT_EQ(rig.mining->Stale.load(), 0);
    // Its reply was never read: forgotten with the connection, not dropped.
    EXPECT_EQ(rig.mining->Dropped.load(), 0);
}

TEST(PoolFee, ASolutionQueuedAsTheFeeEndsIsStaleAndNotSent) {
    HeldDelay held;  // outlives the client's thread
    const std::vector<std::string> user{Serve(kLoginOk, {Job()}, kAccepted)};
    PoolRig rig(Script({user, {Serve(kLoginOk, {Job("fee")}, kAccepted)}, user}));
    rig.seams.delay = &held;
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    rig.clock.AdvanceSeconds(294);
    ASSERT_TRUE(rig.WaitOut("POOL difficulty=", 2));
    const uint64_t feeEpoch = rig.CurrentEpoch();
    // The owed time is served just as a solution of the fee job is queued: the
    // fee's end cancels the session before the session takes the solution.
    rig.OnClient([&] {
        rig.mining->Solutions().TrySend(pow::Solution{feeEpoch, 9, std::vector<uint8_t>(32, 1)});
        rig.clock.AdvanceSeconds(10);
        held.Release();
    });
    ASSERT_TRUE(rig.WaitOut("POOL connected ", 3));
    ASSERT_TRUE(rig.WaitReceived(3));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    EXPECT_EQ(rig.mining->Submitted.load(), 0);
    EXPECT_EQ(rig.mining->Stale.load(), 1);
    EXPECT_EQ(rig.mining->Dropped.load(), 0);
    EXPECT_EQ(PeerProcess::CountLines(rig.pool->Lines(), {"\"conn\": 2", "\\\"method\\\":\\\"submit\\\""}), 0u);
    EXPECT_TRUE(rig.Out("POOL waiting").empty()) << "the fee's end is quiet";
    const auto received = rig.Received();
    ASSERT_EQ(received.size(), 3u) << "three logins, no submit";
    EXPECT_EQ(Account(received[1]), std::string(kMainnetFeeAddress));
    EXPECT_EQ(Account(received[2]), "ADDR");
}

TEST(PoolCancel, CtrlCInASessionCountsTheUnansweredSubmitsAsDropped) {
    PoolRig rig(Script({{Recv(), Send(kLoginOk), Send(Job()), Recv(), Hold()}}));
    rig.Start();
    ASSERT_TRUE(rig.WaitOut("POOL difficulty="));
    rig.cpu->Raise(rig.CurrentEpoch(), 3);
    ASSERT_TRUE(rig.WaitReceived(2));
    EXPECT_TRUE(NormalStop(rig.Stop()));
    EXPECT_EQ(rig.mining->Dropped.load(), 1);
    EXPECT_TRUE(rig.Out("POOL waiting").empty());
    EXPECT_FALSE(rig.cpu->Current().has_value());
}

TEST(PoolCancel, CtrlCWhileConnectingEndsWithoutAWaitingLine) {
    PoolRig rig(Script({{Stall()}}), {"--tls", "/dev/null", "/dev/null"});
    rig.account.Url = "stratum+ssl://127.0.0.1:" + std::to_string(rig.pool->Port());
    rig.Start();
    ASSERT_TRUE(rig.pool->WaitForLine({"\"accept\""}));
    EXPECT_EQ(rig.Stop(), "OperationCanceledException");
    EXPECT_TRUE(rig.Out("POOL").empty());
}

TEST(PoolCancel, NoWorkReachesTheMinersAfterTheCancelTookIt) {
    // Jobs as fast as the pool can send them; the run is cancelled from this thread meanwhile.
    std::vector<std::string> jobs;
    for (int i = 0; i < 400; ++i) jobs.push_back(Job("j" + std::to_string(i)));
    for (int round = 0; round < 4; ++round) {
        PoolRig rig(Script({{Serve(kLoginOk, jobs, kAccepted)}}));
        rig.Start();
        ASSERT_TRUE(rig.WaitOut("POOL difficulty=", 1 + 40 * round));
        rig.run.Cancel();
        // The session-cancel callback has run here, or is running on the client
        // thread when that saw the cancellation first: an assignment in progress
        // may still land, but none after the suspension.
        const size_t cut = rig.cpu->Log().size();
        EXPECT_TRUE(NormalStop(rig.Stop()));
        auto log = rig.cpu->Log();
        ASSERT_GE(cut, 2u);
        size_t suspended = cut - 1;
        while (suspended < log.size() && log[suspended].has_value()) ++suspended;
        ASSERT_LT(suspended, log.size()) << "the cancel took the work, round " << round;
        EXPECT_LE(suspended, cut) << "at most the assignment in progress after the cut, round " << round;
        for (size_t i = suspended; i < log.size(); ++i)
            EXPECT_FALSE(log[i].has_value()) << "work after the suspension, round " << round;
    }
}

}  // namespace
}  // namespace quorvane::net::testing
