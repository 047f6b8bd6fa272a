// Discovery over the stand-in runtime: records, reasons, per-device failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "gpu/gpu.hpp"
#include "tests/fakehip/fakehip.hpp"
#include "tests/gpu/support.hpp"

namespace quorvane::gpu {
namespace {

namespace fake = quorvane::fakehip;
using gputest::ConsoleCapture;
using gputest::RunChild;
using gputest::TempDir;
using gputest::VariantDirectory;

constexpr uint64_t GiB = uint64_t{1} << 30;
using Lines = std::vector<std::string>;

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        // The executable seen through a fixture /proc, so the bundle beside it is the test's.
        std::filesystem::create_directories(root.Path() + "/proc/self");
        // The link dangles, since no quorvane file is created in bin; its target text alone leads
        // to the bundle's directory.
        std::filesystem::create_symlink(bin.Path() + "/quorvane", root.Path() + "/proc/self/exe");
        SystemRoot::Set(root.Path());
    }
    void TearDown() override {
        // The root is global state, so it is restored here, while the temporary directories still
        // exist; gtest runs TearDown even after a failed ASSERT.
        SystemRoot::Set("/");
        EXPECT_EQ(fake::Violations(), Lines{});
    }
    void Bundle(const std::string& bytes) { bin.Write("quorvane.hipfb", bytes); }
    void TwoDevices() {
        fake::AddDevice({"Radeon Pro W7900", "gfx1100", 40 * GiB, 48 * GiB, false});
        fake::AddDevice({"Instinct MI210", "gfx90a:sramecc+:xnack-", 60 * GiB, 64 * GiB, false});
    }
    std::vector<GpuDevice> Discover() {
        // Preset so that a nullopt afterwards proves discovery cleared the reason rather than left
        // it untouched.
        reason = "stale";
        return GpuMiner::Devices(reason);
    }

    TempDir root, bin;
    ConsoleCapture console;
    std::optional<std::string> reason;
};

TEST_F(Discovery, RecordsAndSupport) {
    fake::SetVersions(60140093, 60140094);
    TwoDevices();
    fake::AddDevice({"Ryzen iGPU", ":xnack-", 8 * GiB, 16 * GiB, true});
    // Both texts are read as UTF-8: an invalid sequence becomes U+FFFD.
    fake::AddDevice({"Radeon \xE2\x82 X\xFF", "gfx90a\xC0:xnack-", 9 * GiB, 16 * GiB, false});
    // No entry names gfx1100, so device 0 stays unsupported. Device 1 matches the xnack- entry
    // even though the entry does not mention its sramecc+ feature.
    Bundle(fake::TestBundle({"gfx90a:xnack-", "gfx90a:xnack+"}));
    auto devices = Discover();
    EXPECT_EQ(reason, std::nullopt);
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0], (GpuDevice{0, "Radeon Pro W7900", false, 40 * GiB, 48 * GiB, "gfx1100", "gfx1100", 60140093,
                                     60140094, false}));
    EXPECT_EQ(devices[1], (GpuDevice{1, "Instinct MI210", false, 60 * GiB, 64 * GiB, "gfx90a", "gfx90a:sramecc+:xnack-",
                                     60140093, 60140094, true}));
    // The architecture is the raw text before the first colon, so ":xnack-" yields an empty one.
    EXPECT_EQ(devices[2].Architecture, "");
    EXPECT_EQ(devices[2].RawArchitecture, ":xnack-");
    EXPECT_TRUE(devices[2].Integrated);
    // 8 GiB free would hold four 2 GiB lanes, but the memory reserve leaves room for three.
    EXPECT_EQ(devices[2].Capacity(), 3);
    // The truncated pair E2 82 becomes one U+FFFD (EF BF BD), and the lone FF becomes another.
    EXPECT_EQ(devices[3].Name, "Radeon \xEF\xBF\xBD X\xEF\xBF\xBD");
    EXPECT_EQ(devices[3].RawArchitecture, "gfx90a\xEF\xBF\xBD:xnack-");
    EXPECT_EQ(devices[3].Architecture, "gfx90a\xEF\xBF\xBD");
    // The replacement character stays in the architecture, so it does not equal the bundle's
    // gfx90a.
    EXPECT_FALSE(devices[3].Supported);
    EXPECT_EQ(console.Err(), Lines{});
    // Blocking synchronisation was set once per device and stays set.
    EXPECT_EQ(fake::Calls("hipSetDeviceFlags"), 4);
    Discover();
    EXPECT_EQ(fake::Calls("hipSetDeviceFlags"), 4);
}

TEST_F(Discovery, WholeDiscoveryReasons) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        size_t devices;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"count fails", [] { fake::FailCall("hipGetDeviceCount", 1, 100); }, 0, "HIP discovery failed."},
        {"runtime version fails", [] { fake::FailCall("hipRuntimeGetVersion", 1, 3); }, 0, "HIP discovery failed."},
        {"zero devices without a bundle", [] {}, 0, "No AMD HIP devices found."},
        {"devices without a bundle", [this] { TwoDevices(); }, 2, "GPU code bundle unavailable."},
        {"devices with an invalid bundle", [this] { TwoDevices(); Bundle("not a bundle"); }, 2,
         "GPU code bundle invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's devices and injected failure; removing a bundle that does not
        // exist is no error.
        fake::Reset();
        std::filesystem::remove(bin.Path() + "/quorvane.hipfb");
        c.setup();
        auto devices = Discover();
        EXPECT_EQ(devices.size(), c.devices);
        EXPECT_EQ(reason, c.reason);
        for (const auto& d : devices) EXPECT_FALSE(d.Supported);
    }
    EXPECT_EQ(console.Err(), Lines{});
}

TEST_F(Discovery, DeviceFailuresKeepTheOtherIndices) {
    TwoDevices();
    fake::AddDevice({"Radeon RX 7600", "gfx1102", 7 * GiB, 8 * GiB, false});
    Bundle(fake::TestBundle({"gfx1102"}));
    // Only the second properties call fails, with code 2, so device 1 drops out and device 2 keeps
    // its index although it is now second in the vector.
    fake::FailCall("hipGetDevicePropertiesR0600", 2, 2);
    fake::SetErrorText(2, "out of memory\x1b[2J");
    auto devices = Discover();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].Device, 0);
    EXPECT_EQ(devices[1].Device, 2);
    EXPECT_TRUE(devices[1].Supported);
    // A single device's failure goes to the console, not into the reason.
    EXPECT_EQ(reason, std::nullopt);
    // The escape byte is printed as the visible text \x1B, so a runtime message cannot control the
    // terminal.
    EXPECT_EQ(console.Err(), Lines{"GPU 1: HIP 2: out of memory\\x1B[2J"});
}

// An overflowing id length makes the bundle invalid: discovery goes on and
// says why no device is supported.
TEST_F(Discovery, BundleWithAnOverflowingIdLengthIsInvalid) {
    TwoDevices();
    std::string bytes = fake::BundleBytes({{"x--gfx90a", ""}});
    // The first entry follows a 32-byte header, and its id length follows two 8-byte fields. Byte
    // 3 of that little-endian length adds 0x80 << 24 = 2^31 to the 9 characters of "x--gfx90a".
    bytes[32 + 16 + 3] = static_cast<char>(0x80);  // id length 2^31 + 9
    Bundle(bytes);
    std::optional<std::string> r;
    auto devices = GpuMiner::Devices(r);
    EXPECT_EQ(r, std::optional<std::string>("GPU code bundle invalid."));
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& d : devices) EXPECT_FALSE(d.Supported) << d.Name;
}

TEST(DiscoveryVariant, EveryDeviceFailsWithoutThePropertiesEntryPoint) {
    auto result = RunChild("DiscoveryChild.EveryDeviceFails", VariantDirectory("no-properties"), "no-properties");
    EXPECT_EQ(result.Status, 0) << result.Output;
    // The exit status alone is not enough, because a filter that matches no test can also exit
    // with 0.
    EXPECT_NE(result.Output.find("[  PASSED  ] 1 test"), std::string::npos) << result.Output;
}


GPU_CHILD_TEST(DiscoveryChild, EveryDeviceFails, "no-properties") {
    TempDir root, bin;
    std::filesystem::create_directories(root.Path() + "/proc/self");
    std::filesystem::create_symlink(bin.Path() + "/quorvane", root.Path() + "/proc/self/exe");
    SystemRoot::Set(root.Path());
    const std::string missing =
        ": Unable to find an entry point named 'hipGetDevicePropertiesR0600' in native library 'amdhip64'.";
    fake::Reset();
    fake::AddDevice({"A", "gfx1100", 9 * GiB, 9 * GiB, false});
    fake::AddDevice({"B", "gfx90a", 9 * GiB, 9 * GiB, false});
    {
        ConsoleCapture console;
        std::optional<std::string> reason = "stale";
        bin.Write("quorvane.hipfb", fake::TestBundle({"gfx1100"}));
        EXPECT_TRUE(GpuMiner::Devices(reason).empty());
        // The count call worked and the bundle is valid, so the reason stays empty even though no
        // device is returned.
        EXPECT_EQ(reason, std::nullopt);
        EXPECT_EQ(console.Err(), (Lines{"GPU 0" + missing, "GPU 1" + missing}));
    }
    {
        // A fresh capture, so the size check below counts only this run's two lines.
        ConsoleCapture console;
        std::optional<std::string> reason;
        std::filesystem::remove(bin.Path() + "/quorvane.hipfb");
        EXPECT_TRUE(GpuMiner::Devices(reason).empty());
        EXPECT_EQ(reason, std::optional<std::string>("GPU code bundle unavailable."));
        EXPECT_EQ(console.Err().size(), 2u);
    }
    SystemRoot::Set("/");
}

}  // namespace
}  // namespace quorvane::gpu
