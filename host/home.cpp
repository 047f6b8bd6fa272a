/*
 * Finds the user's home from the environment or the password database, passes either one through
 * the same directory check, and joins paths onto the result.
 */
#include "host/home.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvane::host {

namespace {
// A home that cannot be read counts as none.
std::string IfReadable(std::string home) {
    struct stat st{};
    if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(home.c_str(), R_OK | X_OK) != 0) return {};
    return home;
}
}  // namespace

std::string HomeDirectory() {
    // A HOME that is set but unreadable gives "" at once; the password entry is not tried then.
    if (const char* home = std::getenv("HOME"); home && *home) return IfReadable(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return IfReadable(result->pw_dir);
    return {};
}

std::string JoinPath(const std::string& base, const std::string& relative) {
    if (base.empty()) return relative;
    if (base.back() == '/') return base + relative;
    return base + "/" + relative;
}

}  // namespace quorvane::host
