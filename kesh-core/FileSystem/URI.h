#pragma once

#include "kesh-core/String.h"

namespace kesh {

// A reference in the generic syntax scheme ":" "//" authority path "?" query "#" fragment.
// Parsing never fails: a part that is absent is the empty text, and whatever cannot be
// placed is dropped. The path is kept as written (no percent decoding, no normalisation).
class URI {
public:
    URI() = default;
    URI(String const& text);

    String text;       // the whole text, unchanged
    String scheme;     // lower case, without the ":"
    String authority;  // without the leading "//"
    String path;
    String query;      // without the "?"
    String fragment;   // without the "#"
};

}  // namespace kesh
