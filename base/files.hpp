// Files: the system-root reader for /proc and /sys, plain reads, and the
// atomic replacement of the documents the system writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorvane {

// Every read of /proc and /sys goes through here. The root prefix ("/" by
// default) is settable only from code, so tests can point it at fixture trees.
class SystemRoot {
public:
    static void Set(std::string root);
    static std::string Get();
    // The real path of an absolute system path such as "/proc/meminfo".
    static std::string Path(std::string_view systemPath);

    // Whole file text; file errors raise their kinds (ThrowFileError).
    static std::string ReadText(std::string_view systemPath);
    static bool Exists(std::string_view systemPath);
    static bool IsDirectory(std::string_view systemPath);  // follows links
    // Entry names in directory-listing order (readdir order, "." and ".." left out);
    // a missing or unreadable directory raises its kind.
    static std::vector<std::string> List(std::string_view systemPath);
};

// A whole file read to its end (regular files, pipes, files that grow); file
// errors raise their kinds. It serves secrets too (a password, a cookie): the
// bytes are read straight into the buffer that is returned, a buffer that
// must grow is copied into a new one and wiped before it is freed, and on an
// error the buffer is wiped before the error passes on. A caller that reads a
// secret wipes the result (WipeText, base/text.hpp).
std::string ReadFileText(const std::string& path);

// Creates the directory and its missing parents with mode 0700; errors raise their kinds.
void CreateDirectories(const std::string& path);

// The mode of files that only their owner reads (state such as the stats file)
// and the default mode of files the user may share; the umask applies to both.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kDefaultFileMode = 0666;

// Replaces `path` atomically: a new temporary file in the same directory
// (exclusive create with `mode`), the whole text written in a loop, fsync, then
// rename. The file is new each time, so an earlier file's mode is not kept.
// A failed write unlinks the temporary and leaves any old file as it was.
// `beforeRename`, when given, runs just before the rename; if it throws
// (a cancellation, say) the temporary is removed and the error passes on.
void WriteFileAtomic(const std::string& path, std::string_view text,
                     const std::function<void()>* beforeRename = nullptr, mode_t mode = kPrivateFileMode);

// The same through a temporary the caller names (beside `path`). It is created
// exclusively (an existing file there is an error), written whole, fsynced and
// renamed over `path`; a failed write unlinks it and leaves any old file as it was.
void WriteFileAtomicVia(const std::string& path, const std::string& temp, std::string_view text);

// Creates a file that must be new (O_CREAT | O_EXCL), writes the text and
// syncs it; a failed write removes the file again. `beforeClose`, when given,
// runs once the text is on disk and before the file is closed; if it throws
// (a cancellation, say) the file is removed and the error passes on.
void WriteNewFile(const std::string& path, std::string_view text,
                  const std::function<void()>* beforeClose = nullptr);

}  // namespace quorvane

namespace quorvane {
// Test seam: tests run as root, so permission and I/O failures are injected
// here instead of with chmod. The hook sees the operation ("open", "write",
// "rename", "mkdir", "read", "list") and the path, and returns an errno to
// fail that operation with, or 0 to let it run. Empty by default.
using FileFaultHook = std::function<int(std::string_view op, const std::string& path)>;
void SetFileFaultHook(FileFaultHook hook);
}  // namespace quorvane
