// The mining path of the entry in process, with a scripted machine, fake miners
// and a fake mining client: the order of its steps, its end and its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "host/async.hpp"
#include "host/mining.hpp"
#include "host/options.hpp"
#include "host/program.hpp"
#include "tests/support/test_support.hpp"

// Asio releases the shared part of a type-erased strand executor with a release
// decrement and an acquire fence; GCC 12's ThreadSanitizer does not model the
// fence and reports the free as a race. Only that release is suppressed.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n"
           "race:boost::asio::execution::detail::shared_target_executor::impl\n";
}

namespace quorvane::host {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;

// One log for console lines and miner events, in the order they happen.
class EventLog {
public:
    void Add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class LoggingMiner : public pow::IMiner {
public:
    LoggingMiner(std::string name, int32_t lanes, EventLog& log) : name_(std::move(name)), lanes_(lanes), log_(log) {}
    std::string Name() const override { return name_; }
    int32_t Lanes() const override { return lanes_; }
    int64_t Hashes() const override { return 0; }
    pow::FoundEvent& Found() override { return found_; }
    void SetWork(const std::optional<pow::Work>&) override {}
    void Dispose() override { log_.Add("dispose " + name_); }

private:
    std::string name_;
    int32_t lanes_;
    EventLog& log_;
    pow::FoundEvent found_;
};

class EntryMiningTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedPlatform_ = Options::Platform();
        savedFactory_ = Program::Factory();
        savedCommands_ = Program::Commands();
        OptionsPlatform& p = Options::Platform();
        p.PhysicalCores = [] { return 2; };
        p.LogicalProcessors = [] { return 2; };
        p.Memory = [] { return MemoryInfo{15 * GiB, 16 * GiB}; };
        p.Sleep = [](std::chrono::milliseconds, const CancellationToken&) {};
        p.Devices = [](std::optional<std::string>&) { return std::vector<GpuDevice>{}; };
        p.LoadTune = [](const TuneQuery&) { return std::optional<SavedTune>(); };
        MinerFactory& f = Program::Factory();
        f.Memory = [] { return MemoryInfo{15 * GiB, 16 * GiB}; };
        f.Cpu = [this](int32_t threads, int32_t) { return std::make_shared<LoggingMiner>("CPU", threads, log_); };
        Console::SetSink([this](Stream s, std::string_view text) {
            log_.Add((s == Stream::Out ? "out " : "err ") + std::string(text));
        });
    }
    void TearDown() override {
        Console::SetSink({});
        Options::Platform() = savedPlatform_;
        Program::Factory() = savedFactory_;
        Program::Commands() = savedCommands_;
        SetFileFaultHook({});
    }

    // The events after the banner and the plan.
    std::vector<std::string> AfterPlan() {
        auto events = log_.Events();
        size_t i = 0;
        while (i < events.size() && events[i].rfind("out LANES", 0) != 0) ++i;
        return std::vector<std::string>(events.begin() + static_cast<long>(std::min(i + 1, events.size())), events.end());
    }

    std::vector<std::string> Args(const std::string& stats = "off") {
        return {"--mode", "pool", "--address", "abc", "--threads", "1", "--no-gpu", "--stats-file", stats};
    }

    EventLog log_;
    OptionsPlatform savedPlatform_;
    MinerFactory savedFactory_;
    ProgramCommands savedCommands_;
};

TEST_F(EntryMiningTest, ClientErrorStopsStatsThenPrintsThenDisposes) {
    Program::Commands().Pool = [this](Options& o, Mining& mining, CancellationToken) -> boost::asio::awaitable<void> {
        log_.Add("client miners=" + std::to_string(mining.MinerList().size()) + " address=" + *mining.Address() +
                 " mode=" + o.Mode);
        throw InvalidOperationException("Pool refused the login");
        co_return;
    };
    EXPECT_EQ(Program::Main(Args()), 1);
    EXPECT_EQ(AfterPlan(), (std::vector<std::string>{
                               "out FEE percent=2 cycle=300 user_seconds=294 fee_seconds=6",
                               "out Miner CPU lanes=1",
                               "client miners=1 address=abc mode=pool",
                               "err Pool refused the login",
                               "dispose CPU",
                           }));
}

// A cancellation error that the user did not cause (a time-out inside the client)
// is an ordinary error: printed, exit 1.
TEST_F(EntryMiningTest, ClientCancellationWithoutTheUserIsAnError) {
    Program::Commands().Pool = [](Options&, Mining&, CancellationToken) -> boost::asio::awaitable<void> {
        throw OperationCanceledException("The operation was canceled.");
        co_return;
    };
    EXPECT_EQ(Program::Main(Args()), 1);
    auto after = AfterPlan();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[2], "err The operation was canceled.");
    EXPECT_EQ(after[3], "dispose CPU");
}

// The cancel key ends mining quietly: the client and the STATS loop end, exit 0.
TEST_F(EntryMiningTest, CancelKeyEndsMiningQuietly) {
    Program::Commands().Pool = [this](Options&, Mining&, CancellationToken token) -> boost::asio::awaitable<void> {
        log_.Add("client waiting");
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(::getpid(), SIGINT);  // blocked in every thread: only the entry's watcher takes it
        }).detach();
        co_await CancellableDelay(std::chrono::seconds(30), token);
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Program::Main(Args()), 0);
    // Well before the client's own 30 s wait would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The real STATS loop runs beside the client: should a loaded machine hold
    // the signal back past its first 10 s tick, that tick's line is no error.
    auto after = AfterPlan();
    std::erase_if(after, [](const std::string& e) { return e.rfind("out STATS ", 0) == 0; });
    EXPECT_EQ(after, (std::vector<std::string>{
                         "out FEE percent=2 cycle=300 user_seconds=294 fee_seconds=6",
                         "out Miner CPU lanes=1",
                         "client waiting",
                         "dispose CPU",
                     }));
}

// Ctrl-C during a session: the pool client counts its unanswered submits as
// dropped only as it ends, a little after the key. The final stats file is
// written after the client has returned, so it carries them.
TEST_F(EntryMiningTest, FinalStatsFileCountsWhatTheClientSettlesAfterTheKey) {
    quorvane::testing::TempDir dir;
    const std::string path = dir / "stats.json";
    std::atomic<bool> ended{false};
    std::thread signaller;
    Program::Commands().Pool = [&](Options&, Mining& mining, CancellationToken token) -> boost::asio::awaitable<void> {
        mining.Submitted += 3;
        signaller = std::thread([&] {
            // The first STATS line comes 10 s after the loop starts.
            while (!ended) {
                auto events = log_.Events();
                if (std::any_of(events.begin(), events.end(),
                                [](const std::string& e) { return e.rfind("out STATS ", 0) == 0; })) {
                    ::kill(::getpid(), SIGINT);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::exception_ptr canceled;
        try {
            co_await CancellableDelay(std::chrono::seconds(60), token);
        } catch (const OperationCanceledException&) {
            canceled = std::current_exception();
        }
        // The attempt settles after the session has ended.
        co_await CancellableDelay(std::chrono::milliseconds(300), CancellationToken());
        mining.Dropped += 3;
        if (canceled) std::rethrow_exception(canceled);
    };
    EXPECT_EQ(Program::Main(Args(path)), 0);
    ended = true;
    if (signaller.joinable()) signaller.join();

    std::string last;
    for (const std::string& e : log_.Events()) {
        EXPECT_EQ(e.rfind("err ", 0), std::string::npos) << e;
        if (e.rfind("out STATS ", 0) == 0) last = e;
    }
    ASSERT_FALSE(last.empty());
    const size_t at = last.find("elapsed=") + 8;
    const std::string elapsed = last.substr(at, last.find(' ', at) - at);

    const std::string doc = ReadFileText(path);
    EXPECT_NE(doc.find("\"status\":\"stopped\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"submitted\":3,"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"dropped\":3,"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"elapsed\":" + elapsed + ","), std::string::npos) << last << "\n" << doc;
}

// An error of the STATS task replaces the client's outcome.
TEST_F(EntryMiningTest, StatsErrorReplacesTheOutcome) {
    SetFileFaultHook([](std::string_view op, const std::string&) { return op == "mkdir" ? EACCES : 0; });
    Program::Commands().Pool = [](Options&, Mining&, CancellationToken token) -> boost::asio::awaitable<void> {
        co_await CancellableDelay(std::chrono::milliseconds(200), token);
        throw InvalidOperationException("Pool refused the login");
    };
    EXPECT_EQ(Program::Main(Args("/nonexistent-quorvane-test/dir/stats.json")), 1);
    auto after = AfterPlan();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "dispose CPU");
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2].rfind("err ", 0), 0u);
    EXPECT_EQ(after[after.size() - 2].find("Pool refused"), std::string::npos) << after[after.size() - 2];
}

TEST_F(EntryMiningTest, MiningWithoutAPlanOptionNeedsCalibration) {
    std::vector<std::string> calls;
    Program::Commands().Pool = [](Options&, Mining&, CancellationToken) -> boost::asio::awaitable<void> { co_return; };
    Program::Commands().Calibrate = [&](Options& o, CancellationToken) -> boost::asio::awaitable<void> {
        calls.push_back("calibrate");
        o.Apply(1, std::nullopt, 2);
        o.Tuned = true;
        co_return;
    };
    EXPECT_EQ(Program::Main({"--mode", "pool", "--address", "abc", "--no-gpu", "--stats-file", "off"}), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"calibrate"});
    auto after = AfterPlan();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[1], "out Miner CPU lanes=1");
    // With a plan option no calibration runs.
    calls.clear();
    EXPECT_EQ(Program::Main(Args()), 0);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace quorvane::host
