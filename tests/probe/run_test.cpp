// The probe command in-process: fakes for the miners and the machine, a
// fixture root for /proc and /sys, and a scratch working directory for the report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/hex.hpp"
#include "probe/correctness.hpp"
#include "probe/facts.hpp"
#include "probe/probe.hpp"
#include "probe/records.hpp"
#include "tests/probe/fake_miner.hpp"
#include "tests/probe/sweep_fakes.hpp"

namespace quorvane::probe {
namespace {

using host::JsonNode;
using quorvane::testing::ConsoleCapture;
using quorvane::testing::TempDir;
using std::string;
using testing::FixtureTree;
using testing::ProbeMachine;
using testing::ScriptedMiner;

constexpr int64_t kGiB = int64_t{1} << 30;
// The manual clock's UTC time when nothing has waited: 2026-01-01T00:08:20.1234567Z.
const string kReportName = "quorvane-probe-20260101-000820123.json";

// Answers the index-th request with the known hash of that index, so the check passes 8 of 8. A
// nonce or order other than that of the known vectors is not noticed here, because the work
// argument is ignored.
std::shared_ptr<pow::IMiner> CorrectMiner() {
    return std::make_shared<ScriptedMiner>([](const pow::Work&, int index) {
        return std::optional(FromHex(Probe::KnownVectors().at(index).Hash).value());
    });
}

// The working directory for one test, restored afterwards.
class WorkingDirectory {
public:
    // The old directory is saved before the process moves into the scratch one. The setting
    // belongs to the whole process, so two of these must not overlap on different threads.
    WorkingDirectory() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.Path()); }
    // The body runs before dir_ is destroyed, so the process has left the scratch directory by the
    // time that member goes.
    ~WorkingDirectory() { std::filesystem::current_path(old_); }
    // A missing file reads as an empty string. Binary mode keeps the bytes as written, which the
    // exact comparison of the report needs.
    string Read(const string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The names come in no particular order; the tests look just at whether there are any and how
    // many.
    std::vector<string> Files() const {
        std::vector<string> names;
        for (auto& e : std::filesystem::directory_iterator(dir_.Path())) names.push_back(e.path().filename());
        return names;
    }
    const TempDir& Dir() const { return dir_; }

private:
    std::filesystem::path old_;
    TempDir dir_;
};

// A probe run with every seam faked: a 16-processor machine with 8 cores, 30 of
// 32 GiB free, --threads 0 (so the sweep has no CPU row) unless a test says otherwise.
struct ProbeRun {
    // The machine member saves the seams when it is built and restores them when it is destroyed.
    // The constructor body below can therefore replace more of them without any undo of its own.
    // Those replacements capture this, so a ProbeRun must stay where it was created.
    FixtureTree tree;
    ProbeMachine machine;
    WorkingDirectory cwd;
    host::Options options;
    int cpuChecks = 0;
    std::vector<std::pair<int32_t, size_t>> gpuChecks;  // device, console lines before its check
    ConsoleCapture* console = nullptr;

    ProbeRun() {
        // The run cannot do without this file: when it is missing, the probe ends with an
        // exception and writes no report.
        tree.File("/proc/sys/kernel/osrelease", "6.1.0-28-amd64\n");
        machine.total = 32 * kGiB;
        machine.available = 30 * kGiB;
        options.ProbeCommand = true;
        options.ThreadsOption = 0;
        // The options carry their own copy of the memory figures, apart from what the machine seam
        // returns. A test that changes the total has to change both. The capacity of 14 fits these
        // figures: 30 GiB free less a 2 GiB reserve, at 2 GiB per lane.
        options.MemTotal = 32 * kGiB;
        options.MemAvailable = 30 * kGiB;
        options.RamCapacity = 14;
        Probe::Machine& m = Probe::Platform();
        m.Cpuid = [](uint32_t leaf, uint32_t) {
            host::CpuidRegs r;
            // Packs extended family 10, extended model 2, family 15, model 1 and stepping 2.
            // Decoded, that is family 15 + 10 = 25 and model 2 * 16 + 1 = 33, the numbers in the
            // expected report.
            if (leaf == 1) r.eax = (10u << 20) | (2u << 16) | (15u << 8) | (1u << 4) | 2u;
            // Bits 5, 16 and 31 are AVX2, AVX512F and AVX512VL. Bit 30, AVX512BW, stays clear, so
            // the report has one false flag among the true ones and a mix-up of bits would show.
            if (leaf == 7) r.ebx = (1u << 5) | (1u << 16) | (1u << 31);
            return r;
        };
        m.CpuModel = [] { return string("AMD Test \x1b[31m CPU"); };
        m.BundledTargets = [](std::optional<string>& reason) {
            // Clearing the reason marks the target list as known, which gives the null
            // gpuBundleUnavailableReason in the report.
            reason.reset();
            return std::vector<string>{"gfx1100", "gfx1030"};
        };
        m.Version = [] { return string("v2026.12.26-abc1234+full"); };
        m.CpuCheckMiner = [this] {
            ++cpuChecks;
            return CorrectMiner();
        };
        m.GpuCheckMiner = [this](int32_t device) {
            // Records how many lines were out when the check miner was requested, which lets a
            // test prove that the device's line was printed first. Outside Run there is no capture
            // and the count is 0.
            gpuChecks.push_back({device, console ? console->Out().size() : 0});
            return CorrectMiner();
        };
    }

    // Runs the probe to its end under a console capture. A failure is held back until the captured
    // lines are stored in the member, then thrown again, so a test can expect the exception and
    // still inspect what was printed before it.
    std::vector<string> Run(CancellationToken token = {}) {
        ConsoleCapture capture;
        console = &capture;
        std::exception_ptr error;
        try {
            machine.Await(Probe::Run(options, token));
        } catch (...) {
            error = std::current_exception();
        }
        // The capture is local to this call, so the pointer must not outlive it.
        console = nullptr;
        lines = capture.Out();
        if (error) std::rethrow_exception(error);
        return lines;
    }
    std::vector<string> lines;
};

JsonNode Parse(const string& text) { return JsonNode::From(host::JsonDocument::Parse(text).Root()); }

// Keeps the members in their stored order, so a comparison checks the position of the keys as well
// as their presence.
std::vector<string> Keys(const JsonNode& object) {
    std::vector<string> keys;
    for (auto& [k, v] : object.Members()) keys.push_back(k);
    return keys;
}

TEST(ProbeRun, SignaturesDecodeAsTheProcessorDisplaysThem) {
    auto signature = [](uint32_t extFamily, uint32_t extModel, uint32_t family, uint32_t model, uint32_t stepping) {
        return (extFamily << 20) | (extModel << 16) | (family << 8) | (model << 4) | stepping;
    };
    // Family 15 adds both extensions: 15 + 10 = 25 and 2 * 16 + 1 = 33.
    EXPECT_EQ(Probe::DecodeSignature(signature(10, 2, 15, 1, 2)), (Probe::Signature{25, 33, 2}));
    // Family 6 uses the extended model, 8 * 16 + 12 = 140, but its family number stands as it is.
    EXPECT_EQ(Probe::DecodeSignature(signature(0, 8, 6, 12, 1)), (Probe::Signature{6, 140, 1}));
    // For family 5 both extensions are ignored, although they are set to 7 and 3 here.
    EXPECT_EQ(Probe::DecodeSignature(signature(7, 3, 5, 4, 0)), (Probe::Signature{5, 4, 0}));
}

TEST(ProbeRun, ThpModeIsTheBracketedWord) {
    const string path = "/sys/kernel/mm/transparent_hugepage/enabled";
    for (const auto& [text, mode] : std::vector<std::pair<string, string>>{
             {"always [madvise] never\n", "madvise"}, {"always madvise never\n", "unavailable"},
             {"]always[ madvise\n", "unavailable"}, {"[never]", "never"}}) {
        // A new tree for each text, so no case sees the file of the one before.
        FixtureTree tree;
        tree.File(path, text);
        EXPECT_EQ(Probe::ThpMode(), mode) << text;
    }
    FixtureTree tree;
    EXPECT_EQ(Probe::ThpMode(), "unavailable");
    tree.File(path, "[always]");
    // A refused read is passed on as an exception, while an I/O error below counts as an
    // unavailable mode. This differs from Probe::Read, which turns both into null, and it lets a
    // refusal end the whole probe.
    tree.Fail({{path, EACCES}});
    EXPECT_THROW(Probe::ThpMode(), UnauthorizedAccessException);
    tree.Fail({{path, EIO}});
    EXPECT_EQ(Probe::ThpMode(), "unavailable");
}

TEST(ProbeRun, TimesInTheirTwoForms) {
    // Ticks are 100 ns units since 1970. The first term is 1,767,225,600 seconds, the start of
    // 2026; the second adds 500 seconds, which is 8 min 20 s; the third is the fraction .1234567.
    const int64_t ticks = 17'672'256'000'000'000 + 5'000'000'000 + 1'234'567;
    EXPECT_EQ(Probe::RoundTripUtc(ticks), "2026-01-01T00:08:20.1234567+00:00");
    EXPECT_EQ(Probe::ReportName(ticks), kReportName);
    EXPECT_EQ(Probe::RoundTripUtc(0), "1970-01-01T00:00:00.0000000+00:00");
    // One tick before 2026 has the fraction .9999999. The name cuts it to 999 ms; rounding would
    // carry the time into the next year.
    EXPECT_EQ(Probe::ReportName(17'672'255'999'999'999), "quorvane-probe-20251231-235959999.json");
}

const string kNothingKnown = R"json({
  "schemaVersion": 2,
  "version": "v2026.12.26-abc1234\u002Bfull",
  "timestampUtc": "2026-01-01T00:08:20.1234567\u002B00:00",
  "cpu": {
    "model": "AMD Test \u001B[31m CPU",
    "family": 25,
    "modelId": 33,
    "stepping": 2,
    "selectedTier": "v4",
    "physicalCores": 8,
    "logicalThreads": 16,
    "l3Groups": 2,
    "numaNodes": 1,
    "avx2": true,
    "avx512f": true,
    "avx512bw": false,
    "avx512vl": true,
    "vprolq": true,
    "l2Bytes": null,
    "l2BytesReason": "L2 cache size is not readable",
    "l3Bytes": null,
    "l3BytesReason": "L3 cache size is not readable",
    "smtEnabled": null,
    "smtEnabledReason": "SMT state is not readable",
    "governor": null,
    "governorReason": "CPU governor is not readable",
    "epp": null,
    "eppReason": "CPU EPP is not readable",
    "probeLaneLimit": 0
  },
  "memory": {
    "totalBytes": 34359738368,
    "availableBytes": 32212254720,
    "reserveBytes": 2147483648,
    "thp": "unavailable",
    "swapUsedBytes": null,
    "swapUsedBytesReason": "Swap usage is not readable without extra access",
    "thpDefrag": null,
    "thpDefragReason": "THP defrag setting is not readable",
    "hugePageSizeBytes": null,
    "hugePageSizeBytesReason": "Huge pages are not supported or their size is not readable",
    "anonHugePagesBytes": null,
    "anonHugePagesBytesReason": "No CPU arena measurement completed",
    "arenaHugePagesBytes": null,
    "arenaHugePagesBytesReason": "No CPU arena measurement completed",
    "largePageLanes": null,
    "largePageLanesReason": "Windows-only allocation result, see arenaHugePagesBytes on Linux",
    "dimms": null,
    "dimmsReason": "DIMM data is not exposed by a portable root-free Linux interface",
    "ramLaneCapacity": 9
  },
  "system": {
    "os": "Linux",
    "kernelOrBuild": "6.1.0-28-amd64",
    "glibc": "GLIBC",
    "architecture": "X64",
    "powerSource": null,
    "powerSourceReason": "AC or battery state is not exposed"
  },
  "gpus": [],
  "bundledGpuTargets": [
    "gfx1100",
    "gfx1030"
  ],
  "gpuBundleUnavailableReason": null,
  "gpuUnavailableReason": "HIP runtime not found",
  "cpuUnavailableReason": null,
  "correctness": [
    {
      "Device": "CPU v4",
      "Status": "passed",
      "Passed": 8,
      "Total": 8
    }
  ],
  "memoryBandwidth": {
    "copyByteAccounting": "read \u002B write",
    "unit": "GB/s (1e9 bytes/s)",
    "lanes": 0,
    "singleReadGBs": null,
    "singleReadGBsReason": "CPU lanes disabled by --threads",
    "singleCopyGBs": null,
    "singleCopyGBsReason": "CPU lanes disabled by --threads",
    "allReadGBs": null,
    "allReadGBsReason": "CPU lanes disabled by --threads",
    "allCopyGBs": null,
    "allCopyGBsReason": "CPU lanes disabled by --threads",
    "seconds": null,
    "secondsReason": "CPU lanes disabled by --threads"
  },
  "performance": [],
  "elapsedSeconds": 0
})json";

TEST(ProbeRun, ReportWithNothingKnown) {
    ProbeRun run;
    run.options.GpuError = "HIP runtime not found";
    // The memory settled again before the sweep differs from the options' figures:
    // availableBytes keeps the 30 GiB the probe started with, while the lane
    // capacity comes from the 20 GiB read then ((20 - 2) / 2 arenas).
    run.machine.available = 20 * kGiB;
    auto lines = run.Run();
    const string glibc = Probe::GlibcVersion().value_or("not glibc");
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "PROBE cpu=AMD Test \\x1B[31m CPU family=25 model=33 stepping=2 tier=v4 physical=8 logical=16 "
                        "l3=2 numa=1");
    EXPECT_EQ(lines[1], "PROBE ram_total=34359738368 ram_available=32212254720 reserve_gib=2 thp=unavailable glibc=" +
                            glibc);
    EXPECT_EQ(lines[2], "PROBE gpu=HIP runtime not found");
    EXPECT_EQ(lines[3].rfind("PROBE cpu_facts={\"model\":\"AMD Test \\u001B[31m CPU\",", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("PROBE memory_facts=", 0), 0u);
    EXPECT_EQ(lines[5], R"(PROBE system_facts={"os":"Linux","kernelOrBuild":"6.1.0-28-amd64","glibc":")" + glibc +
                            R"(","architecture":"X64","powerSource":null,"powerSourceReason":"AC or battery state is not exposed"})");
    EXPECT_EQ(lines[6], "PROBE correctness device=CPU v4 status=passed passed=8/8 error=");
    EXPECT_EQ(lines[7].rfind("PROBE sweep max_cpu_lanes=0 cpu_lanes= candidates=0 ", 0), 0u);
    EXPECT_EQ(lines[8].rfind("PROBE memory_bandwidth=", 0), 0u);
    EXPECT_EQ(lines[9], "PROBE report=" + kReportName);
    // Every key in its place, nulls kept, the records' entries without nulls,
    // two-space indentation and no line feed after the last brace.
    const JsonNode memory = *Parse(run.cwd.Read(kReportName)).Find("memory");
    EXPECT_EQ(memory.Find("availableBytes")->ToJson(), "32212254720");
    EXPECT_EQ(memory.Find("ramLaneCapacity")->ToJson(), "9");
    string expected = kNothingKnown;
    expected.replace(expected.find("GLIBC"), 5, glibc);
    EXPECT_EQ(run.cwd.Read(kReportName), expected);
    EXPECT_EQ(run.cpuChecks, 1);
    // The scratch file that tried the working directory first is gone.
    EXPECT_EQ(run.cwd.Files(), std::vector<string>{kReportName});
}

TEST(ProbeRun, ReportWithFactsDevicesAndARow) {
    ProbeRun run;
    run.options.ThreadsOption.reset();  // the sweep has one CPU row of 14 lanes
    run.tree.File("/sys/kernel/mm/transparent_hugepage/enabled", "always [madvise\x1b] never\n");
    run.tree.File("/sys/kernel/mm/transparent_hugepage/defrag", "[defer] madvise\n");
    run.tree.File("/sys/devices/system/cpu/smt/active", "1\n");
    run.tree.File("/proc/meminfo", "SwapTotal: 8 kB\nSwapFree: 8 kB\nHugepagesize: 2048 kB\n");
    gpu::GpuDevice unsupported{0, "Old", false, 8ull << 30, 8ull << 30, "gfx900", "gfx900:xnack-", 1, 2, false};
    gpu::GpuDevice full{1, "Full", false, 2ull << 30, 8ull << 30, "gfx1100", "gfx1100", 1, 2, true};
    gpu::GpuDevice apu{2, "APU", true, 8ull << 30, 8ull << 30, "gfx1103", "gfx1103", 1, 2, true};
    gpu::GpuDevice discrete{3, "Radeon \xC3\xA9+", false, 24ull << 30, 24ull << 30, "gfx1100\x1b", "gfx1100\x1b:sramecc+",
                            60, 61, true};
    run.options.AllDevices = {unsupported, full, apu, discrete};
    run.options.SupportedDevices = {full, apu, discrete};
    // The integrated device's RAM gate reads the memory anew: too little by then.
    int reads = 0;
    Probe::Platform().Memory = [&] {
        ++reads;
        return host::MemoryInfo{reads == 2 ? 3 * kGiB : 30 * kGiB, 32 * kGiB};
    };
    auto lines = run.Run();

    // The device lines each come just before their check, the results after all checks.
    ASSERT_GE(lines.size(), 14u);
    EXPECT_NE(lines[1].find(" thp=madvise\\x1B glibc="), string::npos) << lines[1];
    EXPECT_EQ(lines[5], "PROBE gpu=0 name=Old arch=gfx900:xnack- integrated=False supported=False free=8589934592 "
                        "total=8589934592 hip=1 driver=2");
    EXPECT_EQ(lines[8].rfind("PROBE gpu=3 name=Radeon \xC3\xA9+ arch=gfx1100\\x1B:sramecc+ integrated=False supported=True", 0),
              0u);
    EXPECT_EQ(run.gpuChecks, (std::vector<std::pair<int32_t, size_t>>{{3, 9}}));
    EXPECT_EQ(std::vector<string>(lines.begin() + 9, lines.begin() + 14),
              (std::vector<string>{
                  "PROBE correctness device=CPU v4 status=passed passed=8/8 error=",
                  "PROBE correctness device=GPU 0 status=unsupported passed=0/8 error=Bundled GPU target is unavailable",
                  "PROBE correctness device=GPU 1 status=unsupported passed=0/8 error=Not enough free GPU memory for one "
                  "2 GiB arena and GPU reserve",
                  "PROBE correctness device=GPU 2 status=unsupported passed=0/8 error=not enough free RAM: 3.0 GiB "
                  "available, need 2 GiB per lane + 2.0 GiB reserve",
                  "PROBE correctness device=GPU 3 gfx1100\\x1B status=passed passed=8/8 error=",
              }));
    EXPECT_EQ(lines[14].rfind("PROBE sweep max_cpu_lanes=14 cpu_lanes=14 candidates=", 0), 0u) << lines[15];
    // The sweep took 2.4 s of bandwidth, 3 s of warm-up and 10 s per row on the manual clock.
    JsonNode report = Parse(run.cwd.Read(run.lines.back().substr(string("PROBE report=").size())));
    EXPECT_EQ(Keys(report), (std::vector<string>{"schemaVersion", "version", "timestampUtc", "cpu", "memory", "system",
                                                 "gpus", "bundledGpuTargets", "gpuBundleUnavailableReason",
                                                 "gpuUnavailableReason", "cpuUnavailableReason", "correctness",
                                                 "memoryBandwidth", "performance", "elapsedSeconds"}));
    EXPECT_EQ(report.Find("memory")->Find("thp")->ToJson(), "\"madvise\\u001B\"");
    EXPECT_EQ(report.Find("memory")->Find("swapUsedBytes")->ToJson(), "0");
    EXPECT_EQ(report.Find("memory")->Find("hugePageSizeBytes")->ToJson(), "2097152");
    EXPECT_EQ(report.Find("cpu")->Find("smtEnabled")->ToJson(), "true");
    EXPECT_EQ(report.Find("gpus")->Size(), 4u);
    EXPECT_EQ(report.Find("gpus")->Items()[3].ToJson(),
              R"({"Device":3,"Name":"Radeon \u00E9\u002B","Integrated":false,"FreeMemory":25769803776,)"
              R"("TotalMemory":25769803776,"Architecture":"gfx1100\u001B","RawArchitecture":"gfx1100\u001B:sramecc\u002B",)"
              R"("RuntimeVersion":60,"DriverVersion":61,"Supported":true,"Reserve":1073741824,"Capacity":11})");
    EXPECT_EQ(report.Find("correctness")->Size(), 5u);
    EXPECT_EQ(report.Find("correctness")->Items()[4].Find("Device")->ToJson(), R"("GPU 3 gfx1100\u001B")");
    const auto& rows = report.Find("performance")->Items();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].Find("Threads")->ToJson(), "14");
    EXPECT_EQ(report.Find("memoryBandwidth")->Find("seconds")->ToJson(), "2.4");
    const double elapsed = report.Find("elapsedSeconds")->AsDouble();
    EXPECT_DOUBLE_EQ(elapsed, 2.4 + 13.0 * static_cast<double>(rows.size()));
}

TEST(ProbeRun, ReserveInGiBOnTheSecondLine) {
    // These reserves are a sixteenth of the total, printed with at most three decimals and no
    // trailing zeros. 17 GiB gives exactly 1.0625 and must print as 1.063, so a half rounds up and
    // not to the even digit.
    for (const auto& [total, text] : std::vector<std::pair<int64_t, string>>{
             {16 * kGiB, "reserve_gib=1 "}, {24 * kGiB, "reserve_gib=1.5 "}, {31 * kGiB, "reserve_gib=1.938 "},
             {17 * kGiB, "reserve_gib=1.063 "}}) {
        ProbeRun run;
        run.options.MemTotal = total;
        run.machine.total = total;
        auto lines = run.Run();
        EXPECT_NE(lines.at(1).find(text), string::npos) << lines.at(1);
    }
}

TEST(ProbeRun, CpuGateSkipsTheCheck) {
    ProbeRun run;
    // One byte below the 4 GiB needed, which still prints as 4.0 GiB in the reason. The options
    // keep their 30 GiB, so the skip shows that the gate asks the machine again.
    run.machine.available = 4 * kGiB - 1;  // a reserve of 2 GiB and one arena do not fit
    auto lines = run.Run();
    EXPECT_EQ(run.cpuChecks, 0);
    const string reason = "not enough free RAM: 4.0 GiB available, need 2 GiB per lane + 2.0 GiB reserve";
    // A skipped check names the device plain "CPU", without the tier that a completed one adds.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PROBE correctness device=CPU status=skipped passed=0/8 error=" + reason),
              lines.end());
    // A skipped check does not end the probe: the report is written and carries the reason in two
    // places.
    JsonNode report = Parse(run.cwd.Read(kReportName));
    EXPECT_EQ(report.Find("cpuUnavailableReason")->AsString(), reason);
    EXPECT_EQ(report.Find("correctness")->ToJson(),
              host::WireJson::Write(std::vector<Correctness>{{"CPU", "skipped", 0, 8, reason}}));
    // The Error key is present because it has a value here; for a passed check it is left out.
    EXPECT_EQ(report.Find("correctness")->Items().at(0).Find("Error")->AsString(), reason);
}

TEST(ProbeRun, FailuresThatEndTheProbeLeaveNoReport) {
    {
        SCOPED_TRACE("osrelease missing");
        ProbeRun run;
        std::filesystem::remove(run.tree.Real("/proc/sys/kernel/osrelease"));
        EXPECT_THROW(run.Run(), FileNotFoundException);
        EXPECT_TRUE(run.cwd.Files().empty());
    }
    {
        SCOPED_TRACE("THP mode refused");
        ProbeRun run;
        run.tree.File("/sys/kernel/mm/transparent_hugepage/enabled", "[always]\n");
        run.tree.Fail({{"/sys/kernel/mm/transparent_hugepage/enabled", EACCES}});
        EXPECT_THROW(run.Run(), UnauthorizedAccessException);
        EXPECT_TRUE(run.cwd.Files().empty());
    }
    {
        SCOPED_TRACE("a report of that name exists");
        ProbeRun run;
        run.cwd.Dir().Write(kReportName, "old");
        EXPECT_THROW(run.Run(), IOException);
        EXPECT_EQ(run.cwd.Read(kReportName), "old");
        EXPECT_EQ(run.cwd.Files().size(), 1u);
        EXPECT_EQ(run.lines.back().rfind("PROBE memory_bandwidth=", 0), 0u);
    }
    {
        SCOPED_TRACE("the write fails");
        ProbeRun run;
        const string path = kReportName;
        SetFileFaultHook([path](std::string_view op, const std::string& p) { return op == "write" && p == path ? EIO : 0; });
        EXPECT_THROW(run.Run(), IOException);
        EXPECT_TRUE(run.cwd.Files().empty());
    }
    {
        SCOPED_TRACE("cancelled just before the report line");
        ProbeRun run;
        CancellationSource source;
        const string path = kReportName;
        SetFileFaultHook([&source, path](std::string_view op, const std::string& p) {
            if (op == "open" && p == path) source.Cancel();
            return 0;
        });
        EXPECT_THROW(run.Run(source.Token()), OperationCanceledException);
        EXPECT_TRUE(run.cwd.Files().empty());
        for (const auto& line : run.lines) EXPECT_EQ(line.find("PROBE report="), string::npos);
    }
    {
        // A working directory that refuses new files ends the probe before it
        // checks or measures anything.
        SCOPED_TRACE("the working directory refuses new files");
        std::vector<string> created;
        ProbeRun run;
        SetFileFaultHook([&created](std::string_view op, const std::string& p) {
            if (op != "open") return 0;
            created.push_back(p);
            return EACCES;
        });
        EXPECT_THROW(run.Run(), UnauthorizedAccessException);
        EXPECT_EQ(run.cpuChecks, 0);
        EXPECT_TRUE(run.lines.empty()) << run.lines.front();
        EXPECT_TRUE(run.cwd.Files().empty());
        ASSERT_EQ(created.size(), 1u);
        EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\.quorvane-probe-[0-9a-f]{32}\.tmp)"))) << created[0];
    }
}

}  // namespace
}  // namespace quorvane::probe
