// Fixture trees for the probe's readers: a scratch directory that stands in
// for "/" through SystemRoot while the object lives, with helpers to lay out
// /proc and /sys files, symbolic links and refused operations.
#pragma once

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "tests/support/test_support.hpp"

namespace quorvane::probe::testing {

class FixtureTree {
public:
    FixtureTree() { SystemRoot::Set(dir_.Path()); }
    ~FixtureTree() {
        SetFileFaultHook({});
        SystemRoot::Set("/");
    }
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    // The real path of a system path such as "/proc/meminfo".
    std::string Real(const std::string& systemPath) const { return dir_.Path() + systemPath; }

    // Writes a file at a system path, making its parent directories.
    void File(const std::string& systemPath, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(Real(systemPath)).parent_path());
        dir_.Write(systemPath.substr(1), text);
    }
    void Dir(const std::string& systemPath) const { std::filesystem::create_directories(Real(systemPath)); }
    // A symbolic link at `systemPath` to the system path `target` (which need not exist).
    void Link(const std::string& target, const std::string& systemPath) const {
        std::filesystem::create_directories(std::filesystem::path(Real(systemPath)).parent_path());
        if (::symlink(Real(target).c_str(), Real(systemPath).c_str()) != 0)
            throw std::runtime_error("symlink failed for " + systemPath);
    }

    // Fails the operation ("read", "list") on these system paths with the errno.
    void Fail(std::map<std::string, int> byPath, const std::string& op = "read") {
        std::map<std::string, int> real;
        for (auto& [path, error] : byPath) real[Real(path)] = error;
        SetFileFaultHook([real, op](std::string_view o, const std::string& path) {
            if (o != op) return 0;
            auto it = real.find(path);
            return it == real.end() ? 0 : it->second;
        });
    }

private:
    quorvane::testing::TempDir dir_;
};

// Time that moves only when the test says so.
class ManualClock final : public Clock {
public:
    int64_t MonotonicMs() const override { return ticks_.load() / 10000; }
    int64_t MonotonicTicks() const override { return ticks_.load(); }
    int64_t UtcNowMs() const override { return UtcNowTicks() / 10000; }
    // 2026-01-01T00:00:00Z plus the monotonic time plus 0.1234567 s.
    int64_t UtcNowTicks() const override { return 17'672'256'000'000'000 + ticks_.load() + 1'234'567; }
    void AdvanceSeconds(int64_t seconds) { ticks_.fetch_add(seconds * 10'000'000); }
    void AdvanceMs(int64_t ms) { ticks_.fetch_add(ms * 10'000); }
    // Moves to the monotonic millisecond `ms` unless the clock is already there.
    void AdvanceToMs(int64_t ms) {
        int64_t now = ticks_.load();
        while (now < ms * 10'000 && !ticks_.compare_exchange_weak(now, ms * 10'000)) {
        }
    }

private:
    std::atomic<int64_t> ticks_{5'000'000'000};
};

}  // namespace quorvane::probe::testing
