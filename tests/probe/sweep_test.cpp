// The lane sweep on fake miners, the manual clock and scripted memory.
#include <gtest/gtest.h>

#include <new>

#include "probe/probe.hpp"
#include "tests/probe/sweep_fakes.hpp"

namespace quorvane::probe {
namespace {

using host::JsonNode;
using quorvane::testing::ConsoleCapture;
using std::string;
using testing::FixtureTree;
using testing::ProbeMachine;
using testing::ProbeOptions;

constexpr int64_t kGiB = int64_t{1} << 30;

// The first memory figure is 1 GiB plus 2 GiB per arena. Discrete(0, 7) therefore shows 15 GiB,
// from which the tests below expect seven GPU lanes.
gpu::GpuDevice Discrete(int32_t index, int32_t arenas) {
    return {index, "Radeon", false, static_cast<uint64_t>(kGiB + arenas * 2 * kGiB), 32ull << 30, "gfx1100",
            "gfx1100", 1, 1, true};
}

// What one sweep leaves behind: the report it added to and the console lines it printed, in order.
struct Swept {
    JsonNode report;
    std::vector<string> lines;
};

// Runs a whole sweep to its end. Await blocks on the future, so the console and the machine's
// plain vectors are read only after the pool has finished with them. An exception from the sweep
// comes out here and no Swept is returned.
Swept RunSweep(ProbeMachine& machine, host::Options& options) {
    ConsoleCapture console;
    Swept s{testing::SweepReport(), {}};
    machine.Await(Probe::Sweep(options, s.report, {}));
    s.lines = console.Out();
    return s;
}

// (Threads, GpuLanes, depth) of every row.
string Rows(const JsonNode& report) {
    // The pieces are raw JSON without separators, so a 12-lane CPU row followed by a GPU row reads
    // "(12,[0],1)(0,[7],1)". A sweep without rows gives an empty string, but the "performance"
    // list itself must exist.
    string text;
    for (const auto& row : report.Find("performance")->Items()) {
        text += "(" + row.Find("Threads")->ToJson() + "," + row.Find("GpuLanes")->ToJson() + "," +
                row.Find("depth")->ToJson() + ")";
    }
    return text;
}

// The telemetry of a row over an empty fixture tree. The rows are compared as text, so the order
// of the keys matters as much as their values.
const string kNullTelemetry =
    R"({"averageClockMHz":null,"averageClockMHzReason":"CPU clock is not readable","maxTemperatureC":null,)"
    R"("maxTemperatureCReason":"CPU package temperature is not readable without extra access",)"
    R"("packagePowerWatts":null,"packagePowerWattsReason":"RAPL package energy counters are not readable without extra access",)"
    R"("loadAverageBefore":null,"loadAverageBeforeReason":"System load average is not readable"})";

// Every figure begins with a comma, so the result can follow "lanes":N directly. The reason goes
// in as it is, so a caller has to pass it already escaped for JSON.
string NullFigures(const string& reason) {
    string text;
    for (const char* f : {"singleReadGBs", "singleCopyGBs", "allReadGBs", "allCopyGBs", "seconds"})
        text += string(",\"") + f + "\":null,\"" + f + "Reason\":\"" + reason + "\"";
    return text;
}

// Twelve arenas allow 12 lanes at depth 1. Depth 2 would need 24 arenas, so there is a single
// candidate.
TEST(ProbeSweep, TwelveArenasGiveOneMeasuredRowWithBandwidth) {
    // The empty tree answers the telemetry's file reads, which is why kNullTelemetry holds
    // whatever the host offers.
    FixtureTree tree;
    ProbeMachine machine;
    host::Options options = ProbeOptions(12);
    Swept s = RunSweep(machine, options);

    // Four lines: the plan, the arena memory, the one row and the bandwidth.
    ASSERT_EQ(s.lines.size(), 4u);
    EXPECT_EQ(s.lines[0],
              "PROBE sweep max_cpu_lanes=12 cpu_lanes=12 candidates=1 warmup_seconds=3 measure_seconds=10.000 "
              "placement=physical-cores-first");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.lines[1].rfind("PROBE arena_memory={", 0), 0u) << s.lines[1];
    string processors;
    // The fake Placement labels lane i "0:i", which gives "0:0" to "0:11". The first 8 of the 12
    // lanes fill the physical cores and the other 4 are siblings.
    for (int i = 0; i < 12; ++i) processors += string(i ? "," : "") + "\"0:" + std::to_string(i) + "\"";
    // 12 lanes hash 120 per second of the manual clock; the window is 10 s exactly.
    const string row = R"({"Threads":12,"GpuLanes":[],"depth":1,"Hashes":1200,"Seconds":10,"Rate":120,"Error":null,)"
                       R"("placement":"physical-cores-first","physicalCoreLanes":8,"siblingThreadLanes":4,)"
                       R"("processors":[)" + processors + R"(],"telemetry":)" + kNullTelemetry + "}";
    EXPECT_EQ(s.lines[2], "PROBE performance=" + row);
    // The fake answers 10 per lane for a read and 20 for a copy, so one lane gives 10 and 20 and
    // twelve lanes give 120 and 240.
    EXPECT_EQ(s.lines[3],
              R"x(PROBE memory_bandwidth={"copyByteAccounting":"read \u002B write","unit":"GB/s (1e9 bytes/s)",)x"
              R"("lanes":12,"singleReadGBs":10,"singleCopyGBs":20,"allReadGBs":120,"allCopyGBs":240,"seconds":2.4})");
    // The order is part of the check: read then copy on one lane, then read and copy on all lanes.
    EXPECT_EQ(machine.bandwidthCalls,
              (std::vector<std::pair<int32_t, bool>>{{1, false}, {1, true}, {12, false}, {12, true}}));
    EXPECT_EQ(s.report.ToJson().rfind(R"({"cpu":{"probeLaneLimit":12},"memory":{"ramLaneCapacity":12,"anonHugePagesBytes":null,)", 0), 0u);
    // The machine keeps a shared pointer to each miner it makes, so the miner can still be
    // examined after the sweep has let go of it.
    ASSERT_EQ(machine.cpuMiners.size(), 1u);
    EXPECT_TRUE(machine.cpuMiners[0]->disposed);
    // The fake counts from its latest SetWork, so a second hand-over would restart the count and
    // spoil the 1200 hashes.
    ASSERT_EQ(machine.cpuMiners[0]->works.size(), 1u);
    EXPECT_EQ(machine.cpuMiners[0]->works[0]->NonceStart, 0u);
    EXPECT_EQ(machine.cpuMiners[0]->works[0]->Target, std::vector<uint8_t>(32, 0));
}

TEST(ProbeSweep, RowListsAndBandwidthReasonsOfTheMachineExamples) {
    // One machine and the sweep expected of it. An empty `threads` or `depth` leaves the option
    // unset, which differs from threads 0, the value that turns the CPU lanes off.
    struct Case {
        string name;
        int32_t arenas;
        std::optional<int32_t> threads, depth;
        std::vector<gpu::GpuDevice> gpus;
        string rows;
        string line;
        std::optional<string> bandwidthReason;  // none: the first CPU row measured it
    };
    const string tail = " warmup_seconds=3 measure_seconds=10.000 placement=physical-cores-first";
    const string threadsOff = "CPU lanes disabled by --threads";
    // As JSON writes it, "+" escaped.
    const string noRam = R"(not enough free RAM: 2.0 GiB available, need 2 GiB per lane \u002B 2.0 GiB reserve)";
    // With no CPU lanes the list after cpu_lanes= is empty; each case appends its own candidate
    // count.
    const string zeroLanes = "max_cpu_lanes=0 cpu_lanes= candidates=";
    // With 40 arenas the 16 logical processors set the limit, and depth 2 still fits because it
    // needs 32 arenas. Three threads at depth 2 need 6 of 12. With a GPU the rows are the CPU
    // alone, the GPU alone, and both together with CPU lanes on the 8 physical cores only.
    for (const auto& c : std::vector<Case>{
             {"40 arenas", 40, {}, {}, {}, "(16,[],1)(16,[],2)", "max_cpu_lanes=16 cpu_lanes=16 candidates=2", {}},
             // No depth-1 row measures the bandwidth.
             {"40 arenas at depth 2", 40, {}, 2, {}, "(16,[],2)", "max_cpu_lanes=16 cpu_lanes=16 candidates=1",
              "CPU arena measurement has not completed"},
             {"one discrete GPU", 12, {}, {}, {Discrete(0, 7)}, "(12,[0],1)(0,[7],1)(8,[7],1)",
              "max_cpu_lanes=12 cpu_lanes=12 candidates=3", {}},
             {"threads 0 with a GPU", 12, 0, {}, {Discrete(0, 7)}, "(0,[7],1)", zeroLanes + "1", threadsOff},
             {"threads 0 without a GPU", 12, 0, {}, {}, "", zeroLanes + "0", threadsOff},
             {"threads 3", 12, 3, {}, {}, "(3,[],1)(3,[],2)", "max_cpu_lanes=3 cpu_lanes=3 candidates=2", {}},
             // The free-RAM text comes before the --threads one.
             {"no arena fits", 0, {}, {}, {}, "", zeroLanes + "0", noRam},
             {"no arena fits and threads 0", 0, 0, {}, {}, "", zeroLanes + "0", noRam},
             {"no arena fits, a discrete GPU", 0, {}, {}, {Discrete(0, 7)}, "(0,[7],1)", zeroLanes + "1", noRam},
         }) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        ProbeMachine machine;
        // For 0 arenas MemAvailable is just the 2 GiB reserve, the figure quoted in noRam. The
        // machine's Memory seam still reports 256 GiB, so that reason comes from the options.
        host::Options options = ProbeOptions(c.arenas);
        options.ThreadsOption = c.threads;
        options.DepthOption = c.depth;
        options.SupportedDevices = c.gpus;
        options.AllDevices = c.gpus;
        Swept s = RunSweep(machine, options);
        EXPECT_EQ(Rows(s.report), c.rows);
        ASSERT_FALSE(s.lines.empty());
        EXPECT_EQ(s.lines[0], "PROBE sweep " + c.line + tail);
        for (const auto& row : s.report.Find("performance")->Items()) {
            EXPECT_TRUE(row.Find("Error")->IsNull()) << row.ToJson();
            // The fake delay jumps exactly to the due time, so a measured window has no overshoot.
            EXPECT_EQ(row.Find("Seconds")->ToJson(), "10");
        }
        for (auto& m : machine.cpuMiners) EXPECT_TRUE(m->disposed);
        for (auto& m : machine.gpuMiners) EXPECT_TRUE(m->disposed);
        if (c.name == "one discrete GPU") {
            const auto& rows = s.report.Find("performance")->Items();
            EXPECT_EQ(rows[0].Find("physicalCoreLanes")->ToJson(), "8");
            EXPECT_EQ(rows[0].Find("siblingThreadLanes")->ToJson(), "4");
            // The CPU miner comes first, its work from nonce 0, the GPU's from 2^56.
            EXPECT_EQ(rows[2].Find("Hashes")->ToJson(), "1500");
            // The GPU-only row made miner 0, so miner 1 belongs to the mixed row.
            ASSERT_EQ(machine.gpuMiners.size(), 2u);
            EXPECT_EQ(machine.gpuMiners[1]->works.at(0)->NonceStart, uint64_t{1} << 56);
        }
        const JsonNode& bandwidth = *s.report.Find("memoryBandwidth");
        if (c.bandwidthReason) {
            // Even without a measurement the object keeps its fixed fields, and "lanes" repeats
            // the probe lane limit, which may be 0.
            EXPECT_EQ(bandwidth.ToJson(), R"x({"copyByteAccounting":"read \u002B write","unit":"GB/s (1e9 bytes/s)","lanes":)x" +
                                              s.report.Find("cpu")->Find("probeLaneLimit")->ToJson() +
                                              NullFigures(*c.bandwidthReason) + "}");
            EXPECT_TRUE(machine.bandwidthCalls.empty());
            // The arena memory line goes with the bandwidth measurement, so neither appears
            // without the other.
            for (const auto& line : s.lines) EXPECT_EQ(line.find("arena_memory"), string::npos) << line;
        } else {
            EXPECT_EQ(bandwidth.Find("seconds")->ToJson(), "2.4");
            EXPECT_EQ(bandwidth.Find("secondsReason"), nullptr);
        }
        // The bandwidth line closes every completed sweep, measured or not, and carries the same
        // JSON as the report.
        EXPECT_EQ(s.lines.back(), "PROBE memory_bandwidth=" + bandwidth.ToJson());
    }
}

TEST(ProbeSweep, RamDropBetweenRowsFailsOnlyThatRow) {
    FixtureTree tree;
    ProbeMachine machine;
    host::Options options = ProbeOptions(40);  // rows (16,1) and (16,2)
    // 16 lanes at 2 GiB plus the 2 GiB reserve make 34 GiB, so a row whose need is met exactly
    // must still run.
    machine.available = 2 * kGiB + 32 * kGiB;  // exactly the first row's need
    // The hook runs on a pool thread, which `available` allows by being atomic. By the first wait
    // the first row has passed its memory check, so the drop can no longer stop it.
    machine.delay.onWait = [&](int64_t) {
        // While the first row runs, memory drops below the second row's need.
        if (machine.cpuMiners.size() == 1) machine.available = 20 * kGiB + 512 * 1024 * 1024;
    };
    Swept s = RunSweep(machine, options);
    const auto& rows = s.report.Find("performance")->Items();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].Find("Error")->IsNull());
    // A row that could not run keeps its placement and processors but has zero counts and no
    // telemetry. The 20.5 GiB in its error is the dropped value, so memory was read again for this
    // row.
    EXPECT_EQ(rows[1].ToJson(),
              R"({"Threads":16,"GpuLanes":[],"depth":2,"Hashes":0,"Seconds":0,"Rate":0,)"
              R"("Error":"not enough free RAM: 20.5 GiB available, need 64 GiB for this row \u002B 2.0 GiB reserve",)"
              R"("placement":"physical-cores-first","physicalCoreLanes":8,"siblingThreadLanes":8,"processors":[)"
              R"("0:0","0:1","0:2","0:3","0:4","0:5","0:6","0:7","0:8","0:9","0:10","0:11","0:12","0:13","0:14","0:15"],)"
              R"("telemetry":null,"telemetryReason":"Row could not run"})");
    // The memory check comes before the CpuRow seam, so no miner is made for the refused row.
    EXPECT_EQ(machine.rowsMade, (std::vector<std::pair<int32_t, int32_t>>{{16, 1}}));
    // The bandwidth of the first row stands.
    EXPECT_EQ(s.report.Find("memoryBandwidth")->Find("seconds")->ToJson(), "2.4");
}

TEST(ProbeSweep, FailingCpuRowsGiveTheBandwidthTheirReason) {
    FixtureTree tree;
    ProbeMachine machine;
    host::Options options = ProbeOptions(40);
    int made = 0;
    // The first row and the second fail with different types, which tells whose error ends up as
    // the bandwidth reason.
    machine.failCpuRow = [&] {
        if (++made == 1) throw InvalidOperationException("no lanes");
        throw Win32Exception(1, "Operation not permitted");
    };
    Swept s = RunSweep(machine, options);
    const auto& rows = s.report.Find("performance")->Items();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Find("Error")->ToJson(), "\"InvalidOperationException\"");
    EXPECT_EQ(rows[1].Find("Error")->ToJson(), "\"Win32Exception\"");
    // The reason is that of the last failing row, not the first.
    EXPECT_EQ(s.report.Find("memoryBandwidth")->ToJson(),
              R"x({"copyByteAccounting":"read \u002B write","unit":"GB/s (1e9 bytes/s)","lanes":16)x" +
                  NullFigures("Win32Exception") + "}");

    // A real allocation failure is named by its kind.
    ProbeMachine again;
    again.failCpuRow = [] { throw std::bad_alloc(); };
    // Depth 1 leaves one row, so the row's error and the bandwidth reason have the same source.
    options.DepthOption = 1;
    Swept t = RunSweep(again, options);
    EXPECT_EQ(t.report.Find("performance")->Items().at(0).Find("Error")->ToJson(), "\"OutOfMemoryException\"");
    EXPECT_EQ(t.report.Find("memoryBandwidth")->Find("secondsReason")->ToJson(), "\"OutOfMemoryException\"");
}

// A CpuRow failure above became a row error and the sweep went on. Cancellation and an I/O error
// in SetWork instead leave Sweep as exceptions, and the miners made so far must be disposed first.
TEST(ProbeSweep, OtherFailuresEndTheSweepAfterDisposing) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "Ctrl-C in the warm-up" : "an I/O error in the hand-over");
        FixtureTree tree;
        ProbeMachine machine;
        host::Options options = ProbeOptions(12);
        // The GPU gives a CPU row first and a GPU row second, so the hand-over fails when one row
        // is already complete.
        options.SupportedDevices = options.AllDevices = {Discrete(0, 7)};
        CancellationSource source;
        if (cancel) {
            machine.delay.onWait = [&](int64_t waitMs) {
                // 3000 ms is the warm-up wait. ClockDelay calls the hook before it checks the
                // token, so this same wait throws.
                if (waitMs == 3000) source.Cancel();
            };
        } else {
            machine.failCpuRow = nullptr;
        }
        ConsoleCapture console;
        // The report lives outside the sweep because it is examined after the throw.
        JsonNode report = testing::SweepReport();
        std::function<void()> run = [&] { machine.Await(Probe::Sweep(options, report, source.Token())); };
        if (cancel) {
            EXPECT_THROW(run(), OperationCanceledException);
        } else {
            // The GPU miner of the first GPU row fails its hand-over.
            Probe::Platform().GpuRow = [&](int32_t lanes, int32_t device) {
                auto miner = std::make_shared<testing::ClockMiner>(machine.clock, lanes, "AMD HIP " + std::to_string(device));
                // SetWork rethrows through the base pointer, and the test expects the error to
                // arrive as an IOException.
                miner->failSetWork = std::make_shared<IOException>("gone");
                machine.gpuMiners.push_back(miner);
                return miner;
            };
            EXPECT_THROW(run(), IOException);
        }
        for (auto& m : machine.cpuMiners) EXPECT_TRUE(m->disposed);
        for (auto& m : machine.gpuMiners) EXPECT_TRUE(m->disposed);
        for (const auto& line : console.Out()) EXPECT_EQ(line.find("memory_bandwidth"), string::npos);
        // Only finished rows are in the list: none when the first warm-up is cancelled, the CPU
        // row when the second row fails.
        EXPECT_EQ(report.Find("performance")->Size(), cancel ? 0u : 1u);
    }
}

}  // namespace
}  // namespace quorvane::probe
