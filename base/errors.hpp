// The system's error kinds. Every failure is an exception of a named kind that
// carries a user-facing message; where the kind is printed or stored, kind()
// gives its name exactly. Catching a kind catches the kinds derived from it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane {

// Root of the hierarchy. Not a kind of its own that the system raises.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    virtual const char* kind() const noexcept { return "Exception"; }
    // Rethrows a copy of this object with its dynamic type (for errors that
    // are stored and raised again, such as a remembered start-up failure).
    [[noreturn]] virtual void rethrow() const { throw *this; }

private:
    std::string message_;
};

#define QUORVANE_ERROR_KIND(Name, Base)                                    \
    class Name : public Base {                                             \
    public:                                                                \
        using Base::Base;                                                  \
        const char* kind() const noexcept override { return #Name; }      \
        [[noreturn]] void rethrow() const override { throw *this; }        \
    };

QUORVANE_ERROR_KIND(IOException, Exception)
QUORVANE_ERROR_KIND(FileNotFoundException, IOException)
QUORVANE_ERROR_KIND(DirectoryNotFoundException, IOException)
QUORVANE_ERROR_KIND(UnauthorizedAccessException, Exception)
QUORVANE_ERROR_KIND(InvalidOperationException, Exception)
QUORVANE_ERROR_KIND(ObjectDisposedException, InvalidOperationException)
QUORVANE_ERROR_KIND(OperationCanceledException, Exception)
QUORVANE_ERROR_KIND(FormatException, Exception)
QUORVANE_ERROR_KIND(UriFormatException, FormatException)
QUORVANE_ERROR_KIND(JsonException, Exception)
QUORVANE_ERROR_KIND(JsonReaderException, JsonException)
QUORVANE_ERROR_KIND(NotSupportedException, Exception)
QUORVANE_ERROR_KIND(PlatformNotSupportedException, NotSupportedException)
QUORVANE_ERROR_KIND(OutOfMemoryException, Exception)
QUORVANE_ERROR_KIND(OverflowException, Exception)
QUORVANE_ERROR_KIND(TimeoutException, Exception)
QUORVANE_ERROR_KIND(IndexOutOfRangeException, Exception)
QUORVANE_ERROR_KIND(KeyNotFoundException, Exception)
QUORVANE_ERROR_KIND(InvalidDataException, Exception)
QUORVANE_ERROR_KIND(BadImageFormatException, Exception)
QUORVANE_ERROR_KIND(DllNotFoundException, Exception)
QUORVANE_ERROR_KIND(EntryPointNotFoundException, Exception)
QUORVANE_ERROR_KIND(HttpRequestException, Exception)

// Argument errors carry the name of the offending parameter.
class ArgumentException : public Exception {
public:
    explicit ArgumentException(std::string message, std::string param = {})
        : Exception(std::move(message)), param_(std::move(param)) {}
    const std::string& param_name() const noexcept { return param_; }
    const char* kind() const noexcept override { return "ArgumentException"; }
    [[noreturn]] void rethrow() const override { throw *this; }

private:
    std::string param_;
};
QUORVANE_ERROR_KIND(ArgumentOutOfRangeException, ArgumentException)
QUORVANE_ERROR_KIND(ArgumentNullException, ArgumentException)

// A failing operating-system call: the error number and the C library's text for it.
class Win32Exception : public Exception {
public:
    explicit Win32Exception(int error);
    Win32Exception(int error, std::string message) : Exception(std::move(message)), error_(error) {}
    int error_code() const noexcept { return error_; }
    const char* kind() const noexcept override { return "Win32Exception"; }
    [[noreturn]] void rethrow() const override { throw *this; }

private:
    int error_;
};

// A node API reply whose status is outside 200 to 299; the message is the reply body.
class ApiException : public Exception {
public:
    ApiException(int status, std::string body) : Exception(std::move(body)), status_(status) {}
    int status() const noexcept { return status_; }
    const char* kind() const noexcept override { return "ApiException"; }
    [[noreturn]] void rethrow() const override { throw *this; }

private:
    int status_;
};

// A one-time initialisation that failed; the underlying error is kept but not shown.
class TypeInitializationException : public Exception {
public:
    TypeInitializationException(std::string message, std::exception_ptr inner)
        : Exception(std::move(message)), inner_(std::move(inner)) {}
    const std::exception_ptr& inner() const noexcept { return inner_; }
    const char* kind() const noexcept override { return "TypeInitializationException"; }
    [[noreturn]] void rethrow() const override { throw *this; }

private:
    std::exception_ptr inner_;
};

#undef QUORVANE_ERROR_KIND

// The standard texts of the common failures, built here once: throw errors::ArithmeticOverflow();
namespace errors {
// "Arithmetic operation resulted in an overflow."
OverflowException ArithmeticOverflow();
// "Value was either too large or too small for an Int32." (the type's name, with its article)
OverflowException ValueOutOfRange(std::string_view typeName);
// "The input string '<text>' was not in a correct format."
FormatException BadFormat(std::string_view text);
// "Index was outside the bounds of the array."
IndexOutOfRangeException IndexOutsideBounds();
// "Sequence contains no matching element"
InvalidOperationException NoMatchingElement();
// "Insufficient memory to continue the execution of the program."
OutOfMemoryException InsufficientMemory();
// "Cannot access a disposed object. Object name: '<name>'."
ObjectDisposedException Disposed(std::string_view objectName);
// "Specified argument was out of the range of valid values." for the parameter `param`.
ArgumentOutOfRangeException ArgumentOutOfRange(std::string param);
// "<param> ('<value>') must be a non-negative value."
ArgumentOutOfRangeException Negative(std::string param, int64_t value);
// "<param> ('<value>') must be a non-negative and non-zero value."
ArgumentOutOfRangeException NegativeOrZero(std::string param, int64_t value);
// "The operation was canceled."
OperationCanceledException Canceled();
// "Access to the path '<path>' is denied."
UnauthorizedAccessException AccessDenied(std::string_view path);
// "Could not find file '<path>'."
FileNotFoundException FileNotFound(std::string_view path);
// "Could not find a part of the path '<path>'."
DirectoryNotFoundException DirectoryNotFound(std::string_view path);
// "The file '<path>' already exists."
IOException FileExists(std::string_view path);
// "Unable to read beyond the end of the stream."
IOException EndOfStream();
// "The given key '<key>' was not present in the dictionary."
KeyNotFoundException KeyNotFound(std::string_view key);
// "The operation has timed out."
TimeoutException TimedOut();
}  // namespace errors

// The C library's text for an error number (strerror, thread-safe).
std::string ErrnoText(int error);

// Raises the kind that an errno from a file operation on `path` maps to:
// EACCES/EPERM -> UnauthorizedAccessException, ENOENT/ENOTDIR -> FileNotFoundException
// (or DirectoryNotFoundException when the parent directory is missing or
// `directory` is set), anything else -> IOException.
[[noreturn]] void ThrowFileError(int error, const std::string& path, bool directory = false);

// The name of an exception's kind: kind() for the system's errors,
// "OutOfMemoryException" for std::bad_alloc, "Exception" for anything else.
std::string KindName(const std::exception& e);
std::string KindName(const std::exception_ptr& e);

// Maps native failures at a boundary: std::bad_alloc becomes OutOfMemoryException,
// the system's own errors pass unchanged. Call inside a catch block.
[[noreturn]] void RethrowMapped();

}  // namespace quorvane
