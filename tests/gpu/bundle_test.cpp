// The code bundle reader over generated files, the bundle's place beside the
// executable, and the GpuDevice lane arithmetic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "gpu/gpu.hpp"
#include "tests/gpu/support.hpp"

// The largest single allocation since the last reset (allocation_tracker.cpp).
size_t LargestAllocation();
// Call this right before the code to be measured, since the recorded maximum otherwise still
// includes earlier requests.
void ResetLargestAllocation();

namespace quorvane::gpu {
namespace {

using gputest::TempDir;

// Eight bytes, lowest first, whatever the host's byte order: U64(258) is 02 01 followed by six
// zero bytes.
std::string U64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// 24 bytes long, so index 23, which the bad variant below changes, is the last one.
const std::string kMagic = "__CLANG_OFFLOAD_BUNDLE__";

// One entry of the table as the reader sees it: offset, size, id length, id.
std::string Entry(const std::string& id, uint64_t length) { return U64(0) + U64(0) + U64(length) + id; }
// The form with the true length. The other overload takes the length separately so that a table
// can claim more bytes than the id has.
std::string Entry(const std::string& id) { return Entry(id, id.size()); }

// An empty reason means that the bundle was read, even when `targets` is empty too, as with a
// count of 0 or a host entry only.
struct ReaderCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> targets;
    std::optional<std::string> reason;
};

TEST(BundleReader, GeneratedFiles) {
    const std::optional<std::string> none;
    const std::string invalid = "GPU code bundle invalid.", unavailable = "GPU code bundle unavailable.";
    std::string badMagic = kMagic;
    badMagic[23] = '-';
    // A short or wrong magic makes the bundle invalid; a good magic followed by a count or table
    // that ends too early makes it unavailable, and targets found before the cut are dropped. Only
    // the id text may be short: the gfx942 row claims 100 bytes, 31 are there, and those are used.
    // Features after the colon do not count, so xnack+ and xnack- give one gfx90a.
    const std::vector<ReaderCase> cases = {
        {"empty file", "", {}, invalid},
        {"one byte", "_", {}, invalid},
        {"23 bytes of the magic", kMagic.substr(0, 23), {}, invalid},
        {"24 bytes, last one wrong", badMagic + U64(0), {}, invalid},
        {"exactly the magic", kMagic, {}, unavailable},
        {"count cut short", kMagic + U64(1).substr(0, 5), {}, unavailable},
        {"count 0", kMagic + U64(0), {}, none},
        {"count 0, trailing bytes", kMagic + U64(0) + "junk", {}, none},
        {"entry cut inside its size", kMagic + U64(1) + U64(0) + U64(9).substr(0, 3), {}, unavailable},
        {"host entry only", kMagic + U64(1) + Entry("host-x86_64-unknown-linux-gnu-"), {}, none},
        {"one target with features",
         kMagic + U64(2) + Entry("host-x86_64-unknown-linux-gnu-") + Entry("hipv4-amdgcn-amd-amdhsa--gfx90a:sramecc+:xnack-"),
         {"gfx90a"},
         none},
        {"duplicates in first-appearance order",
         kMagic + U64(4) + Entry("hipv4-amdgcn-amd-amdhsa--gfx90a:xnack+") + Entry("hipv4-amdgcn-amd-amdhsa--gfx1100") +
             Entry("hipv4-amdgcn-amd-amdhsa--gfx90a:xnack-") + Entry("hipv4-amdgcn-amd-amdhsa--gfx803"),
         {"gfx90a", "gfx1100", "gfx803"},
         none},
        {"targets are case-sensitive", kMagic + U64(2) + Entry("x--gfx90a") + Entry("x--GFX90a") + Entry("x--gfx90A"),
         {"gfx90a"},
         none},
        {"last --gfx decides", kMagic + U64(1) + Entry("hip--gfx900--gfx1030:xnack-"), {"gfx1030"}, none},
        {"short id reads what remains", kMagic + U64(1) + Entry("hipv4-amdgcn-amd-amdhsa--gfx942", 100), {"gfx942"}, none},
        {"invalid UTF-8 becomes U+FFFD", kMagic + U64(1) + Entry("hip--gfx9\xFF\xC3" "0a:xnack-"),
         {"gfx9\xEF\xBF\xBD\xEF\xBF\xBD" "0a"},
         none},
        {"count larger than the entries", kMagic + U64(3) + Entry("x--gfx90a") + Entry("x--gfx1100"), {}, unavailable},
        {"id length 2^31 - 1 in a short file", kMagic + U64(1) + Entry("x--gfx1100", 2147483647), {"gfx1100"}, none},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Write("bundle", c.bytes);
        // Starts with a text so that the rows without a reason prove that a successful read clears
        // it.
        std::optional<std::string> reason = "stale";
        ResetLargestAllocation();
        auto targets = ReadBundleTargets(path, reason);
        EXPECT_EQ(targets, c.targets);
        EXPECT_EQ(reason, c.reason);
        // Matters most for the last row, which claims 2147483647 bytes for an id of 10. A reader
        // that reserved the claimed length up front would exceed this 1 MiB bound.
        EXPECT_LT(LargestAllocation(), size_t{1} << 20);
    }
}

// An id length of 2^31 or more overflows: the bundle is invalid, and no
// target of it counts, not even those before that entry.
TEST(BundleReader, IdLengthOf2To31OrMoreIsAnInvalidBundle) {
    TempDir dir;
    // The two ends of the rejected range: 2^31, and the largest value the field can hold.
    for (uint64_t length : {uint64_t{2147483648}, ~uint64_t{0}}) {
        SCOPED_TRACE(length);
        std::string path = dir.Write("bundle", kMagic + U64(2) + Entry("x--gfx90a") + Entry("x--gfx1100", length));
        std::optional<std::string> reason;
        EXPECT_EQ(ReadBundleTargets(path, reason), std::vector<std::string>{});
        EXPECT_EQ(reason, std::optional<std::string>("GPU code bundle invalid."));
    }
    // 2^31 - 1 is still a length: the file just ends early.
    std::string path = dir.Write("bundle", kMagic + U64(2) + Entry("x--gfx90a") + Entry("x--gfx1100", 2147483647));
    std::optional<std::string> reason;
    EXPECT_EQ(ReadBundleTargets(path, reason), (std::vector<std::string>{"gfx90a", "gfx1100"}));
    EXPECT_EQ(reason, std::nullopt);
}

TEST(BundleReader, MissingOrUnreadableFileIsUnavailable) {
    TempDir dir;
    // The last path is the directory itself. Linux lets a directory be opened for reading and
    // fails only at the read, so this covers an error after a successful open.
    for (const std::string& path : {dir.Path() + "/missing", dir.Path() + "/no/such/dir/bundle", dir.Path()}) {
        std::optional<std::string> reason;
        EXPECT_TRUE(ReadBundleTargets(path, reason).empty()) << path;
        EXPECT_EQ(reason, std::optional<std::string>("GPU code bundle unavailable.")) << path;
    }
}

TEST(BundleReader, EntryTargetText) {
    // The target starts at the "gfx" of the last "--gfx" and ends before the next colon. In
    // "a--gfx900--gfx1030:x:y" the last marker is at index 9, which leaves "gfx1030:x:y" and then
    // "gfx1030". A single dash is no marker, so "-gfx90a" has no target.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"hipv4-amdgcn-amd-amdhsa--gfx90a:sramecc+:xnack-", "gfx90a"},
        {"hipv4-amdgcn-amd-amdhsa--gfx1100", "gfx1100"},
        {"host-x86_64-unknown-linux-gnu-", std::nullopt},
        {"-gfx90a", std::nullopt},
        {"--gfx", "gfx"},
        {"--gfx:xnack+", "gfx"},
        {"a--gfx900--gfx1030:x:y", "gfx1030"},
    };
    for (const auto& [id, target] : cases) EXPECT_EQ(BundleEntryTarget(id), target) << id;
}

// Points the system root at a temporary tree so that a test can choose what /proc/self/exe says.
// The root is set for the whole process, so TearDown puts "/" back even when an assertion has
// failed.
class BundlePlace : public ::testing::Test {
protected:
    void TearDown() override { SystemRoot::Set("/"); }
    // A system root whose /proc/self/exe points at `exe` (or is missing when empty).
    void Root(const std::string& exe) {
        std::filesystem::create_directories(root.Path() + "/proc/self");
        // A test may call Root more than once, and create_symlink fails when the name already
        // exists.
        std::filesystem::remove(root.Path() + "/proc/self/exe");
        // The link may dangle: the tests use executables that do not exist, since only the link's
        // text matters.
        if (!exe.empty()) std::filesystem::create_symlink(exe, root.Path() + "/proc/self/exe");
        SystemRoot::Set(root.Path());
    }
    TempDir root;
};

TEST_F(BundlePlace, BesideTheRunningExecutable) {
    // Root has not been called yet, so this first check runs against the real /proc.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(DefaultBundlePath(), std::filesystem::path(exe).parent_path().string() + "/quorvane.hipfb");
    Root("/opt/quorvane/bin/quorvane");
    EXPECT_EQ(DefaultBundlePath(), std::optional<std::string>("/opt/quorvane/bin/quorvane.hipfb"));
    // An executable directly below "/" must give neither a doubled slash nor an empty directory
    // that counts as unknown.
    Root("/quorvane");
    EXPECT_EQ(DefaultBundlePath(), std::optional<std::string>("/quorvane.hipfb"));
}

TEST_F(BundlePlace, UnknownExecutableDirectoryNeverFallsBackToTheWorkingDirectory) {
    TempDir cwd;
    // A readable bundle as a decoy: a fallback to the working directory would return gfx90a
    // instead of nothing.
    cwd.Write("quorvane.hipfb", kMagic + U64(1) + Entry("x--gfx90a"));
    // The working directory belongs to the whole process and is put back at the end. The checks in
    // between are EXPECT, which carry on after a failure, so that last line is still reached.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.Path());
    Root("");
    EXPECT_EQ(DefaultBundlePath(), std::nullopt);
    std::optional<std::string> reason;
    EXPECT_TRUE(GpuMiner::BundledTargets(reason).empty());
    EXPECT_EQ(reason, std::optional<std::string>("GPU code bundle unavailable."));
    Root("quorvane");  // a link text without a directory
    EXPECT_EQ(DefaultBundlePath(), std::nullopt);
    std::filesystem::current_path(previous);
}

TEST_F(BundlePlace, BundledTargetsReadsTheBundleBesideTheExecutable) {
    TempDir bin;
    bin.Write("quorvane.hipfb", kMagic + U64(2) + Entry("x--gfx1100") + Entry("x--gfx90a:xnack-"));
    Root(bin.Path() + "/quorvane");
    std::optional<std::string> reason = "stale";
    // The targets keep the order of the file and are not sorted.
    EXPECT_EQ(GpuMiner::BundledTargets(reason), (std::vector<std::string>{"gfx1100", "gfx90a"}));
    EXPECT_EQ(reason, std::nullopt);
}

// A lane takes 2 GiB of what is left after the reserve, rounded down. Discrete with 9 GiB free: 9
// - 1 = 8, so 4 lanes. Integrated with 8 GiB free: 8 - 0.25 = 7.75, so 3 lanes.
TEST(GpuDeviceRecord, ReserveAndCapacityBoundaries) {
    constexpr uint64_t GiB = uint64_t{1} << 30, lane = uint64_t{1} << 31;
    struct Case {
        bool integrated;
        uint64_t free;
        uint64_t reserve;
        int32_t capacity;
    };
    // Free memory below the reserve must give 0 rather than wrap around in unsigned arithmetic.
    // The last row would come to about 2^33 lanes and is held at INT32_MAX.
    const std::vector<Case> cases = {
        {false, 0, GiB, 0},
        {false, GiB - 1, GiB, 0},
        {false, GiB, GiB, 0},
        {false, GiB + lane - 1, GiB, 0},
        {false, GiB + lane, GiB, 1},
        {false, 9 * GiB, GiB, 4},
        {true, 256 << 20, 256 << 20, 0},
        {true, (256 << 20) + lane, 256 << 20, 1},
        {true, 8 * GiB, 256 << 20, 3},
        {false, ~uint64_t{0}, GiB, INT32_MAX},
    };
    for (const auto& c : cases) {
        GpuDevice d;
        d.Integrated = c.integrated;
        d.FreeMemory = c.free;
        EXPECT_EQ(d.Reserve(), c.reserve) << c.free;
        EXPECT_EQ(d.Capacity(), c.capacity) << c.free;
    }
}

}  // namespace
}  // namespace quorvane::gpu
