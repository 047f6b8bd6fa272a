// The correctness check on scripted miners, and the report records.
#include "probe/correctness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <new>
#include <thread>

#include "base/errors.hpp"
#include "base/hex.hpp"
#include "probe/records.hpp"
#include "tests/probe/fake_miner.hpp"

namespace quorvane::probe {
namespace {

namespace asio = boost::asio;
using testing::ScriptedMiner;

// The right answer for a vector. An index outside the table or bad hex throws instead of giving an
// empty tag.
std::vector<uint8_t> Expected(int index) { return FromHex(Probe::KnownVectors().at(index).Hash).value(); }

// Runs the check on a small pool and blocks the test until it ends. An exception that leaves the
// check is thrown again by get(), which is how the cancellation test sees it.
Correctness RunVerify(Probe::MinerFactoryFn factory, CancellationToken token = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    asio::thread_pool pool(2);
    auto result = asio::co_spawn(pool, Probe::Verify("CPU v4", std::move(factory), token, Probe::KnownVectors(), timeout),
                                 asio::use_future);
    return result.get();
}

TEST(ProbeCorrectness, KnownAnswerTableHasItsShape) {
    const auto& headers = Probe::KnownAnswerHeaders();
    ASSERT_EQ(headers.size(), 4u);
    // Bad hex becomes an empty vector, so it fails the size comparison instead of throwing.
    for (const auto& h : headers) EXPECT_EQ(FromHex(h).value_or(std::vector<uint8_t>{}).size(), 92u);
    // Header 0 is the sample header.
    auto sample = FromHex(headers[0]).value();
    for (size_t i = 0; i < sample.size(); ++i) EXPECT_EQ(sample[i], (i * 37 + 11) % 256);
    std::vector<std::pair<uint64_t, int>> order;
    for (const auto& v : Probe::KnownVectors()) {
        EXPECT_EQ(FromHex(v.Hash).value_or(std::vector<uint8_t>{}).size(), 32u);
        order.emplace_back(v.Nonce, v.HeaderIndex);
    }
    // Each header has two consecutive nonces, and header i starts at 250 * i: header 3 has 750 and
    // 751.
    EXPECT_EQ(order, (std::vector<std::pair<uint64_t, int>>{
                         {0, 0}, {1, 0}, {250, 1}, {251, 1}, {500, 2}, {501, 2}, {750, 3}, {751, 3}}));
    EXPECT_EQ(Probe::KnownVectors()[0].Hash, "4894500748b656003db2bb542508e64857a5fcc7a79fda0b53310118e6950770");
}

// The check stops at the first vector that fails, so the passed count equals the index of that
// vector: a wrong tag at 3 means that 0, 1 and 2 passed.
TEST(ProbeCorrectness, ScriptedOutcomes) {
    struct Case {
        std::string name;
        // Gives the tag to answer with for a vector index; no value means that the miner stays
        // silent.
        std::function<std::optional<std::vector<uint8_t>>(int)> tag;
        std::string status;
        int passed;
        std::optional<std::string> error;
    };
    for (const auto& c : std::vector<Case>{
             {"every tag right", [](int i) { return Expected(i); }, "passed", 8, std::nullopt},
             {"vector 3 wrong",
              [](int i) { return i == 3 ? std::vector<uint8_t>(32, 1) : Expected(i); }, "failed", 3,
              "Vector 3 hash mismatch"},
             {"a short tag", [](int i) { return i == 0 ? std::vector<uint8_t>(31, 0) : Expected(i); }, "failed", 0,
              "Vector 0 hash mismatch"},
             {"silent at vector 5",
              [](int i) { return i == 5 ? std::nullopt : std::optional(Expected(i)); }, "failed", 5,
              "TimeoutException"},
         }) {
        SCOPED_TRACE(c.name);
        // Kept outside the factory so that the miner can still be inspected after the check has
        // let go of it.
        std::shared_ptr<ScriptedMiner> miner;
        auto factory = [&] {
            miner = std::make_shared<ScriptedMiner>([&](const pow::Work& work, int index) {
                // The work is the vector's own: header, nonce, epoch and an all-0xFF target.
                const auto& v = Probe::KnownVectors().at(index);
                // Epochs start at 1, so vector 0 has epoch 1 and vector 7 has epoch 8.
                EXPECT_EQ(work.Epoch, static_cast<uint64_t>(index) + 1);
                EXPECT_EQ(work.NonceStart, v.Nonce);
                EXPECT_EQ(ToHex(work.Header), Probe::KnownAnswerHeaders().at(v.HeaderIndex));
                EXPECT_EQ(work.Target, std::vector<uint8_t>(32, 0xFF));
                return c.tag(index);
            });
            return miner;
        };
        // The short timeout matters for the silent miner, which would otherwise hold the test for
        // the default 120 seconds.
        Correctness result = RunVerify(factory, {}, std::chrono::milliseconds(300));
        EXPECT_EQ(result.Device, "CPU v4");
        EXPECT_EQ(result.Status, c.status);
        EXPECT_EQ(result.Passed, c.passed);
        EXPECT_EQ(result.Total, 8);
        EXPECT_EQ(result.Error, c.error);
        ASSERT_TRUE(miner);
        // The miner must be disposed after every outcome, including a mismatch and a timeout.
        EXPECT_TRUE(miner->Disposed());
        // No pause between vectors: one work per vector reached, never none.
        for (const auto& w : miner->Works()) EXPECT_TRUE(w.has_value());
    }
}

TEST(ProbeCorrectness, FactoryFailuresAreRecordedByKind) {
    // The return type is spelled out because a lambda that only throws would otherwise return
    // void. The recorded error is the kind alone, without the message "HIP 2: out".
    EXPECT_EQ(RunVerify([]() -> std::shared_ptr<pow::IMiner> { throw InvalidOperationException("HIP 2: out"); }).Error,
              "InvalidOperationException");
    // A standard exception is recorded under a kind name too, not under its C++ name.
    EXPECT_EQ(RunVerify([]() -> std::shared_ptr<pow::IMiner> { throw std::bad_alloc(); }).Error,
              "OutOfMemoryException");
    // A cancellation kind while the token is not cancelled is a failure like any other.
    Correctness canceled = RunVerify([]() -> std::shared_ptr<pow::IMiner> { throw OperationCanceledException("x"); });
    EXPECT_EQ(canceled.Status, "failed");
    EXPECT_EQ(canceled.Passed, 0);
    EXPECT_EQ(canceled.Total, 8);
    EXPECT_EQ(canceled.Error, "OperationCanceledException");
}

// A real cancellation leaves the check as an exception instead of becoming a failed result, and
// the miner is still disposed on the way out.
TEST(ProbeCorrectness, CancelWhileWaitingPropagatesAndDisposes) {
    CancellationSource source;
    std::shared_ptr<ScriptedMiner> miner;
    std::thread canceller;
    auto factory = [&] {
        miner = std::make_shared<ScriptedMiner>([&](const pow::Work&, int index) -> std::optional<std::vector<uint8_t>> {
            if (index < 2) return Expected(index);
            // Vector 2 is never answered; cancel once the check waits for it.
            canceller = std::thread([&] {
                // Gives the check time to start waiting. It is far below the default timeout, so
                // the wait ends by the cancel.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                source.Cancel();
            });
            return std::nullopt;
        });
        return miner;
    };
    EXPECT_THROW(RunVerify(factory, source.Token()), OperationCanceledException);
    // Joined before the locals it uses go away; destroying a thread that is still joinable would
    // end the process.
    canceller.join();
    ASSERT_TRUE(miner);
    EXPECT_TRUE(miner->Disposed());
    // Vectors 0, 1 and 2 were handed out, and nothing after the cancel.
    EXPECT_EQ(miner->Works().size(), 3u);
}

// Compares the exact text, so member order, escaping and number format are all fixed. Reserve and
// Capacity are not set here: they are derived from the other fields.
TEST(ProbeRecords, DevicesAndChecksInTheirJsonForm) {
    using host::WireJson;
    gpu::GpuDevice integrated{0, "AMD Radeon 780M + \xC3\xA9", true, 8ull << 30, 16ull << 30, "gfx1103", "gfx1103", 60342134, 60342134, true};
    // Free memory equals the 1 GiB reserve of a discrete device, which leaves a capacity of 0.
    gpu::GpuDevice atReserve{1, "Discrete", false, 1ull << 30, 8ull << 30, "gfx1100", "gfx1100:sramecc+:xnack-", 1, 2, true};
    gpu::GpuDevice oneLane = atReserve;
    oneLane.Device = 2;
    // The reserve plus exactly 2 GiB: the smallest amount that gives a capacity of 1.
    oneLane.FreeMemory = (1ull << 30) + (1ull << 31);
    // Both sizes are beyond what a double holds exactly, so a detour through floating point would
    // change the digits. The capacity is just under 2^60 / 2^31 = 536870912 because of the
    // reserve, so it rounds down to 536870911.
    gpu::GpuDevice huge{3, "", false, (1ull << 60) + 1, UINT64_MAX, "", "", 0, 0, false};
    EXPECT_EQ(WireJson::Write(std::vector<gpu::GpuDevice>{integrated, atReserve, oneLane, huge}),
              R"([{"Device":0,"Name":"AMD Radeon 780M \u002B \u00E9","Integrated":true,"FreeMemory":8589934592,)"
              R"("TotalMemory":17179869184,"Architecture":"gfx1103","RawArchitecture":"gfx1103","RuntimeVersion":60342134,)"
              R"("DriverVersion":60342134,"Supported":true,"Reserve":268435456,"Capacity":3},)"
              R"({"Device":1,"Name":"Discrete","Integrated":false,"FreeMemory":1073741824,"TotalMemory":8589934592,)"
              R"("Architecture":"gfx1100","RawArchitecture":"gfx1100:sramecc\u002B:xnack-","RuntimeVersion":1,)"
              R"("DriverVersion":2,"Supported":true,"Reserve":1073741824,"Capacity":0},)"
              R"({"Device":2,"Name":"Discrete","Integrated":false,"FreeMemory":3221225472,"TotalMemory":8589934592,)"
              R"("Architecture":"gfx1100","RawArchitecture":"gfx1100:sramecc\u002B:xnack-","RuntimeVersion":1,)"
              R"("DriverVersion":2,"Supported":true,"Reserve":1073741824,"Capacity":1},)"
              R"({"Device":3,"Name":"","Integrated":false,"FreeMemory":1152921504606846977,)"
              R"("TotalMemory":18446744073709551615,"Architecture":"","RawArchitecture":"","RuntimeVersion":0,)"
              R"("DriverVersion":0,"Supported":false,"Reserve":1073741824,"Capacity":536870911}])");
    EXPECT_EQ(WireJson::Write(std::vector<gpu::GpuDevice>{}), "[]");

    // The first record has no error, so its "Error" member is left out and not written as null.
    EXPECT_EQ(WireJson::Write(std::vector<Correctness>{{"CPU v4", "passed", 8, 8, std::nullopt},
                                                       {"GPU 1", "unsupported", 0, 8, "Bundled GPU target is unavailable"}}),
              R"([{"Device":"CPU v4","Status":"passed","Passed":8,"Total":8},)"
              R"({"Device":"GPU 1","Status":"unsupported","Passed":0,"Total":8,"Error":"Bundled GPU target is unavailable"}])");
    // As a tree inside the report, absent members stay absent.
    host::JsonNode node = WireJson::ToNode(std::vector<Correctness>{{"CPU", "failed", 3, 8, "Vector 3 hash mismatch"}});
    // The indented layout uses two spaces for each level and has no newline at the end.
    EXPECT_EQ(node.ToJson(host::JsonLayout::Indented),
              "[\n  {\n    \"Device\": \"CPU\",\n    \"Status\": \"failed\",\n    \"Passed\": 3,\n    \"Total\": 8,\n"
              "    \"Error\": \"Vector 3 hash mismatch\"\n  }\n]");
}

}  // namespace
}  // namespace quorvane::probe
