// The field reader of /proc/meminfo-style text ("MemTotal:       32768 kB").
// Callers do their own arithmetic on the field.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quorvane {

// The pieces of the first line that begins with `prefix` (lines end at LF,
// CR LF or CR), split at spaces with empty pieces dropped; none when no line
// begins with it. The views point into `text`.
std::optional<std::vector<std::string_view>> MeminfoLine(std::string_view text, std::string_view prefix);

// The second piece of that line (the number, before its unit).
// InvalidOperationException "Sequence contains no matching element" when no
// line begins with `prefix`; IndexOutOfRangeException when the line has fewer
// than two pieces.
std::string_view MeminfoField(std::string_view text, std::string_view prefix);

}  // namespace quorvane
