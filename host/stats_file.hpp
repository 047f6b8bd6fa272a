// The stats file: a small compact JSON document rewritten atomically every
// 10 seconds while mining (and by calibration), for outside tools to follow
// the miner. Nothing in the system reads it back.
//
// Keys always appear, in a fixed order, and null values are kept. Every write
// replaces the file whole (temporary file, full write, rename), so a reader
// sees the old or the new document, never a partial one. Write and clean-up
// failures print "STATS file unavailable: <kind>" / "STATS file cleanup: <kind>"
// on stderr and never end the run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/stats.hpp"
#include "host/tuning.hpp"

namespace quorvane::host {

// Calibration's progress, filled by calibration and shown in the "tune" object.
struct TuneProgress {
    std::string Key;
    std::vector<Tuning> Candidates;
    std::vector<Measurement> Rows;
    int32_t MeasureSeconds = 0;
    std::optional<int32_t> Current;   // index of the candidate being measured
    std::optional<Tuning> Selected;   // set once calibration has chosen
};

class StatsFile {
public:
    static constexpr size_t kHistory = 360;  // one hour at 10 s

    // Creates the file's directory (mode 0700, with missing parents). Raises
    // ArgumentException for an empty path (no file can be written there), the
    // file error kinds for a directory that cannot be created and
    // UriFormatException for an unparsable pool URL in pool mode.
    explicit StatsFile(const StatsSettings& settings);
    // Disposes when that has not been done.
    ~StatsFile();
    StatsFile(const StatsFile&) = delete;
    StatsFile& operator=(const StatsFile&) = delete;

    // One write of what `snapshot` shows; `progress` null in mining. A write of
    // a coordinator's snapshot that is not the final one adds (rate, now) to
    // the history.
    void Write(const StatsSnapshot& snapshot, int64_t elapsed, int64_t hashes, const TuneProgress* progress,
               bool stopped, double rate);
    // Calibration's write: the snapshot without a coordinator, whole seconds
    // since construction, 0 hashes, the progress, not stopped, rate 0.
    void WriteTune(const TuneProgress& progress);
    // The final write (once the file was written: the last arguments, status
    // "stopped", the history not extended); idempotent. The file stays. The
    // second form shows `current` (the coordinator as it is at the end) in
    // place of the last write's snapshot.
    void Dispose();
    void Dispose(StatsSnapshot current);

    // Deletes a file (a missing one is no error); a failure prints
    // "STATS file cleanup: <kind>" on stderr.
    static void Remove(const std::string& path);

    // $XDG_STATE_HOME/quorvane/stats.json, else <home>/.local/state/quorvane/stats.json.
    static std::string DefaultPath();

    const std::string& Path() const { return path_; }
    // path + "." + 32 hex digits + ".tmp": the temporary every write goes
    // through; fixed for the life of this object.
    const std::string& TempPath() const { return tempPath_; }
    bool Written() const { return written_; }
    // The document of the last write attempt.
    const std::string& LastDocument() const { return writer_.Text(); }

private:
    struct Sample {
        double rate;
        int64_t utcTicks;
    };
    struct Arguments {
        StatsSnapshot snapshot;
        int64_t elapsed = 0;
        int64_t hashes = 0;
        std::optional<TuneProgress> progress;
        double rate = 0;
    };

    int64_t UtcTicks() const;
    void Build(const Arguments& a, bool stopped, int64_t nowTicks);

    StatsSettings settings_;
    std::optional<std::string> poolEndpoint_;
    std::string path_;
    std::string tempPath_;
    int64_t startedTicks_ = 0;
    int64_t pid_ = 0;
    JsonWriter writer_;
    std::array<Sample, kHistory> history_{};
    size_t next_ = 0;
    size_t filled_ = 0;
    std::optional<Arguments> last_;
    bool written_ = false;
    bool disposed_ = false;
};

// The pool endpoint shown in the stats file: "stratum+tcp://" put in front of
// a URL without "://", then scheme + "://" + host + ":" + port, scheme and host
// in lower case, the port 3333 when the URL names none; user information, path
// and query dropped. UriFormatException for a URL that does not parse.
std::string PoolEndpoint(const std::string& url);

}  // namespace quorvane::host
