// A fixture tree of /proc and /sys files written from a fuzz input, for the
// readers that go through the system-root seam.
//
// The input is text. A line that begins with "@" starts an entry:
//   "@" path               a file; its bytes are everything up to the next
//                          line that begins with "@" (line ends included)
//   "@" path "/"           a directory
//   "@" path " -> " name   a symbolic link to the sibling entry `name`
// Missing parents are made as directories. A line "@@" ends the tree; the
// entries after it are the changes made while a measurement runs (counters
// that move, files that vanish are not modelled: only writes).
// Paths are relative to the root ("proc/meminfo"); empty, "." and ".."
// components are dropped, so nothing is written outside the tree, and a link
// names only a sibling, so nothing outside is read through it either.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::fuzz {

struct SystemInput {
    std::string_view tree;
    std::string_view changes;
};

SystemInput SplitSystemInput(std::string_view input);

// Writes the entries of `text` below `root` (which must exist).
void WriteSystemTree(const std::string& root, std::string_view text);

}  // namespace quorvane::fuzz
