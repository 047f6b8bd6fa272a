// Telemetry of one sweep row's measuring window: the average clock of the
// row's processors, the highest CPU package temperature, the package power
// from the RAPL energy counters and the load average before the row ran.
// Anything unreadable comes out null with its reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "host/json.hpp"

namespace quorvane::probe::Probe {

// One package energy counter of /sys/class/powercap.
struct RaplDomain {
    std::string Path;
    int64_t EnergyUj = 0;          // the counter at the start of the window
    int64_t MaxEnergyRangeUj = 0;  // where the counter wraps
};

class RowTelemetry {
public:
    // `labels` are the placement labels of the processors the row's lanes use
    // (every usable processor for a row without CPU lanes). Finds the package
    // temperature inputs and energy counters and reads the load average.
    explicit RowTelemetry(const std::vector<std::string>& labels, const Clock& clock = SystemClock());

    // Opens the measuring window: new energy start values where readable, the
    // clock restarted, the samples cleared, then a first sample.
    void BeginMeasurement();
    // One clock and temperature sample.
    void Sample();
    // A last sample, then averageClockMHz, maxTemperatureC, packagePowerWatts
    // and loadAverageBefore, each null with a Reason sibling when unknown.
    host::JsonNode Finish();

    const std::vector<std::string>& Cpus() const { return cpus_; }
    const std::vector<std::string>& TemperatureInputs() const { return temperatureInputs_; }
    const std::vector<RaplDomain>& RaplDomains() const { return raplDomains_; }
    std::optional<double> LoadAverageBefore() const { return loadAverageBefore_; }

private:
    std::optional<double> ClockMHz() const;
    std::optional<int64_t> ConsumedUj() const;

    const Clock& clock_;
    int64_t startTicks_;
    std::vector<std::string> cpus_;
    std::vector<std::string> temperatureInputs_;
    std::vector<RaplDomain> raplDomains_;
    std::optional<double> loadAverageBefore_;
    double clockSum_ = 0;
    int32_t clockSamples_ = 0;
    std::optional<double> maxTemperature_;
};

}  // namespace quorvane::probe::Probe
