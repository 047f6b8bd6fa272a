// Hardware facts over fixture trees: each fact's value and reason together,
// the three console lines, the arena facts and the RAM gate.
#include "probe/facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "host/memory.hpp"
#include "host/options.hpp"
#include "probe/readers.hpp"
#include "tests/probe/probe_fixture.hpp"

namespace quorvane::probe {
namespace {

using host::JsonNode;
using quorvane::testing::ConsoleCapture;
using std::nullopt;
using std::optional;
using std::string;
using testing::FixtureTree;

// Passed to each HardwareFacts call here. The fixtures lay out cpu0 and cpu1 to match its two
// entries, and the governor case adds a cpu2 whose value must stay out of the result.
const std::vector<string> kTwoCpus{"0:0", "0:1"};

// The document as the probe has it when the facts are gathered: its first
// keys, with the first keys of "cpu", "memory" and "system".
JsonNode FirstKeys() {
    // Key order matters. The line tests compare whole JSON strings, so the keys set here must stay
    // in step with kCpuFirst, kMemoryFirst and kSystemFirst, and the ten top-level keys with the
    // member count checked later.
    JsonNode doc = JsonNode::Object();
    doc.Set("schemaVersion", 2);
    doc.Set("version", "v2026.12.26-abc");
    doc.Set("timestampUtc", "2026-12-26T13:00:00.0000000+00:00");
    // Set hands back the stored node, so each section is filled in place. Each section is finished
    // before the next doc.Set, so no reference is used after the document has grown.
    JsonNode& cpu = doc.Set("cpu", JsonNode::Object());
    cpu.Set("model", "Test CPU");
    cpu.Set("family", 25u);
    cpu.Set("modelId", 33u);
    cpu.Set("stepping", 2u);
    cpu.Set("selectedTier", "v4");
    cpu.Set("physicalCores", 2);
    cpu.Set("logicalThreads", 2);
    cpu.Set("l3Groups", 1);
    cpu.Set("numaNodes", 1);
    for (const char* flag : {"avx2", "avx512f", "avx512bw", "avx512vl", "vprolq"}) cpu.Set(flag, true);
    JsonNode& memory = doc.Set("memory", JsonNode::Object());
    // 16 GiB in total, 8 GiB available and 1 GiB reserved, in bytes. The int64_t keeps the values
    // out of 32-bit range trouble.
    memory.Set("totalBytes", int64_t{17179869184});
    memory.Set("availableBytes", int64_t{8589934592});
    memory.Set("reserveBytes", int64_t{1073741824});
    memory.Set("thp", "madvise");
    JsonNode& system = doc.Set("system", JsonNode::Object());
    system.Set("os", "Linux");
    system.Set("kernelOrBuild", "6.1.0-test");
    system.Set("glibc", "2.36");
    system.Set("architecture", "X64");
    doc.Set("gpus", JsonNode::Array());
    doc.Set("bundledGpuTargets", JsonNode::Array());
    doc.Set("gpuBundleUnavailableReason", nullptr);
    doc.Set("gpuUnavailableReason", nullptr);
    return doc;
}

// Lays out one cache directory of one processor. The index only names the directory, while the
// level is file content, so a case can put any level at any index. Size is text because its suffix
// is part of what is tested.
void Cache(const FixtureTree& tree, int cpu, int index, const string& level, const string& size,
           const string& shared) {
    string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index);
    tree.File(dir + "/level", level + "\n");
    tree.File(dir + "/size", size + "\n");
    tree.File(dir + "/shared_cpu_list", shared + "\n");
}

// The map holds file names and their contents without the newline. A file left out of the map does
// not exist for the reader, which is how a supply without a "type" is made.
void Supply(const FixtureTree& tree, const string& name, std::map<string, string> files) {
    // Class entries are links into the device tree.
    string device = "/sys/devices/platform/" + name;
    // Needed only for an empty map, since File makes its parent directories itself. With it the
    // link below always points at a real directory.
    tree.Dir(device);
    for (auto& [file, text] : files) tree.File(device + "/" + file, text + "\n");
    tree.Link(device, "/sys/class/power_supply/" + name);
}

TEST(ProbeFacts, EachFactHasItsValueOrItsReason) {
    struct Case {
        string name;
        std::function<void(FixtureTree&)> lay;
        string section, key, value;
        optional<string> reason;
    };
    const string swapReason = "Swap usage is not readable without extra access";
    const string hugeReason = "Huge pages are not supported or their size is not readable";
    const string l2Reason = "L2 cache size is not readable";
    const string powerReason = "AC or battery state is not exposed";
    const string thp = "/sys/kernel/mm/transparent_hugepage/";
    const string cpus = "/sys/devices/system/cpu/";
    std::vector<Case> cases{
        {"swap without SwapFree", [](auto& t) { t.File("/proc/meminfo", "SwapTotal: 8 kB\n"); },
         "memory", "swapUsedBytes", "null", swapReason},
        {"swap all free", [](auto& t) { t.File("/proc/meminfo", "SwapTotal: 8 kB\nSwapFree: 8 kB\n"); },
         "memory", "swapUsedBytes", "0", nullopt},
        {"swap used", [](auto& t) { t.File("/proc/meminfo", "SwapFree:  4 kB\nSwapTotal: 10 kB\n"); },
         "memory", "swapUsedBytes", "6144", nullopt},
        {"swap free above swap total",
         [](auto& t) { t.File("/proc/meminfo", "SwapTotal: 4 kB\nSwapFree: 8 kB\n"); }, "memory", "swapUsedBytes",
         "null", swapReason},
        {"swap total negative", [](auto& t) { t.File("/proc/meminfo", "SwapTotal: -8 kB\nSwapFree: -16 kB\n"); },
         "memory", "swapUsedBytes", "null", swapReason},
        {"swap total without a number", [](auto& t) { t.File("/proc/meminfo", "SwapTotal:\nSwapFree: 0 kB\n"); },
         "memory", "swapUsedBytes", "null", swapReason},
        {"huge page size 0 is not replaced",
         [&](auto& t) {
             t.File(thp + "hpage_pmd_size", "0\n");
             t.File("/proc/meminfo", "Hugepagesize: 2048 kB\n");
         },
         "memory", "hugePageSizeBytes", "null", hugeReason},
        {"huge page size unreadable falls back to meminfo",
         [&](auto& t) {
             t.File(thp + "hpage_pmd_size", "2097152\n");
             t.File("/proc/meminfo", "Hugepagesize:    2048 kB\n");
             t.Fail({{thp + "hpage_pmd_size", EACCES}});
         },
         "memory", "hugePageSizeBytes", "2097152", nullopt},
        {"huge page size negative is not replaced",
         [&](auto& t) {
             t.File(thp + "hpage_pmd_size", "-2097152\n");
             t.File("/proc/meminfo", "Hugepagesize:    2048 kB\n");
         },
         "memory", "hugePageSizeBytes", "null", hugeReason},
        {"huge page size from sysfs", [&](auto& t) { t.File(thp + "hpage_pmd_size", "1073741824\n"); },
         "memory", "hugePageSizeBytes", "1073741824", nullopt},
        {"huge page size nowhere", [&](auto& t) { t.File(thp + "hpage_pmd_size", "x\n"); },
         "memory", "hugePageSizeBytes", "null", hugeReason},
        {"defrag with brackets", [&](auto& t) { t.File(thp + "defrag", "always defer [madvise] never\n"); },
         "memory", "thpDefrag", "\"madvise\"", nullopt},
        {"defrag without brackets", [&](auto& t) { t.File(thp + "defrag", "always defer madvise never\n"); },
         "memory", "thpDefrag", "null", "THP defrag setting is not readable"},
        {"smt off", [&](auto& t) { t.File(cpus + "smt/active", "0\n"); }, "cpu", "smtEnabled", "false", nullopt},
        {"smt on", [&](auto& t) { t.File(cpus + "smt/active", "1\n"); }, "cpu", "smtEnabled", "true", nullopt},
        {"smt missing", [](auto&) {}, "cpu", "smtEnabled", "null", "SMT state is not readable"},
        {"governor over two cpus",
         [&](auto& t) {
             t.File(cpus + "cpu0/cpufreq/scaling_governor", "performance\n");
             t.File(cpus + "cpu1/cpufreq/scaling_governor", "powersave\n");
             t.File(cpus + "cpu2/cpufreq/scaling_governor", "schedutil\n");  // not a usable processor
         },
         "cpu", "governor", "\"performance,powersave\"", nullopt},
        {"governor over none", [](auto&) {}, "cpu", "governor", "null", "CPU governor is not readable"},
        {"epp of one cpu",
         [&](auto& t) { t.File(cpus + "cpu1/cpufreq/energy_performance_preference", "balance_performance\n"); },
         "cpu", "epp", "\"balance_performance\"", nullopt},
        {"epp over none", [](auto&) {}, "cpu", "epp", "null", "CPU EPP is not readable"},
        {"l3 shared by two cpus counted once",
         [](auto& t) {
             Cache(t, 0, 3, "3", "32768K", "0-1");
             Cache(t, 1, 3, "3", "32768K", "0-1");
         },
         "cpu", "l3Bytes", "33554432", nullopt},
        {"l2 per cpu added up, K and M",
         [](auto& t) {
             Cache(t, 0, 0, "1", "48K", "0");
             Cache(t, 0, 2, "2", "32K", "0");
             Cache(t, 1, 2, "2", "1M", "1");
         },
         "cpu", "l2Bytes", "1081344", nullopt},
        {"l2 in bytes, 12G skipped",
         [](auto& t) {
             Cache(t, 0, 2, "2", "512", "0");
             Cache(t, 1, 2, "2", "12G", "1");
         },
         "cpu", "l2Bytes", "512", nullopt},
        {"l2 with a negative size skips only that directory",
         [](auto& t) {
             Cache(t, 0, 2, "2", "512K", "0");
             Cache(t, 1, 2, "2", "-1024K", "1");
             Cache(t, 1, 4, "2", "1M", "1-2");
         },
         "cpu", "l2Bytes", "1572864", nullopt},
        {"l3 of a later directory replaces an earlier one of the same sharing",
         [](auto& t) {
             Cache(t, 0, 3, "3", "16M", "0-1");
             Cache(t, 1, 3, "3", "32M", "0-1");
         },
         "cpu", "l3Bytes", "33554432", nullopt},
        {"l2 with an unreadable sharing list",
         [&](auto& t) {
             Cache(t, 0, 2, "2", "1M", "0");
             t.Fail({{cpus + "cpu0/cache/index2/shared_cpu_list", EIO}});
         },
         "cpu", "l2Bytes", "null", l2Reason},
        {"l2 of other levels only", [](auto& t) { Cache(t, 0, 1, "1", "32K", "0"); }, "cpu", "l2Bytes", "null",
         l2Reason},
        {"mains online with a charging battery",
         [](auto& t) {
             Supply(t, "AC", {{"online", "1"}, {"type", "Mains"}});
             Supply(t, "BAT0", {{"type", "Battery"}, {"status", "Charging"}});
         },
         "system", "powerSource", "\"AC\"", nullopt},
        {"a discharging battery alone",
         [](auto& t) { Supply(t, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}}); },
         "system", "powerSource", "\"battery\"", nullopt},
        {"mains offline and a discharging peripheral battery",
         [](auto& t) {
             Supply(t, "AC", {{"online", "0"}, {"type", "Mains"}});
             Supply(t, "hid-mouse-battery", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}});
         },
         "system", "powerSource", "\"battery\"", nullopt},
        {"a full battery", [](auto& t) { Supply(t, "BAT1", {{"type", "Battery"}, {"status", "Full"}}); },
         "system", "powerSource", "\"AC\"", nullopt},
        {"a battery not charging",
         [](auto& t) { Supply(t, "BAT0", {{"type", "Battery"}, {"status", "Not charging"}}); },
         "system", "powerSource", "null", powerReason},
        {"no supplies", [](auto&) {}, "system", "powerSource", "null", powerReason},
        {"supplies refused",
         [](auto& t) {
             Supply(t, "AC", {{"online", "1"}});
             t.Fail({{"/sys/class/power_supply", EACCES}}, "list");
         },
         "system", "powerSource", "null", powerReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        c.lay(tree);
        ConsoleCapture console;
        JsonNode doc = FirstKeys();
        Probe::HardwareFacts(doc, kTwoCpus);
        const JsonNode& section = *doc.Find(c.section);
        ASSERT_NE(section.Find(c.key), nullptr);
        EXPECT_EQ(section.Find(c.key)->ToJson(), c.value);
        const JsonNode* reason = section.Find(c.key + "Reason");
        if (c.reason) {
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(reason->AsString(), *c.reason);
        } else {
            EXPECT_EQ(reason, nullptr);
        }
        EXPECT_EQ(console.Out().size(), 3u);
    }
}

// A JSON fragment without braces, to be placed in front of the gathered facts. It must match what
// FirstKeys puts under "cpu" character by character, and the two fragments after it do the same
// for "memory" and "system".
const string kCpuFirst =
    R"("model":"Test CPU","family":25,"modelId":33,"stepping":2,"selectedTier":"v4","physicalCores":2,)"
    R"("logicalThreads":2,"l3Groups":1,"numaNodes":1,"avx2":true,"avx512f":true,"avx512bw":true,)"
    R"("avx512vl":true,"vprolq":true)";
const string kMemoryFirst =
    R"("totalBytes":17179869184,"availableBytes":8589934592,"reserveBytes":1073741824,"thp":"madvise")";
const string kSystemFirst = R"("os":"Linux","kernelOrBuild":"6.1.0-test","glibc":"2.36","architecture":"X64")";
// The memory keys that come out the same in both line tests, whatever the fixture holds. The first
// two are placeholders until ArenaFacts replaces them, which is why their reason speaks of a
// measurement not completed.
const string kMemoryTail =
    R"("anonHugePagesBytes":null,"anonHugePagesBytesReason":"No CPU arena measurement completed",)"
    R"("arenaHugePagesBytes":null,"arenaHugePagesBytesReason":"No CPU arena measurement completed",)"
    R"("largePageLanes":null,"largePageLanesReason":"Windows-only allocation result, see arenaHugePagesBytes on Linux",)"
    R"("dimms":null,"dimmsReason":"DIMM data is not exposed by a portable root-free Linux interface")";

// The tree is empty, so each gathered fact takes its null and reason form, and the exact order of
// all keys is pinned.
TEST(ProbeFacts, LinesWhenNothingIsKnown) {
    FixtureTree tree;
    ConsoleCapture console;
    JsonNode doc = FirstKeys();
    Probe::HardwareFacts(doc, kTwoCpus);
    std::vector<string> expected{
        "PROBE cpu_facts={" + kCpuFirst +
            R"(,"l2Bytes":null,"l2BytesReason":"L2 cache size is not readable",)"
            R"("l3Bytes":null,"l3BytesReason":"L3 cache size is not readable",)"
            R"("smtEnabled":null,"smtEnabledReason":"SMT state is not readable",)"
            R"("governor":null,"governorReason":"CPU governor is not readable",)"
            R"("epp":null,"eppReason":"CPU EPP is not readable"})",
        "PROBE memory_facts={" + kMemoryFirst +
            R"(,"swapUsedBytes":null,"swapUsedBytesReason":"Swap usage is not readable without extra access",)"
            R"("thpDefrag":null,"thpDefragReason":"THP defrag setting is not readable",)"
            R"("hugePageSizeBytes":null,"hugePageSizeBytesReason":"Huge pages are not supported or their size is not readable",)" +
            kMemoryTail + "}",
        "PROBE system_facts={" + kSystemFirst +
            R"(,"powerSource":null,"powerSourceReason":"AC or battery state is not exposed"})",
    };
    EXPECT_EQ(console.Out(), expected);
    // The document holds what the lines show, in the same places.
    EXPECT_EQ("PROBE memory_facts=" + doc.Find("memory")->ToJson(), expected[1]);
    // The same ten keys that FirstKeys set: the facts go into the existing sections and add
    // nothing at the top level.
    EXPECT_EQ(doc.Members().size(), 10u);
}

TEST(ProbeFacts, LinesWhenEverythingIsKnown) {
    FixtureTree tree;
    // Swap used is (8 - 4) kB = 4096 bytes. The huge page size here is 4 kB on purpose different
    // from the one in sysfs, so the expected 2097152 shows that sysfs comes first.
    tree.File("/proc/meminfo", "MemTotal: 16 kB\nSwapTotal: 8 kB\nSwapFree: 4 kB\nHugepagesize: 4 kB\n");
    tree.File("/sys/kernel/mm/transparent_hugepage/defrag", "always defer [defer+madvise] madvise never\n");
    tree.File("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "2097152\n");
    tree.File("/sys/devices/system/cpu/smt/active", "1\n");
    for (int n : {0, 1}) {
        string freq = "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/cpufreq/";
        tree.File(freq + "scaling_governor", "performance\n");
        // The two processors differ here but share one governor, so the expected line has
        // "performance,balance_power" for the one and a single "performance" for the other. The
        // order is that of the processors, not the alphabet.
        tree.File(freq + "energy_performance_preference", n == 0 ? "performance\n" : "balance_power\n");
        // Level 1 is not counted. Each processor has its own level 2, giving 2 * 1048576 =
        // 2097152, while the level 3 shared by "0-1" counts once as 33554432.
        Cache(tree, n, 0, "1", "32K", std::to_string(n));
        Cache(tree, n, 2, "2", "1M", std::to_string(n));
        Cache(tree, n, 3, "3", "32M", "0-1");
    }
    // There is no "type" file here, and "online" with 1 is enough for "AC".
    Supply(tree, "ADP1", {{"online", "1"}});
    ConsoleCapture console;
    JsonNode doc = FirstKeys();
    Probe::HardwareFacts(doc, kTwoCpus);
    std::vector<string> expected{
        "PROBE cpu_facts={" + kCpuFirst +
            R"(,"l2Bytes":2097152,"l3Bytes":33554432,"smtEnabled":true,"governor":"performance",)"
            R"("epp":"performance,balance_power"})",
        "PROBE memory_facts={" + kMemoryFirst +
            R"(,"swapUsedBytes":4096,"thpDefrag":"defer\u002Bmadvise","hugePageSizeBytes":2097152,)" + kMemoryTail +
            "}",
        "PROBE system_facts={" + kSystemFirst + R"(,"powerSource":"AC"})",
    };
    EXPECT_EQ(console.Out(), expected);
}

TEST(ProbeFacts, ArenaFactsReplaceTheMemoryKeysInPlace) {
    auto memoryAfterFacts = [] {
        ConsoleCapture console;
        JsonNode doc = FirstKeys();
        Probe::HardwareFacts(doc, kTwoCpus);
        return *doc.Find("memory");
    };
    const string smapsReason = "Linux smaps_rollup is not readable or not applicable";
    const string arenaReason = "Linux smaps_rollup baseline or current value is not readable or not applicable";
    const string windows = "Windows-only allocation result, see arenaHugePagesBytes on Linux";
    struct Case {
        string name;
        optional<string> smaps;
        optional<int64_t> baseline;
        string anon, arena;
    };
    for (const auto& c : std::vector<Case>{
             {"smaps_rollup missing", nullopt, 4096,
              R"("anonHugePagesBytes":null,"anonHugePagesBytesReason":")" + smapsReason + "\"",
              R"("arenaHugePagesBytes":null,"arenaHugePagesBytesReason":")" + arenaReason + "\""},
             {"growth over the baseline", "Rss: 9 kB\nAnonHugePages:  6144 kB\n", int64_t{2048} * 1024,
              R"("anonHugePagesBytes":6291456)", R"("arenaHugePagesBytes":4194304)"},
             {"a baseline above the value", "AnonHugePages: 2048 kB\n", int64_t{4096} * 1024,
              R"("anonHugePagesBytes":2097152)", R"("arenaHugePagesBytes":0)"},
             {"a negative figure", "AnonHugePages: -2048 kB\n", int64_t{4096} * 1024,
              R"("anonHugePagesBytes":null,"anonHugePagesBytesReason":")" + smapsReason + "\"",
              R"("arenaHugePagesBytes":null,"arenaHugePagesBytesReason":")" + arenaReason + "\""},
             {"no baseline", "AnonHugePages: 2048 kB\n", nullopt, R"("anonHugePagesBytes":2097152)",
              R"("arenaHugePagesBytes":null,"arenaHugePagesBytesReason":")" + arenaReason + "\""},
         }) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        JsonNode memory = memoryAfterFacts();
        if (c.smaps) tree.File("/proc/self/smaps_rollup", *c.smaps);
        ConsoleCapture console;
        Probe::ArenaFacts(memory, nullptr, c.baseline);
        string json = memory.ToJson();
        size_t anon = json.find(R"("anonHugePagesBytes")");
        ASSERT_NE(anon, string::npos);
        // Everything before the arena keys is untouched, and the keys after them follow in order.
        EXPECT_EQ(json.substr(anon), c.anon + "," + c.arena + R"(,"largePageLanes":null,"largePageLanesReason":")" +
                                         windows +
                                         R"(","dimms":null,"dimmsReason":"DIMM data is not exposed by a portable root-free Linux interface"})");
        EXPECT_EQ(console.Out(), (std::vector<string>{"PROBE arena_memory=" + json}));
    }
}

TEST(ProbeFacts, RamGateNeedsOneArenaAboveTheReserve) {
    host::Options options;
    options.MemTotal = int64_t{8} << 30;  // a reserve of 1 GiB
    ASSERT_EQ(options.Reserve(), host::kGiB);
    // The smallest amount that passes, 1 GiB of reserve plus 2 GiB for one arena. The bound is
    // inclusive: exactly this much is enough, and one byte less fails.
    const int64_t enough = host::kGiB + host::kArenaBytes;
    EXPECT_EQ(Probe::RamFailure(options, enough), nullopt);
    EXPECT_EQ(Probe::RamFailure(options, enough + 1), nullopt);
    // The comparison is made in bytes and only the message is rounded, so 3 GiB less one byte is
    // refused although it is shown as 3.0 GiB.
    EXPECT_EQ(Probe::RamFailure(options, enough - 1),
              "not enough free RAM: 3.0 GiB available, need 2 GiB per lane + 1.0 GiB reserve");
    EXPECT_EQ(Probe::CpuFailure(options, enough - 1), Probe::RamFailure(options, enough - 1));
    // One decimal, a midpoint rounded away from zero.
    EXPECT_EQ(Probe::RamFailure(options, host::kGiB + host::kGiB / 4),
              "not enough free RAM: 1.3 GiB available, need 2 GiB per lane + 1.0 GiB reserve");
    EXPECT_EQ(Probe::RamFailure(options, 0),
              "not enough free RAM: 0.0 GiB available, need 2 GiB per lane + 1.0 GiB reserve");
    options.MemTotal = int64_t{24} << 30;  // a reserve of 1.5 GiB
    // 2 GiB would hold the arena alone, but the larger reserve raises the need to 3.5 GiB. The
    // message must follow the reserve of the options it was given.
    EXPECT_EQ(Probe::RamFailure(options, host::kArenaBytes),
              "not enough free RAM: 2.0 GiB available, need 2 GiB per lane + 1.5 GiB reserve");
}

TEST(ProbeFacts, GlibcVersionIsTheCLibrarysOwn) {
    char buffer[64] = {};
    // confstr returns 0 on failure, otherwise the size needed with the terminating null.
    ASSERT_GT(::confstr(_CS_GNU_LIBC_VERSION, buffer, sizeof buffer), 0u);
    string text = buffer;  // "glibc 2.36"
    EXPECT_EQ(Probe::GlibcVersion(), text.substr(text.find(' ') + 1));
}

}  // namespace
}  // namespace quorvane::probe
