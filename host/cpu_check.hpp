// The start-up processor check. The arena fill has an AVX-512 path only, so the
// executable refuses to run below x86-64-v4. The decision is a pure function of
// the CPUID and XCR0 words; RequireProcessor reads them and aborts the process
// with one of the two messages on stderr.
#pragma once

#include <cstdint>

#include "host/cpuid.hpp"

namespace quorvane::host {

// The words the check looks at.
struct CpuWords {
    uint32_t MaxLeaf = 0;           // leaf 0 EAX
    CpuidRegs Leaf1;                // leaf 1
    CpuidRegs Leaf7;                // leaf 7 sub-leaf 0 (zero when MaxLeaf < 7)
    uint32_t MaxExtendedLeaf = 0;   // leaf 0x80000000 EAX
    CpuidRegs Extended1;            // leaf 0x80000001 (zero when absent)
    uint64_t Xcr0 = 0;              // OS-enabled register state (0 without OSXSAVE)
};

enum class CpuVerdict {
    Supported,
    MissingBaseline,  // SSE .. SSE4.2 or POPCNT
    MissingRequired,  // AVX, the AVX2 group or the AVX-512 group, or their register state
};

CpuVerdict CheckProcessor(const CpuWords& words);

// The stderr message for a refused processor (empty for Supported).
const char* ProcessorMessage(CpuVerdict verdict);

// The words of the processor this runs on.
CpuWords ReadCpuWords();

// Writes the message and aborts when the processor is below the required level.
// Runs first in main, before any code built for x86-64-v4 can run.
void RequireProcessor();

}  // namespace quorvane::host
