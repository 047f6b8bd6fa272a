// Memory figures, the settle loop, the lane plan, its print, miner creation and
// bench, over fixture files, scripted readers and fake miners.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "host/bench.hpp"
#include "host/options.hpp"
#include "host/program.hpp"
#include "tests/support/test_support.hpp"

namespace quorvane::host {
namespace {

// The 64-bit operand keeps the shift and later products such as 128 * GiB in 64-bit arithmetic;
// the same products in 32-bit int would overflow.
constexpr int64_t GiB = int64_t{1} << 30;

using quorvane::testing::ConsoleCapture;

// ---- /proc/meminfo ----

class MemoryFixture : public ::testing::Test {
protected:
    // The proc directory has to exist before Write runs, because an ofstream does not create
    // missing directories. The redirected root outlives a single test, which is why TearDown sets
    // it back to "/".
    void SetUp() override {
        std::filesystem::create_directories(root_ / "proc");
        SystemRoot::Set(root_.string());
    }
    void TearDown() override { SystemRoot::Set("/"); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // Options::Memory reads it. Opening it truncates the file, so a second Write replaces the
    // first.
    void Write(const std::string& text) { std::ofstream(root_ / "proc" / "meminfo") << text; }
    // Declared before root_, whose initializer calls dir_.Path(); members are initialized in
    // declaration order.
    quorvane::testing::TempDir dir_;
    std::filesystem::path root_{dir_.Path()};
};

TEST_F(MemoryFixture, ReadsAvailableAndTotal) {
    Write("MemTotal:       16318412 kB\nMemFree:         1000 kB\nMemAvailable:   12000000 kB\n"
          "MemAvailable:   1 kB\n");
    MemoryInfo m = Options::Memory();
    EXPECT_EQ(m.Available, int64_t{12000000} * 1024);  // the first matching line
    EXPECT_EQ(m.Total, int64_t{16318412} * 1024);
    // Blanks and a sign around the digits are accepted; CR LF line ends too.
    Write("MemTotal: +8 kB\r\nMemAvailable:  -2  kB\r\n");
    // MemoryInfo lists the available bytes first and the total second: -2 kB gives -2048 and 8 kB
    // gives 8192. The sign survives, so a negative figure is passed on and not clamped here.
    EXPECT_EQ(Options::Memory(), (MemoryInfo{-2048, 8192}));
}

// Each malformed text must produce its own kind and message. The two overflow rows fail at
// different steps: the 20-digit number does not fit an Int64 at all, while 9007199254740992 is
// 2^53, which parses but becomes 2^63 when multiplied by 1024, one more than the largest Int64.
TEST_F(MemoryFixture, Failures) {
    struct {
        const char* name;
        std::string text;
        std::string kind;
        std::string message;
    } cases[] = {
        {"missing line", "MemTotal: 100 kB\nMemFree: 5 kB\n", "InvalidOperationException",
         "Sequence contains no matching element"},
        {"one piece", "MemTotal: 100 kB\nMemAvailable:\n", "IndexOutOfRangeException",
         "Index was outside the bounds of the array."},
        {"not a number", "MemTotal: 100 kB\nMemAvailable: abc kB\n", "FormatException",
         "The input string 'abc' was not in a correct format."},
        {"20 digits", "MemTotal: 100 kB\nMemAvailable: 12345678901234567890 kB\n", "OverflowException",
         "Value was either too large or too small for an Int64."},
        {"kB times 1024 overflows", "MemTotal: 100 kB\nMemAvailable: 9007199254740992 kB\n", "OverflowException",
         "Arithmetic operation resulted in an overflow."},
        // Pieces are split at spaces only: the tab stays inside the first piece.
        {"tab", "MemTotal: 100 kB\nMemAvailable:\t123 kB\n", "FormatException",
         "The input string 'kB' was not in a correct format."},
        {"total missing", "MemAvailable: 100 kB\n", "InvalidOperationException", "Sequence contains no matching element"},
    };
    // ADD_FAILURE does not throw, so a row that wrongly succeeds is reported by name and the
    // remaining rows still run.
    for (const auto& c : cases) {
        Write(c.text);
        try {
            Options::Memory();
            ADD_FAILURE() << c.name;
        } catch (const Exception& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
    }
    // A file that is absent is a different error from a file that lacks the wanted line, which the
    // rows above report as InvalidOperationException.
    std::filesystem::remove(root_ / "proc" / "meminfo");
    EXPECT_THROW(Options::Memory(), FileNotFoundException);
}

// ---- reserve and settle loop ----

TEST(Reserve, ClampedSixteenth) {
    // The reserve is a sixteenth of the total, held between 1 GiB and 6 GiB. 8 GiB would give 0.5
    // and is raised to 1; 24 GiB gives 1.5 as it is; 128 GiB would give 8 and is cut to 6. A total
    // of 0, as in a fresh Options, still reserves 1 GiB.
    struct {
        int64_t total;
        int64_t reserve;
        const char* gib;
    } cases[] = {{0, GiB, "1"},           {8 * GiB, GiB, "1"},          {24 * GiB, 3 * GiB / 2, "1.5"},
                 {32 * GiB, 2 * GiB, "2"}, {128 * GiB, 6 * GiB, "6"},   {int64_t{1} << 62, 6 * GiB, "6"},
                 {17 * GiB, 17 * GiB / 16, "1.063"}};  // 1.0625 rounds half away from zero
    for (const auto& c : cases) {
        Options o;
        o.MemTotal = c.total;
        EXPECT_EQ(o.Reserve(), c.reserve) << c.total;
        // The text has at most three decimals and no trailing zeros, hence "1" and "1.5" but
        // "1.063".
        EXPECT_EQ(FormatGiB(o.Reserve()), c.gib) << c.total;
    }
}

// Stands in for the memory reader and the pause, so the settle loop runs without real time
// passing. Both returned functions capture this object by pointer, so it must outlive the
// RefreshMemory call that uses them.
struct ScriptedMemory {
    std::vector<MemoryInfo> reads;
    size_t next = 0;
    int sleeps = 0;
    MemoryReader Reader() {
        // Readings are handed out in order, and the last one repeats once the script has run out.
        // A script that ends therefore looks like steady memory, which lets the loop finish. An
        // empty script makes at(0) throw.
        return [this] { return reads.at(std::min(next++, reads.size() - 1)); };
    }
    Sleeper Sleep() {
        // Checks that the loop asks for one second, counts the pause and returns at once. It
        // ignores the token, so any cancellation has to be noticed by RefreshMemory itself.
        return [this](std::chrono::milliseconds d, const CancellationToken&) {
            EXPECT_EQ(d, std::chrono::milliseconds(1000));
            ++sleeps;
        };
    }
};

TEST(SettleLoop, WaitsUntilTheFreeMemoryStops) {
    // 10 GiB free, a 3 GiB drop during the first second, then steady: a second pass.
    ScriptedMemory m{{{10 * GiB, 16 * GiB}, {7 * GiB, 16 * GiB}, {7 * GiB + GiB / 2, 16 * GiB}}};
    Options o;
    o.RefreshMemory(CancellationToken(), m.Reader(), m.Sleep());
    // 10 to 7 GiB is a move of 3, so the loop goes round again; 7 to 7.5 is a move of 0.5, which
    // ends it after the second pause. The last reading is the one that is kept.
    EXPECT_EQ(m.sleeps, 2);
    EXPECT_EQ(o.MemAvailable, 7 * GiB + GiB / 2);
    EXPECT_EQ(o.MemTotal, 16 * GiB);
    EXPECT_EQ(o.RamCapacity, 3);  // (7.5 - 1) / 2

    // A move of exactly 1 GiB counts as settled; always at least one sleep.
    ScriptedMemory steady{{{10 * GiB, 16 * GiB}, {9 * GiB, 16 * GiB}}};
    o.RefreshMemory(CancellationToken(), steady.Reader(), steady.Sleep());
    EXPECT_EQ(steady.sleeps, 1);
    // The plan uses the later reading: (9 - 1) / 2 = 4 arenas of 2 GiB.
    EXPECT_EQ(o.RamCapacity, 4);

    // Less free than the reserve: no RAM arena.
    ScriptedMemory low{{{GiB / 2, 16 * GiB}}};
    // The single reading repeats, so the loop settles at once. 0.5 GiB minus the 1 GiB reserve is
    // negative, and the capacity must come out as 0, replacing the 4 left in this object by the
    // previous call.
    o.RefreshMemory(CancellationToken(), low.Reader(), low.Sleep());
    EXPECT_EQ(o.RamCapacity, 0);
}

TEST(SettleLoop, CancellationAndCheckedArithmetic) {
    CancellationSource source;
    ScriptedMemory m{{{10 * GiB, 16 * GiB}, {1 * GiB, 16 * GiB}, {9 * GiB, 16 * GiB}}};
    Options o;
    // Cancelled before the call, so the loop must throw without a single pause and leave
    // MemAvailable at its initial 0.
    source.Cancel();
    EXPECT_THROW(o.RefreshMemory(source.Token(), m.Reader(), m.Sleep()), OperationCanceledException);
    EXPECT_EQ(m.sleeps, 0);
    EXPECT_EQ(o.MemAvailable, 0);

    // Cancelled while the free memory keeps moving: the next pass stops.
    CancellationSource later;
    ScriptedMemory moving{{{10 * GiB, 16 * GiB}, {1 * GiB, 16 * GiB}, {9 * GiB, 16 * GiB}}};
    // Cancels from inside the second pause. The scripted values 10, 1 and 9 GiB lie more than 1
    // GiB apart from one to the next, in both directions, so the loop has not settled by then and
    // has to look at the token again.
    Sleeper cancelOnSecond = [&](std::chrono::milliseconds, const CancellationToken&) {
        if (++moving.sleeps == 2) later.Cancel();
    };
    EXPECT_THROW(o.RefreshMemory(later.Token(), moving.Reader(), cancelOnSecond), OperationCanceledException);

    // Differences out of range are an OverflowException, not wrapped arithmetic.
    ScriptedMemory extreme{{{INT64_MAX, 16 * GiB}, {-GiB, 16 * GiB}}};
    // INT64_MAX minus -1 GiB is beyond the 64-bit range, so comparing the first two readings
    // already overflows.
    EXPECT_THROW(o.RefreshMemory(CancellationToken(), extreme.Reader(), extreme.Sleep()), OverflowException);
    ScriptedMemory below{{{-GiB, 16 * GiB}, {INT64_MIN + GiB / 2, 16 * GiB}}};
    // Here the difference between the readings still fits in 64 bits. What goes out of range is
    // taking the 1 GiB reserve from INT64_MIN + 0.5 GiB.
    EXPECT_THROW(o.RefreshMemory(CancellationToken(), below.Reader(), below.Sleep()), OverflowException);
}

// ---- the lane plan ----

GpuDevice Device(int32_t index, int32_t capacity, bool integrated = false, std::string name = "GPU") {
    // Builds a supported device whose free memory holds exactly the given number of 2 GiB arenas
    // on top of its own reserve, so test rows can state capacities directly. The other fields are
    // set before Reserve() is asked, as the reserve is not the same for all devices.
    GpuDevice d;
    d.Device = index;
    d.Name = std::move(name);
    d.Integrated = integrated;
    d.Supported = true;
    d.FreeMemory = d.Reserve() + static_cast<uint64_t>(capacity) * (uint64_t{1} << 31);
    return d;
}

// One row of the plan table. The rows are initialized by position, so a field added or moved in
// the middle shifts the values in every row below.
struct ApplyCase {
    const char* name;
    int32_t ram;
    int64_t memTotal;
    std::vector<GpuDevice> devices;
    std::optional<int32_t> threads, gpuLanes, depth;
    bool probe = false, noGpu = false;
    int32_t defaultThreads = 16;
    // Lane limits by position in the device list; empty means that no tuning result is given.
    std::optional<std::vector<int32_t>> tuned;
    // expected
    int32_t wantThreads = 0, wantDepth = 1;
    std::vector<int32_t> wantLanes;
    // An empty text means the plan must succeed; otherwise the want fields are not looked at.
    std::string error;
};

// The message quotes the row's own figures: 4 is the arena count and 1 GiB is the reserve of a 16
// GiB machine. ReserveShownInGiB spells out its own text because 24 GiB reserves 1.5.
const std::string kFit1 = "CPU lanes must fit 4 RAM arenas with 1 GiB free; GPU lanes cannot be negative";

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, Plans) {
    const ApplyCase& c = GetParam();
    Options o;
    // The plan's inputs are set directly, without reading memory or looking for devices, so the
    // result does not depend on the machine running the test.
    o.RamCapacity = c.ram;
    o.MemTotal = c.memTotal;
    o.SupportedDevices = c.devices;
    o.ThreadsOption = c.threads;
    o.GpuLanesOption = c.gpuLanes;
    o.DepthOption = c.depth;
    o.ProbeCommand = c.probe;
    o.NoGpu = c.noGpu;
    if (!c.error.empty()) {
        try {
            o.Apply(c.defaultThreads, c.tuned, 1);
            ADD_FAILURE() << "applied";
        } catch (const ArgumentException& e) {
            // The handler would also catch types derived from ArgumentException, so the exact kind
            // is compared as well.
            EXPECT_STREQ(e.kind(), "ArgumentException");
            EXPECT_EQ(e.message(), c.error);
        }
        return;
    }
    o.Apply(c.defaultThreads, c.tuned, 1);
    EXPECT_EQ(o.Threads, c.wantThreads);
    EXPECT_EQ(o.Depth, c.wantDepth);
    EXPECT_EQ(o.GpuLanes, c.wantLanes);
}

const int64_t k16 = 16 * GiB;

// Depth 2 uses two arenas per thread, so 4 arenas allow 2 threads. Discrete devices use their own
// memory and are filled in list order: 3 lanes over capacities 2 and 2 give {2, 1}. Integrated
// devices share what the CPU leaves: 6 arenas less 4 threads leave 2 lanes of a possible 3. With 3
// threads the first integrated device takes all 3 remaining arenas and the next gets 0. Tuned {1,
// 5} lowers the first device to 1 but cannot raise the second above its capacity of 2.
INSTANTIATE_TEST_SUITE_P(
    Examples, ApplyTest,
    ::testing::Values(
        ApplyCase{"Depth2HalvesTheCap", 4, k16, {}, {}, {}, 2, false, false, 16, {}, 2, 2, {}, ""},
        ApplyCase{"Depth1", 4, k16, {}, {}, {}, {}, false, false, 16, {}, 4, 1, {}, ""},
        ApplyCase{"FewerCoresThanArenas", 10, k16, {}, {}, {}, {}, false, false, 3, {}, 3, 1, {}, ""},
        ApplyCase{"BadDepth", 4, k16, {}, {}, {}, 3, false, false, 16, {}, 0, 1, {}, "CPU depth must be 1 or 2"},
        ApplyCase{"ThreadsOverCap", 4, k16, {}, 8, {}, {}, false, false, 16, {}, 0, 1, {}, kFit1},
        ApplyCase{"NegativeThreads", 4, k16, {}, -1, {}, {}, false, false, 16, {}, 0, 1, {}, kFit1},
        ApplyCase{"NegativeGpuLanes", 4, k16, {}, {}, -1, {}, false, false, 16, {}, 0, 1, {}, kFit1},
        ApplyCase{"ReserveShownInGiB", 4, 24 * GiB, {}, 8, {}, {}, false, false, 16, {}, 0, 1, {},
                  "CPU lanes must fit 4 RAM arenas with 1.5 GiB free; GPU lanes cannot be negative"},
        ApplyCase{"ThreadsOptionWithinCap", 4, k16, {}, 3, {}, {}, false, false, 16, {}, 3, 1, {}, ""},
        ApplyCase{"ProbeTakesTheLeast", 4, k16, {}, 2, {}, {}, true, false, 16, {}, 2, 1, {}, ""},
        ApplyCase{"ProbeCapsTheOption", 4, k16, {}, 8, {}, {}, true, false, 16, {}, 4, 1, {}, ""},
        ApplyCase{"ProbeAcceptsNoLane", 0, k16, {}, {}, {}, {}, true, false, 16, {}, 0, 1, {}, ""},
        ApplyCase{"NoLane", 0, k16, {}, {}, {}, {}, false, false, 16, {}, 0, 1, {},
                  "At least one mining lane is required"},
        ApplyCase{"TwoDiscrete", 4, k16, {Device(0, 2), Device(1, 2)}, {}, {}, {}, false, false, 16, {}, 4, 1, {2, 2},
                  ""},
        ApplyCase{"TwoDiscreteThreeLanes", 4, k16, {Device(0, 2), Device(1, 2)}, {}, 3, {}, false, false, 16, {}, 4,
                  1, {2, 1}, ""},
        ApplyCase{"TwoDiscreteFiveLanes", 4, k16, {Device(0, 2), Device(1, 2)}, {}, 5, {}, false, false, 16, {}, 0, 1,
                  {}, "Requested GPU lanes exceed available GPU memory or shared RAM"},
        ApplyCase{"ZeroGpuLanesNeedACpuLane", 0, k16, {Device(0, 2), Device(1, 2)}, {}, 0, {}, false, false, 16, {}, 0,
                  1, {}, "At least one mining lane is required"},
        ApplyCase{"ZeroGpuLanes", 4, k16, {Device(0, 2), Device(1, 2)}, {}, 0, {}, false, false, 16, {}, 4, 1, {0, 0},
                  ""},
        ApplyCase{"GpuOnly", 0, k16, {Device(0, 2)}, {}, {}, {}, false, false, 16, {}, 0, 1, {2}, ""},
        ApplyCase{"IntegratedSharesRam", 6, k16, {Device(0, 3, true)}, 4, {}, {}, false, false, 16, {}, 4, 1, {2}, ""},
        ApplyCase{"IntegratedAfterDiscrete", 6, k16, {Device(0, 1), Device(1, 3, true), Device(2, 3, true)}, 3, {}, {},
                  false, false, 16, {}, 3, 1, {1, 3, 0}, ""},
        ApplyCase{"IntegratedShortOfRam", 6, k16, {Device(0, 3, true)}, 4, 3, {}, false, false, 16, {}, 0, 1, {},
                  "Requested GPU lanes exceed available GPU memory or shared RAM"},
        ApplyCase{"NoGpuIgnoresGpuLanes", 4, k16, {}, {}, 2, {}, false, true, 16, {}, 4, 1, {}, ""},
        ApplyCase{"TunedLanesCap", 4, k16, {Device(0, 2), Device(1, 2)}, {}, {}, {}, false, false, 16,
                  std::vector<int32_t>{1, 5}, 4, 1, {1, 2}, ""},
        ApplyCase{"GpuOptionOverridesTuned", 4, k16, {Device(0, 2), Device(1, 2)}, {}, 3, {}, false, false, 16,
                  std::vector<int32_t>{0, 0}, 4, 1, {2, 1}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Setting any one of the three lane options, or having a tuning result, is enough to skip tuning.
// Each is reset before the next is tried so that it is tested alone.
TEST(Plan, NeedsTuneAndPrint) {
    Options o;
    EXPECT_TRUE(o.NeedsTune());
    o.ThreadsOption = 1;
    EXPECT_FALSE(o.NeedsTune());
    o.ThreadsOption.reset();
    o.DepthOption = 1;
    EXPECT_FALSE(o.NeedsTune());
    o.DepthOption.reset();
    // Zero is a deliberate choice, not an absent one: the test is whether the option has a value.
    o.GpuLanesOption = 0;
    EXPECT_FALSE(o.NeedsTune());
    o.GpuLanesOption.reset();
    o.Tuned = true;
    EXPECT_FALSE(o.NeedsTune());

    // The platform hooks are shared by the whole process, so they are copied here and put back
    // before the output is compared. Fixed core counts make the LANES line the same on any
    // machine.
    OptionsPlatform saved = Options::Platform();
    Options::Platform().PhysicalCores = [] { return 16; };
    Options::Platform().LogicalProcessors = [] { return 32; };
    ConsoleCapture console;
    Options p;
    p.MemTotal = 24 * GiB;
    p.RamCapacity = 6;
    p.SupportedDevices = {Device(0, 3, true, " APU  Graphics "), Device(2, 0)};
    p.ThreadsOption = 4;
    // 6 arenas less 4 threads leave 2 for the integrated device, although its own memory would
    // hold 3. The second device has room for none and is still printed, with lanes=0.
    p.Apply(16, std::nullopt, 1);
    p.Print();
    Options::Platform() = saved;
    // The name is printed with its blanks untouched. 6710886400 is three 2 GiB arenas plus a
    // reserve of 268435456 bytes; the second device has no arena, so its 1073741824 bytes are all
    // reserve.
    EXPECT_EQ(console.Out(), (std::vector<std::string>{
                                 "LANES cpu=4 depth=1 physical=16 logical=32 gpu=2 ram_capacity=6 reserve_gib=1.5",
                                 "GPU device=0 name= APU  Graphics  integrated=true free_bytes=6710886400 lanes=2",
                                 "GPU device=2 name=GPU integrated=false free_bytes=1073741824 lanes=0",
                             }));
}

// ---- miner creation ----

// Records what the host does to it; its hash counter moves on its own thread.
class FakeMiner : public pow::IMiner {
public:
    // The thread starts in the constructor body, when all members are already initialized, because
    // it uses stop_ and hashes_ straight away. With the default rate of 0 no thread is started and
    // the counter stays at 0.
    FakeMiner(std::string name, int32_t lanes, std::vector<std::string>* log, int64_t hashesPerMs = 0)
        : name_(std::move(name)), lanes_(lanes), log_(log) {
        if (hashesPerMs > 0)
            ticker_ = std::thread([this, hashesPerMs] {
                while (!stop_) {
                    hashes_ += hashesPerMs;
                    // Sleeps for at least 1 ms, so the counter grows no faster than hashesPerMs
                    // per millisecond. The bench test relies on this upper bound.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
    }
    // Destroying a std::thread that is still joinable ends the process, so a miner that was never
    // disposed is stopped here. Nothing is logged, which keeps "dispose" lines as proof of a real
    // Dispose call.
    ~FakeMiner() override { Stop(); }
    std::string Name() const override { return name_; }
    int32_t Lanes() const override { return lanes_; }
    int64_t Hashes() const override { return hashes_; }
    pow::FoundEvent& Found() override { return found_; }
    // Keeps every assignment in order, including an empty one, so tests can check both how often
    // work was given and what it was.
    void SetWork(const std::optional<pow::Work>& work) override {
        std::lock_guard lock(mutex_);
        works.push_back(work);
    }
    void Dispose() override {
        Stop();
        std::lock_guard lock(mutex_);
        if (log_) log_->push_back("dispose " + name_);
    }
    std::vector<std::optional<pow::Work>> works;

private:
    // The flag must be set before the join, or the ticker loop would never end. After a join the
    // thread is no longer joinable, so Dispose followed by the destructor is harmless.
    void Stop() {
        stop_ = true;
        if (ticker_.joinable()) ticker_.join();
    }
    std::string name_;
    int32_t lanes_;
    // Not owned and may be null; the test fixture's log has to exist for as long as Dispose can be
    // called.
    std::vector<std::string>* log_;
    std::atomic<int64_t> hashes_{0};
    std::atomic<bool> stop_{false};
    std::thread ticker_;
    std::mutex mutex_;
    pow::FoundEvent found_;
};

class CreateMinersTest : public ::testing::Test {
protected:
    // The functions capture the fixture, so available_ and failing_ are read when a miner is
    // created. Tests can change them after the factory was built.
    MinerFactory Factory() {
        MinerFactory f;
        f.Memory = [this] { return MemoryInfo{available_, 16 * GiB}; };
        f.Cpu = [this](int32_t threads, int32_t depth) {
            log_.push_back("cpu " + std::to_string(threads) + "x" + std::to_string(depth));
            return std::make_shared<FakeMiner>("CPU", threads, &log_);
        };
        f.Gpu = [this](int32_t lanes, int32_t device) -> std::shared_ptr<pow::IMiner> {
            // Logged before the possible failure, so the log shows attempts and not just
            // successes.
            log_.push_back("gpu " + std::to_string(device) + " lanes " + std::to_string(lanes));
            if (failing_.count(device)) throw InvalidOperationException("HIP 2: out of memory");
            return std::make_shared<FakeMiner>("AMD HIP " + std::to_string(device), lanes, &log_);
        };
        return f;
    }
    // Fills in a finished plan by hand, bypassing Apply. The lanes match the devices by position
    // in the list, not by device number.
    Options Planned(int32_t threads, int32_t depth, std::vector<GpuDevice> devices, std::vector<int32_t> lanes) {
        Options o;
        o.MemTotal = 16 * GiB;
        o.Threads = threads;
        o.Depth = depth;
        o.SupportedDevices = std::move(devices);
        o.GpuLanes = std::move(lanes);
        return o;
    }
    int64_t available_ = 15 * GiB;
    std::set<int32_t> failing_;
    std::vector<std::string> log_;
    ConsoleCapture console_;
};

// Device 3 has 0 lanes, so the factory is not even called for it. The order of the list and of the
// creation calls is the same.
TEST_F(CreateMinersTest, CpuFirstThenGpusInDeviceOrder) {
    Options o = Planned(2, 2, {Device(0, 2), Device(3, 2), Device(5, 2)}, {1, 0, 2});
    MinerList miners = Program::CreateMiners(o, Factory());
    ASSERT_EQ(miners.size(), 3u);
    EXPECT_EQ(miners[0]->Name(), "CPU");
    EXPECT_EQ(miners[1]->Name(), "AMD HIP 0");
    EXPECT_EQ(miners[2]->Name(), "AMD HIP 5");
    EXPECT_EQ(log_, (std::vector<std::string>{"cpu 2x2", "gpu 0 lanes 1", "gpu 5 lanes 2"}));
    EXPECT_TRUE(console_.Err().empty());
}

// A GPU that fails costs one line on the error output, prefixed with its device number, and the
// miners that did start are kept.
TEST_F(CreateMinersTest, FailingGpuIsReportedAndLeftOut) {
    failing_ = {3};
    Options o = Planned(1, 1, {Device(0, 2), Device(3, 2)}, {2, 2});
    MinerList miners = Program::CreateMiners(o, Factory());
    ASSERT_EQ(miners.size(), 2u);
    EXPECT_EQ(miners[0]->Name(), "CPU");
    EXPECT_EQ(miners[1]->Name(), "AMD HIP 0");
    EXPECT_EQ(console_.Err(), std::vector<std::string>{"GPU 3: HIP 2: out of memory"});
}

// No CPU threads are planned and both GPUs fail, so no miner is left. Both failures are still
// reported before the exception is thrown.
TEST_F(CreateMinersTest, NoDeviceCouldStart) {
    failing_ = {0, 3};
    Options o = Planned(0, 1, {Device(0, 2), Device(3, 2)}, {2, 2});
    try {
        Program::CreateMiners(o, Factory());
        ADD_FAILURE();
    } catch (const InvalidOperationException& e) {
        EXPECT_EQ(e.message(), "No mining devices could start.");
    }
    EXPECT_EQ(console_.Err(), (std::vector<std::string>{"GPU 0: HIP 2: out of memory", "GPU 3: HIP 2: out of memory"}));
}

TEST_F(CreateMinersTest, TooLittleRamForThePlan) {
    // 1 GiB reserve + 2 GiB x (2 x 2 CPU arenas + 1 integrated lane); the discrete lane does not count.
    available_ = 8 * GiB;
    Options o = Planned(2, 2, {Device(0, 3, true), Device(1, 3)}, {1, 3});
    try {
        Program::CreateMiners(o, Factory());
        ADD_FAILURE();
    } catch (const OutOfMemoryException& e) {
        // The sum is 1 + 2 x 5 = 11 GiB, or 11811160064 bytes, against the 8 GiB available.
        EXPECT_EQ(e.message(),
                  "RAM arenas require 11811160064 bytes including 1073741824 bytes reserve, but only 8589934592 bytes "
                  "are available");
    }
    EXPECT_TRUE(log_.empty());  // nothing was created
    available_ = 11 * GiB;      // exactly enough
    EXPECT_EQ(Program::CreateMiners(o, Factory()).size(), 3u);
}

// Unlike a GPU failure, this one is not swallowed. The empty log shows that no GPU was tried after
// it.
TEST_F(CreateMinersTest, CpuFailurePropagates) {
    MinerFactory f = Factory();
    // The return type must be written out: a lambda that only throws is deduced to return void and
    // would not convert to the factory's function type.
    f.Cpu = [](int32_t, int32_t) -> std::shared_ptr<pow::IMiner> { throw OutOfMemoryException("no arena"); };
    Options o = Planned(1, 1, {Device(0, 2)}, {2});
    EXPECT_THROW(Program::CreateMiners(o, f), OutOfMemoryException);
    EXPECT_TRUE(log_.empty());
}

// ---- bench ----

class BenchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Bench takes its miners from the shared Program::Factory(), so the original is saved here
        // and restored in TearDown for the tests that follow.
        saved_ = Program::Factory();
        MinerFactory& f = Program::Factory();
        f.Memory = [] { return MemoryInfo{15 * GiB, 16 * GiB}; };
        f.Cpu = [this](int32_t threads, int32_t) {
            auto m = std::make_shared<FakeMiner>("CPU", threads, &log_, 10);
            // The extra reference keeps the miner alive after the bench has let go of it, so its
            // recorded work can be inspected afterwards.
            made_.push_back(m);
            return m;
        };
        f.Gpu = [this](int32_t lanes, int32_t device) {
            auto m = std::make_shared<FakeMiner>("AMD HIP " + std::to_string(device), lanes, &log_, 1);
            made_.push_back(m);
            return m;
        };
    }
    void TearDown() override { Program::Factory() = saved_; }

    // Runs the coroutine to its end on the calling thread: io.run() returns when no work is left,
    // and done.get() rethrows whatever the bench threw, which the EXPECT_THROW checks depend on.
    void Run(Options& o, CancellationToken token = {}) {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, Bench::Run(o, token), boost::asio::use_future);
        io.run();
        done.get();
    }

    MinerFactory saved_;
    std::vector<std::shared_ptr<FakeMiner>> made_;
    std::vector<std::string> log_;
    ConsoleCapture console_;
};

TEST_F(BenchTest, ThreeRoundsOnTheSampleWork) {
    Options o;
    o.MemTotal = 16 * GiB;
    o.Threads = 4;
    o.SupportedDevices = {Device(0, 2), Device(1, 2)};
    o.GpuLanes = {2, 0};
    o.BenchSeconds = 0;
    Run(o);
    auto out = console_.Out();
    ASSERT_EQ(out.size(), 3u);
    const char* rounds[] = {"warmup", "1", "2"};
    for (int i = 0; i < 3; ++i) {
        std::string prefix = std::string("BENCH round=") + rounds[i] + " cpu=4 gpu=2,0 hashes=";
        EXPECT_EQ(out[i].rfind(prefix, 0), 0u) << out[i];
        // No wait: the round lasts only as long as reading the counters, which a
        // loaded machine may stretch past a millisecond, never to a second.
        const size_t at = out[i].find(" seconds=0.");
        ASSERT_NE(at, std::string::npos) << "under a second: " << out[i];
        // " seconds=0." is 11 characters long, so the three decimals start at offset 11 and "
        // rate=" must follow at 14.
        EXPECT_EQ(out[i].substr(at + 11, 3).find_first_not_of("0123456789"), std::string::npos) << out[i];
        EXPECT_EQ(out[i].compare(at + 14, 6, " rate="), 0) << "three decimals: " << out[i];
        // The dot after "rate=" plus three digits must be the end of the line.
        EXPECT_EQ(out[i].find('.', out[i].find("rate=")) + 4, out[i].size()) << "three decimals: " << out[i];
    }
    // Only the GPU with lanes runs; each miner got its own sample work once, then was disposed in order.
    ASSERT_EQ(made_.size(), 2u);
    EXPECT_EQ(log_, (std::vector<std::string>{"dispose CPU", "dispose AMD HIP 0"}));
    for (size_t k = 0; k < made_.size(); ++k) {
        ASSERT_EQ(made_[k]->works.size(), 1u);
        const pow::Work& w = *made_[k]->works[0];
        EXPECT_EQ(w.Epoch, 1u);
        // The miner's position goes into the top byte, so each starts 2^56 nonces after the one
        // before: the CPU at 0, the GPU at 1 << 56. Their ranges stay apart.
        EXPECT_EQ(w.NonceStart, uint64_t{k} << 56);
        ASSERT_EQ(w.Header.size(), 92u);
        // The sample header is a fixed byte pattern, so every run measures the same input: byte 0
        // is 11, byte 1 is 48, and byte 7 is 270 - 256 = 14.
        for (size_t i = 0; i < 92; ++i) EXPECT_EQ(w.Header[i], (i * 37 + 11) % 256);
        EXPECT_EQ(w.Target, std::vector<uint8_t>(32, 0));
    }
}

// Real one-second rounds against a CPU miner that ticks 10 hashes per millisecond. A round of
// 1.000 s may show at most 10 x 1010 = 10100 hashes; if the warmup were counted in, round 1 would
// show nearly twice that.
TEST_F(BenchTest, RoundsCountTheirOwnHashes) {
    Options o;
    o.MemTotal = 16 * GiB;
    o.Threads = 1;
    o.BenchSeconds = 1;
    Run(o);
    auto out = console_.Out();
    ASSERT_EQ(out.size(), 3u);
    for (const auto& line : out) {
        // At most 10 hashes per ms of the round (a loaded machine may stretch the
        // round, never the rate); a round never includes the ones before it.
        auto h = std::stoll(line.substr(line.find("hashes=") + 7));
        auto s = std::stod(line.substr(line.find("seconds=") + 8));
        EXPECT_GT(h, 0) << line;
        // The 10 ms on top leaves room for the rounded seconds and for the moment between reading
        // the clock and the counters.
        EXPECT_LE(h, static_cast<int64_t>(10 * (s * 1000 + 10))) << line;
        EXPECT_GE(s, 1.0) << line;
        EXPECT_EQ(line.find(" gpu= "), line.find(" cpu=1") + 6) << line;  // empty gpu field
    }
}

TEST_F(BenchTest, RoundLengthOutOfRange) {
    for (int32_t seconds : {-5, 4294968}) {
        Options o;
        o.MemTotal = 16 * GiB;
        o.Threads = 1;
        o.BenchSeconds = seconds;
        // Both lengths share one fixture, so the records of the first pass are dropped to let the
        // counts below refer to the current one.
        log_.clear();
        made_.clear();
        EXPECT_THROW(Run(o), ArgumentOutOfRangeException);
        ASSERT_EQ(made_.size(), 1u);
        EXPECT_EQ(made_[0]->works.size(), 1u);  // the work was given first
        // The miner must be disposed even though the round never started.
        EXPECT_EQ(log_, std::vector<std::string>{"dispose CPU"});
    }
    EXPECT_TRUE(console_.Out().empty());
}

TEST_F(BenchTest, CancelledDuringARound) {
    Options o;
    o.MemTotal = 16 * GiB;
    o.Threads = 1;
    o.BenchSeconds = 30;
    CancellationSource source;
    // Cancels from another thread about 100 ms in, during the 30 s warmup round. That is why no
    // BENCH line is expected, not even for the warmup.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        source.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Run(o, source.Token()), OperationCanceledException);
    // EXPECT_THROW catches whatever Run throws, so the join is reached in any case; a thread
    // destroyed without it would end the process.
    canceller.join();
    // Well before the 30 s round would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(console_.Out().empty());
    EXPECT_EQ(log_, std::vector<std::string>{"dispose CPU"});
}

// No threads and no devices make an empty miner list, so creation throws before a round begins.
TEST_F(BenchTest, CreationFailureEndsBenchAtOnce) {
    Options o;
    o.MemTotal = 16 * GiB;
    o.Threads = 0;
    EXPECT_THROW(Run(o), InvalidOperationException);
    EXPECT_TRUE(console_.Out().empty());
}

}  // namespace
}  // namespace quorvane::host
