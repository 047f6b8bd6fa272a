/*
 * Checks how processors are read from a sysfs tree, ordered into lanes and counted, and how
 * affinity masks are read and built. The tree tests write an invented machine into a temporary
 * directory and point SystemRoot at it before calling topology::ReadCpu or topology::Build; the
 * fixture puts the root and the file fault hook back afterwards, since both outlive a single test.
 * The affinity tests pass in a fake system call. The remaining tests use this machine's own
 * topology, or run a child process where a fresh process-wide topology is needed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <set>
#include <thread>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "pow/topology.hpp"
#include "tests/support/test_support.hpp"

using namespace quorvane;
using namespace quorvane::pow;
namespace fs = std::filesystem;

namespace {

using quorvane::testing::TempDir;

// The stream is a temporary, so the file is flushed and closed before the function returns and can
// be read at once.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// One processor of a fixture tree, shaped like Linux sysfs.
struct FixtureCpu {
    int n;
    // Identifiers are kept as text because the keys built from them are compared as text.
    std::string package = "0";
    std::string core;
    // An unset value means that the file is not written at all, which is different from an empty
    // file.
    std::optional<std::string> die, cluster, l3;
    std::string node = "node0";  // empty: no node entry
};

// Leaves die and cluster unset and the node at node0; a test that needs others changes the
// returned value.
FixtureCpu Cpu(int n, std::string package, std::string core, std::optional<std::string> l3 = std::nullopt) {
    FixtureCpu c;
    c.n = n;
    c.package = std::move(package);
    c.core = std::move(core);
    c.l3 = std::move(l3);
    return c;
}

// Gives each test its own empty system root. A test adds processors first and only then reads or
// builds, because the files are read from disk at that point.
class TopologyTree : public ::testing::Test {
protected:
    void SetUp() override { SystemRoot::Set(dir_.Path()); }
    // Runs before dir_ is destroyed, so the root does not stay pointed at a removed directory, and
    // an injected fault cannot leak into the next test.
    void TearDown() override {
        SystemRoot::Set("/");
        SetFileFaultHook({});
    }
    fs::path CpuDir(int n) const { return fs::path(dir_.Path()) / ("sys/devices/system/cpu/cpu" + std::to_string(n)); }

    // Writes one processor's files. Levels 1 and 2 list only the processor itself, so taking
    // either for the L3 would put every processor in a domain of its own and break the expected
    // orders.
    void Add(const FixtureCpu& c) {
        fs::path d = CpuDir(c.n);
        Write(d / "topology/physical_package_id", c.package + "\n");
        Write(d / "topology/core_id", c.core + "\n");
        if (c.die) Write(d / "topology/die_id", *c.die + "\n");
        if (c.cluster) Write(d / "topology/cluster_id", *c.cluster + "\n");
        // An entry that is not an index directory; the reader has to pass over it.
        Write(d / "cache/uevent", "");
        Write(d / "cache/index0/level", "1\n");
        Write(d / "cache/index0/shared_cpu_list", std::to_string(c.n) + "\n");
        Write(d / "cache/index2/level", "2\n");
        Write(d / "cache/index2/shared_cpu_list", std::to_string(c.n) + "\n");
        if (c.l3) {
            Write(d / "cache/index3/level", "3\n");
            Write(d / "cache/index3/shared_cpu_list", *c.l3 + "\n");
        }
        Write(d / "uevent", "");
        // The memory node is shown by the name of a directory, not by a file's content.
        if (!c.node.empty()) fs::create_directories(d / c.node);
    }

    TempDir dir_;
};

// Keeps the layout's order, so the result is the processor number of lane 0, lane 1 and so on.
std::vector<int32_t> Numbers(const topology::Layout& layout) {
    std::vector<int32_t> n;
    for (auto& cpu : layout.Cpus) n.push_back(cpu.Number);
    return n;
}

// A machine and the layout expected from it. The l3 count is the number of cache domains, which
// can be above zero even when no processor has an L3.
struct OrderCase {
    const char* name;
    std::vector<FixtureCpu> cpus;
    std::vector<int32_t> mask;  // empty: every fixture processor
    std::vector<int32_t> order;
    int32_t cores, l3, nodes;
};

// The expected orders follow one pattern: lanes alternate between cache domains, and each core
// gets one lane before any core gets a second.
std::vector<OrderCase> OrderCases() {
    std::vector<OrderCase> cases;
    {
        // Domains A (0-3, siblings 8-11) and B (4-7, siblings 12-15).
        OrderCase c{"TwoDomainsWithSiblings", {}, {}, {0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15}, 8, 2, 1};
        // n and n + 8 share core n % 8. Processor 8 therefore comes ninth, after all eight cores
        // have a lane, and 0 is followed by 4 from the other domain.
        for (int n = 0; n < 16; ++n)
            c.cpus.push_back(Cpu(n, "0", std::to_string(n % 8), n % 8 < 4 ? "0-3,8-11" : "4-7,12-15"));
        cases.push_back(c);
    }
    {
        OrderCase c{"OneDomainAdjacentSiblings", {}, {}, {0, 2, 4, 6, 1, 3, 5, 7}, 4, 1, 1};
        // Siblings are neighbours here (0 and 1 are core 0), so plain number order would double up
        // on a core at the second lane.
        for (int n = 0; n < 8; ++n) c.cpus.push_back(Cpu(n, "0", std::to_string(n / 2), "0-7"));
        cases.push_back(c);
    }
    {
        OrderCase c{"NoSmtTwoDomains", {}, {}, {0, 3, 1, 4, 2, 5}, 6, 2, 1};
        // Every processor is its own core, so only the alternation between the two domains shapes
        // the order.
        for (int n = 0; n < 6; ++n) c.cpus.push_back(Cpu(n, "0", std::to_string(n), n < 3 ? "0-2" : "3-5"));
        cases.push_back(c);
    }
    {
        // Equal core_id in two packages: four cores; without an L3 each package is a domain.
        OrderCase c{"EqualCoreIdsInTwoPackages", {}, {}, {0, 2, 1, 3}, 4, 2, 1};
        // Processors 0 and 2 both have core_id 0, in packages 0 and 1. If the package were left
        // out of the core key, the count would be 2 instead of 4.
        for (int n = 0; n < 4; ++n) c.cpus.push_back(Cpu(n, std::to_string(n / 2), std::to_string(n % 2)));
        cases.push_back(c);
    }
    {
        OrderCase c{"TwoMemoryNodes", {}, {}, {0, 2, 1, 3}, 4, 2, 2};
        for (int n = 0; n < 4; ++n) {
            auto cpu = Cpu(n, "0", std::to_string(n), n < 2 ? "0-1" : "2-3");
            // The node border matches the L3 border, so there are two domains and two nodes.
            cpu.node = n < 2 ? "node0" : "node1";
            c.cpus.push_back(cpu);
        }
        cases.push_back(c);
    }
    {
        // A mask of one core's two siblings: both are used, in number order.
        OrderCase c{"MaskOfOneCoresSiblings", {}, {3, 2}, {2, 3}, 1, 1, 1};
        // The tree holds two cores, but only core 1 is in the mask, so one core is counted.
        for (int n = 0; n < 4; ++n) c.cpus.push_back(Cpu(n, "0", std::to_string(n / 2), "0-3"));
        cases.push_back(c);
    }
    return cases;
}

}  // namespace

TEST_F(TopologyTree, LaneOrderAndCounts) {
    for (const auto& c : OrderCases()) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the processors of the case before must go first.
        fs::remove_all(fs::path(dir_.Path()) / "sys");
        std::vector<int32_t> mask = c.mask;
        for (const auto& cpu : c.cpus) {
            Add(cpu);
            if (c.mask.empty()) mask.push_back(cpu.n);
        }
        // Build gets ascending numbers: the mask {3, 2} is passed as {2, 3}.
        std::sort(mask.begin(), mask.end());
        auto layout = topology::Build(mask);
        EXPECT_EQ(Numbers(layout), c.order);
        EXPECT_EQ(layout.PhysicalCores, c.cores);
        EXPECT_EQ(layout.L3Groups, c.l3);
        EXPECT_EQ(layout.NumaNodes, c.nodes);
    }
}

// Pins the text of both keys. The core key is die:package:core. The cache key is node:L3 list, or
// node:package:die:cluster when there is no L3.
TEST_F(TopologyTree, KeysFromDieClusterCacheAndNode) {
    auto bare = Cpu(5, "1", "7");  // no die_id, no cluster_id, no L3
    auto die = Cpu(6, "1", "7");
    die.die = "2";  // cluster defaults to the die
    auto both = Cpu(7, "1", "7");
    both.die = "2";
    both.cluster = "9";
    auto l3 = Cpu(8, "0", "3", "0-3,8-11");
    l3.node = "";  // no node entry: node0
    for (auto& c : {bare, die, both, l3}) Add(c);
    // Values are trimmed text, never numbers; "node*" entries that are not directories don't count.
    Write(CpuDir(9) / "topology/physical_package_id", "  01 \n");
    Write(CpuDir(9) / "topology/core_id", "\t4\n");
    // The level has to be trimmed too; otherwise this would not count as level 3 and the key would
    // lack the list "9".
    Write(CpuDir(9) / "cache/index3/level", " 3\n");
    Write(CpuDir(9) / "cache/index3/shared_cpu_list", "9\n");
    Write(CpuDir(9) / "node7", "not a directory");
    fs::create_directories(CpuDir(9) / "node3");

    // Without die_id the die is 0, and the cluster follows it: 0:0 here, 2:2 for processor 6, and
    // 2:9 for processor 7, which has a cluster of its own.
    EXPECT_EQ(topology::ReadCpu(5), (CpuTopology::Cpu{0, 5, "0:1:7", "node0:1:0:0"}));
    EXPECT_EQ(topology::ReadCpu(6), (CpuTopology::Cpu{0, 6, "2:1:7", "node0:1:2:2"}));
    EXPECT_EQ(topology::ReadCpu(7), (CpuTopology::Cpu{0, 7, "2:1:7", "node0:1:2:9"}));
    EXPECT_EQ(topology::ReadCpu(8), (CpuTopology::Cpu{0, 8, "0:0:3", "node0:0-3,8-11"}));
    // "01" keeps its zero, and node3 is chosen because node7 is a plain file.
    EXPECT_EQ(topology::ReadCpu(9), (CpuTopology::Cpu{0, 9, "0:01:4", "node3:9"}));
}

// Several level-3 "index*" directories: the one listed last wins (no early stop);
// several "node*" directories: the one listed first. Listing order is the file
// system's, so the expectation is taken from the same listing.
TEST_F(TopologyTree, LastLevelThreeIndexAndFirstNodeInListingOrder) {
    // Brings index3 with the list "0-3" and the directory node0, which compete with the entries
    // added below.
    Add(Cpu(0, "0", "0", "0-3"));
    const fs::path d = CpuDir(0);
    for (const char* index : {"index4", "index5", "index6"}) {
        Write(d / "cache" / index / "level", "3\n");
        Write(d / "cache" / index / "shared_cpu_list", std::string(index) + "-list\n");
    }
    Write(d / "cache/index7/level", "2\n");  // a later non-L3 index changes nothing
    Write(d / "cache/index7/shared_cpu_list", "index7-list\n");
    fs::create_directories(d / "node5");
    fs::create_directories(d / "node2");

    std::string lastL3, firstNode;
    // Repeats the reader's rule on the same listing: each level-3 entry overwrites the one before.
    // The three excluded names are the entries with level 1 or 2.
    for (const auto& name : SystemRoot::List("/sys/devices/system/cpu/cpu0/cache"))
        if (name.starts_with("index") && name != "index7" && name != "index0" && name != "index2")
            lastL3 = name == "index3" ? "0-3" : name + "-list";
    for (const auto& name : SystemRoot::List("/sys/devices/system/cpu/cpu0"))
        if (name.starts_with("node") && firstNode.empty()) firstNode = name;
    // Guards the test itself: with no level-3 entry found, the expectation below would mean
    // nothing.
    ASSERT_FALSE(lastL3.empty());
    // One string checks both rules: with node5 listed first and index4 last it would be
    // "node5:index4-list".
    EXPECT_EQ(topology::ReadCpu(0).Cache, firstNode + ":" + lastL3);
}

TEST_F(TopologyTree, MissingOrUnreadableFilesRaiseTheirKinds) {
    struct Case {
        const char* name;
        // Gets the directory of processor 1 and damages it after both processors have been
        // written.
        std::function<void(const fs::path& d)> spoil;
        const char* kind;
    };
    // A missing level file is an error even for index2, since the level must be read before an
    // index can be ruled out as L3.
    const std::vector<Case> cases = {
        {"NoPhysicalPackageId", [](auto& d) { fs::remove(d / "topology/physical_package_id"); }, "FileNotFoundException"},
        {"NoCoreId", [](auto& d) { fs::remove(d / "topology/core_id"); }, "FileNotFoundException"},
        {"NoCacheDirectory", [](auto& d) { fs::remove_all(d / "cache"); }, "DirectoryNotFoundException"},
        {"IndexWithoutLevel", [](auto& d) { fs::remove(d / "cache/index2/level"); }, "FileNotFoundException"},
        {"L3WithoutSharedList", [](auto& d) { fs::remove(d / "cache/index3/shared_cpu_list"); }, "FileNotFoundException"},
        {"UnreadableCoreId",
         [](auto&) {
             // The hook returns the errno to inject, or 0 to let the operation go on. Removing
             // read permission would not do, as a process running as root can still read the file.
             SetFileFaultHook([](std::string_view op, const std::string& path) {
                 return op == "read" && path.ends_with("/core_id") ? EACCES : 0;
             });
         },
         "UnauthorizedAccessException"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a whole tree, so each case has just its own damage.
        fs::remove_all(fs::path(dir_.Path()) / "sys");
        SetFileFaultHook({});
        Add(Cpu(0, "0", "0", "0-1"));
        Add(Cpu(1, "0", "1", "0-1"));
        c.spoil(CpuDir(1));
        try {
            // One bad processor makes the whole build fail; it is not left out of the layout.
            topology::Build({0, 1});
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.kind(), c.kind);
        }
    }
}

// The fake call stands for the kernel, which answers EINVAL when the buffer is smaller than its
// own mask. The sizes it is asked for show the growth.
TEST(TopologyAffinity, BufferDoublesOnEinvalOnly) {
    std::vector<size_t> sizes;
    auto numbers = topology::AffinityCpus([&](size_t size, uint8_t* mask) {
        sizes.push_back(size);
        if (size < 512) {
            errno = EINVAL;
            return -1;
        }
        // 0x24 has bits 2 and 5 set.
        mask[0] = 0x24;             // processors 2 and 5
        // Byte 375, bit 7: 375 * 8 + 7 = 3007, which is beyond the 1024 processors that the first
        // buffer of 128 bytes can describe.
        mask[375] = 0x80;           // processor 3007
        return 0;
    });
    EXPECT_EQ(sizes, (std::vector<size_t>{128, 256, 512}));
    EXPECT_EQ(numbers, (std::vector<int32_t>{2, 5, 3007}));

    try {
        // This fake fails every time, so a retry on EPERM would never end.
        topology::AffinityCpus([](size_t, uint8_t*) {
            errno = EPERM;
            return -1;
        });
        ADD_FAILURE() << "no error";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.error_code(), EPERM);
    }
}

// The mask has at least 128 bytes and grows just enough to hold the processor's bit: 1023 / 8 =
// 127 still fits, while 1024 / 8 = 128 needs a 129th byte.
TEST(TopologyAffinity, PinMaskCoversTheProcessor) {
    struct Case {
        int32_t number;
        size_t bytes;
    };
    for (auto c : {Case{0, 128}, Case{13, 128}, Case{1023, 128}, Case{1024, 129}, Case{5000, 626}}) {
        SCOPED_TRACE(c.number);
        auto mask = topology::PinMask(c.number);
        ASSERT_EQ(mask.size(), c.bytes);
        for (size_t i = 0; i < mask.size(); ++i) {
            // One bit is set in the whole mask: processor 13 gives byte 1 the value 0x20.
            uint8_t want = i == static_cast<size_t>(c.number) / 8 ? uint8_t(1u << (c.number % 8)) : 0;
            ASSERT_EQ(mask[i], want) << "byte " << i;
        }
    }
}

TEST(TopologyAffinity, LogicalProcessorsAreTheAffinityCount) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Counts the processors this thread may run on, which can be fewer than the machine has.
    EXPECT_EQ(LogicalProcessorCount(), CPU_COUNT(&set));
}

// The process-wide topology of this machine.
TEST(TopologyProcess, PlacementAndPinningOnThisMachine) {
    const auto& cpus = CpuTopology::Cpus();
    ASSERT_FALSE(cpus.empty());
    std::set<int32_t> distinct;
    for (auto& c : cpus) distinct.insert(c.Number);
    // A processor listed twice would put two lanes on it while another could be left idle.
    EXPECT_EQ(distinct.size(), cpus.size());
    EXPECT_GE(CpuTopology::PhysicalCores(), 1);
    EXPECT_LE(CpuTopology::PhysicalCores(), static_cast<int32_t>(cpus.size()));
    EXPECT_GE(CpuTopology::L3Groups(), 1);
    EXPECT_GE(CpuTopology::NumaNodes(), 1);

    EXPECT_TRUE(CpuTopology::Placement(0).empty());
    int32_t n = static_cast<int32_t>(cpus.size());
    // Two more lanes than processors, so the last two labels must wrap round to the start.
    auto labels = CpuTopology::Placement(n + 2);
    ASSERT_EQ(labels.size(), static_cast<size_t>(n + 2));
    EXPECT_EQ(labels[0], "0:" + std::to_string(cpus[0].Number));
    EXPECT_EQ(labels[static_cast<size_t>(n)], labels[0]);
    // The remainder keeps this right on a machine with one processor, where every lane maps to
    // label 0.
    EXPECT_EQ(labels[static_cast<size_t>(n) + 1], labels[1 % n]);
    try {
        CpuTopology::Placement(-1);
        ADD_FAILURE() << "no error";
    } catch (const ArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.param_name(), "count");
    }

    // The first lane, the last one before the wrap, and the first one after it.
    for (int32_t lane : {0, n - 1, n}) {
        int cpu = -1;
        // Pinning happens in a short-lived thread, because it would otherwise tie the test's main
        // thread, and the tests after it, to one processor.
        std::thread([&] {
            CpuTopology::Pin(lane);
            cpu = sched_getcpu();
        }).join();
        EXPECT_EQ(cpu, cpus[static_cast<size_t>(lane % n)].Number) << "lane " << lane;
    }
}

namespace {

// Runs the probe with its home and state directories in a temporary place and returns its output,
// errors included. The prefix comes before the program, so a tool such as taskset can start it.
std::string RunProbe(const std::string& prefix, const std::string& args) {
    TempDir home;
    std::string command = "env HOME=" + home.Path() + " XDG_STATE_HOME=" + home.Path() + "/state " +
                          prefix + " " QUORVANE_TOPOLOGY_PROBE " " + args + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = ::pclose(pipe);
    // Adding the status to the text makes an exact comparison fail when the child fails. It is the
    // raw wait status, so exit code 2 shows as 512.
    if (status != 0) out += "[exit status " + std::to_string(status) + "]";
    return out;
}

}  // namespace

TEST(TopologyProcess, RestrictedToTwoProcessorsPinsRoundRobin) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The mask can be narrower than the machine, for example in a container, so both processors
    // must be allowed as well as online.
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 4 || ::sched_getaffinity(0, sizeof set, &set) != 0 ||
        !CPU_ISSET(2, &set) || !CPU_ISSET(3, &set))
        GTEST_SKIP() << "needs processors 2 and 3";
    if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "taskset is missing";
    // Lane 2 goes back to processor 2, since just two processors are usable.
    EXPECT_EQ(RunProbe("taskset -c 2,3", "pin"), "cpus 2 3\nlane 0 2\nlane 1 3\nlane 2 2\n");
}

TEST(TopologyProcess, FailedInitialisationIsRememberedWithItsKind) {
    std::string out = RunProbe("", "badroot /nonexistent-quorvane-root");
    // Both uses raise the initialisation error; the second even though the root is good again.
    EXPECT_NE(out.find("first TypeInitializationException inner"), std::string::npos) << out;
    // The probe sets the root to "/" after the first use, so a second failure can only come from
    // the remembered one.
    EXPECT_NE(out.find("second TypeInitializationException inner"), std::string::npos) << out;
    EXPECT_NE(out.find("inner DirectoryNotFoundException"), std::string::npos) << out;
    EXPECT_EQ(out.find("nonexistent-quorvane-root", out.find("message")), std::string::npos)
        << "the underlying error's text is not shown: " << out;
}
