#include "probe/telemetry.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/numbers.hpp"
#include "probe/readers.hpp"

namespace quorvane::probe::Probe {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Returns at least one piece, even for empty text, so callers may take element 0. The pieces are
// views into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + separator.size());
    }
}

// The piece after the first ":" up to a further ":", if any.
std::string_view Value(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view rest = line.substr(colon + 1);
    return rest.substr(0, rest.find(':'));
}

// A missing label is an empty optional and does not match, so unlabelled inputs are skipped.
bool IsPackageSensor(const std::optional<std::string>& label) {
    return label && (*label == "Tctl" || *label == "Tdie" || StartsWith(*label, "Package id"));
}

}  // namespace

RowTelemetry::RowTelemetry(const std::vector<std::string>& labels, const Clock& clock)
    : clock_(clock), startTicks_(clock.MonotonicTicks()), cpus_(ProcessorNumbers(labels)) {
    // The first field is the one-minute average: "0.52 0.58 0.59 ..." gives 0.52.
    if (auto loadavg = Read("/proc/loadavg")) loadAverageBefore_ = Decimal(std::string(Split(*loadavg, " ")[0]));

    for (const auto& hwmon : Directories("/sys/class/hwmon", "*")) {
        auto name = Read(hwmon + "/name");
        // An unreadable name is an empty optional, which differs from all three strings, so that
        // device is skipped.
        if (name != "k10temp" && name != "coretemp" && name != "zenpower") continue;
        for (const auto& input : Entries(hwmon, "temp*_input")) {
            // The suffix is swapped, so temp1_input is judged by the text in temp1_label.
            std::string label = input.substr(0, input.size() - std::string_view("_input").size()) + "_label";
            if (IsPackageSensor(Read(label))) temperatureInputs_.push_back(input);
        }
    }

    std::set<std::string> names;
    for (const auto& top : Directories("/sys/class/powercap", "*")) {
        std::vector<std::string> candidates{top};
        // Package domains are looked for at the top level and one level below it.
        for (auto& sub : Directories(top, "*")) candidates.push_back(std::move(sub));
        for (const auto& dir : candidates) {
            auto name = Read(dir + "/name");
            // The insert fails for a name already seen, so a package listed under two paths is
            // counted once. The name is taken before the counters are read, so a second path is
            // not tried if they turn out unreadable.
            if (!name || !StartsWith(*name, "package") || !names.insert(*name).second) continue;
            auto energy = Number(Read(dir + "/energy_uj"));
            auto range = Number(Read(dir + "/max_energy_range_uj"));
            // The range is required too, since ConsumedUj needs it when the counter wraps.
            if (energy && range) raplDomains_.push_back({dir, *energy, *range});
        }
    }
}

void RowTelemetry::BeginMeasurement() {
    for (auto& domain : raplDomains_)
        if (auto energy = Number(Read(domain.Path + "/energy_uj"))) domain.EnergyUj = *energy;
    startTicks_ = clock_.MonotonicTicks();
    clockSum_ = 0;
    clockSamples_ = 0;
    maxTemperature_.reset();
    Sample();
}

// Averages the row's processors that have a readable clock. Cpufreq reports kHz, so 3600000
// becomes 3600 MHz; cpuinfo is used only when cpufreq gave no value at all.
std::optional<double> RowTelemetry::ClockMHz() const {
    std::vector<double> values;
    for (const auto& c : cpus_)
        if (auto khz = Decimal(Read("/sys/devices/system/cpu/cpu" + c + "/cpufreq/scaling_cur_freq")))
            values.push_back(*khz / 1000);
    if (values.empty()) {
        // Without cpufreq (many virtual machines) the kernel still reports a
        // clock per processor in cpuinfo.
        if (auto cpuinfo = Read("/proc/cpuinfo")) {
            // Cpuinfo has one block per processor, with an empty line between blocks.
            for (auto block : Split(*cpuinfo, "\n\n")) {
                auto lines = Split(block, "\n");
                auto processor = std::find_if(lines.begin(), lines.end(),
                                              [](std::string_view l) { return StartsWith(l, "processor\t"); });
                if (processor == lines.end()) continue;
                // "processor\t: 3" yields " 3", and the blank has to go before the comparison with
                // the entries of cpus_.
                std::string_view number = TrimBlanks(Value(*processor));
                if (std::find(cpus_.begin(), cpus_.end(), number) == cpus_.end()) continue;
                auto mhz = std::find_if(lines.begin(), lines.end(),
                                        [](std::string_view l) { return StartsWith(l, "cpu MHz"); });
                if (mhz == lines.end()) continue;
                if (auto value = Decimal(std::string(Value(*mhz)))) values.push_back(*value);
            }
        }
    }
    if (values.empty()) return std::nullopt;
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

void RowTelemetry::Sample() {
    // A failed reading adds to neither the sum nor the count, so it does not pull the average
    // down.
    if (auto mhz = ClockMHz()) {
        clockSum_ += *mhz;
        ++clockSamples_;
    }
    for (const auto& input : temperatureInputs_) {
        auto milli = Decimal(Read(input));
        if (!milli) continue;
        // The kernel gives thousandths of a degree: 67500 becomes 67.5.
        double celsius = *milli / 1000;
        if (!maxTemperature_ || celsius > *maxTemperature_) maxTemperature_ = celsius;
    }
}

// Microjoules used by all domains since the window opened; nothing when a
// counter cannot be read now or a start or end value lies outside the
// counter's range 0 to max_energy_range_uj (a corrupt file, which the wrap
// rule would turn into an absurd figure).
std::optional<int64_t> RowTelemetry::ConsumedUj() const {
    if (raplDomains_.empty()) return std::nullopt;
    int64_t total = 0;
    for (const auto& domain : raplDomains_) {
        auto now = Number(Read(domain.Path + "/energy_uj"));
        if (!now) return std::nullopt;
        auto inRange = [&domain](int64_t uj) { return uj >= 0 && uj <= domain.MaxEnergyRangeUj; };
        if (!inRange(domain.EnergyUj) || !inRange(*now)) return std::nullopt;
        // Both lie in the range, so neither step can overflow.
        int64_t used = *now - domain.EnergyUj;
        if (used < 0) used += domain.MaxEnergyRangeUj;  // the counter wrapped at its range
        if (__builtin_add_overflow(total, used, &total)) return std::nullopt;
    }
    return total;
}

host::JsonNode RowTelemetry::Finish() {
    Sample();
    double seconds = static_cast<double>(clock_.MonotonicTicks() - startTicks_) / 1e7;
    std::optional<double> watts;
    // Microjoules become joules and then watts: 650000000 over 10 seconds is 65. A window of no
    // length leaves the power unknown instead of dividing by 0.
    if (auto used = ConsumedUj(); used && seconds > 0) watts = static_cast<double>(*used) / 1e6 / seconds;

    std::optional<double> averageClock;
    if (clockSamples_ > 0) averageClock = clockSum_ / clockSamples_;

    host::JsonNode telemetry = host::JsonNode::Object();
    Fact(telemetry, "averageClockMHz", averageClock, "CPU clock is not readable");
    Fact(telemetry, "maxTemperatureC", maxTemperature_,
         "CPU package temperature is not readable without extra access");
    Fact(telemetry, "packagePowerWatts", watts, "RAPL package energy counters are not readable without extra access");
    Fact(telemetry, "loadAverageBefore", loadAverageBefore_, "System load average is not readable");
    return telemetry;
}

}  // namespace quorvane::probe::Probe
