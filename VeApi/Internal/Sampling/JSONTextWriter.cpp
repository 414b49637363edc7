/*
 * Appends JSON to one growing string, with no stack of open lists and objects. Whether a comma is
 * due is read off the last character written, so each value, key and opening bracket calls
 * Separate first, while closing brackets don't. The calls return the writer itself and can be
 * chained.
 */
#include "VeApi/Internal/Sampling/JSONTextWriter.h"

#include <charconv>
#include <cmath>

namespace kesh {

JSONTextWriter& JSONTextWriter::BeginList() {
    Separate();
    text += '[';
    return *this;
}

JSONTextWriter& JSONTextWriter::EndList() {
    text += ']';
    return *this;
}

JSONTextWriter& JSONTextWriter::BeginObject() {
    Separate();
    text += '{';
    return *this;
}

JSONTextWriter& JSONTextWriter::EndObject() {
    text += '}';
    return *this;
}

JSONTextWriter& JSONTextWriter::Key(std::string_view name) {
    // As a string, the name gets its comma and escapes from Text; the colon after it keeps
    // Separate from putting a comma before the value.
    Text(name);
    text += ':';
    return *this;
}

JSONTextWriter& JSONTextWriter::Unsigned(uint64_t value) {
    Separate();
    text += std::to_string(value);
    return *this;
}

JSONTextWriter& JSONTextWriter::Signed(int64_t value) {
    Separate();
    text += std::to_string(value);
    return *this;
}

JSONTextWriter& JSONTextWriter::Bool(bool value) {
    Separate();
    text += value ? "true" : "false";
    return *this;
}

JSONTextWriter& JSONTextWriter::Float(float value) {
    Separate();
    double const number = value;
    if (!std::isfinite(number)) {
        text += "null";
        return *this;
    }
    // Six fixed decimals, as "%f" gives them but without the process's locale, which may
    // make the point a comma.
    char digits[64];  // the largest float has 39 digits before the point
    char* const end = std::to_chars(digits, digits + sizeof(digits), number, std::chars_format::fixed, 6).ptr;
    size_t length = static_cast<size_t>(end - digits);
    // Drop the trailing zeros, but keep the first decimal.
    while (length >= 2 && digits[length - 1] == '0' && digits[length - 2] != '.')
        --length;
    // 0.25 is formatted as 0.250000 and cut to 0.25; 3 becomes 3.000000 and is cut to 3.0.
    text.append(digits, length);
    return *this;
}

JSONTextWriter& JSONTextWriter::Text(std::string_view value) {
    Separate();
    static constexpr char kHexDigits[] = "0123456789abcdef";
    text += '"';
    for (char const c : value) {
        switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\b': text += "\\b"; break;
        case '\f': text += "\\f"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
            // Where char is signed, the bytes of multi-byte characters are negative and would pass
            // for control characters without the cast.
            if (static_cast<unsigned char>(c) < 0x20) {
                text += "\\u00";
                text += kHexDigits[static_cast<unsigned char>(c) >> 4];
                text += kHexDigits[static_cast<unsigned char>(c) & 0xF];
            } else {
                text += c;
            }
        }
    }
    text += '"';
    return *this;
}

// After {"a":1 the last character is 1, so the next key gets a comma. A string value that ends in
// a bracket can't mislead this test, because its closing quote comes last.
void JSONTextWriter::Separate() {
    if (text.empty())
        return;
    char const last = text.back();
    if (last != '[' && last != '{' && last != ':')
        text += ',';
}

}  // namespace kesh
