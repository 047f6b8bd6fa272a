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
    return text;
}

namespace {
bool ParentExists(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return true;  // relative to the working directory
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

void ThrowFileError(int error, const std::string& path, bool directory) {
    switch (error) {
        case EACCES:
        case EPERM:
            throw UnauthorizedAccessException("Access to the path '" + path + "' is denied.");
        case ENOENT:
        case ENOTDIR:
            if (directory || error == ENOTDIR || !ParentExists(path))
                throw DirectoryNotFoundException("Could not find a part of the path '" + path + "'.");
            throw FileNotFoundException("Could not find file '" + path + "'.");
        default:
            throw IOException(ErrnoText(error) + " : '" + path + "'");
    }
}

std::string KindName(const std::exception& e) {
    if (auto* q = dynamic_cast<const Exception*>(&e)) return q->kind();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "OutOfMemoryException";
    return "Exception";
}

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
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryException("Insufficient memory to continue the execution of the program.");
    }
}

}  // namespace quorvane
