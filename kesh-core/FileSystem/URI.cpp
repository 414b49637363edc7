/*
 * Splits a URI text into its parts in one pass from left to right. Each step takes its part off
 * the front of a shrinking view, so the order scheme, authority, path, query, fragment must stay.
 * Text that no step accepts remains unassigned.
 */
#include "kesh-core/FileSystem/URI.h"

#include <algorithm>
#include <string_view>

namespace kesh {
namespace {

bool IsASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSchemeCharacter(char c) {
    return IsASCIILetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The part of `rest` before the first of `delimiters` (all of it when there is none);
// `rest` continues at that delimiter.
String TakeUpTo(std::string_view& rest, std::string_view delimiters) {
    // Without a delimiter the search gives npos; the clamp to the size keeps remove_prefix in
    // range.
    size_t const end = std::min(rest.find_first_of(delimiters), rest.size());
    String const part(rest.substr(0, end));
    rest.remove_prefix(end);
    return part;
}

}  // namespace

URI::URI(String const& uriText) : text(uriText) {
    std::string_view rest = text.GetView();
    // front() below needs at least one character.
    if (rest.empty())
        return;

    size_t const colon = rest.find(':');
    if (IsASCIILetter(rest.front()) && colon != std::string_view::npos) {
        std::string_view const candidate = rest.substr(0, colon);
        bool valid = true;
        for (char c : candidate)
            valid = valid && IsSchemeCharacter(c);
        // "a/b:c" fails here on the slash, so the whole text becomes the path.
        if (valid) {
            std::string lower(candidate);
            for (char& c : lower)
                c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            scheme = String(std::move(lower));
            rest.remove_prefix(colon + 1);
        }
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        authority = TakeUpTo(rest, "/?#");
    }

    bool const pathFollows = authority.IsEmpty() ? !rest.starts_with("//") : rest.starts_with('/');
    if (pathFollows)
        path = TakeUpTo(rest, "?#");

    if (rest.starts_with('?')) {
        rest.remove_prefix(1);
        // Only "#" ends the query: "?a?b#c" gives "a?b".
        query = TakeUpTo(rest, "#");
    }
    if (rest.starts_with('#'))
        fragment = String(rest.substr(1));
}

}  // namespace kesh
