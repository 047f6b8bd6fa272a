// Calibration: measures a fixed list of lane plans on the sample work, picks
// the fastest, applies it to the options and saves it as the tune file, so
// that later runs on the same machine start with it. The tune file itself
// (key, load, save) is host/tune_file.hpp.
//
//   candidates  Add(0), Add(1), Add(P/2), Add(3P/4), Add(P) with the GPUs'
//               full lanes; Add(N); for an integrated GPU Add(P) with its lanes
//               cut to 3/4 and 1/2; Add(P) CPU only. Each Add tries depth 1 and
//               2 (depth 1 only for 0 threads); a plan is what Options::Apply
//               makes of it, and equal plans appear once.
//   one step    the candidate's miners get the sample work, 5 s warm-up, then
//               the measuring window; miners of one candidate exist at a time
//   rows        measured, skipped (not enough RAM) or failed (by error kind)
//   selection   the highest rate; on equal rates the earlier candidate
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "host/tune_file.hpp"
#include "host/tuning.hpp"

namespace quorvane::host {

class Options;
class Delay;

// What calibration measures time with, waits with and saves to. Null or empty
// members are the real thing: SystemClock(), SystemDelay(), ConfigPath().
struct CalibrationEnvironment {
    const Clock* clock = nullptr;
    const Delay* delay = nullptr;
    std::optional<std::string> tunePath;
};

namespace Calibration {

inline constexpr int32_t kWarmupSeconds = 5;

// The candidate plans for these options, in order, each carrying the key and
// the fingerprint. `options` is not changed (the planning runs on a copy).
std::vector<Tuning> Candidates(const Options& options, int32_t physicalCores, int32_t logicalProcessors,
                               const std::string& key, const std::string& fingerprint);

// Measures every candidate for `measureSeconds` after the warm-up and applies
// the fastest. With `save` on it keeps the stats file up to date with the
// progress (unless this is the probe or the stats file is off), saves the best
// as the tune file, sets Options::Tuned, and fails with "No calibration
// candidate could run" when nothing could be measured. Returns the rows.
boost::asio::awaitable<std::vector<Measurement>> Run(Options& options, CancellationToken token,
                                                     int32_t measureSeconds, bool save);
boost::asio::awaitable<std::vector<Measurement>> Run(Options& options, CancellationToken token,
                                                     int32_t measureSeconds, bool save,
                                                     CalibrationEnvironment environment);

}  // namespace Calibration

}  // namespace quorvane::host
