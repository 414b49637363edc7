#pragma once

#include "kesh-core/UTF8Ptr.h"

#include <cstddef>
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

}  // namespace kesh
