#include "host/stats_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "host/home.hpp"

namespace quorvane::host {
namespace {

// Fixes a relative path to the working directory of this moment, so a later change of directory
// does not move the file.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd;
    // Given a null buffer, getcwd allocates the result itself, which is why it is freed here once
    // copied.
    if (char* dir = ::getcwd(nullptr, 0)) {
        cwd = dir;
        std::free(dir);
    } else {
        ThrowFileError(errno, path, true);
    }
    return JoinPath(cwd, path);
}

void WriteOptionalString(JsonWriter& w, const std::optional<std::string>& value) {
    if (value)
        w.String(*value);
    else
        w.Null();
}

// No list and an empty list stay distinct for the reader: the first becomes null, the second [].
void WriteLanes(JsonWriter& w, const std::optional<std::vector<int32_t>>& lanes) {
    if (!lanes) {
        w.Null();
        return;
    }
    w.StartArray();
    for (int32_t n : *lanes) w.Int(n);
    w.EndArray();
}

}  // namespace

std::string PoolEndpoint(const std::string& given) {
    std::string url(TrimBlanks(given));
    if (url.find("://") == std::string::npos) url = "stratum+tcp://" + url;
    const UriParts parts = SplitUri(url);
    return parts.Scheme + "://" + parts.Host + ":" + FormatInt(parts.Port.value_or(3333));
}

std::string StatsFile::DefaultPath() {
    std::string dir;
    // A variable that is set but empty counts as unset.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        dir = state;
    else
        dir = JoinPath(JoinPath(HomeDirectory(), ".local"), "state");
    return JoinPath(JoinPath(dir, "quorvane"), "stats.json");
}

StatsFile::StatsFile(const StatsSettings& settings) : settings_(settings), writer_(JsonLayout::Compact, 65536) {
    // An empty path names no file: made absolute it would be the working
    // directory itself, and every write would fail.
    if (settings_.StatsPath && settings_.StatsPath->empty()) throw ArgumentException("Stats file path is empty");
    // Must come before the first UtcTicks call, which sets the start time below.
    if (!settings_.clock) settings_.clock = &SystemClock();
    pid_ = settings_.pid ? *settings_.pid : static_cast<int64_t>(::getpid());
    startedTicks_ = UtcTicks();
    path_ = Absolute(settings_.StatsPath.value_or(DefaultPath()));
    // The temporary shares the target's directory, so replacing the target stays within one file
    // system. The random part keeps two processes with the same target from writing to one
    // temporary.
    tempPath_ = path_ + "." + (settings_.randomId ? settings_.randomId() : RandomId()) + ".tmp";

    // A slash at position 0 means the file sits directly in the root, where there is no directory
    // to create.
    if (size_t slash = path_.find_last_of('/'); slash != std::string::npos && slash > 0)
        CreateDirectories(path_.substr(0, slash));

    // In solo mode the endpoint stays empty and pool_url is written as null.
    if (settings_.Mode == "pool") poolEndpoint_ = PoolEndpoint(settings_.PoolUrl);
}

StatsFile::~StatsFile() {
    try {
        Dispose();
    } catch (...) {
        // The final write reports its own file errors; nothing else may escape a destructor.
    }
}

int64_t StatsFile::UtcTicks() const {
    if (settings_.utcTicks) return settings_.utcTicks();
    return (settings_.clock ? *settings_.clock : SystemClock()).UtcNowTicks();
}

// Remembers the arguments before touching the disk, so disposal has the latest figures even if
// this write fails. A failed write costs one printed line, and the next call tries again.
void StatsFile::Write(const StatsSnapshot& snapshot, int64_t elapsed, int64_t hashes, const TuneProgress* progress,
                      bool stopped, double rate) {
    const int64_t now = UtcTicks();
    Arguments args;
    args.snapshot = snapshot;
    args.elapsed = elapsed;
    args.hashes = hashes;
    if (progress) args.progress = *progress;
    args.rate = rate;
    last_ = std::move(args);

    // Calibration writes and the final stopped write add no sample; the latter would only repeat
    // the last rate. The sample goes in before Build, so the document already contains it.
    if (snapshot.Coordinator && !stopped) {
        history_[next_] = Sample{rate, now};
        next_ = (next_ + 1) % kHistory;
        if (filled_ < kHistory) ++filled_;
    }
    Build(*last_, stopped, now);
    try {
        WriteFileAtomicVia(path_, tempPath_, writer_.Text());
        // Never reset: one success means a file exists that disposal has to mark as stopped, even
        // if later writes fail.
        written_ = true;
        return;
    } catch (const IOException& e) {
        Console::Err(std::string("STATS file unavailable: ") + e.kind());
    } catch (const UnauthorizedAccessException& e) {
        Console::Err(std::string("STATS file unavailable: ") + e.kind());
    }
    // The next write creates the temporary anew, so none may stay behind.
    Remove(tempPath_);
}

void StatsFile::WriteTune(const TuneProgress& progress) {
    // Integer division drops the fraction: 2.9 seconds since construction are written as 2.
    int64_t elapsed = (UtcTicks() - startedTicks_) / kTicksPerSecond;
    Write(StatsSnapshot::Of(settings_), elapsed, 0, &progress, false, 0);
}

void StatsFile::Dispose() {
    if (disposed_) return;
    if (last_) {
        // The snapshot is passed by value, because the final Write replaces last_ and would
        // otherwise overwrite the object it is reading from.
        Dispose(last_->snapshot);
        return;
    }
    disposed_ = true;
    writer_.Clear();
    Remove(tempPath_);
}

void StatsFile::Dispose(StatsSnapshot current) {
    if (disposed_) return;
    // Set before the final write, so that if that write throws, the destructor's call does not
    // start it again.
    disposed_ = true;
    // If no write ever succeeded, no stopped document is attempted; only the writer and the
    // temporary are cleared up.
    if (written_ && last_) {
        // A copy for the same reason: the progress pointer handed to Write must not point into
        // last_, which Write replaces.
        Arguments args = *last_;
        Write(current, args.elapsed, args.hashes, args.progress ? &*args.progress : nullptr, true, args.rate);
    }
    writer_.Clear();
    Remove(tempPath_);
}

void StatsFile::Remove(const std::string& path) {
    // ThrowFileError turns errno into the typed exceptions caught just below, so a failed removal
    // ends as one printed line. A file that is already gone counts as removed.
    try {
        // ENOTDIR: a parent is no directory, so the file cannot be there either.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) ThrowFileError(errno, path);
    } catch (const IOException& e) {
        Console::Err(std::string("STATS file cleanup: ") + e.kind());
    } catch (const UnauthorizedAccessException& e) {
        Console::Err(std::string("STATS file cleanup: ") + e.kind());
    }
}

// Writes the whole document from the start each time. Whether progress is present decides between
// the two forms: with it the mode is "tune" and pool_url is null, without it the configured mode
// and the endpoint appear and the tune section is idle.
void StatsFile::Build(const Arguments& a, bool stopped, int64_t nowTicks) {
    JsonWriter& w = writer_;
    const TuneProgress* progress = a.progress ? &*a.progress : nullptr;
    w.Clear();
    w.StartObject();
    w.Key("version");
    w.Int(1);
    w.Key("miner_version");
    WriteOptionalString(w, settings_.MinerVersion);
    w.Key("pid");
    w.Int(pid_);
    w.Key("mode");
    w.String(progress ? std::string("tune") : settings_.Mode);
    w.Key("status");
    w.String(stopped ? "stopped" : "running");
    w.Key("started");
    w.String(FormatUtcTicks(startedTicks_));
    w.Key("updated");
    w.String(FormatUtcTicks(nowTicks));
    w.Key("pool_url");
    WriteOptionalString(w, progress ? std::nullopt : poolEndpoint_);
    w.Key("worker");
    WriteOptionalString(w, settings_.PoolWorker);
    const StatsSnapshot& snap = a.snapshot;
    w.Key("address");
    WriteOptionalString(w, snap.Address);

    w.Key("cpu");
    w.StartObject();
    w.Key("name");
    WriteOptionalString(w, settings_.CpuName);
    int64_t cpuLanes = 0;
    // CPU miners are merged into one figure, so two with 4 and 8 lanes show as 12, while each GPU
    // miner gets its own entry below. A calibration snapshot has no miners and gives 0 and an
    // empty array.
    for (const StatsMiner& miner : snap.Miners)
        if (miner.Kind == MinerKind::Cpu) cpuLanes += miner.Lanes;
    w.Key("lanes");
    w.Int(cpuLanes);
    w.EndObject();

    w.Key("gpus");
    w.StartArray();
    for (const StatsMiner& miner : snap.Miners) {
        if (miner.Kind == MinerKind::Cpu) continue;
        w.StartObject();
        w.Key("name");
        WriteOptionalString(w, miner.Name);
        w.Key("lanes");
        w.Int(miner.Lanes);
        w.EndObject();
    }
    w.EndArray();

    w.Key("elapsed");
    w.Int(a.elapsed);
    w.Key("hashes");
    w.Int(a.hashes);
    w.Key("rate");
    w.Double(a.rate);
    auto counter = [&](const char* key, int64_t value) {
        w.Key(key);
        w.Int(value);
    };
    counter("templates", snap.Templates);
    counter("submitted", snap.Submitted);
    counter("stale", snap.Stale);
    counter("accepted", snap.Accepted);
    counter("deferred", snap.Deferred);
    counter("dropped", snap.Dropped);
    w.Key("slice");
    w.String(snap.InFee ? "fee" : "user");

    w.Key("tune");
    w.StartObject();
    w.Key("source");
    switch (snap.Source) {
        case PlanSource::Manual: w.String("manual"); break;
        case PlanSource::Saved: w.String("saved"); break;
        case PlanSource::Default: w.String("default"); break;
    }
    w.Key("state");
    // Calibration counts as running until a tuning has been selected.
    w.String(!progress ? "idle" : progress->Selected ? "complete" : "running");
    w.Key("key");
    if (progress)
        w.String(progress->Key);
    else
        w.Null();
    w.Key("warmup_seconds");
    w.Int(progress ? 5 : 0);
    w.Key("measure_seconds");
    w.Int(progress ? progress->MeasureSeconds : 0);
    w.Key("current");
    if (progress && progress->Current)
        w.Int(*progress->Current);
    else
        w.Null();
    w.Key("candidates");
    w.StartArray();
    if (progress) {
        for (const Tuning& t : progress->Candidates) {
            w.StartObject();
            w.Key("cpu");
            w.Int(t.Threads());
            w.Key("gpu");
            WriteLanes(w, t.GpuLanes());
            w.Key("depth");
            w.Int(t.Depth());
            w.EndObject();
        }
    }
    w.EndArray();
    w.Key("rows");
    w.StartArray();
    if (progress) {
        for (const Measurement& r : progress->Rows) {
            w.StartObject();
            w.Key("cpu");
            w.Int(r.Threads());
            w.Key("gpu");
            WriteLanes(w, r.GpuLanes());
            w.Key("depth");
            w.Int(r.Depth());
            w.Key("hashes");
            w.Int(r.Hashes());
            w.Key("seconds");
            w.Double(r.Seconds());
            w.Key("rate");
            w.Double(r.Rate());
            w.Key("error");
            WriteOptionalString(w, r.Error());
            w.EndObject();
        }
    }
    w.EndArray();
    w.Key("selected");
    // Three cases: null while calibration has not chosen yet, the chosen tuning once it has, and
    // the applied lane plan from the snapshot when no calibration is shown.
    if (progress && !progress->Selected) {
        w.Null();
    } else {
        // Dereferencing Selected is valid here because the branch above has taken the case where
        // it is empty.
        const Tuning* s = progress ? &*progress->Selected : nullptr;
        w.StartObject();
        w.Key("cpu");
        w.Int(s ? s->Threads() : snap.Threads);
        w.Key("gpu");
        // A chosen tuning without a lane list falls back to the snapshot's lanes, whereas
        // candidates and rows write null for it.
        WriteLanes(w, s && s->GpuLanes() ? s->GpuLanes() : std::optional<std::vector<int32_t>>(snap.GpuLanes));
        w.Key("depth");
        w.Int(s ? s->Depth() : snap.Depth);
        w.EndObject();
    }
    w.EndObject();

    w.Key("history");
    w.StartArray();
    for (size_t k = 0; k < filled_; ++k) {
        // Walks the ring from oldest to newest. Adding kHistory first keeps the subtraction from
        // going below zero. With a capacity of 4, three samples and next_ at 3 the slots are 0, 1,
        // 2; when full with next_ at 1 they are 1, 2, 3, 0.
        const Sample& sample = history_[(next_ + kHistory - filled_ + k) % kHistory];
        w.StartObject();
        w.Key("time");
        w.String(FormatUtcTicks(sample.utcTicks));
        w.Key("rate");
        w.Double(sample.rate);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

}  // namespace quorvane::host
