// Construction failures through the memory seam (no real arena is allocated):
// exact kinds and messages, and nothing stays allocated.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/errors.hpp"
#include "pow/kernel.hpp"

namespace quorvane::pow {
namespace {

// Makes the Kernel constructor fail on purpose by swapping its allocate, release and advise calls
// for the free functions below, then checks what was requested, thrown and given back. The
// functions take their orders from the current Script and log every call in it. The fixture
// installs them before each test and puts the earlier calls back afterwards, while loops inside a
// test start each case with a fresh Script.
struct Request {
    size_t alignment, bytes;
};

// A scripted allocator: the n-th allocation fails when listed; successful ones
// hand out small real blocks (never touched by a failing construction).
struct Script {
    std::vector<int> failing;  // 0 = arena, 1 = scratch
    int adviceError = 0;       // errno for a refused advice, 0 = accepted
    // Failed attempts are logged too, so the size is the number of allocation calls so far.
    std::vector<Request> requests;
    std::vector<void*> live;
    std::vector<void*> released;
    size_t advisedBytes = 0;
    // Stays -1 until Advise is called, which lets a test prove that it was not.
    int advice = -1;
    void* advised = nullptr;
};
// The replacement calls carry no context argument, so they find the running test's script here; it
// is null outside SetUp and TearDown.
Script* g_script = nullptr;

void* Allocate(size_t alignment, size_t bytes) {
    // Taken before the push, so the first call is number 0. A failing arena call still counts, and
    // scratch remains number 1.
    const int n = static_cast<int>(g_script->requests.size());
    g_script->requests.push_back({alignment, bytes});
    for (int f : g_script->failing)
        if (f == n) return nullptr;
    // Only 64 bytes are reserved whatever was asked for, so a request for 2 GiB costs nothing.
    void* p = std::aligned_alloc(64, 64);
    g_script->live.push_back(p);
    return p;
}
void Release(void* p) {
    g_script->released.push_back(p);
    // A block released twice would leave live unchanged but appear twice in released, which the
    // size checks catch.
    std::erase(g_script->live, p);
    std::free(p);
}
int Advise(void* region, size_t bytes, int advice) {
    g_script->advised = region;
    g_script->advisedBytes = bytes;
    g_script->advice = advice;
    if (g_script->adviceError == 0) {
        // Accepting would pre-fault the fake region: these tests never accept.
        ADD_FAILURE() << "advice accepted in a failure test";
        // ADD_FAILURE only records the failure. Returning would let construction carry on into a
        // 64-byte block.
        std::abort();
    }
    // Follows the madvise convention of -1 plus errno, from which the exception's error code is
    // expected to come.
    errno = g_script->adviceError;
    return -1;
}

class KernelMemory : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &script;
        // The exchange hands back the calls that were installed, and TearDown needs them to undo
        // the swap.
        previous = detail::ExchangeMemoryCalls({Allocate, Release, Advise});
    }
    void TearDown() override {
        detail::ExchangeMemoryCalls(previous);
        g_script = nullptr;
    }
    Script script;
    detail::MemoryCalls previous{};
};

TEST_F(KernelMemory, AllocationFailureReleasesTheOtherRegion) {
    const std::vector<std::vector<int>> failing = {{0}, {1}, {0, 1}};
    for (const auto& f : failing) {
        // Assigning in place keeps g_script valid and restarts the call numbering at 0.
        script = Script{};
        script.failing = f;
        try {
            Kernel kernel(1);
            ADD_FAILURE() << "constructed";
        } catch (const OutOfMemoryException& e) {
            EXPECT_STREQ(e.kind(), "OutOfMemoryException");
            EXPECT_EQ(e.message(), "Insufficient memory to continue the execution of the program.");
        }
        EXPECT_TRUE(script.live.empty()) << "failing " << f.size() << " first " << f[0];
        // One failure expects one release, even when the arena is the one that failed, so scratch
        // must be requested regardless. With both failing the count is 0: a null region must not
        // be passed to Release.
        EXPECT_EQ(script.released.size(), 2 - f.size());
        EXPECT_EQ(script.advice, -1) << "no advice after a failed allocation";
    }
}

TEST_F(KernelMemory, RefusedAdviceReleasesBothAndReportsErrno) {
    // Two different codes show that the error is passed through rather than fixed.
    for (int error : {EINVAL, ENOMEM}) {
        script = Script{};
        script.adviceError = error;
        try {
            Kernel kernel(2);
            ADD_FAILURE() << "constructed";
        } catch (const Win32Exception& e) {
            EXPECT_STREQ(e.kind(), "Win32Exception");
            EXPECT_EQ(e.error_code(), error);
            EXPECT_EQ(e.message(), std::string(std::strerror(error)));
        }
        // Fatal, like the check on released below, because indexing follows.
        ASSERT_EQ(script.requests.size(), 2u);
        EXPECT_TRUE(script.live.empty());
        // Arena first, then scratch.
        ASSERT_EQ(script.released.size(), 2u);
        EXPECT_EQ(script.released[0], script.advised);
    }
}

// Depth x 2^31 bytes at 2 MiB alignment, Depth x 8 KiB at 64, the whole arena advised.
TEST_F(KernelMemory, RequestsScaleWithDepth) {
    for (int depth : {1, 2, 3}) {
        script = Script{};
        script.adviceError = EINVAL;
        // Refusing the advice ends construction after both requests are logged, so sizes can be
        // checked without a real arena.
        EXPECT_THROW(Kernel kernel(depth), Win32Exception);
        ASSERT_EQ(script.requests.size(), 2u);
        // Widened before the shift, since depth 3 gives 6 GiB, beyond 32 bits.
        EXPECT_EQ(script.requests[0].bytes, uint64_t(depth) << 31);
        EXPECT_EQ(script.requests[0].alignment, size_t{2} << 20);
        EXPECT_EQ(script.requests[1].bytes, size_t(depth) * 8192);
        EXPECT_EQ(script.requests[1].alignment, 64u);
        EXPECT_EQ(script.advisedBytes, uint64_t(depth) << 31);
        EXPECT_EQ(script.advice, MADV_HUGEPAGE);
        EXPECT_EQ(MADV_HUGEPAGE, 14);
    }
}

TEST_F(KernelMemory, DepthBelowOneIsRejectedBeforeAllocating) {
    // The script accepts advice by default, so a constructor that got as far as advising would
    // abort the run.
    EXPECT_THROW(Kernel kernel(0), ArgumentOutOfRangeException);
    EXPECT_TRUE(script.requests.empty());
}

}  // namespace
}  // namespace quorvane::pow
