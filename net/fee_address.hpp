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

// Solo mode mines fee time on templates made out to the fee address of the
// network the node serves, told apart by the node's genesis block hash: the
// test network's hash picks the test network's address, any other the main
// network's above.
//
// PLACEHOLDERS like the address above: a base58 text of 93 characters and a
// text of 64 lower-case hex digits that name no wallet and no real chain.
inline constexpr std::string_view kTestnetFeeAddress =
    "QuorvaneTestnetFeeP1aceho1derAddressNotYetAssigned1111111111111111111111111111111111111111111";
static_assert(kTestnetFeeAddress.size() == 93);
inline constexpr std::string_view kTestnetGenesisHash =
    "7e57ae7000000000000000000000000000000000000000000000000000000000";
static_assert(kTestnetGenesisHash.size() == 64);

}  // namespace quorvane::net
