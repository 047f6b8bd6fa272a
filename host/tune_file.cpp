#include "host/tune_file.hpp"

#include <sys/stat.h>

#include <functional>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "host/cpuid.hpp"
#include "host/home.hpp"
#include "host/json.hpp"
#include "host/wire_json.hpp"

namespace quorvane::host {

// Generated at build time by host/fingerprint.cmake.
extern const char TuneFingerprint[];

namespace Calibration {

std::string ConfigPathFor(const std::string& home) {
    return JoinPath(JoinPath(JoinPath(home, ".config"), "quorvane"), "tune.json");
}

std::string ConfigPath() { return ConfigPathFor(HomeDirectory()); }

std::string CpuModelFromBytes(const std::array<uint8_t, 48>& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (uint8_t b : bytes) text.push_back(b > 0x7F ? '?' : static_cast<char>(b));
    auto trimmed = [](char c) { return c == ' ' || c == '\0'; };
    size_t begin = 0, end = text.size();
    while (begin < end && trimmed(text[begin])) ++begin;
    while (end > begin && trimmed(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string CpuModel() { return CpuModelFromBytes(BrandBytes()); }

std::string Key(int64_t memTotal, const std::vector<std::string>& allDeviceNames) {
    std::string key = CpuModel() + "|" + std::to_string(memTotal) + "|";
    for (size_t i = 0; i < allDeviceNames.size(); ++i) {
        if (i) key += ";";
        key += allDeviceNames[i];
    }
    return key;
}

const std::string& BuildFingerprint() {
    static const std::string fingerprint(TuneFingerprint);
    return fingerprint;
}

namespace {

// A file is there when the path names something that is not a directory
// (a directory at the tune file's place counts as no file).
bool FileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::optional<SavedTune> Load(const TuneQuery& query) { return Load(query, ConfigPath(), BuildFingerprint()); }

std::optional<SavedTune> Load(const TuneQuery& query, const std::string& path, const std::string& fingerprint) {
    try {
        if (!FileExists(path)) return std::nullopt;
        // Read as text: the byte-order mark names the encoding, invalid bytes
        // become U+FFFD, so a key holding one is only a key for other hardware.
        auto doc = JsonDocument::Parse(DecodeText(ReadFileText(path)));
        auto saved = WireJson::Tuning().Read(doc.Root());
        // Plans for other hardware, other GPUs or another build are ignored without a word.
        if (!saved) return std::nullopt;
        if (saved->Key() != query.Key) return std::nullopt;
        // A record without a lane array never matches: it is treated like one
        // saved for other GPUs.
        if (!saved->GpuLanes() || saved->GpuLanes()->size() != query.Integrated.size()) return std::nullopt;
        // Depth presence is checked on the document itself: the record's Depth
        // defaults to 1 when the key is missing.
        if (!doc.Root().TryGetProperty("Depth")) return std::nullopt;
        if (saved->Fingerprint() != fingerprint) return std::nullopt;

        bool valid = saved->Threads() >= 0 && (saved->Depth() == 1 || saved->Depth() == 2);
        for (int32_t lanes : *saved->GpuLanes()) valid = valid && lanes >= 0;
        if (!valid) throw JsonException("Invalid saved lane count or depth");

        int32_t threads = saved->Threads();
        if (query.GpuLanesOption) {
            // Lanes given on the command line take memory first: the saved CPU
            // lanes shrink to what is left after the integrated GPUs' lanes.
            int64_t integratedLanes = 0;
            for (size_t i = 0; i < query.Integrated.size() && i < query.GpuLanes.size(); ++i)
                if (query.Integrated[i]) integratedLanes += query.GpuLanes[i];
            const int32_t d = query.DepthOption.value_or(saved->Depth());
            if (d > 0) {
                const int64_t fit = FloorDiv(static_cast<int64_t>(query.RamCapacity) - integratedLanes, d);
                if (fit < threads) threads = static_cast<int32_t>(fit < INT32_MIN ? INT32_MIN : fit);
            }
        }
        return SavedTune{threads, *saved->GpuLanes(), saved->Depth(), path};
    } catch (const IOException& e) {
        Console::Out(std::string("TUNE cache unavailable: ") + e.kind());
    } catch (const UnauthorizedAccessException& e) {
        Console::Out(std::string("TUNE cache unavailable: ") + e.kind());
    } catch (const JsonException& e) {
        Console::Out(std::string("TUNE cache unavailable: ") + e.kind());
    }
    return std::nullopt;
}

void Save(const Tuning& tuning, const CancellationToken& token) { Save(tuning, ConfigPath(), token); }

void Save(const Tuning& tuning, const std::string& path, const CancellationToken& token) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) CreateDirectories(path.substr(0, slash));
    const std::string text = WireJson::Write(tuning);
    token.ThrowIfCancellationRequested();
    // The previous file is replaced only by a complete new one: the text goes
    // to a temporary file that is renamed over it unless the run was cancelled.
    // The tune file is the user's configuration: it gets the default mode.
    const std::function<void()> beforeRename = [&token] { token.ThrowIfCancellationRequested(); };
    WriteFileAtomic(path, text, &beforeRename, kDefaultFileMode);
}

}  // namespace Calibration

}  // namespace quorvane::host
