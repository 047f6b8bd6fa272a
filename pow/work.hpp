// The contract between the host and the miners: what to hash (Work) and what
// was found (Solution).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::pow {

// The proof of work's fixed sizes: every hash in flight owns one 2 GiB arena
// (m = 2097152 KiB); the salt is the 92-byte block header.
inline constexpr uint64_t kArenaBytes = uint64_t{1} << 31;
inline constexpr size_t kHeaderSize = 92;
inline constexpr size_t kTargetSize = 32;
inline constexpr size_t kTagSize = 32;

// One unit of mining work. Header and target are variable-length here so that
// Check is a real check; miners hand the kernel a fixed-size view after it.
struct Work {
    uint64_t Epoch = 0;
    std::vector<uint8_t> Header;
    std::vector<uint8_t> Target;
    uint64_t NonceStart = 0;

    bool operator==(const Work&) const = default;
    std::string ToString() const;

    // Raises ArgumentException "Work requires a 92-byte header and a 32-byte target."
    // unless the header is exactly 92 bytes and the target exactly 32.
    static void Check(const Work& work);
};

// One found nonce; Hash is the solution's own copy of the tag.
struct Solution {
    uint64_t Epoch = 0;
    uint64_t Nonce = 0;
    std::vector<uint8_t> Hash;

    bool operator==(const Solution&) const = default;
    std::string ToString() const;
};

// A tag meets a target when, read as 256-bit big-endian numbers, tag <= target.
bool MeetsTarget(const uint8_t* tag, const uint8_t* target);

}  // namespace quorvane::pow
