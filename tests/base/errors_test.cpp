/*
 * Pins the inheritance, kind names and fixed messages of the exception classes, and the mapping
 * from errno values to them. Many checks catch by a base class and then ask for kind(), because
 * callers that catch broadly still report the exact name. The message table compares whole
 * strings, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "base/errors.hpp"

using namespace quorvane;

TEST(Errors, DerivationsAndKindNames) {
    // Catching by the base proves the derivation: with another base the exception would escape and
    // fail the test. The kind must still be that of the derived class.
    try { throw DirectoryNotFoundException("x"); } catch (const IOException& e) { EXPECT_STREQ(e.kind(), "DirectoryNotFoundException"); }
    try { throw ObjectDisposedException("x"); } catch (const InvalidOperationException& e) { EXPECT_STREQ(e.kind(), "ObjectDisposedException"); }
    try { throw JsonReaderException("x"); } catch (const JsonException& e) { EXPECT_STREQ(e.kind(), "JsonReaderException"); }
    // The message comes first and the parameter name second.
    try { throw ArgumentOutOfRangeException("m", "lanes"); } catch (const ArgumentException& e) { EXPECT_EQ(e.param_name(), "lanes"); }
    try { throw UriFormatException("x"); } catch (const FormatException& e) { EXPECT_STREQ(e.kind(), "UriFormatException"); }
    // kinds that stand alone are not caught as the common ones
    bool caught = false;
    // The IOException handler stands first, so it would win and set the flag if Win32Exception
    // derived from it.
    try { throw Win32Exception(EPERM); } catch (const IOException&) { caught = true; } catch (const Exception& e) { EXPECT_STREQ(e.kind(), "Win32Exception"); }
    EXPECT_FALSE(caught);
    // The standard exception has no kind() of its own, so KindName supplies the name used for
    // memory failures.
    EXPECT_EQ(KindName(std::bad_alloc()), "OutOfMemoryException");
}

TEST(Errors, RethrowKeepsTheDynamicKind) {
    // Throwing *stored would copy only its Exception part. The rethrow() call has to throw the
    // full object, or the Win32Exception handler would not match.
    std::unique_ptr<Exception> stored = std::make_unique<Win32Exception>(22);
    try { stored->rethrow(); } catch (const Win32Exception& e) { EXPECT_EQ(e.error_code(), 22); EXPECT_EQ(e.message(), ErrnoText(22)); }
}

TEST(Errors, ErrnoMapping) {
    // EACCES and EPERM share one kind, and EIO gives the plain IOException.
    struct Case { int err; const char* kind; } cases[] = {
        {EACCES, "UnauthorizedAccessException"}, {EPERM, "UnauthorizedAccessException"},
        {ENOENT, "FileNotFoundException"}, {ENOTDIR, "DirectoryNotFoundException"}, {EIO, "IOException"},
    };
    for (auto& c : cases) {
        try { ThrowFileError(c.err, "/tmp/some-file"); } catch (const Exception& e) { EXPECT_STREQ(e.kind(), c.kind) << c.err; }
    }
    // The code is ENOENT as in the table, but here the parent directory is missing too, so the
    // kind depends on the path as well as the code.
    try { ThrowFileError(ENOENT, "/no/such/dir/file"); } catch (const Exception& e) { EXPECT_STREQ(e.kind(), "DirectoryNotFoundException"); }
}

TEST(Errors, StandardTexts) {
    struct Case {
        Exception error;
        std::string kind, message;
    };
    // The generic parameter keeps the concrete type, so kind and message are read from it before
    // the first member reduces it to Exception. Both are stored as strings, which outlive the
    // temporary passed in.
    auto row = [](const auto& e) { return Case{e, e.kind(), e.message()}; };
    // The texts must match to the letter, down to the article: "an Int32" but "a UInt64".
    const std::vector<std::pair<Case, std::pair<const char*, const char*>>> cases = {
        {row(errors::ArithmeticOverflow()), {"OverflowException", "Arithmetic operation resulted in an overflow."}},
        {row(errors::ValueOutOfRange("Int32")), {"OverflowException", "Value was either too large or too small for an Int32."}},
        {row(errors::ValueOutOfRange("UInt64")), {"OverflowException", "Value was either too large or too small for a UInt64."}},
        {row(errors::BadFormat("4x")), {"FormatException", "The input string '4x' was not in a correct format."}},
        {row(errors::IndexOutsideBounds()), {"IndexOutOfRangeException", "Index was outside the bounds of the array."}},
        {row(errors::NoMatchingElement()), {"InvalidOperationException", "Sequence contains no matching element"}},
        {row(errors::InsufficientMemory()), {"OutOfMemoryException", "Insufficient memory to continue the execution of the program."}},
        {row(errors::Disposed("CpuMiner")), {"ObjectDisposedException", "Cannot access a disposed object. Object name: 'CpuMiner'."}},
        {row(errors::ArgumentOutOfRange("lanes")), {"ArgumentOutOfRangeException", "Specified argument was out of the range of valid values."}},
        {row(errors::Negative("count", -1)), {"ArgumentOutOfRangeException", "count ('-1') must be a non-negative value."}},
        {row(errors::NegativeOrZero("lanes", 0)), {"ArgumentOutOfRangeException", "lanes ('0') must be a non-negative and non-zero value."}},
        {row(errors::Canceled()), {"OperationCanceledException", "The operation was canceled."}},
        {row(errors::AccessDenied("/a")), {"UnauthorizedAccessException", "Access to the path '/a' is denied."}},
        {row(errors::FileNotFound("/a")), {"FileNotFoundException", "Could not find file '/a'."}},
        {row(errors::DirectoryNotFound("/a")), {"DirectoryNotFoundException", "Could not find a part of the path '/a'."}},
        {row(errors::FileExists("/a")), {"IOException", "The file '/a' already exists."}},
        {row(errors::EndOfStream()), {"IOException", "Unable to read beyond the end of the stream."}},
        {row(errors::KeyNotFound("cpu")), {"KeyNotFoundException", "The given key 'cpu' was not present in the dictionary."}},
        {row(errors::TimedOut()), {"TimeoutException", "The operation has timed out."}},
    };
    for (const auto& [got, want] : cases) {
        // The wanted message is printed on a mismatch, since several rows share a kind.
        EXPECT_EQ(got.kind, want.first) << want.second;
        EXPECT_EQ(got.message, want.second);
    }
    // The table does not cover parameter names, so they are checked here; -3 also takes
    // NegativeOrZero below the 0 used above.
    EXPECT_EQ(errors::ArgumentOutOfRange("lanes").param_name(), "lanes");
    EXPECT_EQ(errors::NegativeOrZero("depth", -3).param_name(), "depth");
}
