// The one real end-to-end bench: the executable on a fresh home, one CPU lane
// with a real 2 GiB arena, one-second rounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "entry_process.hpp"
#include "tests/support/processor.hpp"

namespace quorvane::testing {
namespace {

TEST(EntryBench, ThreeRoundsOnOneRealLane) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    TempHome home;
    ProcessResult r = RunProcess(QuorvanePath(), {"bench", "--no-gpu", "--threads", "1", "--seconds", "1",
                                                  "--stats-file", "off"},
                                 home.Path());
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "");
    auto out = r.OutLines();
    ASSERT_EQ(out.size(), 5u) << r.Out;
    EXPECT_TRUE(std::regex_match(out[1], std::regex(R"(LANES cpu=1 depth=1 physical=\d+ logical=\d+ gpu=0 ram_capacity=\d+ reserve_gib=\d+(\.\d{1,3})?)")))
        << out[1];
    const char* rounds[] = {"warmup", "1", "2"};
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out[2 + i], m,
                                     std::regex(std::string("BENCH round=") + rounds[i] +
                                                R"( cpu=1 gpu= hashes=(\d+) seconds=(\d+\.\d{3}) rate=(\d+\.\d{3}))")))
            << out[2 + i];
        EXPECT_GE(std::stod(m[2]), 1.0) << out[2 + i];
        EXPECT_LT(std::stod(m[2]), 5.0) << out[2 + i];
    }
    // A measured round hashes: one lane does several 2 GiB hashes a second on this class of machine,
    // but the test only asks for progress over the two measured rounds.
    auto hashes = [&](int i) { return std::stoll(out[i].substr(out[i].find("hashes=") + 7)); };
    EXPECT_GT(hashes(3) + hashes(4), 0);
    // The stats file was off: nothing was written under the state directory.
    EXPECT_FALSE(std::filesystem::exists(home.Path() + "/state/quorvane/stats.json"));
}

}  // namespace
}  // namespace quorvane::testing
