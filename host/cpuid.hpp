// The CPUID instruction and the OS-enabled register state (XCR0).
#pragma once

#include <array>
#include <cstdint>

namespace quorvane::host {

struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf = 0);
// XCR0 via XGETBV, or 0 when the OS has not enabled XSAVE (OSXSAVE clear).
uint64_t Xcr0();
// The 48 bytes of leaves 0x80000002..0x80000004 (all zero when the leaves are absent).
std::array<uint8_t, 48> BrandBytes();

}  // namespace quorvane::host
