// Shared pieces of the GPU tests: temporary directories, console capture,
// test bundles on disk, and child processes that load another variant of the
// stand-in runtime (the dynamic loader reads LD_LIBRARY_PATH only at start).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.hpp"

namespace quorvane::gputest {

// Directory of one stand-in runtime variant ("full", "no-properties", ...).
std::string VariantDirectory(const std::string& variant);

// Scratch directories and console capture are the shared test helpers.
using quorvane::testing::ConsoleCapture;
using quorvane::testing::TempDir;

struct ChildResult {
    int Status = -1;     // exit status, or -1 when the child did not exit normally
    std::string Output;  // stdout and stderr together
};

// Runs this test program again with only `test` (a gtest filter) selected,
// LD_LIBRARY_PATH set to `libraryPath`, QUORVANE_GPU_CHILD set to `role`, and
// HOME and XDG_STATE_HOME in a temporary directory.
ChildResult RunChild(const std::string& test, const std::string& libraryPath, const std::string& role,
                     const std::vector<std::pair<std::string, std::string>>& environment = {});

// True in a child started for `role`.
bool IsChild(const std::string& role);

// Registers a test that exists only in a child started for `role`, so the
// normal run neither lists nor skips it.
bool RegisterChildTest(const char* suite, const char* name, const char* role, const char* file, int line,
                       void (*body)());

}  // namespace quorvane::gputest

#define GPU_CHILD_TEST(suite, name, role)                                                                      \
    static void suite##_##name##_ChildBody();                                                                 \
    [[maybe_unused]] static const bool suite##_##name##_ChildRegistered =                                     \
        ::quorvane::gputest::RegisterChildTest(#suite, #name, role, __FILE__, __LINE__, &suite##_##name##_ChildBody); \
    static void suite##_##name##_ChildBody()

namespace quorvane::gputest {

}  // namespace quorvane::gputest
