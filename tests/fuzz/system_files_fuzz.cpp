// libFuzzer target for the readers of /proc and /sys: the plan's meminfo
// reader, the CPU topology built from a root, the probe's hardware facts and
// the row telemetry (cpufreq, cpuinfo, hwmon, RAPL, load average). The input
// is a fixture tree (tests/fuzz/system_tree.hpp) that the system-root seam
// points at; the changes after "@@" land while the telemetry window is open.
//
// Invariants: the meminfo reader and the topology fail only with the system's
// kinds; a topology is a permutation of the processors with every core's first
// processor before any SMT sibling and counts that match its keys; the probe's
// readers never fail at all, every null fact has its reason, and every PROBE
// line is one line of JSON that reads back.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "host/json.hpp"
#include "host/memory.hpp"
#include "host/options.hpp"
#include "pow/topology.hpp"
#include "probe/facts.hpp"
#include "probe/telemetry.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/system_tree.hpp"

using namespace quorvane;
using host::JsonDocument;
using host::JsonNode;

namespace {

constexpr size_t kMaxCpus = 64;

class StepClock final : public Clock {
public:
    int64_t MonotonicMs() const override { return ticks / 10000; }
    int64_t MonotonicTicks() const override { return ticks; }
    int64_t UtcNowMs() const override { return 1'767'225'600'000 + ticks / 10000; }
    int64_t ticks = 1'000'000'000;
};

// The cpuN entries of the tree, as the affinity mask would name them.
std::vector<int32_t> ProcessorsInTree() {
    std::vector<int32_t> numbers;
    std::vector<std::string> names;
    try {
        names = SystemRoot::List("/sys/devices/system/cpu");
    } catch (const Exception&) {
        return numbers;
    }
    for (const auto& name : names) {
        if (name.size() < 4 || name.size() > 7 || name.compare(0, 3, "cpu") != 0) continue;
        const std::string digits = name.substr(3);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (digits.size() > 1 && digits[0] == '0') continue;
        numbers.push_back(std::stoi(digits));
    }
    std::sort(numbers.begin(), numbers.end());
    if (numbers.size() > kMaxCpus) numbers.resize(kMaxCpus);
    return numbers;
}

void CheckMeminfo() {
    try {
        (void)host::Options::Memory();
    } catch (const Exception& e) {
        fuzz::CheckKind(e);
    }
}

void CheckTopology(const std::vector<int32_t>& numbers) {
    pow::topology::Layout layout;
    try {
        layout = pow::topology::Build(numbers);
    } catch (const Exception& e) {
        fuzz::CheckKind(e);
        return;
    }
    const auto& cpus = layout.Cpus;
    std::vector<int32_t> order;
    for (const auto& c : cpus) order.push_back(c.Number);
    std::sort(order.begin(), order.end());
    FUZZ_CHECK(order == numbers);

    std::set<std::string> cores, caches, nodes;
    // Rank of each processor within its core in its cache domain, from the lowest number.
    std::map<std::pair<std::string, std::string>, std::vector<int32_t>> siblings;
    for (const auto& c : cpus) {
        FUZZ_CHECK(c.Group == 0);
        cores.insert(c.Core);
        caches.insert(c.Cache);
        nodes.insert(c.Cache.substr(0, c.Cache.find(':')));
        siblings[{c.Cache, c.Core}].push_back(c.Number);
    }
    FUZZ_CHECK(layout.PhysicalCores == static_cast<int32_t>(cores.size()));
    FUZZ_CHECK(layout.L3Groups == static_cast<int32_t>(caches.size()));
    FUZZ_CHECK(layout.NumaNodes == static_cast<int32_t>(nodes.size()));
    FUZZ_CHECK(layout.NumaNodes <= layout.L3Groups && layout.L3Groups <= static_cast<int32_t>(cpus.size()));
    for (auto& [key, list] : siblings) std::sort(list.begin(), list.end());
    size_t previousRank = 0;
    for (const auto& c : cpus) {
        const auto& list = siblings[{c.Cache, c.Core}];
        const size_t rank = static_cast<size_t>(std::find(list.begin(), list.end(), c.Number) - list.begin());
        FUZZ_CHECK(rank >= previousRank);
        previousRank = rank;
    }
}

// Every null member of a fact object has a text reason beside it.
void CheckReasons(const JsonNode& object) {
    FUZZ_CHECK(object.kind() == JsonNode::Kind::Object);
    for (const auto& [name, value] : object.Members()) {
        if (value.kind() == JsonNode::Kind::Double) FUZZ_CHECK(std::isfinite(value.AsDouble()));
        if (!value.IsNull()) continue;
        const JsonNode* reason = object.Find(name + "Reason");
        FUZZ_CHECK(reason && reason->kind() == JsonNode::Kind::String && !reason->AsString().empty());
    }
}

void CheckJsonLine(const std::string& line) {
    fuzz::CheckConsoleLine(line);
    const size_t eq = line.find('=');
    FUZZ_CHECK(line.compare(0, 6, "PROBE ") == 0 && eq != std::string::npos);
    try {
        (void)JsonDocument::Parse(line.substr(eq + 1));
    } catch (const Exception&) {
        FUZZ_CHECK(false);
    }
}

void CheckFacts(const std::vector<std::string>& labels) {
    JsonNode report = JsonNode::Object();
    report.Set("cpu", JsonNode::Object());
    report.Set("memory", JsonNode::Object());
    report.Set("system", JsonNode::Object());
    {
        fuzz::ConsoleCapture console;
        probe::Probe::HardwareFacts(report, labels);
        FUZZ_CHECK(console.lines.size() == 3);
        for (const auto& [stream, line] : console.lines) CheckJsonLine(line);
    }
    for (const char* section : {"cpu", "memory", "system"}) CheckReasons(*report.Find(section));

    for (int level : {2, 3})
        if (auto bytes = probe::Probe::CacheBytes(level, labels)) FUZZ_CHECK(*bytes >= 0);
    if (auto source = probe::Probe::PowerSource()) FUZZ_CHECK(*source == "AC" || *source == "battery");
    (void)probe::Probe::AnonymousHugePages();
}

void CheckTelemetry(const std::vector<std::string>& labels, const std::string& root, std::string_view changes) {
    StepClock clock;
    probe::Probe::RowTelemetry telemetry(labels, clock);
    for (const auto& domain : telemetry.RaplDomains()) FUZZ_CHECK(!domain.Path.empty());
    telemetry.BeginMeasurement();
    clock.ticks += 5 * 10'000'000;
    fuzz::WriteSystemTree(root, changes);
    telemetry.Sample();
    clock.ticks += 5 * 10'000'000;
    const JsonNode row = telemetry.Finish();
    CheckReasons(row);
    for (const char* key : {"averageClockMHz", "maxTemperatureC", "packagePowerWatts", "loadAverageBefore"})
        FUZZ_CHECK(row.Find(key) != nullptr);
    if (const JsonNode* watts = row.Find("packagePowerWatts"); !watts->IsNull()) FUZZ_CHECK(watts->AsDouble() >= 0);
    try {
        (void)JsonDocument::Parse(row.ToJson());
    } catch (const Exception&) {
        FUZZ_CHECK(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = fuzz::ScratchDirectory() + "/root";
    static const bool rooted = (SystemRoot::Set(root), true);
    (void)rooted;
    fuzz::RemoveTree(root);
    FUZZ_CHECK(::mkdir(root.c_str(), 0700) == 0);
    const auto input = fuzz::SplitSystemInput(fuzz::AsText(data, size));
    fuzz::WriteSystemTree(root, input.tree);

    CheckMeminfo();
    const std::vector<int32_t> numbers = ProcessorsInTree();
    if (!numbers.empty()) CheckTopology(numbers);

    std::vector<std::string> labels;
    for (int32_t n : numbers) labels.push_back("0:" + std::to_string(n));
    if (labels.empty()) labels.push_back("0:0");
    CheckFacts(labels);
    CheckTelemetry(labels, root, input.changes);
    return 0;
}
