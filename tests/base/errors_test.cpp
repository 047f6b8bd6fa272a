#include <gtest/gtest.h>

#include <cerrno>
#include <new>

#include "base/errors.hpp"

using namespace quorvane;

TEST(Errors, DerivationsAndKindNames) {
    try { throw DirectoryNotFoundException("x"); } catch (const IOException& e) { EXPECT_STREQ(e.kind(), "DirectoryNotFoundException"); }
    try { throw ObjectDisposedException("x"); } catch (const InvalidOperationException& e) { EXPECT_STREQ(e.kind(), "ObjectDisposedException"); }
    try { throw JsonReaderException("x"); } catch (const JsonException& e) { EXPECT_STREQ(e.kind(), "JsonReaderException"); }
    try { throw ArgumentOutOfRangeException("m", "lanes"); } catch (const ArgumentException& e) { EXPECT_EQ(e.param_name(), "lanes"); }
    try { throw UriFormatException("x"); } catch (const FormatException& e) { EXPECT_STREQ(e.kind(), "UriFormatException"); }
    // kinds that stand alone are not caught as the common ones
    bool caught = false;
    try { throw Win32Exception(EPERM); } catch (const IOException&) { caught = true; } catch (const Exception& e) { EXPECT_STREQ(e.kind(), "Win32Exception"); }
    EXPECT_FALSE(caught);
    EXPECT_EQ(KindName(std::bad_alloc()), "OutOfMemoryException");
}

TEST(Errors, RethrowKeepsTheDynamicKind) {
    std::unique_ptr<Exception> stored = std::make_unique<Win32Exception>(22);
    try { stored->rethrow(); } catch (const Win32Exception& e) { EXPECT_EQ(e.error_code(), 22); EXPECT_EQ(e.message(), ErrnoText(22)); }
}

TEST(Errors, ErrnoMapping) {
    struct Case { int err; const char* kind; } cases[] = {
        {EACCES, "UnauthorizedAccessException"}, {EPERM, "UnauthorizedAccessException"},
        {ENOENT, "FileNotFoundException"}, {ENOTDIR, "DirectoryNotFoundException"}, {EIO, "IOException"},
    };
    for (auto& c : cases) {
        try { ThrowFileError(c.err, "/tmp/some-file"); } catch (const Exception& e) { EXPECT_STREQ(e.kind(), c.kind) << c.err; }
    }
    try { ThrowFileError(ENOENT, "/no/such/dir/file"); } catch (const Exception& e) { EXPECT_STREQ(e.kind(), "DirectoryNotFoundException"); }
}
