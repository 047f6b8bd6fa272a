// bench on the stand-in HIP runtime: a copied executable with a test bundle
// beside it, devices configured in the child, no CPU lanes (no arena in RAM).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "entry_process.hpp"
#include "tests/fakehip/fakehip.hpp"

namespace quorvane::testing {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(EntryGpu, BenchPlansAndRunsTheSupportedDevices) {
    TempHome home;
    const std::string bin = home.Path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(QuorvaneNoFillPath(), bin + "/quorvane");
    std::ofstream(bin + "/quorvane.hipfb", std::ios::binary) << fakehip::TestBundle({"gfx1100"});

    // Device 0: 9 GiB free, 4 lanes above its 1 GiB reserve; device 1: supported but
    // no room for a lane; device 2: an architecture the bundle lacks.
    const std::string devices = "Fake W7900|gfx1100|" + std::to_string(9 * GiB) + "|" + std::to_string(48 * GiB) +
                                "|0;Small|gfx1100|" + std::to_string(2 * GiB) + "|" + std::to_string(2 * GiB) +
                                "|0;Other|gfx90a:xnack-|" + std::to_string(9 * GiB) + "|" + std::to_string(9 * GiB) + "|0";
    ProcessResult r = RunProcess(bin + "/quorvane", {"bench", "--threads", "0", "--seconds", "1", "--stats-file", "off"},
                                 home.Path(),
                                 {{"LD_LIBRARY_PATH", std::string(FAKEHIP_ROOT) + "/full:" + FAKEHIP_ROOT + "/control"},
                                  {"LD_PRELOAD", ENTRY_FAKEHIP_DEVICES},
                                  {"QUORVANE_TEST_FAKEHIP_DEVICES", devices}});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "");
    auto out = r.OutLines();
    ASSERT_EQ(out.size(), 7u) << r.Out;
    EXPECT_EQ(out[1].rfind("LANES cpu=0 depth=1 ", 0), 0u) << out[1];
    EXPECT_NE(out[1].find(" gpu=4 "), std::string::npos) << out[1];
    EXPECT_EQ(out[2], "GPU device=0 name=Fake W7900 integrated=false free_bytes=9663676416 lanes=4");
    EXPECT_EQ(out[3], "GPU device=1 name=Small integrated=false free_bytes=2147483648 lanes=0");
    const char* rounds[] = {"warmup", "1", "2"};
    for (int i = 0; i < 3; ++i) {
        const std::string& line = out[4 + i];
        EXPECT_EQ(line.rfind(std::string("BENCH round=") + rounds[i] + " cpu=0 gpu=4,0 hashes=", 0), 0u) << line;
    }
    // The GPU miner hashed during the measured rounds.
    EXPECT_EQ(out[5].find(" hashes=0 "), std::string::npos) << out[5];
}

// A bundle whose entry id length overflows is an invalid bundle: the run goes
// on without GPUs instead of ending with the overflow.
TEST(EntryGpu, OverflowingBundleLeavesTheRunWithoutGpus) {
    TempHome home;
    const std::string bin = home.Path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(QuorvaneNoFillPath(), bin + "/quorvane");
    std::string bundle = fakehip::TestBundle({"gfx1100"});
    bundle[24 + 8 + 16 + 3] = static_cast<char>(0x80);  // the first id length: 2^31 and more
    std::ofstream(bin + "/quorvane.hipfb", std::ios::binary) << bundle;

    const std::string devices = "Fake W7900|gfx1100|" + std::to_string(9 * GiB) + "|" + std::to_string(48 * GiB) + "|0";
    ProcessResult r = RunProcess(bin + "/quorvane", {"bench", "--threads", "0", "--seconds", "1", "--stats-file", "off"},
                                 home.Path(),
                                 {{"LD_LIBRARY_PATH", std::string(FAKEHIP_ROOT) + "/full:" + FAKEHIP_ROOT + "/control"},
                                  {"LD_PRELOAD", ENTRY_FAKEHIP_DEVICES},
                                  {"QUORVANE_TEST_FAKEHIP_DEVICES", devices}});
    // Parsing goes on past discovery; with no CPU lane and no usable GPU the plan has no lane.
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "At least one mining lane is required\n");
    auto out = r.OutLines();
    ASSERT_GE(out.size(), 2u) << r.Out;
    EXPECT_EQ(out[1], "GPU: GPU code bundle invalid.");
}

}  // namespace
}  // namespace quorvane::testing
