/*
 * Splits a byte string into code points and their byte offsets, then cuts labels at those offsets.
 * Cut needs a preceding Decode of the same name, which leaves one more offset than code points.
 */
#include "viewer/views/LabelText.h"

namespace kesh {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at `at` and the length of its sequence.
char32_t DecodeOne(std::string_view text, size_t at, size_t& length) {
    auto const lead = static_cast<unsigned char>(text[at]);
    // Stays 1 on each failure, so decoding resumes at the next byte and the loop in Decode moves
    // on.
    length = 1;
    if (lead < 0x80)
        return lead;
    size_t count;
    char32_t c;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        count = 1, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 2, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
        return kReplacement;
    }
    // The sequence's last byte is at + count: a three-byte lead at offset 4 needs a text of at
    // least 7 bytes.
    if (at + count >= text.size())
        return kReplacement;
    for (size_t i = 1; i <= count; ++i) {
        auto const next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return kReplacement;
        c = (c << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return kReplacement;
    length = count + 1;
    return c;
}

}  // namespace

void LabelText::Decode(std::string_view name) {
    codepoints.clear();
    starts.clear();
    for (size_t at = 0; at < name.size();) {
        size_t length;
        codepoints.push_back(DecodeOne(name, at, length));
        starts.push_back(static_cast<uint32_t>(at));
        at += length;
    }
    starts.push_back(static_cast<uint32_t>(name.size()));
}

void LabelText::Cut(std::string_view name, size_t kept, std::string& label) const {
    if (kept >= codepoints.size()) {
        label.assign(name);
        return;
    }
    size_t const whole = kept >= 3 ? kept - 3 : kept;
    label.assign(name.substr(0, starts[whole]));
    label.push_back('.');
}

}  // namespace kesh
