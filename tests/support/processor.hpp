// The arena fill has an AVX-512 path only. A test that runs it, in this process
// or through the executable, skips on a processor below x86-64-v4 and says why;
// ctest reports it as skipped, not passed. The level is read by the compiler's
// own CPU model, independent of the executable's start-up check.
#pragma once

#include <gtest/gtest.h>

namespace quorvane::testing {

inline bool RunsX86_64V4() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v4") != 0;
}

}  // namespace quorvane::testing

// In a test body or a fixture's SetUp: ends the test as skipped below x86-64-v4.
#define QUORVANE_SKIP_BELOW_X86_64_V4()                                                   \
    do {                                                                                  \
        if (!::quorvane::testing::RunsX86_64V4())                                         \
            GTEST_SKIP() << "this processor is below x86-64-v4: the AVX-512 fill cannot run"; \
    } while (0)
