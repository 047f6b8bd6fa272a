// The process-wide table of data-independent references: with one lane and one
// pass, blocks 2 to 2^20 - 1 (slices 0 and 1) reference blocks that depend only
// on the fixed parameters, the same for every nonce and header.
#include <cstring>

#include "pow/kernel.hpp"

namespace quorvane::pow {
namespace {

constexpr uint32_t kSegmentBlocks = uint32_t{1} << 19;
constexpr int kAddressBlocksPerSlice = static_cast<int>(kSegmentBlocks / 128);

// The reference of block n: n - 2 - floor(floor(J1^2 / 2^32) * (n - 1) / 2^32).
inline int32_t Reference(uint32_t n, uint32_t j1) {
    uint64_t x = (uint64_t{j1} * j1) >> 32;
    uint64_t y = (x * (n - 1)) >> 32;
    return static_cast<int32_t>(n - 2 - y);
}

}  // namespace

int32_t* Kernel::MakeAddresses() {
    auto* table = new int32_t[kAddressEntries]();
    uint64_t zero[128] = {};
    uint64_t input[128];
    uint64_t once[128];
    uint64_t address[128];
    for (uint32_t slice = 0; slice < 2; ++slice) {
        for (int counter = 1; counter <= kAddressBlocksPerSlice; ++counter) {
            std::memset(input, 0, sizeof input);
            input[0] = 0;  // pass
            input[1] = 0;  // lane
            input[2] = slice;
            input[3] = kBlocks;  // m'
            input[4] = 1;        // t
            input[5] = 2;        // y: Argon2id
            input[6] = static_cast<uint64_t>(counter);
            CompressScalar(zero, input, once);
            CompressScalar(zero, once, address);
            for (uint32_t w = 0; w < 128; ++w) {
                uint32_t n = slice * kSegmentBlocks + static_cast<uint32_t>(counter - 1) * 128 + w;
                if (n >= 2) table[n] = Reference(n, static_cast<uint32_t>(address[w]));
            }
        }
    }
    return table;
}

const int32_t* AddressTable() {
    // A plain pointer (no destructor): the table lives until the process ends.
    // The static's initialisation is once-only; concurrent first callers wait.
    static const int32_t* const table = Kernel::MakeAddresses();
    return table;
}

}  // namespace quorvane::pow
