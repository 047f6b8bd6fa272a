// The one real calibration: the executable on a fresh home with one CPU lane
// and a real 2 GiB arena (one candidate, 5 s warm-up and 30 s measured), then a
// bench run that starts from the saved plan.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "entry_process.hpp"
#include "host/json.hpp"
#include "host/options.hpp"
#include "host/tune_file.hpp"
#include "host/wire_json.hpp"
#include "tests/support/processor.hpp"

namespace quorvane::testing {
namespace {

using host::Calibration::BuildFingerprint;

TEST(CalibrationProcess, TuneSavesThePlanAndBenchLoadsIt) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    TempHome home;
    ProcessResult r = RunProcess(QuorvanePath(), {"--tune", "--no-gpu", "--threads", "1", "--depth", "1"}, home.Path());
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "");
    std::vector<std::string> tune;
    for (const auto& line : r.OutLines())
        if (line.rfind("TUNE ", 0) == 0) tune.push_back(line);
    ASSERT_EQ(tune.size(), 4u) << r.Out;
    const std::string key = host::Calibration::Key(host::Options::Memory().Total, {});
    EXPECT_EQ(tune[0], "TUNE key=" + key + " warmup_seconds=5 measure_seconds=30 candidates=1");
    const std::string row = "TUNE cpu=1 depth=1 gpu= hashes=";
    ASSERT_EQ(tune[1].rfind(row, 0), 0u) << tune[1];
    const std::string figures = tune[1].substr(row.size());  // "<hashes> seconds=<s> rate=<r>"
    const size_t seconds = figures.find(" seconds=");
    const size_t rate = figures.find(" rate=");
    ASSERT_TRUE(seconds != std::string::npos && rate != std::string::npos) << tune[1];
    EXPECT_GT(std::stoll(figures.substr(0, seconds)), 0) << "one lane hashes within 30 s";
    const double measured = std::stod(figures.substr(seconds + 9, rate - seconds - 9));
    EXPECT_GE(measured, 30.0) << tune[1];
    EXPECT_LT(measured, 60.0) << tune[1];
    EXPECT_EQ(tune[2].rfind("TUNE selected cpu=1 depth=1 gpu= rate=", 0), 0u) << tune[2];
    const std::string path = home.Path() + "/.config/quorvane/tune.json";
    EXPECT_EQ(tune[3], "TUNE saved path=" + path);

    // tune.json holds the one compact record of the selected plan.
    const std::string text = quorvane::ReadFileText(path);
    EXPECT_EQ(text, host::WireJson::Write(host::Tuning(key, 1, std::vector<int32_t>{}, 1, BuildFingerprint())));

    auto stats = host::JsonDocument::Parse(quorvane::ReadFileText(home.Path() + "/state/quorvane/stats.json"));
    EXPECT_EQ(stats.Root().GetProperty("status").GetStringValue(), "stopped");
    EXPECT_EQ(stats.Root().GetProperty("tune").GetProperty("state").GetStringValue(), "complete");

    ProcessResult bench =
        RunProcess(QuorvanePath(), {"bench", "--no-gpu", "--threads", "1", "--seconds", "0", "--stats-file", "off"},
                   home.Path());
    ASSERT_EQ(bench.ExitCode, 0) << bench.Out << bench.Err;
    auto out = bench.OutLines();
    EXPECT_NE(std::find(out.begin(), out.end(), "TUNE loaded path=" + path), out.end()) << bench.Out;
}

}  // namespace
}  // namespace quorvane::testing
