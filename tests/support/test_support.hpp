// Small helpers shared by the tests: a scratch directory that cleans up after
// itself, a capture of console lines, and the names of the running threads.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/console.hpp"

namespace quorvane::testing {

// A fresh directory under /tmp, removed with everything in it when the object
// goes away.
class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/quorvane-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes `bytes` to the file `name` in the directory, replacing it, and
    // returns the file's path.
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::string path = *this / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
        return path;
    }

private:
    std::string path_;
};

// Captures console lines while alive, stdout and stderr apart. Lines may come
// from any thread.
class ConsoleCapture {
public:
    ConsoleCapture() {
        Console::SetSink([this](Stream stream, std::string_view text) {
            std::lock_guard lock(mutex_);
            (stream == Stream::Out ? out_ : err_).emplace_back(text);
        });
    }
    ~ConsoleCapture() { Console::SetSink({}); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> Out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::vector<std::string> Err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        out_.clear();
        err_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> out_, err_;
};

// The names of this process's threads now (each task's comm, at most 15 bytes).
inline std::set<std::string> ThreadNames() {
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

}  // namespace quorvane::testing
