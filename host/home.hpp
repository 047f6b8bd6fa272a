// The user's home directory: HOME when set and not empty, else the password
// database entry; "" when neither gives one or the one it gives is not a
// readable directory (paths built on it are then relative to the working
// directory).
#pragma once

#include <string>

namespace quorvane::host {

std::string HomeDirectory();

// base + "/" + relative, or just `relative` when base is empty; a base that
// already ends in "/" gets no second one.
std::string JoinPath(const std::string& base, const std::string& relative);

}  // namespace quorvane::host
