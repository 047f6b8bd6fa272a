/*
 * Checks the sizes of mining work, renders work and solutions as one line of text with their bytes
 * in hex, and decides whether a tag meets a target.
 */
#include "pow/work.hpp"

#include "base/errors.hpp"
#include "base/hex.hpp"

namespace quorvane::pow {

void Work::Check(const Work& work) {
    if (work.Header.size() != kHeaderSize || work.Target.size() != kTargetSize)
        throw ArgumentException("Work requires a " + std::to_string(kHeaderSize) + "-byte header and a 32-byte target.");
}

std::string Work::ToString() const {
    return "Work { Epoch = " + std::to_string(Epoch) + ", Header = " + ToHex(Header) +
           ", Target = " + ToHex(Target) + ", NonceStart = " + std::to_string(NonceStart) + " }";
}

std::string Solution::ToString() const {
    return "Solution { Epoch = " + std::to_string(Epoch) + ", Nonce = " + std::to_string(Nonce) +
           ", Hash = " + ToHex(Hash) + " }";
}

bool MeetsTarget(const uint8_t* tag, const uint8_t* target) {
    // The first differing byte decides, since earlier bytes weigh more: a tag starting 00 05 meets
    // a target starting 00 06 whatever follows.
    for (size_t i = 0; i < kTagSize; ++i) {
        if (tag[i] != target[i]) return tag[i] < target[i];
    }
    return true;
}

}  // namespace quorvane::pow
