/*
 * Runs the CPUID and XGETBV instructions and hands back their raw register words; the other two
 * functions both go through Cpuid to learn what they may ask for.
 */
#include "host/cpuid.hpp"

#include <cpuid.h>
#include <cstring>

namespace quorvane::host {

CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegs r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

uint64_t Xcr0() {
    // XGETBV raises an invalid-opcode fault while OSXSAVE is clear, so this test has to come
    // first.
    if (!(Cpuid(1).ecx & (1u << 27))) return 0;  // OSXSAVE
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

std::array<uint8_t, 48> BrandBytes() {
    std::array<uint8_t, 48> bytes{};
    if (Cpuid(0x80000000).eax < 0x80000004) return bytes;
    for (uint32_t i = 0; i < 3; ++i) {
        CpuidRegs r = Cpuid(0x80000002 + i);
        std::memcpy(&bytes[i * 16 + 0], &r.eax, 4);
        std::memcpy(&bytes[i * 16 + 4], &r.ebx, 4);
        std::memcpy(&bytes[i * 16 + 8], &r.ecx, 4);
        std::memcpy(&bytes[i * 16 + 12], &r.edx, 4);
    }
    return bytes;
}

}  // namespace quorvane::host
