// The built-in developer-fee payout address: fee time is mined for it, on a
// pool connection logged in under it and (main network) on solo templates made
// out to it.
//
// PLACEHOLDER: this build carries no real fee address. The value is a valid
// base58 text of the required length (93 characters) that names no wallet, so
// fee time is mined for nobody until a real address replaces it here.
#pragma once

#include <string_view>

namespace quorvane::net {

inline constexpr std::string_view kMainnetFeeAddress =
    "QuorvaneDevFeeP1aceho1derAddressNotYetAssigned11111111111111111111111111111111111111111111111";
static_assert(kMainnetFeeAddress.size() == 93);

}  // namespace quorvane::net
