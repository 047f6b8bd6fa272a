// Shared pieces of the stats tests: a scratch directory, fixed UTC times and
// the file-fault hook.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "tests/support/test_support.hpp"

namespace quorvane::host::testing {

using quorvane::testing::TempDir;

inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (auto* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline bool FileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Removes the file-fault hook when the test ends.
struct FaultScope {
    explicit FaultScope(FileFaultHook hook) { SetFileFaultHook(std::move(hook)); }
    ~FaultScope() { SetFileFaultHook({}); }
};

// 2026-01-02T04:05:03.12Z in 100-ns units since 1970.
constexpr int64_t kStartedTicks = 17673267031200000;
constexpr int64_t kSecond = 10'000'000;

}  // namespace quorvane::host::testing
