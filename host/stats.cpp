/*
 * Copies the option values the stats file needs into a self-contained settings object, and turns
 * such settings into the snapshot used when there is no coordinator, so a write never has to go
 * back to the options.
 */
#include "host/stats.hpp"

#include "host/options.hpp"
#include "host/tune_file.hpp"
#include "host/version.hpp"

namespace quorvane::host {

StatsSettings StatsSettingsOf(const Options& o) {
    StatsSettings s;
    s.StatsPath = o.StatsPath;
    s.Mode = o.Mode;
    s.PoolUrl = o.PoolUrl;
    s.PoolWorker = o.PoolWorker;
    s.Address = o.Address;
    s.ThreadsOption = o.ThreadsOption.has_value();
    s.GpuLanesOption = o.GpuLanesOption.has_value();
    s.DepthOption = o.DepthOption.has_value();
    s.Tuned = o.Tuned;
    s.Threads = o.Threads;
    s.GpuLanes = o.GpuLanes;
    s.Depth = o.Depth;
    for (const GpuDevice& d : o.SupportedDevices) s.SupportedDevices.push_back(StatsDevice{d.Device, d.Name});
    s.MinerVersion = VersionText();
    s.CpuName = Calibration::CpuModel();
    return s;
}

StatsSnapshot StatsSnapshot::Of(const StatsSettings& settings) {
    StatsSnapshot s;
    s.Address = settings.Address;
    s.Threads = settings.Threads;
    s.GpuLanes = settings.GpuLanes;
    s.Depth = settings.Depth;
    // A given option outranks a tune: with --depth given and a saved tune applied, the source is
    // Manual. With neither, the member's initial Default stays.
    if (settings.ThreadsOption || settings.GpuLanesOption || settings.DepthOption)
        s.Source = PlanSource::Manual;
    else if (settings.Tuned)
        s.Source = PlanSource::Saved;
    return s;
}

}  // namespace quorvane::host
