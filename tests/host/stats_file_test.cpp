// The stats file: the documents key by key, the history ring, the file's
// lifecycle and failure lines, the endpoint and the UTC form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/errors.hpp"
#include "host/json.hpp"
#include "host/mining.hpp"
#include "host/stats_file.hpp"
#include "mining_fakes.hpp"
#include "stats_fixture.hpp"

namespace quorvane::host {
namespace {

using namespace testing;

std::string Slurp(const std::string& path) { return ReadFileText(path); }

struct StatsRig {
    StatsRig() {
        settings.StatsPath = dir / "state/quorvane/stats.json";
        settings.Mode = "pool";
        settings.PoolUrl = "Pool.Example.COM:4444";
        settings.PoolWorker = "rig1";
        settings.Address = "optaddr";
        settings.Tuned = true;
        settings.Threads = 16;
        settings.GpuLanes = {2, 0};
        settings.Depth = 2;
        settings.SupportedDevices = {{0, std::string("Radeon \"X\" <&>")}, {3, std::string("other")}};
        settings.MinerVersion = "2026.01.02-abc";
        settings.CpuName = "AMD Ryzen";
        settings.clock = &clock;
        settings.utcTicks = [this] { return utc; };
        settings.pid = 4242;
        settings.randomId = [] { return std::string("0123456789abcdef0123456789abcdef"); };
        miners = {cpu, gpu0, gpu1};
    }
    ConsoleCapture console;
    TempDir dir;
    FakeClock clock;
    int64_t utc = kStartedTicks;
    StatsSettings settings;
    std::shared_ptr<FakeMiner> cpu = std::make_shared<FakeMiner>("CPU", 16);
    std::shared_ptr<FakeMiner> gpu0 = std::make_shared<FakeMiner>("AMD HIP 0", 2);
    std::shared_ptr<FakeMiner> gpu1 = std::make_shared<FakeMiner>("AMD HIP 1", 0);
    Mining::Miners miners;
};

TEST(StatsFile, MiningDocument) {
    StatsRig rig;
    MiningEnvironment env;
    env.clock = &rig.clock;
    Mining mining(rig.miners, env);
    mining.Assign("j", "t", std::vector<uint8_t>(92), std::vector<uint8_t>(32), true, 0, 0, 3000, true);
    mining.SetAddress("miningaddr");
    mining.Submitted = 3;
    mining.Stale = 1;
    mining.Accepted = 2;
    mining.Deferred = 4;
    mining.Dropped = 5;

    StatsFile file(rig.settings);
    rig.utc = kStartedTicks + 10 * kSecond + 34567;
    file.Write(mining.Snapshot(rig.settings), 10, 1234, nullptr, false, 123.4);
    const std::string expected =
        R"({"version":1,"miner_version":"2026.01.02-abc","pid":4242,"mode":"pool","status":"running",)"
        R"("started":"2026-01-02T04:05:03.12Z","updated":"2026-01-02T04:05:13.1234567Z",)"
        R"("pool_url":"stratum\u002Btcp://pool.example.com:4444","worker":"rig1","address":"miningaddr",)"
        R"("cpu":{"name":"AMD Ryzen","lanes":16},)"
        R"("gpus":[{"name":"Radeon \u0022X\u0022 \u003C\u0026\u003E","lanes":2},{"name":"AMD HIP 1","lanes":0}],)"
        R"("elapsed":10,"hashes":1234,"rate":123.4,"templates":1,"submitted":3,"stale":1,"accepted":2,)"
        R"("deferred":4,"dropped":5,"slice":"fee",)"
        R"("tune":{"source":"saved","state":"idle","key":null,"warmup_seconds":0,"measure_seconds":0,)"
        R"("current":null,"candidates":[],"rows":[],"selected":{"cpu":16,"gpu":[2,0],"depth":2}},)"
        R"("history":[{"time":"2026-01-02T04:05:13.1234567Z","rate":123.4}]})";
    EXPECT_EQ(Slurp(file.Path()), expected);

    // Without an address of its own the coordinator shows the option's; a
    // suspended coordinator is in the user slice; any lane option makes the
    // source manual.
    mining.SetAddress(std::nullopt);
    mining.Suspend();
    rig.settings.DepthOption = true;
    StatsFile manual(rig.settings);
    manual.Write(mining.Snapshot(rig.settings), 20, 0, nullptr, false, 0);
    auto doc = JsonDocument::Parse(Slurp(manual.Path()));
    EXPECT_EQ(doc.Root().GetProperty("address").GetStringValue(), "optaddr");
    EXPECT_EQ(doc.Root().GetProperty("slice").GetStringValue(), "user");
    EXPECT_EQ(doc.Root().GetProperty("tune").GetProperty("source").GetStringValue(), "manual");
}

TEST(StatsFile, CalibrationDocument) {
    StatsRig rig;
    rig.settings.Mode = "solo";
    rig.settings.PoolWorker.reset();
    rig.settings.Address.reset();
    rig.settings.MinerVersion.reset();
    rig.settings.CpuName.reset();
    rig.settings.ThreadsOption = true;
    rig.settings.pid = 7;
    StatsFile file(rig.settings);

    TuneProgress progress;
    progress.Key = "k1";
    progress.Candidates = {Tuning(std::nullopt, 8, std::vector<int32_t>{1}, 1), Tuning(std::nullopt, 16, std::nullopt, 2)};
    progress.Rows = {Measurement(8, std::vector<int32_t>{1}, 100, 20.5, 4.875, std::nullopt, 1),
                     Measurement(16, std::nullopt, 0, 0, 0, std::string("OutOfMemoryException"), 2)};
    progress.MeasureSeconds = 20;
    progress.Current = 1;
    rig.utc = kStartedTicks + 95 * kSecond + 9'000'000;  // 95.9 s after construction
    file.WriteTune(progress);
    const std::string expected =
        R"({"version":1,"miner_version":null,"pid":7,"mode":"tune","status":"running",)"
        R"("started":"2026-01-02T04:05:03.12Z","updated":"2026-01-02T04:06:39.02Z",)"
        R"("pool_url":null,"worker":null,"address":null,"cpu":{"name":null,"lanes":0},"gpus":[],)"
        R"("elapsed":95,"hashes":0,"rate":0,"templates":0,"submitted":0,"stale":0,"accepted":0,)"
        R"("deferred":0,"dropped":0,"slice":"user",)"
        R"("tune":{"source":"manual","state":"running","key":"k1","warmup_seconds":5,"measure_seconds":20,)"
        R"("current":1,"candidates":[{"cpu":8,"gpu":[1],"depth":1},{"cpu":16,"gpu":null,"depth":2}],)"
        R"("rows":[{"cpu":8,"gpu":[1],"depth":1,"hashes":100,"seconds":20.5,"rate":4.875,"error":null},)"
        R"({"cpu":16,"gpu":null,"depth":2,"hashes":0,"seconds":0,"rate":0,"error":"OutOfMemoryException"}],)"
        R"("selected":null},"history":[]})";
    EXPECT_EQ(Slurp(file.Path()), expected);

    progress.Selected = Tuning(std::string("k1"), 8, std::vector<int32_t>{1}, 1);
    progress.Current.reset();
    file.WriteTune(progress);
    auto tune = JsonDocument::Parse(Slurp(file.Path()));
    auto t = tune.Root().GetProperty("tune");
    EXPECT_EQ(t.GetProperty("state").GetStringValue(), "complete");
    EXPECT_EQ(t.GetProperty("current").Kind(), JsonValueKind::Null);
    EXPECT_EQ(t.GetProperty("selected").RawText(), R"({"cpu":8,"gpu":[1],"depth":1})");
    EXPECT_EQ(tune.Root().GetProperty("history").GetArrayLength(), 0u) << "calibration adds no history";

    // A selection without GPU lanes falls back to the options' lanes.
    rig.settings.GpuLanes = {3};
    StatsFile other(rig.settings);
    progress.Selected = Tuning(std::nullopt, 4, std::nullopt, 2);
    other.WriteTune(progress);
    EXPECT_EQ(JsonDocument::Parse(Slurp(other.Path())).Root().GetProperty("tune").GetProperty("selected").RawText(),
              R"({"cpu":4,"gpu":[3],"depth":2})");
}

TEST(StatsFile, HistoryKeepsTheLastHour) {
    StatsRig rig;
    Mining mining(rig.miners);
    StatsFile file(rig.settings);
    for (int tick = 1; tick <= 361; ++tick) {
        rig.utc = kStartedTicks + tick * 10 * kSecond;
        file.Write(mining.Snapshot(rig.settings), tick * 10, tick, nullptr, false, tick);
    }
    auto doc = JsonDocument::Parse(Slurp(file.Path()));
    auto history = doc.Root().GetProperty("history").EnumerateArray();
    ASSERT_EQ(history.size(), 360u);
    EXPECT_EQ(history.front().GetProperty("rate").GetDouble(), 2) << "the oldest is the second tick's";
    EXPECT_EQ(history.front().GetProperty("time").GetStringValue(), "2026-01-02T04:05:23.12Z");
    EXPECT_EQ(history.back().GetProperty("rate").GetDouble(), 361);
    for (size_t k = 1; k < history.size(); ++k)
        ASSERT_EQ(history[k].GetProperty("rate").GetDouble(), history[k - 1].GetProperty("rate").GetDouble() + 1);

    // The final write does not extend the ring.
    file.Dispose();
    auto last = JsonDocument::Parse(Slurp(file.Path()));
    EXPECT_EQ(last.Root().GetProperty("status").GetStringValue(), "stopped");
    EXPECT_EQ(last.Root().GetProperty("history").GetArrayLength(), 360u);
    EXPECT_EQ(last.Root().GetProperty("history")[359].GetProperty("rate").GetDouble(), 361);
}

TEST(StatsFile, LifecycleLeavesNoTemporary) {
    StatsRig rig;
    Mining mining(rig.miners);
    const std::string dir = rig.dir / "state/quorvane";
    {
        StatsFile file(rig.settings);
        struct stat st{};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << "the constructor makes the directory";
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(ListDir(dir).empty()) << "nothing exists before the first write";

        file.Write(mining.Snapshot(rig.settings), 10, 5, nullptr, false, 0.5);
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"stats.json"});
        const std::string good = Slurp(file.Path());

        // A write that fails after the temporary was created leaves the old document and no temporary.
        for (const char* op : {"write", "rename", "open"}) {
            SCOPED_TRACE(op);
            rig.console.Clear();
            {
                FaultScope fault([op](std::string_view o, const std::string&) { return o == op ? EIO : 0; });
                file.Write(mining.Snapshot(rig.settings), 20, 6, nullptr, false, 0.1);
            }
            EXPECT_EQ(rig.console.Err(), std::vector<std::string>{"STATS file unavailable: IOException"});
            EXPECT_EQ(ListDir(dir), std::vector<std::string>{"stats.json"});
            EXPECT_EQ(Slurp(file.Path()), good);
        }
        rig.console.Clear();
        {
            FaultScope fault([](std::string_view o, const std::string&) { return o == "open" ? EACCES : 0; });
            file.Write(mining.Snapshot(rig.settings), 30, 7, nullptr, false, 0.1);
        }
        EXPECT_EQ(rig.console.Err(), std::vector<std::string>{"STATS file unavailable: UnauthorizedAccessException"});
        mining.Accepted = 9;
        file.Dispose(mining.Snapshot(rig.settings));
        mining.Accepted = 10;
    }  // disposed already: destruction writes nothing more
    auto doc = JsonDocument::Parse(Slurp(rig.settings.StatsPath.value()));
    EXPECT_EQ(doc.Root().GetProperty("status").GetStringValue(), "stopped");
    EXPECT_EQ(doc.Root().GetProperty("elapsed").GetInt64(), 30) << "the last arguments, even of a failed write";
    EXPECT_EQ(doc.Root().GetProperty("accepted").GetInt64(), 9) << "the counters as they are at the end";
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"stats.json"});

    // Destruction without a Dispose makes the final write with the last snapshot.
    {
        StatsFile file(rig.settings);
        file.Write(mining.Snapshot(rig.settings), 40, 8, nullptr, false, 0.2);
        mining.Accepted = 11;
    }
    doc = JsonDocument::Parse(Slurp(rig.settings.StatsPath.value()));
    EXPECT_EQ(doc.Root().GetProperty("status").GetStringValue(), "stopped");
    EXPECT_EQ(doc.Root().GetProperty("elapsed").GetInt64(), 40);
    EXPECT_EQ(doc.Root().GetProperty("accepted").GetInt64(), 10);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"stats.json"});
}

TEST(StatsFile, TemporaryIsNamedAfterThePathAndRemovedOnFailure) {
    StatsRig rig;
    Mining mining(rig.miners);
    StatsFile file(rig.settings);
    EXPECT_EQ(file.TempPath(), file.Path() + ".0123456789abcdef0123456789abcdef.tmp");
    std::vector<std::string> opened;
    {
        FaultScope fault([&](std::string_view o, const std::string& path) {
            if (o == "open") opened.push_back(path);
            return 0;
        });
        file.Write(mining.Snapshot(rig.settings), 10, 1, nullptr, false, 1);
    }
    EXPECT_EQ(opened, std::vector<std::string>{file.TempPath()}) << "every write goes through the one temporary";

    // The temporary is created exclusively: a leftover there fails the write,
    // which removes it, so the next write succeeds.
    { std::ofstream(file.TempPath()) << "left over"; }
    rig.console.Clear();
    file.Write(mining.Snapshot(rig.settings), 20, 2, nullptr, false, 1);
    EXPECT_EQ(rig.console.Err(), std::vector<std::string>{"STATS file unavailable: IOException"});
    EXPECT_FALSE(FileExists(file.TempPath()));
    EXPECT_EQ(JsonDocument::Parse(Slurp(file.Path())).Root().GetProperty("elapsed").GetInt64(), 10);
    file.Write(mining.Snapshot(rig.settings), 30, 3, nullptr, false, 1);
    EXPECT_EQ(JsonDocument::Parse(Slurp(file.Path())).Root().GetProperty("elapsed").GetInt64(), 30);
    EXPECT_TRUE(rig.console.Err().size() == 1);

    // Without the seam the identifier is fresh: 32 lower-case hex digits.
    rig.settings.randomId = nullptr;
    StatsFile a(rig.settings), b(rig.settings);
    const std::string prefix = a.Path() + ".";
    ASSERT_EQ(a.TempPath().size(), prefix.size() + 32 + 4);
    EXPECT_EQ(a.TempPath().compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(a.TempPath().substr(prefix.size() + 32), ".tmp");
    for (char c : a.TempPath().substr(prefix.size(), 32)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_NE(a.TempPath(), b.TempPath());
}

TEST(StatsFile, NoFinalWriteWithoutASuccessfulOne) {
    StatsRig rig;
    Mining mining(rig.miners);
    {
        StatsFile file(rig.settings);
        FaultScope fault([](std::string_view o, const std::string&) { return o == "rename" ? ENOSPC : 0; });
        file.Write(mining.Snapshot(rig.settings), 10, 5, nullptr, false, 0.5);
        EXPECT_FALSE(file.Written());
        file.Dispose();
    }
    EXPECT_EQ(rig.console.Err(), std::vector<std::string>{"STATS file unavailable: IOException"});
    EXPECT_TRUE(ListDir(rig.dir / "state/quorvane").empty());
}

TEST(StatsFile, DirectoryFailures) {
    StatsRig rig;
    {
        std::ofstream(rig.dir / "state") << "a regular file";
    }
    try {
        StatsFile file(rig.settings);
        ADD_FAILURE() << "constructed";
    } catch (const Exception& e) {
        EXPECT_EQ(KindName(e), "IOException");
    }

    // A directory that cannot be created, injected as root would not see it otherwise.
    rig.settings.StatsPath = rig.dir / "deny/quorvane/stats.json";
    FaultScope fault([](std::string_view o, const std::string&) { return o == "mkdir" ? EACCES : 0; });
    EXPECT_THROW(StatsFile{rig.settings}, UnauthorizedAccessException);

    // A parent replaced by a regular file after construction fails each write with a line.
    SetFileFaultHook({});
    rig.settings.StatsPath = rig.dir / "later/stats.json";
    StatsFile file(rig.settings);
    ::rmdir((rig.dir / "later").c_str());
    { std::ofstream(rig.dir / "later") << "x"; }
    rig.console.Clear();
    file.Write(StatsSnapshot::Of(rig.settings), 1, 1, nullptr, false, 1);
    ASSERT_EQ(rig.console.Err().size(), 1u);
    EXPECT_EQ(rig.console.Err()[0].rfind("STATS file unavailable: ", 0), 0u);
    EXPECT_FALSE(file.Written());
}

// An empty path names no file (made absolute it is the working directory): it
// fails at once, like a directory that cannot be made, and nothing is created.
TEST(StatsFile, EmptyPathFailsTheConstructor) {
    StatsRig rig;
    rig.settings.StatsPath = "";
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(rig.dir.Path().c_str()), 0);
    std::string kind = "none";
    try {
        StatsFile file(rig.settings);
        file.Write(StatsSnapshot::Of(rig.settings), 10, 1, nullptr, false, 1);
    } catch (const std::exception& e) {
        kind = KindName(e);
    }
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    EXPECT_EQ(kind, "ArgumentException");
    EXPECT_TRUE(rig.console.Err().empty());
    EXPECT_TRUE(ListDir(rig.dir.Path()).empty());
}

// The coordinator's snapshot is read at each call: the counters, the slice,
// the address and each miner's lanes as they are then; the kinds and display
// names from the miners' names and the supported devices.
TEST(StatsFile, CoordinatorSnapshot) {
    StatsRig rig;
    rig.settings.SupportedDevices = {{1, std::nullopt}, {0, std::string("Radeon")}, {0, std::string("second")}};
    rig.settings.GpuLanesOption = true;
    Mining mining(rig.miners);
    StatsSnapshot first = mining.Snapshot(rig.settings);
    EXPECT_TRUE(first.Coordinator);
    EXPECT_EQ(first.Address, std::optional<std::string>("optaddr"));
    EXPECT_FALSE(first.InFee);
    EXPECT_EQ(first.Source, PlanSource::Manual);
    EXPECT_EQ(first.Threads, 16);
    EXPECT_EQ(first.GpuLanes, (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(first.Depth, 2);
    ASSERT_EQ(first.Miners.size(), 3u);
    EXPECT_EQ(first.Miners[0].Kind, MinerKind::Cpu);
    EXPECT_EQ(first.Miners[0].Name, std::optional<std::string>("CPU"));
    EXPECT_EQ(first.Miners[0].Lanes, 16);
    EXPECT_EQ(first.Miners[1].Kind, MinerKind::Gpu);
    EXPECT_EQ(first.Miners[1].Name, std::optional<std::string>("Radeon")) << "the first device with that index";
    EXPECT_EQ(first.Miners[2].Kind, MinerKind::Gpu);
    EXPECT_EQ(first.Miners[2].Name, std::nullopt) << "a device without a name";

    mining.Assign("j", "t", std::vector<uint8_t>(92), std::vector<uint8_t>(32), true, 0, 0, 3000, true);
    mining.SetAddress("miningaddr");
    mining.Dropped = 7;
    rig.gpu0->SetLanes(0);  // a GPU miner that failed
    StatsSnapshot second = mining.Snapshot(rig.settings);
    EXPECT_EQ(second.Templates, 1);
    EXPECT_EQ(second.Dropped, 7);
    EXPECT_TRUE(second.InFee);
    EXPECT_EQ(second.Address, std::optional<std::string>("miningaddr"));
    EXPECT_EQ(second.Miners[1].Lanes, 0);
    EXPECT_EQ(first.Miners[1].Lanes, 2) << "a snapshot is a value";

    // Without a coordinator: nothing counted, the option's address, no miners.
    rig.settings.GpuLanesOption = false;
    StatsSnapshot idle = StatsSnapshot::Of(rig.settings);
    EXPECT_FALSE(idle.Coordinator);
    EXPECT_EQ(idle.Templates + idle.Dropped, 0);
    EXPECT_EQ(idle.Address, std::optional<std::string>("optaddr"));
    EXPECT_EQ(idle.Source, PlanSource::Saved);
    EXPECT_TRUE(idle.Miners.empty());
    rig.settings.Tuned = false;
    EXPECT_EQ(StatsSnapshot::Of(rig.settings).Source, PlanSource::Default);
}

TEST(StatsFile, RelativePathIsMadeAbsolute) {
    StatsRig rig;
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(rig.dir.Path().c_str()), 0);
    rig.settings.StatsPath = "rel/stats.json";
    StatsFile file(rig.settings);
    EXPECT_EQ(file.Path(), rig.dir / "rel/stats.json");
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
}

TEST(StatsFile, PoolEndpoint) {
    struct Case {
        const char* url;
        const char* endpoint;
    };
    for (Case c : {Case{"10.1.2.3:4444", "stratum+tcp://10.1.2.3:4444"},
                   Case{"pool.example.com", "stratum+tcp://pool.example.com:3333"},
                   Case{"stratum+ssl://POOL.Example.com:3334", "stratum+ssl://pool.example.com:3334"},
                   Case{"STRATUM+TCP://Pool.Example.com", "stratum+tcp://pool.example.com:3333"},
                   Case{"stratum+tcp://user:secret@pool.example.com:1234/path?q=1", "stratum+tcp://pool.example.com:1234"},
                   Case{"stratum+tcp://[::1]:5555", "stratum+tcp://[::1]:5555"},
                   Case{"  host:1  ", "stratum+tcp://host:1"}}) {
        EXPECT_EQ(PoolEndpoint(c.url), c.endpoint) << c.url;
    }
    for (const char* bad : {"stratum+tcp://", "stratum+tcp://host:99999", "stratum+tcp://host:12ab", "1x://host",
                            "stratum+tcp://ho st:1", "stratum+tcp://[::1"}) {
        EXPECT_THROW(PoolEndpoint(bad), UriFormatException) << bad;
    }
    // An unparsable pool URL fails the constructor in pool mode only.
    StatsRig rig;
    rig.settings.PoolUrl = "stratum+tcp://:1";
    EXPECT_THROW(StatsFile{rig.settings}, UriFormatException);
    rig.settings.Mode = "solo";
    StatsFile solo(rig.settings);
    solo.Write(StatsSnapshot::Of(rig.settings), 0, 0, nullptr, false, 0);
    EXPECT_EQ(JsonDocument::Parse(Slurp(solo.Path())).Root().GetProperty("pool_url").Kind(), JsonValueKind::Null);
}

TEST(StatsFile, DefaultPath) {
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const char* oldHome = std::getenv("HOME");
    std::string savedState = oldState ? oldState : "", savedHome = oldHome ? oldHome : "";
    TempDir home;
    ::setenv("XDG_STATE_HOME", "/x/state", 1);
    ::setenv("HOME", home.Path().c_str(), 1);
    EXPECT_EQ(StatsFile::DefaultPath(), "/x/state/quorvane/stats.json");
    ::setenv("XDG_STATE_HOME", "", 1);
    EXPECT_EQ(StatsFile::DefaultPath(), home / ".local/state/quorvane/stats.json");
    ::setenv("HOME", (home / "missing").c_str(), 1);  // an unreadable home: relative to the working directory
    EXPECT_EQ(StatsFile::DefaultPath(), ".local/state/quorvane/stats.json");
    if (oldState) ::setenv("XDG_STATE_HOME", savedState.c_str(), 1); else ::unsetenv("XDG_STATE_HOME");
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
}

TEST(StatsFile, RemoveReportsFailures) {
    ConsoleCapture console;
    TempDir dir;
    StatsFile::Remove(dir / "missing");  // a missing file is no error
    { std::ofstream(dir / "plain") << "x"; }
    StatsFile::Remove(dir / "plain/missing");  // nor one under a regular file
    EXPECT_TRUE(console.Err().empty());
    { std::ofstream(dir / "f") << "x"; }
    StatsFile::Remove(dir / "f");
    EXPECT_FALSE(FileExists(dir / "f"));
    ::mkdir((dir / "d").c_str(), 0700);
    StatsFile::Remove(dir / "d");  // unlink of a directory fails (EISDIR)
    EXPECT_EQ(console.Err(), std::vector<std::string>{"STATS file cleanup: IOException"});
}

}  // namespace
}  // namespace quorvane::host
