#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace quorvane {
namespace {

std::mutex& RootMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::string& RootSlot() {
    static std::string* r = new std::string("/");
    return *r;
}
std::mutex& HookMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
FileFaultHook& HookSlot() {
    static FileFaultHook* h = new FileFaultHook;
    return *h;
}

// Returns the errno to fail with, or 0 to go on; an empty hook means 0. The hook runs with its
// mutex held, so it must not call back into functions here that ask for faults.
int Fault(std::string_view op, const std::string& path) {
    std::lock_guard lock(HookMutex());
    auto& hook = HookSlot();
    return hook ? hook(op, path) : 0;
}

// A file's bytes to its end, read into the buffer that is returned: nothing
// passes through a buffer of its own (a stack buffer, a growing string) that
// could be freed unwiped, so the same read serves secrets. `firstCapacity` is
// only a first guess (the file's size when it has one): the read goes on to
// the end. Closes `fd` on every way out.
std::string ReadToEnd(int fd, const std::string& path, size_t firstCapacity) {
    // Larger than the string's inline buffer (15 bytes), so the result moves
    // without leaving a copy behind; most secrets fit in it at once.
    constexpr size_t kSmallestCapacity = 256;
    std::string buffer;
    size_t used = 0;
    try {
        buffer.resize(std::max(firstCapacity, kSmallestCapacity));
        for (;;) {
            if (used == buffer.size()) {
                std::string bigger(buffer.size() * 2, '\0');
                std::memcpy(bigger.data(), buffer.data(), used);
                WipeText(buffer);
                buffer.swap(bigger);  // the wiped buffer is freed with `bigger`
            }
            ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowFileError(errno, path);
            }
            if (n == 0) break;
            used += static_cast<size_t>(n);
        }
    } catch (...) {
        WipeText(buffer);
        ::close(fd);
        throw;
    }
    ::close(fd);
    buffer.resize(used);  // shrinking keeps the buffer; the caller wipes all of it
    return buffer;
}

void WriteAllOrThrow(int fd, std::string_view text, const std::string& path) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // Asked again before each write call, so a hook can also fail a later part of a long text.
        if (int e = Fault("write", path)) ThrowFileError(e, path);
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileError(errno, path);
        }
        // Without this, a write that makes no progress would keep the loop running forever.
        if (n == 0) throw IOException("Short write to '" + path + "'");
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string RandomSuffix() {
    // One generator per thread needs no lock. Names may still collide; exclusive creation detects
    // that.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(10, 'x');
    for (auto& c : s) c = chars[rng() % 36];
    return s;
}

}  // namespace

void SetFileFaultHook(FileFaultHook hook) {
    std::lock_guard lock(HookMutex());
    HookSlot() = std::move(hook);
}

void SystemRoot::Set(std::string root) {
    std::lock_guard lock(RootMutex());
    RootSlot() = root.empty() ? "/" : std::move(root);
}

std::string SystemRoot::Get() {
    std::lock_guard lock(RootMutex());
    return RootSlot();
}

std::string SystemRoot::Path(std::string_view systemPath) {
    std::string root = Get();
    if (root == "/") return std::string(systemPath);
    // Avoids a double slash: root /tmp/r/ and path /proc/stat give /tmp/r/proc/stat. The system
    // path must bring its own leading slash.
    if (root.back() == '/') root.pop_back();
    return root + std::string(systemPath);
}

std::string SystemRoot::ReadText(std::string_view systemPath) { return ReadFileText(Path(systemPath)); }

bool SystemRoot::Exists(std::string_view systemPath) {
    struct stat st{};
    // lstat does not follow links, so a dangling symbolic link counts as existing; IsDirectory
    // uses stat and does follow them.
    return ::lstat(Path(systemPath).c_str(), &st) == 0;
}

bool SystemRoot::IsDirectory(std::string_view systemPath) {
    struct stat st{};
    return ::stat(Path(systemPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> SystemRoot::List(std::string_view systemPath) {
    std::string path = Path(systemPath);
    if (int e = Fault("list", path)) ThrowFileError(e, path, true);
    DIR* dir = ::opendir(path.c_str());
    if (!dir) ThrowFileError(errno, path, true);
    std::vector<std::string> names;
    // Names arrive in the directory's own order, so a caller that needs them sorted must sort
    // them.
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

std::string ReadFileText(const std::string& path) {
    if (int e = Fault("read", path)) ThrowFileError(e, path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowFileError(errno, path);
    struct stat st{};
    size_t size = 0;
    if (::fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            throw errors::AccessDenied(path);
        }
        if (S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<size_t>(st.st_size);
    }
    // One more than the size, so the end is seen without growing the buffer.
    return ReadToEnd(fd, path, size + 1);
}

void CreateDirectories(const std::string& path) {
    if (path.empty()) return;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw errors::FileExists(path);
    }
    auto slash = path.find_last_of('/');
    // Parents come first: for /a/b/c with just /a present, /a/b is made and then /a/b/c. The test
    // for slash > 0 ends the recursion below the root.
    if (slash != std::string::npos && slash > 0) CreateDirectories(path.substr(0, slash));
    if (int e = Fault("mkdir", path)) ThrowFileError(e, path, true);
    // EEXIST is accepted because another process may have made the directory since the stat. It
    // also covers a trailing slash, where the recursion has just created the same directory.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        int e = errno;
        if (e == ENOTDIR) throw errors::FileExists(path);
        ThrowFileError(e, path, true);
    }
}

namespace {
// Writes the whole text into the open temporary `fd`, syncs and closes it, then
// renames it over `path`; on any failure the temporary is removed.
void FinishAtomicWrite(int fd, const std::string& temp, const std::string& path, std::string_view text,
                       const std::function<void()>* beforeRename) {
    try {
        WriteAllOrThrow(fd, text, temp);
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an incomplete file.
        if (::fsync(fd) != 0) ThrowFileError(errno, temp);
        int rc = ::close(fd);
        // Cleared before rc is checked, so the handler does not close the same descriptor twice.
        fd = -1;
        if (rc != 0) ThrowFileError(errno, temp);
        // An exception from the callback removes the temporary and leaves the target as it was.
        if (beforeRename && *beforeRename) (*beforeRename)();
        if (int e = Fault("rename", path)) ThrowFileError(e, path);
        if (::rename(temp.c_str(), path.c_str()) != 0) ThrowFileError(errno, path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
}
}  // namespace

void WriteFileAtomic(const std::string& path, std::string_view text, const std::function<void()>* beforeRename,
                     mode_t mode) {
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "." + base + "." + RandomSuffix() + ".tmp";
        if (int e = Fault("open", temp)) ThrowFileError(e, temp);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) ThrowFileError(errno, temp);
    }
    if (fd < 0) throw IOException("Could not create a temporary file beside '" + path + "'");
    FinishAtomicWrite(fd, temp, path, text, beforeRename);
}

void WriteFileAtomicVia(const std::string& path, const std::string& temp, std::string_view text) {
    if (int e = Fault("open", temp)) ThrowFileError(e, temp);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        if (errno == EEXIST) throw errors::FileExists(temp);
        ThrowFileError(errno, temp);
    }
    FinishAtomicWrite(fd, temp, path, text, nullptr);
}

// Writes under the final name without a rename, so others can see the file while it is still
// incomplete. An existing file is refused, and a failure after creation, beforeClose included,
// removes the new one.
void WriteNewFile(const std::string& path, std::string_view text, const std::function<void()>* beforeClose) {
    if (int e = Fault("open", path)) ThrowFileError(e, path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) throw errors::FileExists(path);
        ThrowFileError(errno, path);
    }
    try {
        WriteAllOrThrow(fd, text, path);
        if (::fsync(fd) != 0) ThrowFileError(errno, path);
        if (beforeClose && *beforeClose) (*beforeClose)();
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) ThrowFileError(errno, path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
}

}  // namespace quorvane
