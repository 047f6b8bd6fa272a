// Solo mode in the executable, as a user runs it: the plan and the miner come
// first, the node client's failures wait, and Ctrl-C ends the run with exit 0.
// Each run starts one real CPU lane (one arena), so these hold the arena lock.
#include <gtest/gtest.h>

#include <regex>

#include "node_peer.hpp"
#include "tests/host/entry_process.hpp"
#include "tests/support/processor.hpp"

namespace quorvane::net {
namespace {

using namespace testing;
using quorvane::testing::ProcessResult;
using quorvane::testing::QuorvaneNoFillPath;
using quorvane::testing::QuorvanePath;
using quorvane::testing::RunProcess;
using quorvane::testing::ScheduledSignal;
using quorvane::testing::TempHome;

std::vector<std::string> SoloArgs(const std::string& url) {
    return {"--mode", "solo", "--threads", "1", "--no-gpu", "--stats-file", "off", "--api-url", url};
}

// A node client that cannot be made ends the run at once, after the plan and the miner lines.
TEST(SoloProcess, PlanAndMinerComeBeforeTheClient) {
    TempHome home;
    ProcessResult r = RunProcess(QuorvaneNoFillPath(), SoloArgs("no url"), home.Path());
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    auto out = r.OutLines();
    ASSERT_EQ(out.size(), 4u) << r.Out;
    EXPECT_TRUE(std::regex_match(
        out[1], std::regex(R"(LANES cpu=1 depth=1 physical=\d+ logical=\d+ gpu=0 ram_capacity=\d+ reserve_gib=[0-9.]+)")))
        << out[1];
    EXPECT_EQ(out[2], "FEE percent=2 cycle=300 user_seconds=294 fee_seconds=6");
    EXPECT_EQ(out[3], "Miner CPU lanes=1");
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.Err;
    EXPECT_EQ(r.ErrLines()[0].rfind("Invalid URI", 0), 0u) << r.Err;
}

TEST(SoloProcess, CtrlCEndsMiningWithExitZero) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    // A node that is down: the loop waits and retries until the key.
    {
        std::string closed;
        {
            NodePeer gone;
            closed = gone.Url();
        }
        TempHome home;
        std::vector<std::string> args = SoloArgs(closed);
        args.insert(args.end(), {"--cookie", home.Write("api.cookie", "tok")});
        ProcessResult r = RunProcess(QuorvanePath(), args, home.Path(), {},
                                     {ScheduledSignal{SIGINT, "SOLO waiting: ", std::chrono::milliseconds(0)}});
        EXPECT_EQ(r.TermSignal, 0);
        EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
        EXPECT_EQ(r.Err, "");
        EXPECT_NE(r.Out.find("SOLO waiting: Connection refused"), std::string::npos) << r.Out;
    }
    // A node that serves a template (a zero target, so nothing is found).
    NodePeer node;
    node.Route("/api/block/0", Reply(200, R"({"hash":null})"));
    node.Route("/api/mining/blocktemplate",
               Reply(200, R"({"header_base":")" + std::string(184, '1') + R"(","template_id":"t1","target":")" +
                              std::string(64, '0') +
                              R"(","template_expires_at_unix_ms":0,"reward_address_used":"Kreward"})"));
    TempHome home;
    quorvane::testing::TempDir files;
    std::vector<std::string> args = SoloArgs(node.Url());
    args.insert(args.end(), {"--cookie", files.Write("api.cookie", "tok\n")});
    ProcessResult r = RunProcess(QuorvanePath(), args, home.Path(), {},
                                 {ScheduledSignal{SIGQUIT, "SOLO reward_address=", std::chrono::milliseconds(0)}});
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_NE(r.Out.find("FEE network=mainnet\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("WORK epoch=1 fee=false id=t1\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("SOLO reward_address=Kreward\n"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("SOLO waiting"), std::string::npos) << r.Out;
    ASSERT_FALSE(node.RequestsTo("/api/mining/blocktemplate").empty());
    EXPECT_EQ(node.RequestsTo("/api/mining/blocktemplate")[0].Headers[1].second, "Bearer tok");
}

}  // namespace
}  // namespace quorvane::net
