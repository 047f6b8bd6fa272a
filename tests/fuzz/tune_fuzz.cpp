// libFuzzer target for loading the tune file: the input is the file's bytes.
// Each input is loaded twice, into a plan without command-line lanes and into
// one with --gpu-lanes and --depth given (two supported devices, the second
// integrated). Loading may stay silent, apply a plan and say so, or report the
// file as unusable by its error's kind; an applied plan is always a valid one,
// and no other error ever leaves the loader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "host/tune_file.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace quorvane;
using namespace quorvane::host;

namespace {

constexpr const char* kKey = "CPU|1|GPU A;GPU B";
constexpr const char* kFingerprint = "F";

struct FakeOptions final : TuneOptions {
    bool lanesGiven = false;
    std::optional<int32_t> depthGiven;
    int32_t ramCapacity = 20;

    int applied = 0;
    int32_t threads = -1;
    std::optional<std::vector<int32_t>> lanes;
    int32_t depth = 0;
    bool tuned = false;

    std::vector<std::string> AllDeviceNames() const override { return {"GPU A", "GPU B"}; }
    int64_t MemTotal() const override { return 1; }
    std::vector<bool> SupportedDevicesIntegrated() const override { return {false, true}; }
    std::vector<int32_t> PlanGpuLanes() const override { return {3, 4}; }
    bool GpuLanesGiven() const override { return lanesGiven; }
    std::optional<int32_t> DepthGiven() const override { return depthGiven; }
    int32_t RamCapacity() const override { return ramCapacity; }
    void Apply(int32_t t, const std::optional<std::vector<int32_t>>& l, int32_t d) override {
        ++applied;
        threads = t;
        lanes = l;
        depth = d;
    }
    void SetTuned() override { tuned = true; }
};

void LoadInto(FakeOptions& options, const std::string& path) {
    fuzz::ConsoleCapture console;
    try {
        Calibration::Load(options, path, kKey, kFingerprint);
    } catch (const Exception& e) {
        // Only the planner's errors may leave Load, and the fake planner raises none.
        fuzz::CheckKind(e);
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(console.lines.size() <= 1);
    const bool loaded = console.lines.size() == 1 && console.lines[0].second == "TUNE loaded path=" + path;
    if (console.lines.size() == 1 && !loaded) {
        const std::string& line = console.lines[0].second;
        static const std::vector<std::string> kinds = {"IOException", "JsonException", "JsonReaderException"};
        bool known = false;
        for (const auto& kind : kinds) known = known || line == "TUNE cache unavailable: " + kind;
        FUZZ_CHECK(known && console.lines[0].first == Stream::Out);
    }
    FUZZ_CHECK(options.applied == (loaded ? 1 : 0) && options.tuned == loaded);
    if (!loaded) return;
    FUZZ_CHECK(options.depth == 1 || options.depth == 2);
    FUZZ_CHECK(options.lanes && options.lanes->size() == 2);
    for (int32_t n : *options.lanes) FUZZ_CHECK(n >= 0);
    FUZZ_CHECK(options.threads >= 0);
    if (options.lanesGiven) {
        // The integrated device's 4 planned lanes come first out of the RAM capacity.
        const int32_t d = options.depthGiven.value_or(options.depth);
        FUZZ_CHECK(options.threads <= (options.ramCapacity - 4) / d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::ScratchDirectory() + "/tune.json";
    fuzz::WriteFile(path, fuzz::AsText(data, size));

    FakeOptions plain;
    LoadInto(plain, path);

    FakeOptions given;
    given.lanesGiven = true;
    given.depthGiven = 2;
    LoadInto(given, path);

    // The command line changes the threads, never whether a file is used.
    FUZZ_CHECK(plain.applied == given.applied);
    if (plain.applied) FUZZ_CHECK(given.threads <= plain.threads && given.lanes == plain.lanes);
    return 0;
}
