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

// The most bytes CopyShortBytes copies.
constexpr size_t kMaxShortCopyBytes = 24;

// Copies at most kMaxShortCopyBytes bytes without a call, as most names are: two copies of a
// fixed size, which may overlap, cover every length of a size class.
inline void CopyShortBytes(char* destination, char const* source, size_t size) {
    if (size >= 8) {
        size_t const head = size >= 16 ? 16 : 8;
        std::memcpy(destination, source, head);
        std::memcpy(destination + size - 8, source + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(destination, source, 4);
        std::memcpy(destination + size - 4, source + size - 4, 4);
    } else if (size >= 2) {
        std::memcpy(destination, source, 2);
        std::memcpy(destination + size - 2, source + size - 2, 2);
    } else if (size == 1) {
        destination[0] = source[0];
    }
}

// Copies the longest prefix of a C string, up to maxBytes bytes of whole characters, with a
// terminating NUL into destination, which holds maxBytes + 1 bytes. Each byte that belongs to
// no well-formed UTF-8 sequence is copied as U+FFFD. A null text copies as empty.
inline void CopyLimitedUTF8(char* destination, size_t maxBytes, char const* text) {
    String::CopyValidUTF8(destination, maxBytes, text);
}

}  // namespace kesh
