#include "probe/probe.hpp"

#include <unistd.h>

#include "base/clock.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "gpu/gpu_miner.hpp"
#include "host/options.hpp"
#include "host/program.hpp"
#include "host/tune_file.hpp"
#include "pow/cpu_miner.hpp"
#include "pow/topology.hpp"
#include "probe/correctness.hpp"
#include "probe/facts.hpp"
#include "probe/readers.hpp"
#include "probe/records.hpp"

namespace quorvane::probe::Probe {
namespace {

using host::JsonNode;

// Nearly every member is a lambda, so the real call happens when the probe asks, not when the
// table is built. Time is left null here, which makes Run fall back to SystemClock().
Machine RealMachine() {
    Machine m;
    m.CpuCheckMiner = [] { return std::make_shared<pow::CpuMiner>(1, 1); };
    m.GpuCheckMiner = [](int32_t device) { return std::make_shared<gpu::GpuMiner>(1, device); };
    m.CpuRow = [](int32_t threads, int32_t depth) {
        auto miner = std::make_shared<pow::CpuMiner>(threads, depth);
        // The closure holds its own shared pointer to the miner, so the bandwidth is measured on
        // the very miner that the row runs, and that miner lives as long as either the row or the
        // function does.
        return CpuRowMiner{miner, [miner](int32_t lanes, bool copy, double seconds) {
                               return miner->MeasureMemoryBandwidth(lanes, copy, seconds);
                           }};
    };
    m.GpuRow = [](int32_t lanes, int32_t device) { return std::make_shared<gpu::GpuMiner>(lanes, device); };
    m.Sleep = [](std::chrono::milliseconds duration, const CancellationToken& token) {
        host::Options::Platform().Sleep(duration, token);
    };
    m.Memory = [] { return host::Options::Platform().Memory(); };
    m.PhysicalCores = [] { return pow::CpuTopology::PhysicalCores(); };
    m.L3Groups = [] { return pow::CpuTopology::L3Groups(); };
    m.NumaNodes = [] { return pow::CpuTopology::NumaNodes(); };
    m.LogicalProcessors = [] { return pow::LogicalProcessorCount(); };
    m.Placement = [](int32_t count) { return pow::CpuTopology::Placement(count); };
    m.Cpuid = [](uint32_t leaf, uint32_t subleaf) { return host::Cpuid(leaf, subleaf); };
    m.CpuModel = [] { return host::Calibration::CpuModel(); };
    m.BundledTargets = [](std::optional<std::string>& reason) { return gpu::GpuMiner::BundledTargets(reason); };
    m.Version = [] { return host::Program::Version(); };
    return m;
}

std::string TrimmedText(std::string_view text) { return std::string(TrimWhiteSpace(text)); }

// Pads with zeros on the left and never cuts: 7 at width 3 gives "007", while 12345 at width 4
// stays "12345".
std::string Digits(int64_t value, int width) {
    std::string s = FormatInt(value);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    return s;
}

std::string Bool(bool value) { return value ? "True" : "False"; }

// The report is written only after minutes of measurements; a working
// directory that refuses new files should end the probe before them, not
// lose their figures. So an empty scratch file is created there exactly as
// the report will be (exclusive create, the same error kinds), then removed.
// A failed removal leaves only an empty hidden file behind and is ignored.
void CheckReportDirectory() {
    const std::string scratch = ".quorvane-probe-" + RandomId() + ".tmp";
    WriteNewFile(scratch, "");
    ::unlink(scratch.c_str());
}

}  // namespace

Machine& Platform() {
    // Allocated once and not deleted here, so the table stays usable while other statics are being
    // destroyed. Callers share this one object, and a member replaced through the reference is
    // seen by later calls.
    static Machine* machine = new Machine(RealMachine());
    return *machine;
}

// For example, 0x00A20F10 has family field 15, model field 1 and stepping 0. The extended model 2
// makes the model 0x21 (33), and the extended family 10 makes the family 25.
Signature DecodeSignature(uint32_t eax) {
    const uint32_t familyField = (eax >> 8) & 0xF;
    Signature s;
    s.Stepping = eax & 0xF;
    s.Model = (eax >> 4) & 0xF;
    // The extended model forms the high four bits and counts only for family fields 6 and 15.
    // 0x000906EA has family 6, so its model is 0x9E (158), and the extended family is not added.
    if (familyField == 6 || familyField == 15) s.Model += ((eax >> 16) & 0xF) << 4;
    s.Family = familyField;
    if (familyField == 15) s.Family += (eax >> 20) & 0xFF;
    return s;
}

std::string ThpMode() {
    std::string text;
    try {
        text = SystemRoot::ReadText("/sys/kernel/mm/transparent_hugepage/enabled");
    } catch (const IOException&) {
        return "unavailable";
    }
    // Text without a bracketed word gives the same answer as a missing file, so the report does
    // not tell the two apart.
    return Mode(text).value_or("unavailable");
}

std::string RoundTripUtc(int64_t utcTicks) {
    const UtcTime t = ToUtcTime(utcTicks);
    // Ticks is the part below one second in 100-ns units, hence seven digits: 5 ticks print as
    // ".0000005". The offset is a constant because the parts are already UTC.
    return Digits(t.Year, 4) + "-" + Digits(t.Month, 2) + "-" + Digits(t.Day, 2) + "T" + Digits(t.Hour, 2) + ":" +
           Digits(t.Minute, 2) + ":" + Digits(t.Second, 2) + "." + Digits(t.Ticks, 7) + "+00:00";
}

std::string ReportName(int64_t utcTicks) {
    const UtcTime t = ToUtcTime(utcTicks);
    // Dividing by 10000 cuts 100-ns units down to milliseconds, so 1239999 gives "123". Two
    // reports named within the same millisecond get the same name.
    return "quorvane-probe-" + Digits(t.Year, 4) + Digits(t.Month, 2) + Digits(t.Day, 2) + "-" + Digits(t.Hour, 2) +
           Digits(t.Minute, 2) + Digits(t.Second, 2) + Digits(t.Ticks / 10000, 3) + ".json";
}

boost::asio::awaitable<void> Run(host::Options& options, CancellationToken token) {
    Machine& m = Platform();
    const Clock& clock = m.Time ? *m.Time : SystemClock();
    CheckReportDirectory();
    // 1 to 5: the stopwatch, the processor, the C library, the THP mode, the bundle.
    const int64_t started = clock.MonotonicTicks();
    const Signature signature = DecodeSignature(m.Cpuid(1, 0).eax);
    const uint32_t features = m.Cpuid(7, 0).ebx;
    const std::string model = m.CpuModel();
    const std::string glibc = GlibcVersion().value_or("not glibc");
    const std::string thp = ThpMode();
    std::optional<std::string> bundleReason;
    const std::vector<std::string> targets = m.BundledTargets(bundleReason);

    // 6. The document's first keys.
    const int32_t physicalCores = m.PhysicalCores();
    const int32_t logical = m.LogicalProcessors();
    const int32_t l3Groups = m.L3Groups();
    const int32_t numaNodes = m.NumaNodes();
    JsonNode report = JsonNode::Object();
    report.Set("schemaVersion", 2);
    report.Set("version", m.Version());
    report.Set("timestampUtc", RoundTripUtc(clock.UtcNowTicks()));
    {
        JsonNode cpu = JsonNode::Object();
        cpu.Set("model", model);
        cpu.Set("family", signature.Family);
        cpu.Set("modelId", signature.Model);
        cpu.Set("stepping", signature.Stepping);
        cpu.Set("selectedTier", "v4");
        cpu.Set("physicalCores", physicalCores);
        cpu.Set("logicalThreads", logical);
        cpu.Set("l3Groups", l3Groups);
        cpu.Set("numaNodes", numaNodes);
        const bool avx512f = (features >> 16) & 1;
        cpu.Set("avx2", static_cast<bool>((features >> 5) & 1));
        cpu.Set("avx512f", avx512f);
        cpu.Set("avx512bw", static_cast<bool>((features >> 30) & 1));
        cpu.Set("avx512vl", static_cast<bool>((features >> 31) & 1));
        cpu.Set("vprolq", avx512f);
        report.Set("cpu", std::move(cpu));
    }
    {
        JsonNode memory = JsonNode::Object();
        memory.Set("totalBytes", options.MemTotal);
        memory.Set("availableBytes", options.MemAvailable);
        memory.Set("reserveBytes", options.Reserve());
        memory.Set("thp", thp);
        report.Set("memory", std::move(memory));
    }
    {
        JsonNode system = JsonNode::Object();
        system.Set("os", "Linux");
        system.Set("kernelOrBuild", TrimmedText(SystemRoot::ReadText("/proc/sys/kernel/osrelease")));
        system.Set("glibc", glibc);
        system.Set("architecture", "X64");
        report.Set("system", std::move(system));
    }
    report.Set("gpus", host::WireJson::ToNode(options.AllDevices));
    JsonNode bundled = JsonNode::Array();
    for (const auto& t : targets) bundled.Add(t);
    report.Set("bundledGpuTargets", std::move(bundled));
    report.Set("gpuBundleUnavailableReason", bundleReason);
    report.Set("gpuUnavailableReason", options.GpuError);

    // 7 to 9: the first lines.
    Console::Out("PROBE cpu=" + EscapeOutside(model) + " family=" + FormatUInt(signature.Family) +
                 " model=" + FormatUInt(signature.Model) + " stepping=" + FormatUInt(signature.Stepping) +
                 " tier=v4 physical=" + FormatInt(physicalCores) + " logical=" + FormatInt(logical) +
                 " l3=" + FormatInt(l3Groups) + " numa=" + FormatInt(numaNodes));
    Console::Out("PROBE ram_total=" + FormatInt(options.MemTotal) + " ram_available=" + FormatInt(options.MemAvailable) +
                 " reserve_gib=" + host::FormatGiB(options.Reserve()) + " thp=" + EscapeOutside(thp) + " glibc=" +
                 EscapeOutside(glibc));
    if (options.GpuError) Console::Out("PROBE gpu=" + EscapeOutside(*options.GpuError));

    // 10. The facts over every usable processor.
    HardwareFacts(report, m.Placement(logical));

    // 11, 12. The CPU gate and check.
    const std::optional<std::string> cpuReason = CpuFailure(options, m.Memory().Available);
    report.Set("cpuUnavailableReason", cpuReason);
    const auto total = static_cast<int32_t>(KnownVectors().size());
    std::vector<Correctness> checks;
    if (!cpuReason)
        checks.push_back(co_await Verify("CPU v4", m.CpuCheckMiner, token));
    else
        checks.push_back({"CPU", "skipped", 0, total, cpuReason});

    // 13. Every discovered device, supported or not.
    for (const auto& device : options.AllDevices) {
        Console::Out("PROBE gpu=" + FormatInt(device.Device) + " name=" + EscapeOutside(device.Name) +
                     " arch=" + EscapeOutside(device.RawArchitecture) + " integrated=" + Bool(device.Integrated) +
                     " supported=" + Bool(device.Supported) + " free=" + FormatUInt(device.FreeMemory) +
                     " total=" + FormatUInt(device.TotalMemory) + " hip=" + FormatInt(device.RuntimeVersion) +
                     " driver=" + FormatInt(device.DriverVersion));
        std::optional<std::string> reason;
        if (!device.Supported)
            reason = "Bundled GPU target is unavailable";
        else if (device.Capacity() == 0)
            reason = "Not enough free GPU memory for one 2 GiB arena and GPU reserve";
        else if (device.Integrated)
            reason = RamFailure(options, m.Memory().Available);
        if (!reason) {
            const int32_t index = device.Device;
            checks.push_back(co_await Verify("GPU " + FormatInt(index) + " " + device.Architecture,
                                             [&m, index] { return m.GpuCheckMiner(index); }, token));
        } else {
            checks.push_back({"GPU " + FormatInt(device.Device), "unsupported", 0, total, reason});
        }
    }

    // 14, 15. The results.
    for (const auto& c : checks)
        Console::Out("PROBE correctness device=" + EscapeOutside(c.Device) + " status=" + c.Status +
                     " passed=" + FormatInt(c.Passed) + "/" + FormatInt(c.Total) +
                     " error=" + EscapeOutside(c.Error.value_or("")));
    report.Set("correctness", host::WireJson::ToNode(checks));

    // 16, 17. Settle the memory again, then sweep.
    host::MemoryReader read = m.Memory;
    host::Sleeper sleep = m.Sleep;
    options.RefreshMemory(token, read, sleep);
    co_await Sweep(options, report, token);

    // 18, 19. The elapsed time and the file, which must be new.
    report.Set("elapsedSeconds", static_cast<double>(clock.MonotonicTicks() - started) / 1e7);
    const std::string name = ReportName(clock.UtcNowTicks());
    const std::string text = report.ToJson(host::JsonLayout::Indented);
    const std::function<void()> announce = [&] {
        token.ThrowIfCancellationRequested();
        Console::Out("PROBE report=" + name);
    };
    WriteNewFile(name, text, &announce);
}

}  // namespace quorvane::probe::Probe
