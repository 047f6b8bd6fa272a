// Row telemetry over fixture trees and a manual clock: the clock sources, the
// package temperature inputs, the RAPL domains and the finished object.
#include "probe/telemetry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/probe/probe_fixture.hpp"

namespace quorvane::probe {
namespace {

using host::JsonNode;
using std::nullopt;
using std::string;
using testing::FixtureTree;
using testing::ManualClock;

const string kCpu = "/sys/devices/system/cpu/";

// The kernel gives this file in kHz, so "3000000" stands for 3000 MHz. A later call replaces the
// value, which is how a test changes the clock between samples.
void CurFreq(const FixtureTree& tree, int cpu, const string& khz) {
    tree.File(kCpu + "cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq", khz + "\n");
}

// A hwmon device in the device tree, reached through its /sys/class/hwmon link.
void Hwmon(const FixtureTree& tree, const string& id, const string& name,
           const std::vector<std::pair<string, string>>& sensors) {
    // For id hwmon0 and name k10temp this is /sys/devices/platform/k10temp.hwmon0/hwmon/hwmon0.
    string dir = "/sys/devices/platform/" + name + "." + id + "/hwmon/" + id;
    tree.File(dir + "/name", name + "\n");
    for (auto& [sensor, label] : sensors) {
        // An empty label writes no label file, so a test can have a sensor that only has an input.
        if (!label.empty()) tree.File(dir + "/" + sensor + "_label", label + "\n");
    }
    tree.Link(dir, "/sys/class/hwmon/" + id);
}

// Writes through the class link, so Hwmon must have made the device first. The value is in
// thousandths of a degree: "65125" is 65.125 °C.
void Temperature(const FixtureTree& tree, const string& id, const string& sensor, const string& milli) {
    tree.File("/sys/class/hwmon/" + id + "/" + sensor + "_input", milli + "\n");
}

const string kPowercap = "/sys/devices/virtual/powercap/intel-rapl";

// Sets a counter in microjoules. It writes to the device tree, so the new value shows through
// every link to the domain.
void Energy(const FixtureTree& tree, const string& domain, int64_t uj) {
    tree.File(kPowercap + "/" + domain + "/energy_uj", std::to_string(uj) + "\n");
}

// intel-rapl holding package intel-rapl:0 which holds its core intel-rapl:0:0,
// each also linked at the top of /sys/class/powercap as the kernel does.
void Rapl(const FixtureTree& tree, int64_t startUj, int64_t rangeUj) {
    tree.Dir(kPowercap);
    tree.File(kPowercap + "/enabled", "1\n");
    tree.File(kPowercap + "/intel-rapl:0/name", "package-0\n");
    tree.File(kPowercap + "/intel-rapl:0/max_energy_range_uj", std::to_string(rangeUj) + "\n");
    Energy(tree, "intel-rapl:0", startUj);
    // The core domain has a range and a counter of its own, so a search that ignored the name
    // would add it to the package.
    tree.File(kPowercap + "/intel-rapl:0/intel-rapl:0:0/name", "core\n");
    tree.File(kPowercap + "/intel-rapl:0/intel-rapl:0:0/max_energy_range_uj", "262143328850\n");
    tree.File(kPowercap + "/intel-rapl:0/intel-rapl:0:0/energy_uj", "5\n");
    // These links make the package reachable both as intel-rapl:0 and as intel-rapl/intel-rapl:0,
    // so a plain walk would meet it twice.
    tree.Link(kPowercap, "/sys/class/powercap/intel-rapl");
    tree.Link(kPowercap + "/intel-rapl:0", "/sys/class/powercap/intel-rapl:0");
    tree.Link(kPowercap + "/intel-rapl:0/intel-rapl:0:0", "/sys/class/powercap/intel-rapl:0:0");
}

// The null pieces carry no braces or outer commas, so the tests can join them or look for one
// alone.
const string kClockNull = R"("averageClockMHz":null,"averageClockMHzReason":"CPU clock is not readable")";
const string kTemperatureNull =
    R"("maxTemperatureC":null,"maxTemperatureCReason":"CPU package temperature is not readable without extra access")";
const string kPowerNull =
    R"("packagePowerWatts":null,"packagePowerWattsReason":"RAPL package energy counters are not readable without extra access")";
const string kLoadNull = R"("loadAverageBefore":null,"loadAverageBeforeReason":"System load average is not readable")";

TEST(ProbeTelemetry, NothingReadableGivesEveryReasonInOrder) {
    FixtureTree tree;
    ManualClock clock;
    Probe::RowTelemetry telemetry({"0:0", "0:1"}, clock);
    // Sampling with nothing to read must not throw; it only leaves the figures empty.
    telemetry.BeginMeasurement();
    telemetry.Sample();
    EXPECT_EQ(telemetry.Finish().ToJson(),
              "{" + kClockNull + "," + kTemperatureNull + "," + kPowerNull + "," + kLoadNull + "}");
    // The processor number is the part of the label after the colon.
    EXPECT_EQ(telemetry.Cpus(), (std::vector<string>{"0", "1"}));
}

TEST(ProbeTelemetry, EverythingKnownOnTheManualClock) {
    FixtureTree tree;
    tree.File("/proc/loadavg", "0.52 0.58 0.59 1/123 4567\n");
    CurFreq(tree, 0, "3000000");
    CurFreq(tree, 3, "2000000");
    Hwmon(tree, "hwmon0", "k10temp", {{"temp1", "Tctl"}, {"temp3", "Tccd1"}});
    Temperature(tree, "hwmon0", "temp1", "65125");
    Temperature(tree, "hwmon0", "temp3", "90000");
    Rapl(tree, 1'000'000, 262'143'328'850);
    ManualClock clock;
    Probe::RowTelemetry telemetry({"0:0", "0:3"}, clock);
    // The load average is taken in the constructor, before the row puts its own load on the
    // machine.
    EXPECT_EQ(telemetry.LoadAverageBefore(), 0.52);

    clock.AdvanceSeconds(30);  // warm-up, outside the window
    // BeginMeasurement reads the counter again, so the window starts from 2 J and not from the 1 J
    // seen at construction.
    Energy(tree, "intel-rapl:0", 2'000'000);
    telemetry.BeginMeasurement();
    clock.AdvanceSeconds(10);
    CurFreq(tree, 3, "5000000");
    // BeginMeasurement saw 65.125, this sample sees 70.5 and Finish sees 60, so the maximum is
    // 70.5. The 90 degrees of Tccd1 would exceed it if that sensor counted.
    Temperature(tree, "hwmon0", "temp1", "70500");
    telemetry.Sample();
    Temperature(tree, "hwmon0", "temp1", "60000");
    Energy(tree, "intel-rapl:0", 52'000'000);
    // Samples: (3000 + 2000) / 2, then (3000 + 5000) / 2 twice; 50 J over 10 s.
    EXPECT_EQ(telemetry.Finish().ToJson(),
              R"({"averageClockMHz":3500,"maxTemperatureC":70.5,"packagePowerWatts":5,"loadAverageBefore":0.52})");
}

TEST(ProbeTelemetry, ClockFallsBackToCpuinfoPerSample) {
    // Processor 2 is not in the rows below, and its 9999 would stand out in any average. The
    // "processors" entry must not pass for processor 3, whose real entry has to parse as 3 and
    // 3000 despite the further colons.
    const string cpuinfo =
        "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu MHz\t\t: 1000.000\n\n"
        "processor\t: 1\ncpu MHz\t\t: 2000.000\nflags\t\t: fpu\n\n"
        "processor\t: 2\ncpu MHz\t\t: 9999.000\n\n"
        "processors\t: 3\ncpu MHz\t\t: 9999.000\n\n"       // not a processor line
        "processor\t: 3: x\ncpu MHz\t\t: 3000.000: y\n";   // pieces end at a further ":"
    {
        SCOPED_TRACE("cpuinfo only");
        FixtureTree tree;
        tree.File("/proc/cpuinfo", cpuinfo);
        ManualClock clock;
        Probe::RowTelemetry telemetry({"0:0", "0:1", "0:3"}, clock);
        // Finish takes a sample itself, so a figure exists without BeginMeasurement: (1000 + 2000
        // + 3000) / 3.
        EXPECT_EQ(telemetry.Finish().Find("averageClockMHz")->ToJson(), "2000");
    }
    {
        SCOPED_TRACE("cpufreq first, cpuinfo when no cpufreq file reads");
        FixtureTree tree;
        tree.File("/proc/cpuinfo", cpuinfo);
        CurFreq(tree, 0, "4000000");  // cpu1 has no cpufreq file: no cpuinfo figure for it either
        ManualClock clock;
        Probe::RowTelemetry telemetry({"0:0", "0:1"}, clock);
        telemetry.BeginMeasurement();  // 4000
        // The only cpufreq file now fails, so this sample falls back to cpuinfo. The choice is
        // made anew for each sample, not once for the row.
        tree.Fail({{kCpu + "cpu0/cpufreq/scaling_cur_freq", EIO}});
        telemetry.Sample();  // (1000 + 2000) / 2
        JsonNode result = telemetry.Finish();  // 1500 again
        // The mean of the three samples: (4000 + 1500 + 1500) / 3.
        EXPECT_EQ(result.Find("averageClockMHz")->ToJson(), "2333.3333333333335");
        EXPECT_EQ(result.Find("averageClockMHzReason"), nullptr);
    }
    {
        SCOPED_TRACE("cpuinfo without the row's processors");
        FixtureTree tree;
        tree.File("/proc/cpuinfo", cpuinfo);
        ManualClock clock;
        Probe::RowTelemetry telemetry({"0:7"}, clock);
        // Position 1 is right after the opening brace, so the clock's null is the first entry.
        EXPECT_EQ(telemetry.Finish().ToJson().find(kClockNull), 1u);
    }
}

TEST(ProbeTelemetry, EveryLabelOfTheRowIsSampled) {
    FixtureTree tree;
    // Processors 0 to 3 run at 1000, 2000, 3000 and 4000 MHz, so a skipped or misread label
    // changes the average.
    for (int n = 0; n < 4; ++n) CurFreq(tree, n, std::to_string((n + 1) * 1000000));
    ManualClock clock;
    Probe::RowTelemetry all({"0:0", "0:1", "0:2", "0:3"}, clock);
    EXPECT_EQ(all.Finish().Find("averageClockMHz")->ToJson(), "2500");
    // Labels need be neither in order nor adjacent: processors 3 and 1 give (4000 + 2000) / 2.
    Probe::RowTelemetry two({"0:3", "0:1"}, clock);
    EXPECT_EQ(two.Finish().Find("averageClockMHz")->ToJson(), "3000");
}

// A sensor counts only when both its driver and its label fit. Every sensor that must be left out
// reads 95 degrees or more, hotter than the ones that count, so a wrong choice would show in the
// maximum.
TEST(ProbeTelemetry, OnlyPackageSensorsOfCpuDriversCount) {
    FixtureTree tree;
    Hwmon(tree, "hwmon0", "k10temp", {{"temp1", "Tctl"}, {"temp3", "Tccd1"}});
    Temperature(tree, "hwmon0", "temp1", "65125");
    Temperature(tree, "hwmon0", "temp3", "95000");
    Hwmon(tree, "hwmon1", "coretemp", {{"temp1", "Package id 0"}, {"temp2", "Core 0"}, {"temp3", ""}});
    Temperature(tree, "hwmon1", "temp1", "71000");
    Temperature(tree, "hwmon1", "temp2", "96000");
    Temperature(tree, "hwmon1", "temp3", "97000");  // no label file
    // The label fits but the driver is no CPU driver, so the sensor is left out.
    Hwmon(tree, "hwmon2", "acpitz", {{"temp1", "Tctl"}});
    Temperature(tree, "hwmon2", "temp1", "98000");
    Hwmon(tree, "hwmon3", "zenpower", {{"temp1", "Tdie"}});
    // The input is still listed, because the choice goes by driver and label; its unreadable value
    // just adds nothing to the maximum.
    Temperature(tree, "hwmon3", "temp1", "not a number");
    tree.File("/sys/class/hwmon/hwmon1/temp9_label", "Package id 1\n");  // a label without an input

    ManualClock clock;
    Probe::RowTelemetry telemetry({"0:0"}, clock);
    auto inputs = telemetry.TemperatureInputs();
    // The order of a directory listing is not fixed, so the paths are sorted before they are
    // compared.
    std::sort(inputs.begin(), inputs.end());
    EXPECT_EQ(inputs, (std::vector<string>{"/sys/class/hwmon/hwmon0/temp1_input", "/sys/class/hwmon/hwmon1/temp1_input",
                                           "/sys/class/hwmon/hwmon3/temp1_input"}));
    telemetry.BeginMeasurement();
    Temperature(tree, "hwmon0", "temp1", "72250");
    telemetry.Sample();
    Temperature(tree, "hwmon0", "temp1", "50000");
    // hwmon0 reads 65.125, 72.25 and 50 while hwmon1 stays at 71, so the peak comes from the
    // middle sample.
    EXPECT_EQ(telemetry.Finish().Find("maxTemperatureC")->ToJson(), "72.25");

    // BeginMeasurement forgets what the warm-up saw.
    Probe::RowTelemetry second({"0:0"}, clock);
    Temperature(tree, "hwmon0", "temp1", "99000");
    second.Sample();
    Temperature(tree, "hwmon0", "temp1", "50000");
    second.BeginMeasurement();
    // The 99 degrees were sampled before BeginMeasurement. After it hwmon0 reads 50, so the steady
    // 71 of hwmon1 is the maximum.
    EXPECT_EQ(second.Finish().Find("maxTemperatureC")->ToJson(), "71");
}

TEST(ProbeTelemetry, RaplPackagesAreFoundOnceAndNeedBothFiles) {
    FixtureTree tree;
    Rapl(tree, 1000, 262'143'328'850);
    // A second package whose range cannot be read is left out.
    tree.File(kPowercap + "/intel-rapl:1/name", "package-1\n");
    // This package has a name and a counter but no max_energy_range_uj file.
    Energy(tree, "intel-rapl:1", 7);
    tree.Link(kPowercap + "/intel-rapl:1", "/sys/class/powercap/intel-rapl:1");
    ManualClock clock;
    Probe::RowTelemetry telemetry({"0:0"}, clock);
    ASSERT_EQ(telemetry.RaplDomains().size(), 1u);
    const auto& domain = telemetry.RaplDomains()[0];
    // Either path leads to the same package, and which one is kept depends on the order of the
    // walk, so both are accepted.
    EXPECT_TRUE(domain.Path == "/sys/class/powercap/intel-rapl:0" ||
                domain.Path == "/sys/class/powercap/intel-rapl/intel-rapl:0")
        << domain.Path;
    // The constructor already reads the counter, so there is a start value even before
    // BeginMeasurement.
    EXPECT_EQ(domain.EnergyUj, 1000);
    EXPECT_EQ(domain.MaxEnergyRangeUj, 262'143'328'850);
}

TEST(ProbeTelemetry, PackagePowerOverTheWindow) {
    const int64_t range = 262'143'328'850;
    // One counter history and the watts expected of it. `atBegin` may be empty, but `atFinish` is
    // called without a check and must be set.
    struct Case {
        string name;
        int64_t start;
        int64_t rangeUj;
        std::function<void(FixtureTree&)> atBegin;  // before BeginMeasurement
        int64_t seconds;
        std::function<void(FixtureTree&)> atFinish;  // before Finish
        string watts;
    };
    // Plain is 20 J over 10 s. The wrapped counter has 1 J left to its range and then counts 4 J
    // more, so 5 J over 5 s give 1 W. With a range of 0 a lower end reading cannot be taken for a
    // wrap, so there is no figure. An end reading equal to the range still counts, 9 J over 9 s,
    // while one microjoule more does not. An empty window gives null instead of a division by
    // zero.
    for (const auto& c : std::vector<Case>{
             {"plain", 1'000'000, range, {}, 10, [](auto& t) { Energy(t, "intel-rapl:0", 21'000'000); }, "2"},
             {"wrapped", range - 1'000'000, range, {}, 5, [](auto& t) { Energy(t, "intel-rapl:0", 4'000'000); }, "1"},
             {"unreadable at begin keeps the start", 1'000'000, range,
              [](auto& t) {
                  // The result tells which start was used: from 1 J it is 2 J over 4 s, 0.5 W,
                  // while from 2 J it would be 0.25 W.
                  Energy(t, "intel-rapl:0", 2'000'000);  // what a readable counter would start from
                  // Both paths fail because the package may have been found under either one.
                  t.Fail({{"/sys/class/powercap/intel-rapl:0/energy_uj", EIO},
                          {"/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj", EIO}});
              },
              4,
              [](auto& t) {
                  // Clears the faults so that Finish can read the counter again.
                  SetFileFaultHook({});
                  Energy(t, "intel-rapl:0", 3'000'000);
              },
              "0.5"},
             {"unreadable at finish", 1'000'000, range, {}, 10,
              [](auto& t) {
                  // Without an end reading there is no difference to take, so the figure is null
                  // even though the start was sound.
                  t.Fail({{"/sys/class/powercap/intel-rapl:0/energy_uj", EACCES},
                          {"/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj", EACCES}});
              },
              "null"},
             {"a reset below the start with no range", 9'000'000, 0, {}, 10,
              [](auto& t) { Energy(t, "intel-rapl:0", 1'000'000); }, "null"},
             // Readings outside 0 to the range are corrupt, not a wrap.
             {"an end reading at the range", 1'000'000, 10'000'000, {}, 9,
              [](auto& t) { Energy(t, "intel-rapl:0", 10'000'000); }, "1"},
             {"an end reading above the range", 1'000'000, 10'000'000, {}, 9,
              [](auto& t) { Energy(t, "intel-rapl:0", 10'000'001); }, "null"},
             {"a negative start", -5, range, {}, 10, [](auto& t) { Energy(t, "intel-rapl:0", 3'000'000); }, "null"},
             {"a negative start at construction, a sound one at begin", -5, range,
              [](auto& t) { Energy(t, "intel-rapl:0", 1'000'000); }, 2,
              [](auto& t) { Energy(t, "intel-rapl:0", 3'000'000); }, "1"},
             {"a sound start at construction, a negative one at begin", 1'000'000, range,
              [](auto& t) { Energy(t, "intel-rapl:0", -1); }, 2,
              [](auto& t) { Energy(t, "intel-rapl:0", 3'000'000); }, "null"},
             {"an empty window", 1'000'000, range, {}, 0, [](auto& t) { Energy(t, "intel-rapl:0", 2'000'000); },
              "null"},
         }) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        Rapl(tree, c.start, c.rangeUj);
        ManualClock clock;
        Probe::RowTelemetry telemetry({"0:0"}, clock);
        // A long stretch before the window. If it counted, the plain case would spread its 20 J
        // over 70 s and miss the 2 W.
        clock.AdvanceSeconds(60);
        // Runs after construction and before BeginMeasurement. A readable but negative value here
        // replaces the sound start and loses the figure, unlike a read that fails, which keeps it.
        if (c.atBegin) c.atBegin(tree);
        telemetry.BeginMeasurement();
        clock.AdvanceSeconds(c.seconds);
        c.atFinish(tree);
        JsonNode result = telemetry.Finish();
        EXPECT_EQ(result.Find("packagePowerWatts")->ToJson(), c.watts);
        // The reason key is there exactly when the figure is null.
        EXPECT_EQ(result.Find("packagePowerWattsReason") != nullptr, c.watts == "null");
    }
}

// Without BeginMeasurement both the time and the start energies are those of the constructor.
TEST(ProbeTelemetry, PowerWithoutBeginMeasuresFromConstruction) {
    FixtureTree tree;
    Rapl(tree, 0, 262'143'328'850);
    tree.File(kPowercap + "/intel-rapl:1/name", "package-1\n");
    tree.File(kPowercap + "/intel-rapl:1/max_energy_range_uj", "1000000000\n");
    // A start other than zero shows that each package is measured from its own first reading:
    // 2'000'500 less 500 is 2 J.
    Energy(tree, "intel-rapl:1", 500);
    tree.Link(kPowercap + "/intel-rapl:1", "/sys/class/powercap/intel-rapl:1");
    ManualClock clock;
    Probe::RowTelemetry telemetry({"0:0"}, clock);
    // Both packages have a name, a counter and a range, so both count and their energies are
    // added.
    ASSERT_EQ(telemetry.RaplDomains().size(), 2u);
    clock.AdvanceSeconds(4);
    Energy(tree, "intel-rapl:0", 6'000'000);
    Energy(tree, "intel-rapl:1", 2'000'500);
    EXPECT_EQ(telemetry.Finish().Find("packagePowerWatts")->ToJson(), "2");  // 8 J over 4 s
}

TEST(ProbeTelemetry, LoadAverageIsTheFirstFigure) {
    // Only the first field matters. Text there gives null, even with good numbers after it, and so
    // does an empty file.
    for (const auto& [text, json] : std::vector<std::pair<string, string>>{
             {"1.25 0.5 0.1 2/300 99\n", "1.25"}, {"x 0.5 0.1\n", "null"}, {"", "null"}}) {
        FixtureTree tree;
        tree.File("/proc/loadavg", text);
        ManualClock clock;
        Probe::RowTelemetry telemetry({"0:0"}, clock);
        EXPECT_EQ(telemetry.Finish().Find("loadAverageBefore")->ToJson(), json) << text;
    }
}

}  // namespace
}  // namespace quorvane::probe
