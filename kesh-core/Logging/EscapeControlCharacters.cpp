/*
 * Copies the text byte by byte, replacing control characters with visible escapes; UTF-8 sequences
 * pass unchanged, as their bytes are all 0x80 or above.
 */
#include "kesh-core/Logging/EscapeControlCharacters.h"

#include <string>

namespace kesh {

String EscapeControlCharacters(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char const c : text) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be escaped.
        auto const byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += c;
            continue;
        }
        switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default: {
            constexpr char kHex[] = "0123456789ABCDEF";
            escaped += "\\u00";
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
            break;
        }
        }
    }
    return String(std::move(escaped));
}

}  // namespace kesh
