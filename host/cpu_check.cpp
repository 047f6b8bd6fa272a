#include "host/cpu_check.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace quorvane::host {
namespace {

constexpr bool Bit(uint32_t word, int bit) { return (word >> bit) & 1u; }

}  // namespace

CpuVerdict CheckProcessor(const CpuWords& w) {
    if (w.MaxLeaf < 1) return CpuVerdict::MissingBaseline;
    const CpuidRegs& l1 = w.Leaf1;
    bool baseline = Bit(l1.edx, 25)     // SSE
                    && Bit(l1.edx, 26)  // SSE2
                    && Bit(l1.ecx, 0)   // SSE3
                    && Bit(l1.ecx, 9)   // SSSE3
                    && Bit(l1.ecx, 19)  // SSE4.1
                    && Bit(l1.ecx, 20)  // SSE4.2
                    && Bit(l1.ecx, 23); // POPCNT
    if (!baseline) return CpuVerdict::MissingBaseline;

    bool leaf1 = Bit(l1.ecx, 12)     // FMA
                 && Bit(l1.ecx, 22)  // MOVBE
                 && Bit(l1.ecx, 27)  // OSXSAVE
                 && Bit(l1.ecx, 28)  // AVX
                 && Bit(l1.ecx, 29); // F16C
    if (!leaf1 || w.MaxLeaf < 7) return CpuVerdict::MissingRequired;

    const uint32_t b7 = w.Leaf7.ebx;
    bool leaf7 = Bit(b7, 3)      // BMI1
                 && Bit(b7, 5)   // AVX2
                 && Bit(b7, 8)   // BMI2
                 && Bit(b7, 16)  // AVX-512 F
                 && Bit(b7, 17)  // AVX-512 DQ
                 && Bit(b7, 28)  // AVX-512 CD
                 && Bit(b7, 30)  // AVX-512 BW
                 && Bit(b7, 31); // AVX-512 VL
    if (!leaf7) return CpuVerdict::MissingRequired;

    // LZCNT is ABM in the extended leaf.
    if (w.MaxExtendedLeaf < 0x80000001u || !Bit(w.Extended1.ecx, 5)) return CpuVerdict::MissingRequired;

    // XMM and YMM state (bits 1, 2) and the opmask, ZMM_Hi256 and Hi16_ZMM state (bits 5..7).
    constexpr uint64_t kState = 0x6 | 0xE0;
    if ((w.Xcr0 & kState) != kState) return CpuVerdict::MissingRequired;
    return CpuVerdict::Supported;
}

const char* ProcessorMessage(CpuVerdict verdict) {
    switch (verdict) {
        case CpuVerdict::MissingBaseline:
            return "The current CPU is missing one or more of the following instruction sets: "
                   "SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT";
        case CpuVerdict::MissingRequired:
            return "The current CPU is missing one or more of the required instruction sets.";
        case CpuVerdict::Supported:
            break;
    }
    return "";
}

CpuWords ReadCpuWords() {
    CpuWords w;
    w.MaxLeaf = Cpuid(0).eax;
    if (w.MaxLeaf >= 1) w.Leaf1 = Cpuid(1);
    if (w.MaxLeaf >= 7) w.Leaf7 = Cpuid(7, 0);
    w.MaxExtendedLeaf = Cpuid(0x80000000u).eax;
    if (w.MaxExtendedLeaf >= 0x80000001u) w.Extended1 = Cpuid(0x80000001u);
    w.Xcr0 = Xcr0();
    return w;
}

void RequireProcessor() {
    CpuVerdict verdict = CheckProcessor(ReadCpuWords());
    if (verdict == CpuVerdict::Supported) return;
    // Plain write(2): nothing else of the program may have run yet.
    std::string_view text = ProcessorMessage(verdict);
    std::string line(text);
    line.push_back('\n');
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::abort();
}

}  // namespace quorvane::host
