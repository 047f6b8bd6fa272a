// The binary against the scripted pool: it logs in, works on the job, submits
// a share, and ends cleanly on Ctrl-C. Allocates a real 2 GiB arena.
#include <gtest/gtest.h>

#include "tests/host/entry_process.hpp"
#include "tests/net/pool_rig.hpp"

namespace quorvane::net::testing {
namespace {

TEST(PoolProcess, LoginWorkAShareAndCtrlC) {
    // Every hash meets the all-0xFF target, so the first hash is a share.
    TempDir dir;
    PeerProcess pool("pool.py", {"--script", dir.Write("script.json", Script({{Serve(kLoginOk, {Job("p1")}, kAccepted)}}))});
    quorvane::testing::TempHome home;
    auto r = quorvane::testing::RunProcess(
        quorvane::testing::QuorvanePath(),
        {"--mode", "pool", "--pool-url", "127.0.0.1:" + std::to_string(pool.Port()), "--address", "abc", "--threads",
         "1", "--depth", "1", "--no-gpu", "--stats-file", "off"},
        home.Path(), {}, {quorvane::testing::ScheduledSignal{SIGINT, "POOL share ", std::chrono::milliseconds(0)}},
        std::chrono::seconds(300));
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_NE(r.Out.find("POOL connected 127.0.0.1:" + std::to_string(pool.Port()) + " account=abc\n"), std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("WORK epoch=1 fee=false id=p1"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("POOL share {\"status\":\"OK\",\"accepted\":true}\n"), std::string::npos) << r.Out;
    // The pool saw the login and at least one submit of the job.
    EXPECT_GE(PeerProcess::CountLines(pool.Lines(), {"\\\"method\\\":\\\"login\\\""}), 1u);
    EXPECT_GE(PeerProcess::CountLines(pool.Lines(), {"\\\"method\\\":\\\"submit\\\"", "\\\"job_id\\\":\\\"p1\\\""}), 1u);
}

}  // namespace
}  // namespace quorvane::net::testing
