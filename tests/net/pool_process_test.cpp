// The binary against the scripted pool: it logs in, works on the job, submits
// a share with the right hash, and ends cleanly on Ctrl-C. Allocates a real
// 2 GiB arena.
#include <gtest/gtest.h>

#include <optional>

#include "host/bench.hpp"
#include "tests/host/entry_process.hpp"
#include "tests/net/pool_rig.hpp"
#include "tests/support/processor.hpp"

namespace quorvane::net::testing {
namespace {

// The reference Argon2id tag of the sample work's header with nonce 0.
constexpr const char* kSampleHashNonce0 = "4894500748b656003db2bb542508e64857a5fcc7a79fda0b53310118e6950770";

// The claimed hash of the first submit for `nonce` that the pool received.
std::optional<std::string> ClaimedHash(const PeerProcess& pool, uint64_t nonce) {
    for (const auto& line : PoolReceived(pool)) {
        auto request = host::JsonDocument::Parse(line);
        auto method = request.Root().TryGetProperty("method");
        if (!method || method->GetString() != "submit") continue;
        auto params = request.Root().GetProperty("params");
        if (params.GetProperty("nonce").GetUInt64() == nonce) return params.GetProperty("claimed_hash").GetStringValue();
    }
    return std::nullopt;
}

TEST(PoolProcess, LoginWorkAShareAndCtrlC) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    // Every hash meets the all-0xFF target, so the first hash, of nonce 0, is a
    // share; one thread starts at the job's nonce_start.
    TempDir dir;
    const std::string job = Job("p1", "0", "999999", "1", ToHex(host::SampleWork(0).Header));
    PeerProcess pool("pool.py", {"--script", dir.Write("script.json", Script({{Serve(kLoginOk, {job}, kAccepted)}}))});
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
    // The header, the nonce's byte order and the start nonce reached the kernel
    // as the job line gave them.
    EXPECT_EQ(ClaimedHash(pool, 0), std::optional<std::string>(kSampleHashNonce0));
}

}  // namespace
}  // namespace quorvane::net::testing
