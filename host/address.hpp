// The payout address check. A plain address is base58 text; "$" and "@" begin
// a name that the address name service resolves (not built yet: a valid name
// ends the run with a clear error).
#pragma once

#include <string>
#include <string_view>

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

// The address that --address stands for: Unicode white space trimmed at both
// ends, base58 only.
// ArgumentException "Invalid payout address" for an empty or non-base58 text;
// a valid name raises the name-service error.
std::string CheckPayoutAddress(std::string_view address);

}  // namespace quorvane::host
