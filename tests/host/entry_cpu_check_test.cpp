// The start-up processor check as a table over CPUID and XCR0 words.
#include <gtest/gtest.h>

#include "host/cpu_check.hpp"
#include "tests/support/processor.hpp"

namespace quorvane::host {
namespace {

// The words of an x86-64-v4 processor with the AVX-512 state enabled.
CpuWords V4() {
    CpuWords w;
    // The highest basic leaf only has to reach 7 for Leaf7 to count; the test further down lowers
    // it to 6.
    w.MaxLeaf = 0x16;
    w.Leaf1.edx = (1u << 25) | (1u << 26);
    w.Leaf1.ecx = (1u << 0) | (1u << 9) | (1u << 12) | (1u << 19) | (1u << 20) | (1u << 22) | (1u << 23) |
                  (1u << 27) | (1u << 28) | (1u << 29);
    w.Leaf7.ebx = (1u << 3) | (1u << 5) | (1u << 8) | (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
    w.MaxExtendedLeaf = 0x80000008u;
    w.Extended1.ecx = 1u << 5;
    // 0xE7 sets bits 0, 1, 2, 5, 6 and 7: x87, XMM, YMM and the three AVX-512 state components.
    w.Xcr0 = 0xE7;
    return w;
}

// Selects which word of CpuWords a Drop row edits.
enum Reg { L1Edx, L1Ecx, L7Ebx, ExtEcx };

// One table row: clearing this single bit in an otherwise complete V4() must produce this verdict.
struct Drop {
    const char* feature;
    Reg reg;
    int bit;
    CpuVerdict verdict;
};

TEST(ProcessorCheck, EachMissingFeature) {
    // The control case: unless the untouched words pass, a row below could get its verdict from
    // some other gap.
    EXPECT_EQ(CheckProcessor(V4()), CpuVerdict::Supported);
    const Drop drops[] = {
        {"SSE", L1Edx, 25, CpuVerdict::MissingBaseline},     {"SSE2", L1Edx, 26, CpuVerdict::MissingBaseline},
        {"SSE3", L1Ecx, 0, CpuVerdict::MissingBaseline},     {"SSSE3", L1Ecx, 9, CpuVerdict::MissingBaseline},
        {"SSE4.1", L1Ecx, 19, CpuVerdict::MissingBaseline},  {"SSE4.2", L1Ecx, 20, CpuVerdict::MissingBaseline},
        {"POPCNT", L1Ecx, 23, CpuVerdict::MissingBaseline},  {"FMA", L1Ecx, 12, CpuVerdict::MissingRequired},
        {"MOVBE", L1Ecx, 22, CpuVerdict::MissingRequired},   {"OSXSAVE", L1Ecx, 27, CpuVerdict::MissingRequired},
        {"AVX", L1Ecx, 28, CpuVerdict::MissingRequired},     {"F16C", L1Ecx, 29, CpuVerdict::MissingRequired},
        {"BMI1", L7Ebx, 3, CpuVerdict::MissingRequired},     {"AVX2", L7Ebx, 5, CpuVerdict::MissingRequired},
        {"BMI2", L7Ebx, 8, CpuVerdict::MissingRequired},     {"AVX512F", L7Ebx, 16, CpuVerdict::MissingRequired},
        {"AVX512DQ", L7Ebx, 17, CpuVerdict::MissingRequired}, {"AVX512CD", L7Ebx, 28, CpuVerdict::MissingRequired},
        {"AVX512BW", L7Ebx, 30, CpuVerdict::MissingRequired}, {"AVX512VL", L7Ebx, 31, CpuVerdict::MissingRequired},
        {"LZCNT", ExtEcx, 5, CpuVerdict::MissingRequired},
    };
    for (const Drop& d : drops) {
        // A fresh copy for each row keeps the gaps from adding up, so the verdict belongs to one
        // feature.
        CpuWords w = V4();
        // Points into the local copy. The last branch takes every remaining Reg value, so a new
        // enumerator needs its own test here or its row would edit Extended1.ecx.
        uint32_t* reg = d.reg == L1Edx ? &w.Leaf1.edx : d.reg == L1Ecx ? &w.Leaf1.ecx : d.reg == L7Ebx ? &w.Leaf7.ebx : &w.Extended1.ecx;
        *reg &= ~(1u << d.bit);
        EXPECT_EQ(CheckProcessor(w), d.verdict) << d.feature;
    }
    // A baseline gap wins over missing AVX-512.
    CpuWords both = V4();
    // Bit 23 is POPCNT, a baseline feature.
    both.Leaf1.ecx &= ~(1u << 23);
    both.Leaf7.ebx = 0;
    EXPECT_EQ(CheckProcessor(both), CpuVerdict::MissingBaseline);
}

TEST(ProcessorCheck, RegisterStateAndMissingLeaves) {
    // The OS must enable XMM, YMM, opmask, ZMM_Hi256 and Hi16_ZMM state.
    for (uint64_t bit : {1, 2, 5, 6, 7}) {
        CpuWords w = V4();
        // The 64-bit one keeps the inverted mask 64 bits wide. For bit 5, 0xE7 becomes 0xC7.
        w.Xcr0 &= ~(uint64_t{1} << bit);
        EXPECT_EQ(CheckProcessor(w), CpuVerdict::MissingRequired) << bit;
    }
    CpuWords x87only = V4();
    x87only.Xcr0 = 0xE6;  // bit 0 is not needed
    EXPECT_EQ(CheckProcessor(x87only), CpuVerdict::Supported);

    CpuWords noLeaf7 = V4();
    // The Leaf7 bits stay set, so only the leaf limit can cause the refusal.
    noLeaf7.MaxLeaf = 6;
    EXPECT_EQ(CheckProcessor(noLeaf7), CpuVerdict::MissingRequired);
    CpuWords noExtended = V4();
    // One below 0x80000001, the leaf that reports LZCNT; its bit is still set in Extended1.
    noExtended.MaxExtendedLeaf = 0x80000000u;
    EXPECT_EQ(CheckProcessor(noExtended), CpuVerdict::MissingRequired);
    CpuWords nothing;
    EXPECT_EQ(CheckProcessor(nothing), CpuVerdict::MissingBaseline);
}

TEST(ProcessorCheck, Messages) {
    // The text names the same seven features that carry MissingBaseline in the table above, so the
    // two change together.
    EXPECT_STREQ(ProcessorMessage(CpuVerdict::MissingBaseline),
                 "The current CPU is missing one or more of the following instruction sets: SSE, SSE2, SSE3, SSSE3, "
                 "SSE4.1, SSE4.2, POPCNT");
    EXPECT_STREQ(ProcessorMessage(CpuVerdict::MissingRequired),
                 "The current CPU is missing one or more of the required instruction sets.");
    // EXPECT_STREQ tells a null pointer from an empty string, so Supported must return a real,
    // empty text.
    EXPECT_STREQ(ProcessorMessage(CpuVerdict::Supported), "");
    // On the machine running the suite, the check agrees with the compiler's own CPU model.
    EXPECT_EQ(CheckProcessor(ReadCpuWords()) == CpuVerdict::Supported, quorvane::testing::RunsX86_64V4());
}

}  // namespace
}  // namespace quorvane::host
