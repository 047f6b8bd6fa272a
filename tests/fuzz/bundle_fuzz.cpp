// libFuzzer target for the GPU code bundle's entry-table reader. The input is
// the whole file. Beside the sanitizers (no read past the end of what the file
// holds, no huge allocation for a huge id length), the reader's answer must
// equal that of a plain in-memory model of the format: the targets in order of
// first appearance, or the reason (an id length of 2^31 or more makes the
// bundle invalid).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "gpu/bundle.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace quorvane;

namespace {

enum class Outcome { Targets, Invalid, Unavailable };

struct Model {
    Outcome outcome = Outcome::Targets;
    std::vector<std::string> targets;  // raw id bytes of each distinct target
};

uint64_t Le64(std::string_view bytes, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

// RFC 3629 well-formedness.
bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

Model Expected(std::string_view file) {
    static constexpr std::string_view kMagic = "__CLANG_OFFLOAD_BUNDLE__";
    Model m;
    if (file.size() < 24 || file.substr(0, 24) != kMagic) {
        m.outcome = Outcome::Invalid;
        return m;
    }
    size_t pos = 24;
    auto number = [&](uint64_t& out) {
        if (file.size() - pos < 8) return false;
        out = Le64(file, pos);
        pos += 8;
        return true;
    };
    uint64_t count = 0;
    if (!number(count)) {
        m.outcome = Outcome::Unavailable;
        return m;
    }
    for (uint64_t e = 0; e < count; ++e) {
        uint64_t offset, size, length;
        if (!number(offset) || !number(size) || !number(length)) {
            m = Model{Outcome::Unavailable, {}};
            return m;
        }
        if (length > 2147483647u) {
            m = Model{Outcome::Invalid, {}};
            return m;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, file.size() - pos));
        const std::string_view id = file.substr(pos, take);
        pos += take;
        const size_t at = id.rfind("--gfx");
        if (at == std::string_view::npos) continue;
        std::string_view target = id.substr(at + 2);
        target = target.substr(0, target.find(':'));
        bool seen = false;
        for (const auto& t : m.targets) seen = seen || t == target;
        if (!seen) m.targets.emplace_back(target);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view file = fuzz::AsText(data, size);
    static const std::string path = fuzz::ScratchDirectory() + "/" + gpu::kBundleFileName;
    fuzz::WriteFile(path, file);

    const Model model = Expected(file);
    std::optional<std::string> reason = "not set";
    // Every failure the reader meets is its reason; nothing leaves it.
    const std::vector<std::string> targets = gpu::ReadBundleTargets(path, reason);

    switch (model.outcome) {
        case Outcome::Invalid:
            FUZZ_CHECK(targets.empty() && reason == std::string(gpu::kBundleInvalid));
            return 0;
        case Outcome::Unavailable:
            FUZZ_CHECK(targets.empty() && reason == std::string(gpu::kBundleUnavailable));
            return 0;
        case Outcome::Targets:
            break;
    }
    FUZZ_CHECK(!reason);
    for (const auto& t : targets) {
        FUZZ_CHECK(t.compare(0, 3, "gfx") == 0 && t.find(':') == std::string::npos && ValidUtf8(t));
        for (const auto& u : targets) FUZZ_CHECK(&t == &u || t != u);
    }
    bool allValid = true;
    for (const auto& t : model.targets) allValid = allValid && ValidUtf8(t);
    if (allValid) {
        // Well-formed ids decode to themselves, so the lists match exactly.
        FUZZ_CHECK(targets == model.targets);
    } else {
        // Invalid sequences become U+FFFD, which may merge two targets into one.
        FUZZ_CHECK(targets.size() <= model.targets.size() && !targets.empty());
        for (const auto& t : model.targets)
            if (ValidUtf8(t)) {
                bool found = false;
                for (const auto& u : targets) found = found || u == t;
                FUZZ_CHECK(found);
            }
    }
    return 0;
}
