// The GPU code bundle "quorvane.hipfb": an uncompressed Clang offload bundle
// beside the executable holding one device code object per GPU target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::gpu {

inline constexpr const char* kBundleFileName = "quorvane.hipfb";
inline constexpr const char* kBundleUnavailable = "GPU code bundle unavailable.";
inline constexpr const char* kBundleInvalid = "GPU code bundle invalid.";

// The bundle's place: the running executable's directory (from /proc/self/exe,
// read through SystemRoot) joined with "quorvane.hipfb". None when that
// directory cannot be determined: the bundle is then never looked up
// relative to the working directory.
std::optional<std::string> DefaultBundlePath();

// The distinct GPU target names (such as "gfx90a") of the bundle at `path`,
// in the order of their first appearance in its entry table. Sets `reason` to
// none on success; on an unusable file returns an empty list and sets it to
// "GPU code bundle invalid." (bad magic, short file, an id length of 2^31 or
// more) or "GPU code bundle unavailable." (missing, unreadable, ends early).
// Reads stay bounded by what the file holds.
std::vector<std::string> ReadBundleTargets(const std::string& path, std::optional<std::string>& reason);

// The target of one entry id: the text after the last "--gfx" (from its "gfx")
// up to the first ":" after it; none when the id holds no "--gfx".
std::optional<std::string> BundleEntryTarget(std::string_view id);

}  // namespace quorvane::gpu
