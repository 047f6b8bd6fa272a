// The payout address check. A plain address is base58 text; "$" and "@" begin
// a name that the address name service resolves.
#pragma once

#include <string>
#include <string_view>

#include "base/cancel.hpp"

namespace quorvane::host {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";

bool IsBase58(std::string_view text);

// Checks an address name ("$" or "@" and 1 to 64 name characters) and returns
// the name lower-cased, without its first character. ArgumentException
// "Invalid address name: ..." otherwise.
std::string CheckAddressName(std::string_view text);

// The checked --address text with Unicode white space trimmed at both ends:
// a plain base58 address or a valid name (first character "$" or "@").
// ArgumentException "Invalid payout address" for an empty or non-base58 text,
// the "Invalid address name" error for a name that is not one.
std::string CheckPayoutAddress(std::string_view address);

// The address that --address stands for: the trimmed plain address, or the
// address that the name service returns for a name (waiting while the service
// cannot be reached). Cancelled with `token`.
std::string ResolvePayoutAddress(std::string_view address, const CancellationToken& token);

}  // namespace quorvane::host
