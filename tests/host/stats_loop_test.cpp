// The STATS loop on virtual time: the 10-second schedule, coalesced ticks,
// the rates, the stats file's lifecycle around cancellation, and the real
// timer's cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/json.hpp"
#include "host/mining.hpp"
#include "host/stats_file.hpp"
#include "mining_fakes.hpp"
#include "stats_fixture.hpp"

namespace quorvane::host {
namespace {

using namespace testing;
namespace asio = boost::asio;

// One run of the loop with nothing real in it: Mining gets two fake miners and a fake clock, and
// the delay shares that clock and the cancellation source. The delay ends the run by itself at
// wait number cancelAt, so Run needs no second thread. Tests change the settings or the delay
// before calling Run.
struct LoopRig {
    LoopRig() {
        MiningEnvironment env;
        env.clock = &clock;
        mining = std::make_unique<Mining>(Mining::Miners{cpu, gpu}, env);
        settings.StatsPath = dir / "q/stats.json";
        settings.Mode = "solo";
        settings.delay = &delay;
        settings.pid = 1;
        // The fourth wait cancels instead of ticking, so a default run handles three ticks and
        // prints three lines.
        delay.cancelAt = 4;
        // The fakes hold running totals, not increments. Wait n sets 100n + 30n, so the totals
        // read 130, 260 and 390 and each tick adds 130 hashes.
        delay.onTick = [this](int call) {
            cpu->SetHashes(int64_t(call) * 100);
            gpu->SetHashes(int64_t(call) * 30);
        };
    }
    // Runs the loop to its end and returns the kind of the error that ended it.
    std::string Run() {
        // The loop is the sole work of this context, so run() returns once the coroutine has ended
        // and kind is set by then.
        asio::io_context io;
        std::string kind = "none";
        asio::co_spawn(io, mining->Stats(settings, source.Token()), [&](std::exception_ptr e) {
            if (e) kind = KindName(e);
        });
        io.run();
        return kind;
    }
    std::vector<std::string> StatsLines() const {
        std::vector<std::string> lines;
        // Matches the prefix at position 0, so other console output does not disturb the counts.
        for (auto& l : console.Out())
            if (l.rfind("STATS ", 0) == 0) lines.push_back(l);
        return lines;
    }

    ConsoleCapture console;
    TempDir dir;
    FakeClock clock;
    CancellationSource source;
    // Members are built in declaration order, so the clock and the source must stand above the
    // delay that is constructed from them.
    VirtualDelay delay{clock, source};
    std::shared_ptr<FakeMiner> cpu = std::make_shared<FakeMiner>("CPU", 8);
    std::shared_ptr<FakeMiner> gpu = std::make_shared<FakeMiner>("AMD HIP 0", 2);
    std::unique_ptr<Mining> mining;
    StatsSettings settings;
};

TEST(StatsLoop, LinesEveryTenSecondsAndTheFinalDocument) {
    LoopRig rig;
    rig.mining->Accepted = 2;
    rig.mining->Dropped = 1;
    const int64_t start = rig.clock.MonotonicMs();
    EXPECT_EQ(rig.Run(), "OperationCanceledException");
    // Dues are absolute times on a grid counted from the start, so handling time cannot make the
    // schedule drift.
    EXPECT_EQ(rig.delay.dues, (std::vector<int64_t>{start + 10000, start + 20000, start + 30000}));
    // lanes=10 is the 8 of the CPU fake plus the 2 of the GPU fake, and the rate is 130 hashes
    // over 10 s.
    EXPECT_EQ(rig.StatsLines(),
              (std::vector<std::string>{
                  "STATS elapsed=10 hashes=130 rate=13.00 lanes=10 templates=0 submitted=0 stale=0 accepted=2 deferred=0 dropped=1",
                  "STATS elapsed=20 hashes=260 rate=13.00 lanes=10 templates=0 submitted=0 stale=0 accepted=2 deferred=0 dropped=1",
                  "STATS elapsed=30 hashes=390 rate=13.00 lanes=10 templates=0 submitted=0 stale=0 accepted=2 deferred=0 dropped=1",
              }));
    auto doc = JsonDocument::Parse(ReadFileText(*rig.settings.StatsPath));
    EXPECT_EQ(doc.Root().GetProperty("status").GetStringValue(), "stopped");
    EXPECT_EQ(doc.Root().GetProperty("elapsed").GetInt64(), 30) << "the same elapsed as the last STATS line";
    EXPECT_EQ(doc.Root().GetProperty("hashes").GetInt64(), 390);
    EXPECT_EQ(doc.Root().GetProperty("history").GetArrayLength(), 3u);
    EXPECT_EQ(doc.Root().GetProperty("mode").GetStringValue(), "solo");
    // An exact listing, so a temporary left beside the file would fail here.
    EXPECT_EQ(ListDir(rig.dir / "q"), std::vector<std::string>{"stats.json"});
}

TEST(StatsLoop, MissedTicksAreCoalescedAndRatesUseTheMeasuredInterval) {
    LoopRig rig;
    rig.delay.cancelAt = 5;
    // The first tick is handled 25 s late: the grid points at 20 and 30 pass
    // meanwhile and make one tick at once; the schedule then goes on at 40.
    rig.delay.late = {0, 25000};
    const int64_t start = rig.clock.MonotonicMs();
    rig.Run();
    // The first wait is due at 10 s but wakes at 35 s. The second is due at once, at 35 s, in
    // place of 20 and 30, and the third is back on the grid at 40 s.
    EXPECT_EQ(rig.delay.dues, (std::vector<int64_t>{start + 10000, start + 35000, start + 40000, start + 50000}));
    auto lines = rig.StatsLines();
    ASSERT_EQ(lines.size(), 4u);
    const char* expected[] = {
        "STATS elapsed=35 hashes=130 rate=3.71 ",   // 130 hashes over 35 s
        "STATS elapsed=35 hashes=260 rate=0.00 ",   // no measurable interval
        "STATS elapsed=40 hashes=390 rate=26.00 ",  // 130 over 5 s
        "STATS elapsed=50 hashes=520 rate=13.00 ",
    };
    // Compares only the start of each line, because the lanes and counters that follow are covered
    // by the test above.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
}

TEST(StatsLoop, OffWritesNoFileAndStillPrints) {
    LoopRig rig;
    rig.settings.StatsPath.reset();
    EXPECT_EQ(rig.Run(), "OperationCanceledException");
    EXPECT_EQ(rig.StatsLines().size(), 3u);
    // The whole scratch directory is empty, so the parent directory q was not created either.
    EXPECT_TRUE(ListDir(rig.dir.Path()).empty());
}

TEST(StatsLoop, CancelledBeforeTheFirstTickLeavesNothing) {
    LoopRig rig;
    rig.delay.cancelAt = 1;
    EXPECT_EQ(rig.Run(), "OperationCanceledException");
    EXPECT_TRUE(rig.StatsLines().empty());
    // ListDir also returns an empty list for a directory that does not exist, so this holds
    // whether or not q was made.
    EXPECT_TRUE(ListDir(rig.dir / "q").empty()) << "no stats file and no temporary";
}

TEST(StatsLoop, ConstructorFailureEndsTheLoop) {
    {
        LoopRig rig;
        { std::ofstream(rig.dir / "q") << "file"; }
        // A plain file named q stands where the parent directory of stats.json belongs. Zero delay
        // calls show that the error comes before the first wait.
        EXPECT_EQ(rig.Run(), "IOException");
        EXPECT_EQ(rig.delay.calls, 0);
    }
    {
        LoopRig rig;  // an empty path names no file
        // An empty string is not the same as no path: nullopt turns the file off, while "" is
        // rejected as an argument.
        rig.settings.StatsPath = "";
        EXPECT_EQ(rig.Run(), "ArgumentException");
        EXPECT_EQ(rig.delay.calls, 0);
        EXPECT_TRUE(rig.console.Err().empty());
    }
}

TEST(StatsLoop, UnwritableFileReportsEveryTickAndGoesOn) {
    LoopRig rig;
    // Returning 0 lets an operation through, so only opens fail. The scope is declared after the
    // rig and so ends first, which removes the hook before the scratch directory is cleaned up.
    FaultScope fault([](std::string_view op, const std::string&) { return op == "open" ? EACCES : 0; });
    EXPECT_EQ(rig.Run(), "OperationCanceledException");
    EXPECT_EQ(rig.StatsLines().size(), 3u);
    // Exactly three lines for three ticks: stopping the loop adds no fourth report.
    EXPECT_EQ(rig.console.Err(), std::vector<std::string>(3, "STATS file unavailable: UnauthorizedAccessException"));
}

TEST(StatsLoop, RealTimerIsCancelledFromAnotherThread) {
    LoopRig rig;
    rig.settings.delay = nullptr;  // the steady timer
    rig.settings.clock = &SystemClock();
    rig.settings.StatsPath.reset();
    asio::thread_pool pool(2);
    std::promise<std::string> ended;
    asio::co_spawn(pool, rig.mining->Stats(rig.settings, rig.source.Token()), [&](std::exception_ptr e) {
        ended.set_value(e ? KindName(e) : "none");
    });
    // Gives the pool time to start the loop and reach its timer wait, which is the state the
    // cancel is meant to hit.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto begin = std::chrono::steady_clock::now();
    rig.source.Cancel();
    // Taking the future after the cancel loses nothing, since the promise keeps a result that was
    // set earlier.
    auto future = ended.get_future();
    // A timer the cancel does not reach ends the wait only at the first tick, 10 s
    // after the start: the loop must end well before that (the wait itself is a hang guard).
    ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(future.get(), "OperationCanceledException");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(9));
    // After the join no pool thread can print any more, so the check below sees the final output.
    pool.join();
    EXPECT_TRUE(rig.StatsLines().empty());
}

}  // namespace
}  // namespace quorvane::host
