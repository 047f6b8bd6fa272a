/*
 * Finds one line of label-and-value text by its beginning and picks its second space-separated
 * piece, as views into the caller's text, which must outlive them.
 */
#include "base/meminfo.hpp"

#include "base/errors.hpp"

namespace quorvane {

std::optional<std::vector<std::string_view>> MeminfoLine(std::string_view text, std::string_view prefix) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A bare start-of-line match: "Mem" takes "MemTotal:" as readily as "MemFree:", whichever
        // comes first, so the prefix has to be long enough to tell them apart.
        if (line.substr(0, prefix.size()) == prefix) {
            std::vector<std::string_view> pieces;
            while (!line.empty()) {
                const size_t space = line.find(' ');
                if (space != 0) pieces.push_back(line.substr(0, space));
                // npos + 1 wraps to 0, so without this break the last piece would never be removed
                // and the loop would not end.
                if (space == std::string_view::npos) break;
                line.remove_prefix(space + 1);
            }
            return pieces;
        }
        if (end == text.size()) break;
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return std::nullopt;
}

std::string_view MeminfoField(std::string_view text, std::string_view prefix) {
    auto pieces = MeminfoLine(text, prefix);
    if (!pieces) throw errors::NoMatchingElement();
    if (pieces->size() < 2) throw errors::IndexOutsideBounds();
    return (*pieces)[1];
}

}  // namespace quorvane
