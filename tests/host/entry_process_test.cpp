// The executable end to end, as a user runs it: argv in; stdout, stderr and the
// exit code out. Nothing here allocates an arena.
#include <gtest/gtest.h>

#include <regex>

#include "entry_process.hpp"

namespace quorvane::testing {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> err;     // stderr lines, exactly
    size_t outLines;                  // stdout lines, banner included
};

class EntryProcessTest : public ::testing::TestWithParam<Case> {};

TEST_P(EntryProcessTest, PrintsAndExits) {
    const Case& c = GetParam();
    TempHome home;
    ProcessResult r = RunProcess(QuorvaneNoFillPath(), c.args, home.Path());
    EXPECT_EQ(r.TermSignal, 0);
    EXPECT_EQ(r.ExitCode, c.exitCode) << r.Out << r.Err;
    EXPECT_EQ(r.ErrLines(), c.err);
    auto out = r.OutLines();
    ASSERT_EQ(out.size(), c.outLines) << r.Out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].rfind("quorvane v", 0), 0u) << out[0];
}

const std::string kModeRequired = "--mode solo|pool is required";

INSTANTIATE_TEST_SUITE_P(
    Argv, EntryProcessTest,
    ::testing::Values(
        Case{"NoArguments", {}, 1, {kModeRequired}, 1},
        Case{"VersionWinsOverHelp", {"--help", "--version"}, 0, {}, 1},
        Case{"VersionAnywhere", {"--mode", "x", "--version"}, 0, {}, 1},
        Case{"HelpBeforeParsing", {"bench", "--help", "--threads", "x"}, 0, {}, 8},
        Case{"ProbePrintsOnlyTheKind", {"probe", "--depth", "3", "--no-gpu"}, 1, {"ArgumentException"}, 1},
        Case{"ProbeArgumentErrorKind", {"probe", "--threads"}, 1, {"ArgumentException"}, 1},
        Case{"ProbeFormatErrorKind", {"probe", "--threads", "x"}, 1, {"FormatException"}, 1},
        Case{"LoneWordNeedsAValue", {"tune"}, 1, {"Missing value for tune"}, 1},
        Case{"UnknownWordWithValue", {"tune", "1"}, 1, {"Unknown option tune"}, 1},
        Case{"AddressTakesTuneAsValue", {"--address", "--tune"}, 1, {kModeRequired}, 1},
        Case{"ThreadsTakesNoGpuAsValue",
             {"--threads", "--no-gpu"},
             1,
             {"The input string '--no-gpu' was not in a correct format."},
             1},
        Case{"ProbeIsNotACommandAfterOptions", {"--mode", "pool", "probe"}, 1, {"Missing value for probe"}, 1},
        Case{"PoolNeedsAddress", {"--mode", "pool", "--address", "  "}, 1, {"Pool mode requires --address"}, 1},
        Case{"CapitalModeRefused", {"--mode", "Pool"}, 1, {kModeRequired}, 1},
        Case{"BadAddress", {"bench", "--address", "0OIl"}, 1, {"Invalid payout address"}, 1},
        Case{"DepthChecked", {"bench", "--no-gpu", "--depth", "3"}, 1, {"CPU depth must be 1 or 2"}, 1},
        Case{"PlanNeedsALane", {"bench", "--no-gpu", "--threads", "0"}, 1, {"At least one mining lane is required"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EntryProcess, BannerCarriesTheStampedVersion) {
    TempHome home;
    ProcessResult r = RunProcess(QuorvaneNoFillPath(), {"--version"}, home.Path());
    ASSERT_EQ(r.ExitCode, 0);
    auto out = r.OutLines();
    ASSERT_EQ(out.size(), 1u);
    // Built from a git checkout: the date and the short and full commit, 60 characters.
    // (A build outside a checkout says so in the commit's place.)
    if (out[0].find("outside a git checkout") != std::string::npos) {
        EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(quorvane v\d{4}\.\d{2}\.\d{2}-unknown \(.*\))"))) << out[0];
        return;
    }
    EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(quorvane v\d{4}\.\d{2}\.\d{2}-[0-9a-f]{7}\+[0-9a-f]{40})")))
        << out[0];
    EXPECT_EQ(out[0].size(), std::string("quorvane ").size() + 60);
    EXPECT_EQ(out[0].substr(21, 7), out[0].substr(29, 7));
}

TEST(EntryProcess, UsageTextIsOneWriteOfSevenLines) {
    TempHome home;
    ProcessResult r = RunProcess(QuorvaneNoFillPath(), {"--help"}, home.Path());
    ASSERT_EQ(r.ExitCode, 0);
    auto out = r.OutLines();
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[1], "quorvane --version");
    EXPECT_EQ(out[3], "quorvane probe");
    EXPECT_EQ(out[4], "quorvane bench [--threads N] [--depth 1|2] [--gpu-lanes N] [--seconds N]");
    EXPECT_EQ(out[5].rfind("--pool-url defaults to stratum+ssl://", 0), 0u);
    EXPECT_EQ(out[5].substr(out[5].size() - 6), ":3334.");
    EXPECT_EQ(out[7],
              "--gpu-lanes sets total GPU lanes across all devices. --tune measures and saves the best lanes and depth.");
}

// Ctrl-C, Ctrl-\ and a service manager's SIGTERM while the options wait for the
// free memory to settle end the run quietly with exit 0, and a second signal
// during shutdown changes nothing.
TEST(EntryProcess, CancelKeysEndTheRunQuietly) {
    struct {
        const char* name;
        std::vector<ScheduledSignal> signals;
    } cases[] = {
        {"SIGINT", {{SIGINT, "quorvane v", std::chrono::milliseconds(100)}}},
        {"SIGQUIT", {{SIGQUIT, "quorvane v", std::chrono::milliseconds(100)}}},
        {"SIGTERM", {{SIGTERM, "quorvane v", std::chrono::milliseconds(100)}}},
        {"Twice",
         {{SIGINT, "quorvane v", std::chrono::milliseconds(100)}, {SIGQUIT, "quorvane v", std::chrono::milliseconds(101)},
          {SIGINT, "quorvane v", std::chrono::milliseconds(105)}}},
    };
    for (const auto& c : cases) {
        TempHome home;
        auto start = std::chrono::steady_clock::now();
        // No lane is planned: should parsing ever get past the settle loop, it fails
        // instead of allocating an arena.
        ProcessResult r = RunProcess(QuorvaneNoFillPath(), {"bench", "--no-gpu", "--threads", "0"}, home.Path(), {}, c.signals);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.TermSignal, 0) << c.name;
        EXPECT_EQ(r.ExitCode, 0) << c.name << "\n" << r.Out << r.Err;
        EXPECT_EQ(r.Err, "") << c.name;
        // Parsing was cut short: no plan, no bench line.
        EXPECT_EQ(r.Out.find("LANES"), std::string::npos) << c.name << r.Out;
        // Quickly, not at the child's 120 s time-out; generous for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::testing
