#include "gpu/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "gpu/gpu_miner.hpp"

namespace quorvane::gpu {
namespace {

constexpr char kMagic[] = "__CLANG_OFFLOAD_BUNDLE__";
constexpr size_t kMagicSize = sizeof(kMagic) - 1;
constexpr uint64_t kMaxIdLength = 2147483647;

// Not a bundle this reader can use; reported as "GPU code bundle invalid.".
[[noreturn]] void ThrowInvalid() { throw InvalidDataException("Invalid HIP code bundle."); }

// Sequential reads through a 4096-byte buffer; the descriptor is closed on every path.
class BundleFile {
public:
    explicit BundleFile(const std::string& path) : path_(path) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) ThrowFileError(errno, path);
    }
    ~BundleFile() { ::close(fd_); }
    BundleFile(const BundleFile&) = delete;
    BundleFile& operator=(const BundleFile&) = delete;

    // Up to `size` bytes; fewer only at the end of the file.
    size_t Read(uint8_t* out, size_t size) {
        size_t done = 0;
        while (done < size) {
            if (pos_ == end_ && !Fill()) break;
            size_t n = std::min(size - done, end_ - pos_);
            std::memcpy(out + done, buffer_ + pos_, n);
            pos_ += n;
            done += n;
        }
        return done;
    }

    uint64_t ReadUInt64() {
        uint8_t bytes[8];
        if (Read(bytes, 8) != 8) throw errors::EndOfStream();
        return LoadLe64(bytes);
    }

private:
    bool Fill() {
        ssize_t n;
        do {
            n = ::read(fd_, buffer_, sizeof(buffer_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) ThrowFileError(errno, path_);
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return n > 0;
    }

    std::string path_;
    int fd_ = -1;
    uint8_t buffer_[4096];
    size_t pos_ = 0;
    size_t end_ = 0;
};

std::vector<std::string> ReadTargets(const std::string& path) {
    BundleFile file(path);
    uint8_t magic[kMagicSize];
    if (file.Read(magic, kMagicSize) != kMagicSize || std::memcmp(magic, kMagic, kMagicSize) != 0) {
        ThrowInvalid();
    }
    std::vector<std::string> targets;
    uint64_t count = file.ReadUInt64();
    std::vector<uint8_t> id;
    for (uint64_t e = 0; e < count; ++e) {
        file.ReadUInt64();  // code object offset
        file.ReadUInt64();  // code object size
        uint64_t length = file.ReadUInt64();
        // A length that does not fit a signed 32-bit count overflows: no bundle
        // writes such an id, so the bundle is invalid.
        if (length > kMaxIdLength) ThrowInvalid();
        // Grow with what the file actually holds: a huge length in a short file
        // costs no more than the file's size.
        id.clear();
        uint8_t chunk[4096];
        uint64_t left = length;
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof(chunk)));
            size_t got = file.Read(chunk, want);
            id.insert(id.end(), chunk, chunk + got);
            if (got < want) break;
            left -= got;
        }
        auto target = BundleEntryTarget(SanitizeUtf8(std::span<const uint8_t>(id)));
        if (target && std::find(targets.begin(), targets.end(), *target) == targets.end()) {
            targets.push_back(std::move(*target));
        }
    }
    return targets;
}

}  // namespace

std::optional<std::string> BundleEntryTarget(std::string_view id) {
    size_t at = id.rfind("--gfx");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = id.substr(at + 2);
    size_t colon = rest.find(':');
    return std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
}

std::optional<std::string> DefaultBundlePath() {
    std::string link = SystemRoot::Path("/proc/self/exe");
    std::string target(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string directory = target.substr(0, slash + 1);  // keeps the "/", so "/" stays "/"
    return directory + kBundleFileName;
}

std::vector<std::string> ReadBundleTargets(const std::string& path, std::optional<std::string>& reason) {
    reason.reset();
    try {
        return ReadTargets(path);
    } catch (const InvalidDataException&) {
        reason = kBundleInvalid;
    } catch (const IOException&) {
        reason = kBundleUnavailable;
    } catch (const UnauthorizedAccessException&) {
        reason = kBundleUnavailable;
    }
    return {};
}

std::vector<std::string> GpuMiner::BundledTargets(std::optional<std::string>& reason) {
    auto path = DefaultBundlePath();
    if (!path) {
        reason = kBundleUnavailable;
        return {};
    }
    return ReadBundleTargets(*path, reason);
}

}  // namespace quorvane::gpu
