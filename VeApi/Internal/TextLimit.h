#pragma once

#include "kesh-core/String.h"
#include "kesh-core/UTF8Ptr.h"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kesh {

// The longest prefix of text, up to maxBytes bytes, that ends at a character boundary: a
// cut never splits a UTF-8 sequence.
inline std::string_view LimitUTF8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    size_t length = maxBytes;
    while (length > 0 && UTF8Ptr::IsContinuationByte(static_cast<char8_t>(text[length])))
        --length;
    return text.substr(0, length);
}

// Copies the longest prefix of a C string, up to maxBytes bytes of whole characters, with a
// terminating NUL into destination, which holds maxBytes + 1 bytes. Each byte that belongs to
// no well-formed UTF-8 sequence is copied as U+FFFD. A null text copies as empty.
inline void CopyLimitedUTF8(char* destination, size_t maxBytes, char const* text) {
    String::CopyValidUTF8(destination, maxBytes, text);
}

}  // namespace kesh
