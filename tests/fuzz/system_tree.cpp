/*
 * Turns fuzz text into real directories, files and symbolic links below a given root. The text is
 * first split at its "@@" line into two views of the same buffer; each half can then be walked
 * entry by entry, and every header and body is passed on as a view. Entries that are malformed or
 * cannot be made are dropped without a report, so any bytes are acceptable input. The set of
 * directories already made is shared by the entries of one call and starts empty in the next, so a
 * second call can write over the tree the first one left.
 */
#include "tests/fuzz/system_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"

namespace quorvane::fuzz {
namespace {

// The depth and name limits drop the whole entry, while the entry limit ends the walk. They are
// counted per call, so the tree and the changes each get 512 entries.
constexpr size_t kMaxEntries = 512;
constexpr size_t kMaxDepth = 16;
constexpr size_t kMaxName = 128;

// The path's components, or none for a path that names nothing usable.
std::vector<std::string> Components(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != "." && part != "..") {
            // A NUL would end the C string given to mkdir or open early, and a different path than
            // the one in the header would be made.
            if (part.size() > kMaxName || part.find('\0') != std::string_view::npos) return {};
            parts.emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (parts.size() > kMaxDepth) return {};
    return parts;
}

// Makes the directories of parts[0 .. count) below root; false when one of them
// is already something else. `made` remembers the directories of this tree.
bool MakeParents(const std::string& root, const std::vector<std::string>& parts, size_t count, std::string& path,
                 std::set<std::string>& made) {
    path = root;
    for (size_t i = 0; i < count; ++i) {
        path += "/" + parts[i];
        if (made.count(path)) continue;
        // EEXIST is expected for directories left by an earlier call, which `made` does not know
        // about.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
        made.insert(path);
    }
    return true;
}

void WriteEntry(const std::string& root, std::string_view header, std::string_view body, std::set<std::string>& made) {
    std::string_view target;
    // The first arrow splits the header: "a -> b -> c" is a link "a" whose target is "b -> c".
    if (const size_t arrow = header.find(" -> "); arrow != std::string_view::npos) {
        target = header.substr(arrow + 4);
        header = header.substr(0, arrow);
        if (target.empty() || target == "." || target == ".." || target.size() > kMaxName ||
            target.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return;
    }
    // Tested after the arrow is cut off, so "x/ -> y" makes the directory x and no link.
    const bool directory = !header.empty() && header.back() == '/';
    const auto parts = Components(header);
    if (parts.empty()) return;
    std::string path;
    if (directory) {
        MakeParents(root, parts, parts.size(), path, made);
        return;
    }
    if (!MakeParents(root, parts, parts.size() - 1, path, made)) return;
    path += "/" + parts.back();
    if (!target.empty()) {
        (void)::symlink(std::string(target).c_str(), path.c_str());
        return;
    }
    // O_NOFOLLOW: a write through a link would land on the sibling it names,
    // which is still inside the tree, but keeps the entry's meaning plain.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

// Both results point into `input`, which must outlive them.
SystemInput SplitSystemInput(std::string_view input) {
    if (input.substr(0, 3) == "@@\n") return {{}, input.substr(3)};
    const size_t at = input.find("\n@@\n");
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at + 1), input.substr(at + 4)};
}

void WriteSystemTree(const std::string& root, std::string_view text) {
    std::set<std::string> made;
    size_t entries = 0;
    size_t pos = 0;
    // Skip to the first entry.
    if (text.substr(0, 1) != "@") {
        const size_t first = text.find("\n@");
        if (first == std::string_view::npos) return;
        pos = first + 1;
    }
    while (pos < text.size() && entries++ < kMaxEntries) {
        // text[pos] is the "@" of an entry.
        const size_t lineEnd = text.find('\n', pos);
        const std::string_view header =
            text.substr(pos + 1, (lineEnd == std::string_view::npos ? text.size() : lineEnd) - pos - 1);
        if (lineEnd == std::string_view::npos) {
            WriteEntry(root, header, {}, made);
            return;
        }
        // The search starts at the header's own line end, so an entry may have no body: in
        // "@a\n@b" both lineEnd and next are 2, bodyEnd is 3 and the body is text.substr(3, 0).
        size_t next = text.find("\n@", lineEnd);
        const size_t bodyEnd = next == std::string_view::npos ? text.size() : next + 1;
        WriteEntry(root, header, text.substr(lineEnd + 1, bodyEnd - lineEnd - 1), made);
        if (next == std::string_view::npos) return;
        pos = next + 1;
    }
}

}  // namespace quorvane::fuzz
