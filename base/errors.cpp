/*
 * Builds the error objects with their fixed texts and translates between errno, native C++
 * exceptions and the named kinds. ThrowFileError picks a kind for a failed file operation, with
 * ErrnoText supplying the wording where no fixed text fits. KindName and RethrowMapped work the
 * other way round, on an exception that has already been raised. The functions in errors return
 * their object instead of throwing it, so the caller writes the throw.
 */
#include "base/errors.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace quorvane {

Win32Exception::Win32Exception(int error) : Exception(ErrnoText(error)), error_(error) {}

std::string ErrnoText(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    // The conversion to std::string copies the text before the local buffer goes out of scope.
    return text;
}

namespace {
// Tells a missing file from a missing directory, since ENOENT covers both. A parent that exists
// but is not a directory counts as missing.
bool ParentExists(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return true;  // relative to the working directory
    // For a path such as /x the text before the slash is empty, so the root is named explicitly.
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

void ThrowFileError(int error, const std::string& path, bool directory) {
    switch (error) {
        case EACCES:
        case EPERM:
            throw errors::AccessDenied(path);
        case ENOENT:
        case ENOTDIR:
            // With ENOENT on /a/b, an existing /a gives FileNotFoundException and a missing /a
            // gives DirectoryNotFoundException. The check runs stat, which may change errno; the
            // error number was passed by value and is not affected.
            if (directory || error == ENOTDIR || !ParentExists(path)) throw errors::DirectoryNotFound(path);
            throw errors::FileNotFound(path);
        default:
            throw IOException(ErrnoText(error) + " : '" + path + "'");
    }
}

std::string KindName(const std::exception& e) {
    // kind() is virtual, so a reference to a base class still yields the name of the derived kind.
    if (auto* q = dynamic_cast<const Exception*>(&e)) return q->kind();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "OutOfMemoryException";
    return "Exception";
}

// Rethrowing is how the stored object's type is recovered. The pointer must not be null; an object
// not derived from std::exception ends in the last handler.
std::string KindName(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return KindName(x);
    } catch (...) {
        return "Exception";
    }
}

void RethrowMapped() {
    try {
        // Raises the exception now being handled, and terminates the process if there is none.
        // Types other than std::bad_alloc match no handler here and leave unchanged.
        throw;
    } catch (const std::bad_alloc&) {
        throw errors::InsufficientMemory();
    }
}

namespace errors {
namespace {
std::string Quoted(std::string_view before, std::string_view text, std::string_view after) {
    std::string out;
    out.reserve(before.size() + text.size() + after.size());
    out.append(before).append(text).append(after);
    return out;
}
}  // namespace

OverflowException ArithmeticOverflow() { return OverflowException("Arithmetic operation resulted in an overflow."); }

OverflowException ValueOutOfRange(std::string_view typeName) {
    // The article follows the first letter: Int32 gets "an", Byte gets "a". U is left out of the
    // list on purpose of sound, so UInt32 reads "a UInt32".
    const bool vowel = !typeName.empty() && std::string_view("AEIOaeio").find(typeName[0]) != std::string_view::npos;
    return OverflowException(Quoted(vowel ? "Value was either too large or too small for an "
                                          : "Value was either too large or too small for a ",
                                    typeName, "."));
}

FormatException BadFormat(std::string_view text) {
    return FormatException(Quoted("The input string '", text, "' was not in a correct format."));
}

IndexOutOfRangeException IndexOutsideBounds() {
    return IndexOutOfRangeException("Index was outside the bounds of the array.");
}

InvalidOperationException NoMatchingElement() {
    return InvalidOperationException("Sequence contains no matching element");
}

OutOfMemoryException InsufficientMemory() {
    return OutOfMemoryException("Insufficient memory to continue the execution of the program.");
}

ObjectDisposedException Disposed(std::string_view objectName) {
    return ObjectDisposedException(Quoted("Cannot access a disposed object. Object name: '", objectName, "'."));
}

// The parameter's name is not part of the message; it can be read through param_name().
ArgumentOutOfRangeException ArgumentOutOfRange(std::string param) {
    return ArgumentOutOfRangeException("Specified argument was out of the range of valid values.", std::move(param));
}

ArgumentOutOfRangeException Negative(std::string param, int64_t value) {
    // The message is built in its own statement because param is moved from in the next one. A
    // call with "count" and -1 yields: count ('-1') must be a non-negative value.
    std::string message = param + " ('" + std::to_string(value) + "') must be a non-negative value.";
    return ArgumentOutOfRangeException(std::move(message), std::move(param));
}

ArgumentOutOfRangeException NegativeOrZero(std::string param, int64_t value) {
    std::string message = param + " ('" + std::to_string(value) + "') must be a non-negative and non-zero value.";
    return ArgumentOutOfRangeException(std::move(message), std::move(param));
}

OperationCanceledException Canceled() { return OperationCanceledException("The operation was canceled."); }

UnauthorizedAccessException AccessDenied(std::string_view path) {
    return UnauthorizedAccessException(Quoted("Access to the path '", path, "' is denied."));
}

FileNotFoundException FileNotFound(std::string_view path) {
    return FileNotFoundException(Quoted("Could not find file '", path, "'."));
}

DirectoryNotFoundException DirectoryNotFound(std::string_view path) {
    return DirectoryNotFoundException(Quoted("Could not find a part of the path '", path, "'."));
}

// Shared by exclusive creation, when the name is taken, and by CreateDirectories, when a
// non-directory stands in the way.
IOException FileExists(std::string_view path) {
    return IOException(Quoted("The file '", path, "' already exists."));
}
IOException EndOfStream() { return IOException("Unable to read beyond the end of the stream."); }

KeyNotFoundException KeyNotFound(std::string_view key) {
    return KeyNotFoundException(Quoted("The given key '", key, "' was not present in the dictionary."));
}

TimeoutException TimedOut() { return TimeoutException("The operation has timed out."); }
}  // namespace errors

}  // namespace quorvane
