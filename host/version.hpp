// The product version text stamped at build time: "v" + the build date as
// yyyy.MM.dd + "-" + the abbreviated commit + "+" + the full commit, e.g.
// "v2026.12.21-a38f837+a38f837...". A build made outside a git checkout
// carries the date and a note saying so in place of the commit.
#pragma once

#include <string>

namespace quorvane::host {

const std::string& VersionText();

}  // namespace quorvane::host
