// Texts that come from the bundle or the runtime are UTF-8 by contract but not
// trusted to be: each maximal invalid subpart becomes U+FFFD (as UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane::gpu {

std::string DecodeUtf8(const uint8_t* data, size_t size);

}  // namespace quorvane::gpu
