// Options::Parse over a scripted machine: the scan order, every option and
// default, the mode and address checks, the int32 parser, and what parsing prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "host/name_service.hpp"
#include "host/options.hpp"
#include "tests/support/test_support.hpp"

namespace quorvane::host {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;

class OptionsParseTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Options::Platform();
        OptionsPlatform& p = Options::Platform();
        p.PhysicalCores = [] { return 4; };
        p.LogicalProcessors = [] { return 8; };
        p.Memory = [this] { return memory_; };
        p.Sleep = [this](std::chrono::milliseconds, const CancellationToken&) { ++sleeps_; };
        p.Devices = [this](std::optional<std::string>& reason) {
            ++discoveries_;
            reason = reason_;
            return devices_;
        };
        p.LoadTune = [this](const TuneQuery& query) -> std::optional<SavedTune> {
            ++loads_;
            return tune_ ? tune_(query) : std::nullopt;
        };
    }
    void TearDown() override { Options::Platform() = saved_; }

    Options Parse(std::vector<std::string> args) { return Options::Parse(args, CancellationToken()); }

    template <typename Kind>
    void ExpectFailure(std::vector<std::string> args, const std::string& message) {
        SCOPED_TRACE(::testing::PrintToString(args));
        try {
            Parse(args);
            ADD_FAILURE() << "parsed";
        } catch (const Kind& e) {
            EXPECT_EQ(typeid(e), typeid(Kind));
            EXPECT_EQ(e.message(), message);
        }
    }

    OptionsPlatform saved_;
    MemoryInfo memory_{9 * GiB, 16 * GiB};  // 4 RAM arenas above the 1 GiB reserve
    std::vector<GpuDevice> devices_;
    std::optional<std::string> reason_ = "No AMD HIP devices found.";
    std::function<std::optional<SavedTune>(const TuneQuery&)> tune_;
    int sleeps_ = 0, discoveries_ = 0, loads_ = 0;
    quorvane::testing::ConsoleCapture console_;
};

TEST_F(OptionsParseTest, ArgumentErrorsInScanOrder) {
    const std::string mode = "--mode solo|pool is required";
    ExpectFailure<ArgumentException>({}, mode);
    ExpectFailure<ArgumentException>({"tune"}, "Missing value for tune");
    ExpectFailure<ArgumentException>({"tune", "1"}, "Unknown option tune");
    ExpectFailure<ArgumentException>({"--threads"}, "Missing value for --threads");
    ExpectFailure<ArgumentException>({"--thread", "4"}, "Unknown option --thread");
    ExpectFailure<ArgumentException>({"--mode", "pool", "probe"}, "Missing value for probe");
    ExpectFailure<ArgumentException>({"--MODE", "solo"}, "Unknown option --MODE");
    // A value is taken whatever it looks like; its number format is checked when read.
    ExpectFailure<FormatException>({"--threads", "--no-gpu"}, "The input string '--no-gpu' was not in a correct format.");
    ExpectFailure<FormatException>({"--threads", "4x", "--bogus"}, "The input string '4x' was not in a correct format.");
    ExpectFailure<OverflowException>({"--threads", "99999999999"}, "Value was either too large or too small for an Int32.");
    // Argument errors come before the mode checks.
    ExpectFailure<ArgumentException>({"--mode", "x", "--nope", "1"}, "Unknown option --nope");
    // "--address --tune": the address is the text "--tune", so no --tune and the mode check runs.
    ExpectFailure<ArgumentException>({"--address", "--tune"}, mode);
    EXPECT_EQ(discoveries_, 0);
    EXPECT_EQ(sleeps_, 0);
}

TEST_F(OptionsParseTest, ModeChecks) {
    const std::string mode = "--mode solo|pool is required";
    ExpectFailure<ArgumentException>({"--mode", "Pool"}, mode);
    ExpectFailure<ArgumentException>({"--mode", "pool"}, "Pool mode requires --address");
    ExpectFailure<ArgumentException>({"--mode", "pool", "--address", " \t "}, "Pool mode requires --address");
    ExpectFailure<ArgumentException>({"bench", "--mode", "pool"}, "Pool mode requires --address");
    // The mode checks come before the address check.
    ExpectFailure<ArgumentException>({"--address", "0", "--mode", "x"}, mode);
    // No mode checks for bench without --mode, the probe and --tune.
    EXPECT_TRUE(Parse({"bench"}).BenchCommand);
    Options probe = Parse({"probe", "--mode", "x"});
    EXPECT_TRUE(probe.ProbeCommand);
    EXPECT_TRUE(probe.TuneCommand);
    Options tune = Parse({"--tune", "--mode", "pool"});
    EXPECT_TRUE(tune.TuneCommand);
    EXPECT_FALSE(tune.ProbeCommand);
    EXPECT_FALSE(tune.BenchCommand);
    // The command word counts only in first place.
    ExpectFailure<ArgumentException>({"--no-gpu", "bench"}, "Missing value for bench");
}

TEST_F(OptionsParseTest, AddressCheck) {
    EXPECT_EQ(Parse({"--mode", "pool", "--address", "  Qabc123  "}).Address, "Qabc123");
    discoveries_ = 0;
}

// White space around the address is Unicode white space, not ASCII only.
TEST_F(OptionsParseTest, AddressTrimsUnicodeWhiteSpace) {
    // EM SPACE before, NO-BREAK SPACE after; IDEOGRAPHIC SPACE and LINE SEPARATOR.
    EXPECT_EQ(Parse({"--mode", "pool", "--address", "\u2003abc\u00a0"}).Address, "abc");
    EXPECT_EQ(Parse({"--mode", "solo", "--address", "\u3000\u2028Qabc123 \u0085"}).Address, "Qabc123");
    ExpectFailure<ArgumentException>({"--mode", "pool", "--address", "\u00a0"}, "Pool mode requires --address");
    ExpectFailure<ArgumentException>({"--mode", "pool", "--address", " \u2003\t"}, "Pool mode requires --address");
    // An address left empty by the trim outside pool mode is no address at all.
    ExpectFailure<ArgumentException>({"--mode", "solo", "--address", "\u00a0"}, "Invalid payout address");
    // Inside the address it stays, and is no base58.
    ExpectFailure<ArgumentException>({"--mode", "solo", "--address", "ab\u00a0c"}, "Invalid payout address");
    // A zero-width space is no white space.
    ExpectFailure<ArgumentException>({"--mode", "solo", "--address", "\u200babc"}, "Invalid payout address");
}

TEST_F(OptionsParseTest, AddressRefusals) {
    discoveries_ = 0;
    for (const char* bad : {"0abc", "Oabc", "Iabc", "labc", "ab c", "--tune"})
        ExpectFailure<ArgumentException>({"--mode", "solo", "--address", bad}, "Invalid payout address");
    const std::string name =
        "Invalid address name: use one $ or @ followed by 1 to 64 letters, digits, dots, underscores or hyphens";
    ExpectFailure<ArgumentException>({"bench", "--address", "$"}, name);
    ExpectFailure<ArgumentException>({"bench", "--address", "$" + std::string(65, 'a')}, name);
    ExpectFailure<ArgumentException>({"bench", "--address", "@a$b"}, name);
    EXPECT_EQ(discoveries_, 0);
}

// A valid name is looked up before GPU discovery, for every command; here the
// service cannot be resolved, so the lookup waits until the run is cancelled.
TEST_F(OptionsParseTest, AddressNameIsLookedUpBeforeDiscovery) {
    const NameServiceSettings saved = NameServiceSeam();
    std::vector<std::string> asked;
    std::mutex mutex;
    NameServiceSeam().RetryDelay = std::chrono::hours(1);
    NameServiceSeam().Resolve = [&](const std::string& host, uint16_t) -> std::vector<boost::asio::ip::tcp::endpoint> {
        std::lock_guard lock(mutex);
        asked.push_back(host);
        throw boost::system::system_error(boost::asio::error::host_not_found);
    };
    for (const std::string& address : {std::string("@Rig.Seven"), "$" + std::string(64, 'a')}) {
        SCOPED_TRACE(address);
        console_.Clear();
        CancellationSource source;
        auto parse = std::async(std::launch::async, [&] { Options::Parse({"bench", "--address", address}, source.Token()); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (console_.Out().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        source.Cancel();
        EXPECT_THROW(parse.get(), OperationCanceledException);
        EXPECT_EQ(console_.Out(), std::vector<std::string>{"ADDRESS waiting reason=network"});
    }
    NameServiceSeam() = saved;
    EXPECT_EQ(asked, (std::vector<std::string>{"names.quorvane.example", "names.quorvane.example"}));
    EXPECT_EQ(discoveries_, 0);
}

TEST_F(OptionsParseTest, EveryOptionAndDefault) {
    const quorvane::testing::TempDir homeDir;
    const std::string home = homeDir.Path();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_STATE_HOME", "/var/state", 1);
    Options d = Parse({"--mode", "solo"});
    EXPECT_EQ(d.Mode, "solo");
    EXPECT_EQ(d.ApiUrl, "http://127.0.0.1:8332");
    EXPECT_EQ(d.CookiePath, home + "/.config/kvd/data/mainnet/api.cookie");
    EXPECT_EQ(d.WalletPasswordFile, std::nullopt);
    EXPECT_EQ(d.Address, std::nullopt);
    EXPECT_EQ(d.PoolUrl.rfind("stratum+ssl://", 0), 0u);
    EXPECT_EQ(d.PoolUrl.substr(d.PoolUrl.size() - 5), ":3334");
    EXPECT_FALSE(d.PoolWorker.empty());
    EXPECT_EQ(d.StatsPath, "/var/state/quorvane/stats.json");
    EXPECT_EQ(d.BenchSeconds, 20);
    EXPECT_EQ(d.ThreadsOption, std::nullopt);
    EXPECT_EQ(d.GpuLanesOption, std::nullopt);
    EXPECT_EQ(d.DepthOption, std::nullopt);
    EXPECT_FALSE(d.NoGpu || d.TuneCommand || d.ProbeCommand || d.BenchCommand || d.Tuned);

    ::setenv("XDG_STATE_HOME", "", 1);
    ::setenv("HOME", (home + "/").c_str(), 1);
    Options o = Parse({"--mode", "pool", "--api-url", "http://node:1", "--cookie", "c", "--wallet-password-file", "w",
                       "--address", "abc", "--pool-url", "stratum+tcp://p:1", "--pool-worker", "rig 7", "--threads",
                       " 2 ", "--threads", "+3", "--depth", "1", "--gpu-lanes", "0", "--seconds", "-5", "--stats-file",
                       "OFF", "--no-gpu"});
    EXPECT_EQ(o.ApiUrl, "http://node:1");
    EXPECT_EQ(o.CookiePath, "c");
    EXPECT_EQ(o.WalletPasswordFile, "w");
    EXPECT_EQ(o.Address, "abc");
    EXPECT_EQ(o.PoolUrl, "stratum+tcp://p:1");
    EXPECT_EQ(o.PoolWorker, "rig 7");
    EXPECT_EQ(o.ThreadsOption, 3);  // a repeated option overwrites
    EXPECT_EQ(o.DepthOption, 1);
    EXPECT_EQ(o.GpuLanesOption, 0);
    EXPECT_EQ(o.BenchSeconds, -5);  // not range-checked here
    EXPECT_EQ(o.StatsPath, "OFF");  // only "off" exactly switches it off
    EXPECT_TRUE(o.NoGpu);
    EXPECT_EQ(Parse({"--mode", "solo", "--stats-file", "off"}).StatsPath, std::nullopt);
    EXPECT_EQ(Parse({"--mode", "solo"}).StatsPath, home + "/.local/state/quorvane/stats.json");
    // A home that cannot be read counts as none: the paths are relative.
    ::setenv("HOME", (home + "/missing").c_str(), 1);
    EXPECT_EQ(Parse({"--mode", "solo"}).CookiePath, ".config/kvd/data/mainnet/api.cookie");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");
}

TEST_F(OptionsParseTest, Int32Values) {
    struct {
        const char* text;
        int32_t value;
    } good[] = {{"4", 4},   {" 4 ", 4},     {"+4", 4},           {"-4", -4},           {"\t7\n", 7},
                {"007", 7}, {"-0", 0},      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
    for (const auto& g : good) EXPECT_EQ(ParseInt32(g.text), g.value) << g.text;
    for (const char* bad : {"", " ", "+", "-", "4x", "1 2", "++4", "0x10", "1.0", "1e3", "\xd9\xa3", "--no-gpu"}) {
        try {
            ParseInt32(bad);
            ADD_FAILURE() << bad;
        } catch (const FormatException& e) {
            EXPECT_EQ(e.message(), std::string("The input string '") + bad + "' was not in a correct format.");
        }
    }
    for (const char* big : {"2147483648", "-2147483649", "99999999999", "-99999999999999999999999"})
        EXPECT_THROW(ParseInt32(big), OverflowException) << big;
}

TEST_F(OptionsParseTest, DiscoveryPrintsTheReason) {
    GpuDevice a;
    a.Device = 0;
    a.Name = "Radeon A";
    a.Supported = true;
    a.FreeMemory = 5 * GiB;  // capacity 2
    GpuDevice b = a;
    b.Device = 1;
    b.Supported = false;
    devices_ = {a, b};
    reason_ = "GPU code bundle invalid.";
    Options o = Parse({"bench"});
    ASSERT_EQ(o.AllDevices.size(), 2u);
    ASSERT_EQ(o.SupportedDevices.size(), 1u);
    EXPECT_EQ(o.GpuError, "GPU code bundle invalid.");
    EXPECT_EQ(o.GpuLanes, std::vector<int32_t>{2});
    ASSERT_EQ(console_.Out().size(), 3u);
    EXPECT_EQ(console_.Out()[0], "GPU: GPU code bundle invalid.");
    EXPECT_EQ(console_.Out()[1], "LANES cpu=4 depth=1 physical=4 logical=8 gpu=2 ram_capacity=4 reserve_gib=1");
    EXPECT_EQ(console_.Out()[2], "GPU device=0 name=Radeon A integrated=false free_bytes=5368709120 lanes=2");

    // --no-gpu: no discovery, no GPU lines.
    console_.Clear();
    Options n = Parse({"bench", "--no-gpu"});
    EXPECT_EQ(discoveries_, 1);
    EXPECT_TRUE(n.AllDevices.empty());
    EXPECT_EQ(n.GpuError, std::nullopt);
    EXPECT_EQ(console_.Out(), std::vector<std::string>{"LANES cpu=4 depth=1 physical=4 logical=8 gpu=0 ram_capacity=4 reserve_gib=1"});

    // The probe discovers but prints nothing.
    console_.Clear();
    Options p = Parse({"probe"});
    EXPECT_EQ(p.GpuError, "GPU code bundle invalid.");
    EXPECT_TRUE(console_.Out().empty());
}

TEST_F(OptionsParseTest, SavedTuneLoadsBeforeThePrintExceptForTuneAndProbe) {
    tune_ = [](const TuneQuery&) { return SavedTune{2, {}, 2, "x"}; };
    Options o = Parse({"bench", "--no-gpu"});
    EXPECT_TRUE(o.Tuned);
    EXPECT_EQ(o.Threads, 2);
    EXPECT_EQ(o.Depth, 2);
    ASSERT_EQ(console_.Out().size(), 2u);
    EXPECT_EQ(console_.Out()[0], "TUNE loaded path=x");
    EXPECT_EQ(console_.Out()[1].rfind("LANES cpu=2 depth=2 ", 0), 0u);
    EXPECT_EQ(loads_, 1);
    Parse({"bench", "--no-gpu", "--tune"});
    Parse({"probe", "--no-gpu"});
    EXPECT_EQ(loads_, 1);
    EXPECT_GE(sleeps_, 3);  // the settle loop sleeps at least once per parse
}

// The loader is asked with the default plan and the lane options; the saved
// plan goes through the planner, where the given options still hold.
TEST_F(OptionsParseTest, SavedTuneIsMatchedAgainstTheDefaultPlan) {
    memory_ = {17 * GiB, 32 * GiB};  // 7 RAM arenas above the 2 GiB reserve
    GpuDevice igpu;
    igpu.Name = "Radeon 780M";
    igpu.Integrated = true;
    igpu.Supported = true;
    igpu.FreeMemory = 5 * GiB;
    GpuDevice old;
    old.Device = 1;
    old.Name = "Old GPU";
    devices_ = {igpu, old};
    reason_ = std::nullopt;
    std::optional<TuneQuery> asked;
    tune_ = [&](const TuneQuery& query) {
        asked = query;
        return SavedTune{3, {2}, 2, "/t/tune.json"};
    };
    Options o = Parse({"bench", "--gpu-lanes", "1", "--depth", "1"});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Key, Calibration::Key(32 * GiB, {"Radeon 780M", "Old GPU"}));
    EXPECT_EQ(asked->Integrated, std::vector<bool>{true});
    EXPECT_EQ(asked->GpuLanes, std::vector<int32_t>{1});
    EXPECT_EQ(asked->GpuLanesOption, 1);
    EXPECT_EQ(asked->DepthOption, 1);
    EXPECT_EQ(asked->RamCapacity, 7);
    EXPECT_TRUE(o.Tuned);
    EXPECT_EQ(o.Threads, 3);
    EXPECT_EQ(o.Depth, 1);  // --depth wins over the saved depth
    EXPECT_EQ(o.GpuLanes, std::vector<int32_t>{1});
    EXPECT_EQ(console_.Out()[0], "TUNE loaded path=/t/tune.json");
}

// A saved plan the planner refuses ends the run with the planner's message,
// before the loaded line: the run is not tuned.
TEST_F(OptionsParseTest, RefusedSavedTuneEndsTheRun) {
    tune_ = [](const TuneQuery&) { return SavedTune{0, {}, 1, "x"}; };
    ExpectFailure<ArgumentException>({"bench", "--no-gpu"}, "At least one mining lane is required");
    EXPECT_TRUE(console_.Out().empty());
}

TEST_F(OptionsParseTest, CancelledDuringTheSettleLoop) {
    CancellationSource source;
    source.Cancel();
    std::vector<std::string> args{"bench", "--no-gpu"};
    EXPECT_THROW(Options::Parse(args, source.Token()), OperationCanceledException);
    EXPECT_TRUE(console_.Out().empty());
}

}  // namespace
}  // namespace quorvane::host
