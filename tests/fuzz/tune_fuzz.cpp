// libFuzzer target for loading the tune file: the input is the file's bytes.
// Each input is loaded twice, for a plan without command-line lanes and for
// one with --gpu-lanes and --depth given (two supported devices, the second
// integrated). Loading may stay silent, return a saved plan, or report the
// file as unusable by its error's kind; a returned plan is always a valid one,
// and no error ever leaves the loader.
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

// Two supported devices, the second integrated, with 3 and 4 planned lanes.
TuneQuery Query(bool lanesGiven) {
    TuneQuery q;
    q.Key = kKey;
    q.Integrated = {false, true};
    q.GpuLanes = {3, 4};
    if (lanesGiven) {
        q.GpuLanesOption = 3;
        q.DepthOption = 2;
    }
    q.RamCapacity = 20;
    return q;
}

std::optional<SavedTune> LoadWith(const TuneQuery& query, const std::string& path) {
    fuzz::ConsoleCapture console;
    std::optional<SavedTune> saved;
    try {
        saved = Calibration::Load(query, path, kFingerprint);
    } catch (const Exception& e) {
        // Every error of reading and converting the file is reported, not raised.
        fuzz::CheckKind(e);
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(console.lines.size() <= 1);
    if (console.lines.size() == 1) {
        FUZZ_CHECK(!saved && console.lines[0].first == Stream::Out);
        const std::string& line = console.lines[0].second;
        static const std::vector<std::string> kinds = {"IOException", "JsonException", "JsonReaderException"};
        bool known = false;
        for (const auto& kind : kinds) known = known || line == "TUNE cache unavailable: " + kind;
        FUZZ_CHECK(known);
    }
    if (!saved) return saved;
    FUZZ_CHECK(saved->Path == path);
    FUZZ_CHECK(saved->Depth == 1 || saved->Depth == 2);
    FUZZ_CHECK(saved->GpuLanes.size() == query.Integrated.size());
    for (int32_t n : saved->GpuLanes) FUZZ_CHECK(n >= 0);
    FUZZ_CHECK(saved->Threads >= 0);
    if (query.GpuLanesOption) {
        // The integrated device's 4 planned lanes come first out of the RAM capacity.
        const int32_t d = query.DepthOption.value_or(saved->Depth);
        FUZZ_CHECK(saved->Threads <= (query.RamCapacity - 4) / d);
    }
    return saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::ScratchDirectory() + "/tune.json";
    fuzz::WriteFile(path, fuzz::AsText(data, size));

    const auto plain = LoadWith(Query(false), path);
    const auto given = LoadWith(Query(true), path);

    // The command line changes the threads, never whether a file is used.
    FUZZ_CHECK(plain.has_value() == given.has_value());
    if (plain) FUZZ_CHECK(given->Threads <= plain->Threads && given->GpuLanes == plain->GpuLanes);
    return 0;
}
