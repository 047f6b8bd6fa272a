// The probe command end to end in a child process: one CPU lane at depth 1,
// no GPU discovery, so one real arena at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/json.hpp"
#include "tests/host/entry_process.hpp"
#include "tests/support/processor.hpp"

namespace quorvane::probe {
namespace {

using quorvane::testing::QuorvanePath;
using quorvane::testing::RunProcess;
using quorvane::testing::TempHome;

TEST(ProbeProcess, OneLaneProbeWritesItsReport) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    TempHome home;
    auto r = RunProcess(QuorvanePath(), {"probe", "--no-gpu", "--threads", "1", "--depth", "1"}, home.Path(), {}, {},
                        std::chrono::seconds(600));
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    auto lines = r.OutLines();
    // The banner, then the probe's lines in their order.
    std::vector<std::string> tags;
    for (const auto& line : lines) {
        if (line.rfind("PROBE ", 0) != 0) continue;
        auto end = line.find_first_of("=", 6);
        tags.push_back(line.substr(6, end - 6));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"cpu", "ram_total", "cpu_facts", "memory_facts", "system_facts",
                                              "correctness device", "sweep max_cpu_lanes", "arena_memory",
                                              "performance", "memory_bandwidth", "report"}));
    auto correctness = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("PROBE correctness", 0) == 0; });
    ASSERT_NE(correctness, lines.end());
    EXPECT_EQ(*correctness, "PROBE correctness device=CPU v4 status=passed passed=8/8 error=");

    const std::string name = lines.back().substr(std::string("PROBE report=").size());
    EXPECT_EQ(name.rfind("quorvane-probe-", 0), 0u);
    std::ifstream in(home / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto report = host::JsonDocument::Parse(text.str());
    EXPECT_EQ(report.Root().GetProperty("schemaVersion").GetInt32(), 2);
    auto rows = report.Root().GetProperty("performance");
    ASSERT_EQ(rows.GetArrayLength(), 1u);
    EXPECT_EQ(rows[0].GetProperty("Threads").GetInt32(), 1);
    EXPECT_EQ(rows[0].GetProperty("Error").Kind(), host::JsonValueKind::Null);
    EXPECT_GT(rows[0].GetProperty("Hashes").GetInt64(), 0);
    EXPECT_EQ(report.Root().GetProperty("memoryBandwidth").GetProperty("lanes").GetInt32(), 1);
    EXPECT_EQ(text.str().back(), '}');
}

// Ctrl-C in the sweep ends the run as cancelled: exit code 0 and no report.
TEST(ProbeProcess, CtrlCInTheSweepLeavesNoReport) {
    QUORVANE_SKIP_BELOW_X86_64_V4();
    TempHome home;
    auto r = RunProcess(QuorvanePath(), {"probe", "--no-gpu", "--threads", "1", "--depth", "1"}, home.Path(), {},
                        {{SIGINT, "PROBE sweep", std::chrono::milliseconds(200)}}, std::chrono::seconds(600));
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out.find("PROBE report="), std::string::npos) << r.Out;
    for (const auto& entry : std::filesystem::directory_iterator(home.Path()))
        EXPECT_EQ(entry.path().filename().string().rfind("quorvane-probe-", 0), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace quorvane::probe
