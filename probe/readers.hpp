// The probe's small readers of /proc and /sys, the reason rule and the report
// pieces its facts and sweep share.
//
// Every reader goes through SystemRoot and turns an unreadable file or a failed
// listing into "nothing" instead of an error: a fact the machine does not expose
// becomes null in the report, with a sibling key that says why. Only I/O and
// access errors are absorbed; anything else (exhausted memory, say) passes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace quorvane::probe::Probe {

using host::JsonNode;

// The whole file as text, white space removed at both ends; nothing when the
// file cannot be read (missing, refused, a directory, an I/O error).
std::optional<std::string> Read(std::string_view path);

// path + "/" + name of every entry of `path` whose name matches the wildcard
// pattern ("*" any run, "?" one character, case-sensitive) and that is a
// directory or a link to one. Top level only, in listing order; [] when the
// directory cannot be listed.
std::vector<std::string> Directories(std::string_view path, std::string_view pattern);
// The same for every matching entry, files included.
std::vector<std::string> Entries(std::string_view path, std::string_view pattern);

// A decimal integer with blanks around and an optional sign; nothing for
// anything else and on overflow.
std::optional<int64_t> Number(const std::optional<std::string>& text);
// A byte count: Number, but a negative one is as unreadable as text that does
// not parse (a corrupt file must not become a negative size).
std::optional<int64_t> ByteCount(const std::optional<std::string>& text);
// A finite decimal number (point, exponent, one optional sign); nothing for
// anything else, "inf", "nan" and numbers too large for a double included. A
// number too small for a double ("1e-400") is 0.
std::optional<double> Decimal(const std::optional<std::string>& text);
// The first line of meminfo-style text that starts with key + ":", its second
// blank-separated piece as kibibytes, in bytes; nothing when there is no such
// line, no such piece, it is not a byte count or the bytes overflow.
std::optional<int64_t> KiB(const std::optional<std::string>& text, std::string_view key);
// The word between the first "[" and the first "]" after it ("always [madvise]
// never" gives madvise); nothing without such a pair.
std::optional<std::string> Mode(const std::optional<std::string>& text);
// The distinct texts in order of first appearance joined by ","; nulls are left
// out, an empty text counts; nothing when no text is left.
std::optional<std::string> Joined(const std::vector<std::optional<std::string>>& texts);

// The report's top-level object `name`; KeyNotFoundException when it has none.
JsonNode& Section(JsonNode& report, std::string_view name);

// A byte count in GiB with one decimal, half away from zero, exact ("-" before
// a negative one).
std::string GiB1(int64_t bytes);

// The reason rule: sets object[key] to the value; a null value also sets
// key + "Reason" to the reason (appended when new, replaced in place), any
// other value removes that sibling.
void Fact(JsonNode& object, std::string_view key, JsonNode value, std::string_view reason);

// Prints "PROBE " + tag + "=" + the node as compact JSON, nulls kept.
void Log(std::string_view tag, const JsonNode& node);

// The processor numbers of placement labels ("group:number" gives number).
// ArgumentException for a label without ":".
std::vector<std::string> ProcessorNumbers(const std::vector<std::string>& labels);

}  // namespace quorvane::probe::Probe
