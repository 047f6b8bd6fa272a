// Calibration on virtual time: the candidate list, the TUNE lines and rows, the
// error partition, selection, saving, the progress documents of the stats file,
// cancellation, and the entry's two ways into it. Miners come from the factory
// seam and hash at a rate the test sets per plan.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "host/bench.hpp"
#include "host/calibration.hpp"
#include "host/json.hpp"
#include "host/mining.hpp"
#include "host/options.hpp"
#include "host/program.hpp"
#include "host/stats.hpp"
#include "host/wire_json.hpp"
#include "mining_fakes.hpp"
#include "stats_fixture.hpp"

namespace quorvane::host {
namespace {

using namespace testing;
namespace asio = boost::asio;

constexpr int64_t GiB = int64_t{1} << 30;

// A supported device whose free memory is its reserve plus exactly capacity times 2 GiB: a
// capacity of 3 gives the reserve plus 6 GiB, which the candidate list turns into 3 lanes.
GpuDevice Device(int32_t index, int32_t capacity, bool integrated = false) {
    GpuDevice d;
    d.Device = index;
    d.Name = "GPU " + std::to_string(index);
    d.Integrated = integrated;
    d.Supported = true;
    d.FreeMemory = d.Reserve() + static_cast<uint64_t>(capacity) * (uint64_t{1} << 31);
    return d;
}

// "threads/depth" or "threads/depth[lanes]" for a candidate.
std::string Plan(const Tuning& t) {
    std::string s = std::to_string(t.Threads()) + "/" + std::to_string(t.Depth());
    // Missing lanes and an empty lane list print alike, without brackets; two threads at depth 1
    // with lanes 12 and 2 print as "2/1[12,2]".
    if (t.GpuLanes() && !t.GpuLanes()->empty()) s += "[" + JoinLanes(*t.GpuLanes()) + "]";
    return s;
}

// ---- the candidate list ----

struct CandidateCase {
    const char* name;
    // ram is the number of arenas that fit, not bytes; it goes into RamCapacity as it is.
    int32_t physical, logical, ram;
    std::vector<GpuDevice> devices;
    // An empty value means that the option was not given on the command line, which leaves that
    // dimension open to the search.
    std::optional<int32_t> threads, depth;
    std::vector<std::string> want;
};

class CandidateTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateTest, PlansInOrder) {
    const CandidateCase& c = GetParam();
    Options o;
    o.RamCapacity = c.ram;
    o.MemTotal = 64 * GiB;
    o.SupportedDevices = o.AllDevices = c.devices;
    o.ThreadsOption = c.threads;
    o.DepthOption = c.depth;
    // A value that none of the cases would apply by itself, so the check at the end notices if
    // Candidates writes its trial plans into the caller's options.
    o.Threads = 3;
    // The lanes in the options are all zero, so the counts in the expected plans must come from
    // the devices.
    o.GpuLanes.assign(c.devices.size(), 0);
    auto list = Calibration::Candidates(o, c.physical, c.logical, "key", "fp");
    std::vector<std::string> plans;
    for (const Tuning& t : list) {
        plans.push_back(Plan(t));
        EXPECT_EQ(t.Key(), "key");
        EXPECT_EQ(t.Fingerprint(), "fp");
    }
    EXPECT_EQ(plans, c.want);
    EXPECT_EQ(o.Threads, 3) << "the options are left as they were";
}

// Plans are listed in measuring order, and threads times depth stays within ram in each row. With
// 8 physical and 16 logical cores the thread counts are 1, 4, 6, 8 and 16; with one core they fall
// together and no plan is repeated. In FillsTheRam, 7 threads fit at depth 1 but would need 14
// arenas at depth 2, so 5/2 and 10/1, ten arenas each, take the places of the larger plans.
INSTANTIATE_TEST_SUITE_P(
    Calibration, CandidateTest,
    ::testing::Values(
        CandidateCase{"RoomForAll", 8, 16, 1000, {}, {}, {},
                      {"1/1", "1/2", "4/1", "4/2", "6/1", "6/2", "8/1", "8/2", "16/1", "16/2"}},
        CandidateCase{"OneCore", 1, 1, 1000, {}, {}, {}, {"1/1", "1/2"}},
        CandidateCase{"TwoArenas", 4, 8, 2, {}, {}, {}, {"1/1", "1/2", "2/1"}},
        // The plans that fill the RAM are measured too (the uncalibrated plan runs 10 lanes).
        CandidateCase{"FillsTheRam", 15, 15, 10, {}, {}, {}, {"1/1", "1/2", "7/1", "5/2", "10/1"}},
        // --depth 2 counts two arenas per lane in the memory test.
        CandidateCase{"DepthGiven", 8, 8, 6, {}, {}, 2, {"1/2", "3/2"}},
        CandidateCase{"ThreadsGiven", 8, 16, 1000, {}, 1, {}, {"1/1", "1/2"}},
        CandidateCase{"NoRoomNoGpu", 8, 8, 0, {}, {}, {}, {}},
        // Add(0) plans the GPU alone; the GPUs get their full lanes until the
        // last, CPU-only step; an integrated device is cut to 12 and 8 of 16.
        CandidateCase{"IntegratedSixteen", 2, 2, 40, {Device(0, 16, true), Device(1, 2)}, {}, {},
                      {"0/1[16,2]", "1/1[16,2]", "1/2[16,2]", "2/1[16,2]", "2/2[16,2]", "2/1[12,2]", "2/2[12,2]",
                       "2/1[8,2]", "2/2[8,2]", "2/1[0,0]", "2/2[0,0]"}},
        CandidateCase{"IntegratedFour", 2, 2, 40, {Device(0, 4, true)}, {}, {},
                      {"0/1[4]", "1/1[4]", "1/2[4]", "2/1[4]", "2/2[4]", "2/1[1]", "2/2[1]", "2/1[0]", "2/2[0]"}},
        CandidateCase{"DiscreteOnly", 1, 1, 1000, {Device(0, 3)}, {}, {},
                      {"0/1[3]", "1/1[3]", "1/2[3]", "1/1[0]", "1/2[0]"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- runs ----

class CalibrationRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Platform() and Factory() hand out references to shared state, so copies are kept here
        // and put back in TearDown; otherwise the lambdas below, which capture this, would outlive
        // the fixture.
        savedPlatform_ = Options::Platform();
        savedFactory_ = Program::Factory();
        OptionsPlatform& p = Options::Platform();
        // The core counts are read when calibration asks for them, so a test may still change
        // physical_ and logical_ after SetUp.
        p.PhysicalCores = [this] { return physical_; };
        p.LogicalProcessors = [this] { return logical_; };
        MinerFactory& f = Program::Factory();
        f.Memory = [this] {
            std::lock_guard lock(mutex_);
            int64_t free = 64 * GiB;
            // Each call takes one queued reading, and 64 GiB is reported once the queue is empty.
            // A single small entry therefore makes just the first memory check fail.
            if (!freeBytes_.empty()) {
                free = freeBytes_.front();
                freeBytes_.pop_front();
            }
            return MemoryInfo{free, 16 * GiB};
        };
        f.Cpu = [this](int32_t threads, int32_t depth) -> std::shared_ptr<pow::IMiner> {
            // The fault hook runs before Made, so a factory call that throws leaves no entry in
            // miners_ and the counts in the tests hold only miners that were really built.
            if (cpuFault_) cpuFault_(threads, depth);
            return Made("CPU", threads, cpuRate_(threads, depth));
        };
        f.Gpu = [this](int32_t lanes, int32_t device) -> std::shared_ptr<pow::IMiner> {
            if (gpuFault_) gpuFault_(lanes, device);
            // The GPU rate is 7 hashes a second for each lane, independent of the rate a test sets
            // for the CPU.
            return Made("AMD HIP " + std::to_string(device), lanes, 7.0 * lanes);
        };
        // This total goes into the tune key, and Key() below repeats the same 16 GiB; the two must
        // be changed together.
        options_.MemTotal = 16 * GiB;
        // Room for 100 arenas, so with the small core counts used here the candidate list is not
        // cut by memory.
        options_.RamCapacity = 100;
        options_.NoGpu = true;
        options_.StatsPath = dir_ / "state/quorvane/stats.json";
        environment_.clock = &clock_;
        environment_.delay = &delay_;
        environment_.tunePath = TunePath();
        // The live miners hash at their rates while the fake clock moves.
        lastMs_ = clock_.MonotonicMs();
        delay_.onTick = [this](int) {
            const int64_t now = clock_.MonotonicMs();
            Elapse(now - lastMs_);
            lastMs_ = now;
        };
    }
    void TearDown() override {
        Options::Platform() = savedPlatform_;
        Program::Factory() = savedFactory_;
        // The recording hook captures this, so it must be gone before the fixture is destroyed.
        SetFileFaultHook({});
    }

    std::shared_ptr<FakeMiner> Made(const std::string& name, int32_t lanes, double rate) {
        std::lock_guard lock(mutex_);
        // One candidate's miners at a time: a new CPU miner finds every earlier one disposed.
        if (name == "CPU") {
            for (auto& m : miners_) EXPECT_TRUE(m.miner->Disposed()) << "a miner of an earlier candidate is alive";
        }
        miners_.push_back({std::make_shared<FakeMiner>(name, lanes), rate});
        return miners_.back().miner;
    }
    // Credits every live miner with rate times elapsed time, cut to a whole number: 20 hashes a
    // second over 10000 ms adds 200. Disposed miners stand still, so their totals can be checked
    // after the run. The cut happens on each call, so rates should give whole hashes for each
    // wait.
    void Elapse(int64_t ms) {
        std::lock_guard lock(mutex_);
        for (auto& m : miners_)
            if (!m.miner->Disposed()) m.miner->AddHashes(static_cast<int64_t>(m.rate * static_cast<double>(ms) / 1000));
    }
    // Also true when no miner was made at all, which is why the tests check the size of miners_
    // next to it.
    bool AllDisposed() {
        std::lock_guard lock(mutex_);
        for (auto& m : miners_)
            if (!m.miner->Disposed()) return false;
        return true;
    }

    // Runs calibration to its end; the kind of the error that ended it, or "none".
    std::string Run(int32_t seconds, bool save) {
        // Each call gets a fresh context, so a test can run calibration twice without a restart.
        asio::io_context io;
        std::string kind = "none";
        asio::co_spawn(io, Calibration::Run(options_, source_.Token(), seconds, save, environment_),
                       [&](std::exception_ptr e, std::vector<Measurement> rows) {
                           if (e) {
                               kind = KindName(e);
                               try {
                                   // The exception pointer gives no access to the text, so it is
                                   // thrown again here to read what(). message_ changes only when
                                   // a run fails.
                                   std::rethrow_exception(e);
                               } catch (const std::exception& x) {
                                   message_ = x.what();
                               }
                           }
                           // After an error the rows arrive empty, so this also clears what an
                           // earlier run left behind.
                           rows_ = std::move(rows);
                       });
        // Returns when the coroutine has finished; the waits move the fake clock, so a run of 35
        // seconds takes no such time for real.
        io.run();
        return kind;
    }

    // Every document the stats file was replaced with, in order: the hook
    // reads the finished temporary just before its rename.
    void RecordDocuments() {
        const std::string stats = *options_.StatsPath;
        SetFileFaultHook([this, stats](std::string_view op, const std::string& path) {
            // Other operations and other files pass untouched. Each path returns 0, so the hook
            // only watches and the rename still goes ahead.
            if (op != "rename" || path != stats) return 0;
            const std::string dir = std::filesystem::path(stats).parent_path();
            // The hook receives the target path and not the name of the temporary, so the
            // temporary is found in the directory by its suffix.
            for (const auto& name : ListDir(dir))
                if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
                    std::ifstream in(dir + "/" + name);
                    documents_.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
            return 0;
        });
    }

    std::string TunePath() const { return dir_ / "config/quorvane/tune.json"; }
    // The key for 16 GiB and no GPU names; a test with devices has to build its own.
    std::string Key() const { return Calibration::Key(16 * GiB, {}); }
    std::vector<std::string> TuneLines() const {
        std::vector<std::string> lines;
        for (auto& l : console_.Out())
            if (l.rfind("TUNE ", 0) == 0) lines.push_back(l);
        return lines;
    }

    struct Made_ {
        // Shared with calibration, so the hash count and the work log can still be read after the
        // run has let go of the miner.
        std::shared_ptr<FakeMiner> miner;
        double rate;
    };

    ConsoleCapture console_;
    TempDir dir_;
    FakeClock clock_;
    CancellationSource source_;
    // Built from clock_ and source_, so it must stay declared after both: members are initialised
    // in the order of declaration.
    VirtualDelay delay_{clock_, source_};
    int64_t lastMs_ = 0;
    CalibrationEnvironment environment_;
    Options options_;
    int32_t physical_ = 1, logical_ = 1;
    // By default a plan with more threads or more depth is faster: one thread gives 10 hashes a
    // second at depth 1 and 20 at depth 2.
    std::function<double(int32_t, int32_t)> cpuRate_ = [](int32_t threads, int32_t depth) {
        return 10.0 * threads * depth;
    };
    // An empty function means no fault; one that throws stands for a miner that cannot be built.
    std::function<void(int32_t, int32_t)> cpuFault_, gpuFault_;
    std::mutex mutex_;
    std::deque<int64_t> freeBytes_;
    std::vector<Made_> miners_;
    std::vector<Measurement> rows_;
    std::string message_;
    std::vector<std::string> documents_;
    OptionsPlatform savedPlatform_;
    MinerFactory savedFactory_;
};

TEST_F(CalibrationRun, SkippedThenMeasuredThenSelectedAndSaved) {
    // The candidate needs 3221225472 bytes, a 2 GiB arena plus the 1 GiB reserve. Only this one
    // reading is queued, so the second candidate sees 64 GiB and is measured.
    freeBytes_ = {1000};  // the first candidate finds too little free RAM
    EXPECT_EQ(Run(30, true), "none");
    EXPECT_EQ(TuneLines(), (std::vector<std::string>{
                               "TUNE key=" + Key() + " warmup_seconds=5 measure_seconds=30 candidates=2",
                               "TUNE cpu=1 gpu= skipped=RAM arenas require 3221225472 bytes including 1073741824 "
                               "bytes reserve, but only 1000 bytes are available",
                               "TUNE cpu=1 depth=2 gpu= hashes=600 seconds=30.000 rate=20.000",
                               "TUNE selected cpu=1 depth=2 gpu= rate=20.000",
                               "TUNE saved path=" + TunePath(),
                           }));
    ASSERT_EQ(rows_.size(), 2u);
    EXPECT_EQ(rows_[0].Hashes(), 0);
    EXPECT_EQ(rows_[0].Seconds(), 0.0);
    EXPECT_EQ(rows_[0].Error(), "Skipped: RAM arenas require 3221225472 bytes including 1073741824 bytes reserve, "
                                "but only 1000 bytes are available");
    EXPECT_EQ(rows_[1].Depth(), 2);
    // 20 hashes a second for 30 seconds.
    EXPECT_EQ(rows_[1].Hashes(), 600);
    EXPECT_EQ(rows_[1].Seconds(), 30.0);
    EXPECT_EQ(rows_[1].Error(), std::nullopt);
    // Calibration writes the winning plan back into the options it was given, so the caller can
    // start miners from them directly.
    EXPECT_EQ(options_.Threads, 1);
    EXPECT_EQ(options_.Depth, 2);
    EXPECT_TRUE(options_.Tuned);
    EXPECT_EQ(ReadFileText(TunePath()),
              WireJson::Write(Tuning(Key(), 1, std::vector<int32_t>{}, 2, Calibration::BuildFingerprint())));
    // The miner hashed the sample work; the warm-up's hashes are not counted.
    ASSERT_EQ(miners_.size(), 1u);
    EXPECT_EQ(miners_[0].miner->Log().at(0)->NonceStart, 0u);
    // 35 seconds at 20 hashes a second: 100 in the warm-up and the 600 that the row reports.
    EXPECT_EQ(miners_[0].miner->Hashes(), 700);
    EXPECT_TRUE(AllDisposed());
    // The warm-up is one wait of 5 s, the 30 s three waits of 10.
    ASSERT_EQ(delay_.dues.size(), 4u);
    EXPECT_EQ(delay_.dues[3] - delay_.dues[0], 30000);
}

TEST_F(CalibrationRun, FailedRowsByKindAndATieKeepsTheFirst) {
    options_.NoGpu = false;
    options_.SupportedDevices = options_.AllDevices = {Device(0, 1)};
    options_.GpuLanes = {1};
    // Reaches only the first candidate, which has no CPU lanes. In the next two the CPU miner
    // fails first, and the last two use no GPU lanes.
    gpuFault_ = [](int32_t, int32_t) { throw InvalidOperationException("HIP 2: out of memory"); };
    int cpuCalls = 0;
    // Counts the CPU miners asked for: the first two calls belong to the plans with a GPU lane, at
    // depth 1 and depth 2. Their rows are told apart by the error kind, as a failed line does not
    // print the depth.
    cpuFault_ = [&](int32_t, int32_t) {
        ++cpuCalls;
        if (cpuCalls == 1) throw ObjectDisposedException("Cannot access a disposed object.");
        if (cpuCalls == 2) throw PlatformNotSupportedException("Pinning is not supported.");
    };
    // Both remaining plans measure the same rate, so the winner shows that a later candidate must
    // be faster, not just equal, to replace an earlier one.
    cpuRate_ = [](int32_t, int32_t) { return 10.0; };
    EXPECT_EQ(Run(30, true), "none");
    EXPECT_EQ(TuneLines(), (std::vector<std::string>{
                               "TUNE key=" + Calibration::Key(16 * GiB, {"GPU 0"}) +
                                   " warmup_seconds=5 measure_seconds=30 candidates=5",
                               "TUNE cpu=0 gpu=1 failed=InvalidOperationException",
                               "TUNE cpu=1 gpu=1 failed=ObjectDisposedException",
                               "TUNE cpu=1 gpu=1 failed=PlatformNotSupportedException",
                               "TUNE cpu=1 depth=1 gpu=0 hashes=300 seconds=30.000 rate=10.000",
                               "TUNE cpu=1 depth=2 gpu=0 hashes=300 seconds=30.000 rate=10.000",
                               "TUNE selected cpu=1 depth=1 gpu=0 rate=10.000",
                               "TUNE saved path=" + TunePath(),
                           }));
    // Only the GPU failure prints its message on the error stream; the other two failures leave
    // just their kind in a row.
    EXPECT_EQ(console_.Err(), std::vector<std::string>{"GPU 0: HIP 2: out of memory"});
    ASSERT_EQ(rows_.size(), 5u);
    EXPECT_EQ(rows_[0].Error(), "InvalidOperationException");
    EXPECT_EQ(rows_[2].Error(), "PlatformNotSupportedException");
    EXPECT_EQ(rows_[2].Depth(), 2);
    EXPECT_EQ(rows_[2].GpuLanes(), std::vector<int32_t>{1});
    // The CPU-only plan won, so the lane that the options started with is taken back to 0.
    EXPECT_EQ(options_.GpuLanes, std::vector<int32_t>{0});
    EXPECT_EQ(options_.Depth, 1);
}

// A window of no length (only possible from code) measures a rate of 0, which
// still beats no candidate at all.
TEST_F(CalibrationRun, ZeroSecondWindow) {
    EXPECT_EQ(Run(0, false), "none");
    auto lines = TuneLines();
    // The key line, two measured rows and the selection; there is no fourth kind of line because
    // nothing is saved.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "TUNE cpu=1 depth=1 gpu= hashes=0 seconds=0.000 rate=0.000");
    EXPECT_EQ(lines[3], "TUNE selected cpu=1 depth=1 gpu= rate=0.000");
    // No hashes over no time must give a plain 0, which the comparison between candidates can
    // still use, and not a NaN.
    EXPECT_EQ(rows_.at(0).Rate(), 0.0);
    // Without save the selection is printed, but the options are not marked as tuned.
    EXPECT_FALSE(options_.Tuned);
    EXPECT_FALSE(FileExists(TunePath()));
}

TEST_F(CalibrationRun, NothingRunsFailsOnlyWithSave) {
    // Thrown for each candidate, so both plans of the single core fail and nothing is left to
    // select.
    cpuFault_ = [](int32_t, int32_t) { throw InvalidOperationException("No."); };
    EXPECT_EQ(Run(30, true), "InvalidOperationException");
    EXPECT_EQ(message_, "No calibration candidate could run");
    EXPECT_FALSE(FileExists(TunePath()));
    EXPECT_EQ(rows_.size(), 0u) << "the error carries no rows";

    // Save off: no error, no stats file, no tune file.
    console_.Clear();
    // A directory that does not exist yet, so its absence afterwards proves that nothing was
    // written there, not even a temporary.
    options_.StatsPath = dir_ / "other/stats.json";
    EXPECT_EQ(Run(30, false), "none");
    // The same failures now come back as rows, since the run ends normally when there is nothing
    // to save.
    EXPECT_EQ(rows_.size(), 2u);
    EXPECT_EQ(TuneLines().size(), 3u) << "the key line and two failed rows";
    EXPECT_FALSE(FileExists(TunePath()));
    EXPECT_FALSE(FileExists(dir_ / "other"));
}

TEST_F(CalibrationRun, OtherErrorsEndCalibrationAfterDisposing) {
    physical_ = 2;
    logical_ = 2;
    int calls = 0;
    cpuFault_ = [&](int32_t, int32_t) {
        // This kind is not one of those that become a failed row. It ends the whole run at the
        // second candidate, after the first has been measured.
        if (++calls == 2) throw ArgumentException("Lanes out of range");
    };
    EXPECT_EQ(Run(30, true), "ArgumentException");
    EXPECT_EQ(message_, "Lanes out of range");
    EXPECT_EQ(miners_.size(), 1u);
    EXPECT_TRUE(AllDisposed());
    EXPECT_EQ(TuneLines().size(), 2u) << "the key line and the first row";
    EXPECT_FALSE(FileExists(TunePath()));
    // The final document is written on the error path too: the status is stopped, while current
    // keeps 1, the zero-based index of the candidate that threw.
    auto doc = JsonDocument::Parse(ReadFileText(*options_.StatsPath));
    EXPECT_EQ(doc.Root().GetProperty("status").GetStringValue(), "stopped");
    EXPECT_EQ(doc.Root().GetProperty("tune").GetProperty("current").GetInt64(), 1);
}

TEST_F(CalibrationRun, ProgressDocumentsInOrder) {
    // The first candidate is the faster one here, so the selection must go back to it and not
    // simply keep the last plan measured.
    cpuRate_ = [](int32_t, int32_t depth) { return depth == 1 ? 30.0 : 20.0; };
    RecordDocuments();
    EXPECT_EQ(Run(30, true), "none");
    // Per candidate: the start, after the warm-up, after each 10 s, after the
    // step; then the selection and the final write.
    ASSERT_EQ(documents_.size(), 14u);
    struct Want {
        size_t index;
        const char* status;
        const char* state;
        int64_t current;  // -1: null
        size_t rows;
    } wants[] = {
        {0, "running", "running", 0, 0},   {1, "running", "running", 0, 0},  {4, "running", "running", 0, 0},
        {5, "running", "running", 0, 1},   {6, "running", "running", 1, 1},  {11, "running", "running", 1, 2},
        {12, "running", "complete", -1, 2}, {13, "stopped", "complete", -1, 2},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.index);
        auto doc = JsonDocument::Parse(documents_[w.index]);
        const JsonElement root = doc.Root();
        EXPECT_EQ(root.GetProperty("mode").GetStringValue(), "tune");
        EXPECT_EQ(root.GetProperty("status").GetStringValue(), w.status);
        const JsonElement tune = root.GetProperty("tune");
        EXPECT_EQ(tune.GetProperty("state").GetStringValue(), w.state);
        EXPECT_EQ(tune.GetProperty("key").GetStringValue(), Key());
        EXPECT_EQ(tune.GetProperty("measure_seconds").GetInt64(), 30);
        EXPECT_EQ(tune.GetProperty("candidates").GetArrayLength(), 2u);
        // A negative value in the table stands for a JSON null, which current becomes once no
        // candidate is running.
        if (w.current < 0) {
            EXPECT_EQ(tune.GetProperty("current").Kind(), JsonValueKind::Null);
        } else {
            EXPECT_EQ(tune.GetProperty("current").GetInt64(), w.current);
        }
        EXPECT_EQ(tune.GetProperty("rows").GetArrayLength(), w.rows);
        // The top-level lane and GPU figures stay empty throughout, even while a candidate's miner
        // is hashing.
        EXPECT_EQ(root.GetProperty("cpu").GetProperty("lanes").GetInt64(), 0);
        EXPECT_EQ(root.GetProperty("gpus").GetArrayLength(), 0u);
    }
    auto last = JsonDocument::Parse(documents_[13]);
    const JsonElement tune = last.Root().GetProperty("tune");
    EXPECT_EQ(tune.GetProperty("source").GetStringValue(), "saved");
    EXPECT_EQ(tune.GetProperty("selected").GetProperty("depth").GetInt64(), 1);
    EXPECT_EQ(tune.GetProperty("rows")[1].GetProperty("rate").GetDouble(), 20.0);
    // Nothing was written after the last recorded rename, so the file on disk is that same
    // document.
    EXPECT_EQ(ReadFileText(*options_.StatsPath), documents_[13]);
}

TEST_F(CalibrationRun, CancelInAMeasuringWait) {
    // The third wait falls inside the measured window, so the miner is alive and its row
    // unfinished when the cancel comes.
    delay_.cancelAt = 3;  // the warm-up, the first 10 s, then the cancel
    EXPECT_EQ(Run(30, true), "OperationCanceledException");
    ASSERT_EQ(miners_.size(), 1u);
    EXPECT_TRUE(AllDisposed());
    // Only the key line: a cancelled candidate leaves neither a measured nor a failed row.
    EXPECT_EQ(TuneLines().size(), 1u);
    EXPECT_FALSE(FileExists(TunePath()));
    auto doc = JsonDocument::Parse(ReadFileText(*options_.StatsPath));
    EXPECT_EQ(doc.Root().GetProperty("status").GetStringValue(), "stopped");
    // The tune state stays at running because the search did not complete, although the status
    // around it says stopped.
    EXPECT_EQ(doc.Root().GetProperty("tune").GetProperty("state").GetStringValue(), "running");
    // The listing has a single name, so the cancelled run left no temporary file behind.
    EXPECT_EQ(ListDir(dir_ / "state/quorvane"), std::vector<std::string>{"stats.json"});
}

TEST_F(CalibrationRun, UnusableStatsPathEndsItBeforeAnyMiner) {
    // An ordinary file now sits where the stats path needs a directory, so the directory can be
    // neither created nor opened.
    dir_.Write("file", "x");
    options_.StatsPath = dir_ / "file/stats.json";
    const std::string kind = Run(30, true);
    EXPECT_TRUE(kind == "IOException" || kind == "DirectoryNotFoundException" || kind == "FileNotFoundException")
        << kind;
    // Both lists are empty: the path is tried before the key line is printed and before the first
    // miner is built.
    EXPECT_TRUE(miners_.empty());
    EXPECT_TRUE(TuneLines().empty());
}

// ---- the entry ----

class CalibrationEntry : public CalibrationRun {
protected:
    void SetUp() override {
        // The base part comes first, since it saves the platform settings that the lines below go
        // on to change.
        CalibrationRun::SetUp();
        savedCommands_ = Program::Commands();
        OptionsPlatform& p = Options::Platform();
        p.Memory = [] { return MemoryInfo{64 * GiB, 16 * GiB}; };
        // Waits made through the platform return at once, so a run of the entry does not slow the
        // tests down.
        p.Sleep = [](std::chrono::milliseconds, const CancellationToken&) {};
        p.Devices = [](std::optional<std::string>&) { return std::vector<GpuDevice>{}; };
        // No saved plan is found by default, which is what sends a mining start into calibration.
        p.LoadTune = [](const TuneQuery&) { return std::optional<SavedTune>(); };
        ProgramCommands& c = Program::Commands();
        // Runs the real calibration, but with the fixture's fake clock, virtual delay and tune
        // path. The options are passed by reference, so the selected plan reaches the mining that
        // follows.
        c.Calibrate = [this](Options& o, CancellationToken token) -> asio::awaitable<void> {
            co_await Calibration::Run(o, token, 30, true, environment_);
        };
        // Takes the place of the pool client: it notes the plan and the number of miners it was
        // handed and ends at once, so Main returns.
        c.Pool = [this](Options& o, Mining& mining, CancellationToken) -> asio::awaitable<void> {
            client_.push_back("pool cpu=" + std::to_string(o.Threads) + " depth=" + std::to_string(o.Depth) +
                              " miners=" + std::to_string(mining.MinerList().size()));
            co_return;
        };
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the commands first, then the state saved by the
        // base class.
        Program::Commands() = savedCommands_;
        CalibrationRun::TearDown();
    }
    bool Calibrated() const {
        for (auto& l : console_.Out())
            if (l.rfind("TUNE key=", 0) == 0) return true;
        return false;
    }

    ProgramCommands savedCommands_;
    std::vector<std::string> client_;
};

TEST_F(CalibrationEntry, TuneRunsCalibrationOnly) {
    // The mode is given without an address and still ends with 0, because --tune returns before
    // the pool client is started.
    EXPECT_EQ(Program::Main({"--tune", "--mode", "pool", "--no-gpu", "--stats-file", "off"}), 0);
    EXPECT_TRUE(Calibrated());
    EXPECT_TRUE(client_.empty());
    // Turning the stats file off does not stop the plan from being saved.
    EXPECT_TRUE(FileExists(TunePath()));
    for (auto& l : console_.Out()) EXPECT_NE(l.rfind("Miner ", 0), 0u) << l;
}

TEST_F(CalibrationEntry, MiningCalibratesFirstAndUsesTheAppliedPlan) {
    physical_ = 2;
    logical_ = 2;
    // Two threads at depth 1 win by a wide margin. The winner differs from the first and the last
    // candidate, so neither of those can pass for the selected plan.
    cpuRate_ = [](int32_t threads, int32_t depth) { return threads == 2 && depth == 1 ? 50.0 : 10.0; };
    EXPECT_EQ(Program::Main({"--mode", "pool", "--address", "abc", "--no-gpu", "--stats-file", "off"}), 0);
    EXPECT_TRUE(Calibrated());
    EXPECT_EQ(client_, std::vector<std::string>{"pool cpu=2 depth=1 miners=1"});
    auto out = console_.Out();
    auto selected = std::find(out.begin(), out.end(), "TUNE selected cpu=2 depth=1 gpu= rate=50.000");
    auto miner = std::find(out.begin(), out.end(), "Miner CPU lanes=2");
    // A missing selection line would put selected at the end of the list and fail the comparison,
    // so this checks both lines and their order: the miner for mining starts after the plan is
    // chosen.
    EXPECT_TRUE(selected < miner && miner != out.end());
}

TEST_F(CalibrationEntry, LaneOptionOrLoadedTuneSkipsIt) {
    // Giving --depth alone is enough to skip calibration, even with no saved plan to load.
    EXPECT_EQ(Program::Main({"--mode", "pool", "--address", "abc", "--no-gpu", "--stats-file", "off", "--depth", "1"}),
              0);
    EXPECT_FALSE(Calibrated());
    // Now no lane option is given, but a saved plan is found, which must skip calibration in the
    // same way.
    Options::Platform().LoadTune = [](const TuneQuery&) -> std::optional<SavedTune> { return SavedTune{1, {}, 1, "x"}; };
    EXPECT_EQ(Program::Main({"--mode", "pool", "--address", "abc", "--no-gpu", "--stats-file", "off"}), 0);
    EXPECT_FALSE(Calibrated());
    // Both runs went on to the pool client, so skipping calibration did not skip the mining.
    EXPECT_EQ(client_.size(), 2u);
}

}  // namespace
}  // namespace quorvane::host
