/*
 * Trims and checks a payout address, then returns base58 text as it is or hands the lower-cased
 * name to the name service.
 */
#include "host/address.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"
#include "host/name_service.hpp"

namespace quorvane::host {
// True for empty text, so CheckPayoutAddress rejects that first. Neither length nor checksum is
// looked at.
bool IsBase58(std::string_view text) {
    for (char c : text)
        if (kBase58Alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

std::string CheckAddressName(std::string_view text) {
    // The size includes the leading sign, hence 65 for a name of 64.
    bool valid = text.size() >= 2 && text.size() <= 65;
    for (size_t i = 1; valid && i < text.size(); ++i)
        valid = kNameAlphabet.find(text[i]) != std::string_view::npos;
    if (!valid)
        throw ArgumentException(
            "Invalid address name: use one $ or @ followed by 1 to 64 letters, digits, dots, "
            "underscores or hyphens");
    std::string name(text.substr(1));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

std::string CheckPayoutAddress(std::string_view address) {
    std::string_view text = TrimWhiteSpace(address);
    if (text.empty()) throw ArgumentException("Invalid payout address");
    // The lower-cased result is dropped here: the call is made for its exception, and the returned
    // text keeps the sign that ResolvePayoutAddress tests.
    if (text.front() == '$' || text.front() == '@')
        CheckAddressName(text);
    else if (!IsBase58(text))
        throw ArgumentException("Invalid payout address");
    return std::string(text);
}

std::string ResolvePayoutAddress(std::string_view address, const CancellationToken& token) {
    std::string text = CheckPayoutAddress(address);
    if (text.front() != '$' && text.front() != '@') return text;
    return LookupAddressName(CheckAddressName(text), token);
}

}  // namespace quorvane::host
