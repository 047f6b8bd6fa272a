// The HIP binding against the stand-in runtime: status messages, zeroed
// out-values, and the loading failures (each variant in a process of its own).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/errors.hpp"
#include "gpu/gpu.hpp"
#include "gpu/hip.hpp"
#include "tests/fakehip/fakehip.hpp"
#include "tests/gpu/support.hpp"

namespace quorvane::gpu {
namespace {

namespace fake = quorvane::fakehip;
using gputest::RunChild;
using gputest::TempDir;
using gputest::VariantDirectory;

// A device with 9 GiB and 16 GiB as its two memory figures; the tests vary only the name and the
// architecture.
fake::DeviceConfig Discrete(const std::string& name, const std::string& arch) {
    return {name, arch, uint64_t{9} << 30, uint64_t{16} << 30, false};
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        fake::AddDevice(Discrete("Radeon Test", "gfx90a:xnack-"));
    }
    void TearDown() override { EXPECT_EQ(fake::Violations(), std::vector<std::string>{}); }
};

// Returns the text instead of asserting, so that the tests can compare whole messages. An
// exception of another type is not caught here and fails the calling test.
std::string CheckMessage(int status) {
    try {
        Hip::Check(status);
    } catch (const InvalidOperationException& e) {
        return e.message();
    }
    return "(no failure)";
}

TEST_F(Binding, CheckMessages) {
    fake::SetErrorText(77, "something broke");
    fake::SetErrorText(78, std::nullopt);
    fake::SetErrorText(-3, "negative");
    // Both bad bytes stand alone: FF can never begin a UTF-8 sequence, and C3 begins one that the
    // end of the text cuts off. Each becomes one U+FFFD.
    fake::SetErrorText(79, "bad \xFF text \xC3");
    EXPECT_NO_THROW(Hip::Check(0));
    EXPECT_EQ(CheckMessage(77), "HIP 77: something broke");
    EXPECT_EQ(CheckMessage(78), "HIP 78: ");
    EXPECT_EQ(CheckMessage(-3), "HIP -3: negative");
    EXPECT_EQ(CheckMessage(79), "HIP 79: bad \xEF\xBF\xBD text \xEF\xBF\xBD");  // the text is read as UTF-8
    // Five statuses were checked but only four texts fetched: status 0 returns without asking the
    // runtime.
    EXPECT_EQ(fake::Calls("hipGetErrorString"), 4);
}

// Every operation with an out-value zeroes it first: the stand-in reports a
// violation otherwise, and a failing call leaves 0 behind.
TEST_F(Binding, OutValuesAreZeroedBeforeEveryCall) {
    // These calls must succeed, so they run before the failures are set up below. The module is
    // needed for the function lookup, and both handles are released at the end.
    ASSERT_EQ(Hip::SetDevice(0), 0);
    ASSERT_EQ(Hip::SetDeviceFlags(4), 0);
    void* stream = nullptr;
    ASSERT_EQ(Hip::StreamCreate(&stream, 1), 0);
    std::string bundle = fake::TestBundle({"gfx90a"});
    void* module = nullptr;
    ASSERT_EQ(Hip::ModuleLoad(&module, bundle.data()), 0);

    const std::vector<std::string> entries = {
        "hipGetDeviceCount", "hipDeviceGetAttribute", "hipGetDevicePropertiesR0600", "hipRuntimeGetVersion",
        "hipDriverGetVersion", "hipGetDeviceFlags", "hipMemGetInfo", "hipMalloc", "hipHostMalloc",
        "hipStreamCreateWithFlags", "hipModuleLoadData", "hipModuleGetFunction"};
    // One entry for each of the twelve wrappers called below, all failing with status 2, so that a
    // 0 found afterwards cannot be a successful result.
    for (const auto& e : entries) fake::FailCall(e, 0, 2);

    // A non-null value that is never dereferenced. It is put back before each pointer call,
    // because the call before it left null and the check would otherwise pass without any zeroing.
    void* const junk = reinterpret_cast<void*>(0x5a5a5a5a);
    int i = -1;
    EXPECT_EQ(Hip::GetDeviceCount(&i), 2);
    EXPECT_EQ(i, 0);
    i = -1;
    EXPECT_EQ(Hip::GetAttribute(&i, 16, 0), 2);
    EXPECT_EQ(i, 0);
    i = -1;
    EXPECT_EQ(Hip::RuntimeVersion(&i), 2);
    EXPECT_EQ(i, 0);
    i = -1;
    EXPECT_EQ(Hip::DriverVersion(&i), 2);
    EXPECT_EQ(i, 0);
    unsigned flags = 99;
    EXPECT_EQ(Hip::GetDeviceFlags(&flags), 2);
    EXPECT_EQ(flags, 0u);
    uint64_t freeBytes = 1, totalBytes = 1;
    EXPECT_EQ(Hip::MemGetInfo(&freeBytes, &totalBytes), 2);
    EXPECT_EQ(freeBytes, 0u);
    EXPECT_EQ(totalBytes, 0u);
    // Filled with a nonzero byte so that the comparison below proves the whole buffer was cleared,
    // not just its first fields.
    std::vector<uint8_t> properties(kHipPropertiesSize, 0xEE);
    EXPECT_EQ(Hip::GetProperties(properties.data(), 0), 2);
    EXPECT_EQ(properties, std::vector<uint8_t>(kHipPropertiesSize, 0));
    void* p = junk;
    EXPECT_EQ(Hip::Malloc(&p, 1024), 2);
    EXPECT_EQ(p, nullptr);
    p = junk;
    EXPECT_EQ(Hip::HostMalloc(&p, 1024, 0), 2);
    EXPECT_EQ(p, nullptr);
    p = junk;
    EXPECT_EQ(Hip::StreamCreate(&p, 1), 2);
    EXPECT_EQ(p, nullptr);
    p = junk;
    EXPECT_EQ(Hip::ModuleLoad(&p, bundle.data()), 2);
    EXPECT_EQ(p, nullptr);
    p = junk;
    EXPECT_EQ(Hip::Function(&p, module, "seed"), 2);
    EXPECT_EQ(p, nullptr);

    // Neither of these entries was set to fail, so the handles from the start of the test are
    // released normally.
    EXPECT_EQ(Hip::ModuleUnload(module), 0);
    EXPECT_EQ(Hip::StreamDestroy(stream), 0);
}

TEST_F(Binding, PropertiesAndValuesComeThrough) {
    int count = 0;
    ASSERT_EQ(Hip::GetDeviceCount(&count), 0);
    EXPECT_EQ(count, 1);
    // The filler holds no zero byte, so the string comparisons below also depend on both texts
    // being terminated.
    std::vector<uint8_t> properties(kHipPropertiesSize, 0x11);
    ASSERT_EQ(Hip::GetProperties(properties.data(), 0), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(properties.data()), "Radeon Test");
    EXPECT_STREQ(reinterpret_cast<const char*>(properties.data() + kHipPropertiesArchOffset), "gfx90a:xnack-");
    // With one device registered, index 1 is the first one out of range.
    EXPECT_EQ(Hip::GetProperties(properties.data(), 1), fake::kInvalidDevice);
}

// ---- one process per library variant

std::string Kind(const std::function<void()>& call) {
    // Puts the kind and the message into one string, so that a single comparison covers both.
    try {
        call();
    } catch (const Exception& e) {
        return std::string(e.kind()) + ": " + e.message();
    }
    return "none";
}

// Parent side: the named child test must have run and passed.
void ExpectChildPasses(const std::string& test, const std::string& libraryPath, const std::string& role,
                       const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    auto result = RunChild(test, libraryPath, role, environment);
    EXPECT_EQ(result.Status, 0) << result.Output;
    // The exit status alone is not enough: a googletest run whose filter matches nothing can also
    // end with 0. The summary line shows that exactly one test ran and passed.
    EXPECT_NE(result.Output.find("[  PASSED  ] 1 test"), std::string::npos) << result.Output;
}

TEST(BindingLoading, MissingLibraryThenCopiedIn) {
    TempDir libraries;
    // The directory is still empty here. The child gets the same path through its environment so
    // that it can add the library while it is running.
    ExpectChildPasses("BindingChild.MissingThenCopiedIn", libraries.Path(), "missing",
                      {{"QUORVANE_TEST_LIBRARY_DIR", libraries.Path()}});
}

// The test name and the role must match what the parent passes to ExpectChildPasses, so change
// them together.
GPU_CHILD_TEST(BindingChild, MissingThenCopiedIn, "missing") {
    fake::Reset();
    // Registered before any library can be loaded, and still expected to be listed once the copy
    // is in place.
    fake::AddDevice(Discrete("Late Radeon", "gfx1100"));
    int count = 0;
    EXPECT_THROW(Hip::GetDeviceCount(&count), DllNotFoundException);
    EXPECT_THROW(Hip::GetDeviceCount(&count), DllNotFoundException);  // not remembered: tried again
    // A nonzero status needs its text from the runtime, so the loading failure comes out instead
    // of a "HIP 5" message.
    EXPECT_THROW(Hip::Check(5), DllNotFoundException);
    std::optional<std::string> reason;
    // The device list does not pass the exception on: it comes back empty and gives the cause as a
    // reason.
    EXPECT_TRUE(GpuMiner::Devices(reason).empty());
    EXPECT_EQ(reason, std::optional<std::string>("HIP runtime unavailable."));

    std::string dir = std::getenv("QUORVANE_TEST_LIBRARY_DIR");
    std::filesystem::copy_file(VariantDirectory("full") + "/libamdhip64.so", dir + "/libamdhip64.so");
    auto devices = GpuMiner::Devices(reason);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].Name, "Late Radeon");
    // A reason does not imply an empty list. The device is found, and the text is only about the
    // code bundle.
    EXPECT_EQ(reason, std::optional<std::string>("GPU code bundle unavailable."));
}

TEST(BindingLoading, OnlyAVersionedFileName) {
    TempDir libraries;
    std::filesystem::copy_file(VariantDirectory("full") + "/libamdhip64.so", libraries.Path() + "/libamdhip64.so.6");
    // Both names lead to the full variant, so the failure in the child comes from the file name
    // alone and not from the library's contents.
    std::filesystem::create_symlink("libamdhip64.so.6", libraries.Path() + "/libamdhip64.so.6.3");
    ExpectChildPasses("BindingChild.VersionedOnly", libraries.Path(), "versioned");
}

GPU_CHILD_TEST(BindingChild, VersionedOnly, "versioned") {
    fake::Reset();
    fake::AddDevice(Discrete("Radeon", "gfx1100"));
    int count = 0;
    EXPECT_THROW(Hip::GetDeviceCount(&count), DllNotFoundException);
    std::optional<std::string> reason;
    EXPECT_TRUE(GpuMiner::Devices(reason).empty());
    EXPECT_EQ(reason, std::optional<std::string>("HIP runtime unavailable."));
}

TEST(BindingLoading, MissingEntryPoint) {
    ExpectChildPasses("BindingChild.MissingEntryPoint", VariantDirectory("no-properties"), "no-properties");
}

GPU_CHILD_TEST(BindingChild, MissingEntryPoint, "no-properties") {
    fake::Reset();
    fake::AddDevice(Discrete("Radeon", "gfx1100"));
    std::vector<uint8_t> properties(kHipPropertiesSize, 0x33);
    // The message names the library without the "lib" prefix and the ".so" suffix.
    const std::string expected =
        "EntryPointNotFoundException: Unable to find an entry point named 'hipGetDevicePropertiesR0600' in native "
        "library 'amdhip64'.";
    EXPECT_EQ(Kind([&] { Hip::GetProperties(properties.data(), 0); }), expected);
    EXPECT_EQ(Kind([&] { Hip::GetProperties(properties.data(), 0); }), expected);  // looked up again, fails again
    EXPECT_EQ(properties, std::vector<uint8_t>(kHipPropertiesSize, 0));  // zeroed even though nothing was called
    int count = 0;
    EXPECT_EQ(Hip::GetDeviceCount(&count), 0);  // the other entry points keep working
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace quorvane::gpu
