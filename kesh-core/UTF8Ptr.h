#pragma once

#include <cstddef>
#include <cstdint>

namespace kesh {

// A cursor over zero-terminated UTF-8 text that steps one code point at a time, decodes the
// code point under it and encodes code points. One pointer wide; owns nothing. Any thread.
//
// Stepping moves past one byte and every continuation byte (0x80..0xBF) after it, so it
// never looks at the decoded length and never passes the terminating zero. Decoding a byte
// that cannot start a sequence, or a sequence cut short by the terminating zero, gives
// U+FFFD and reads nothing past the zero.
class UTF8Ptr {
public:
    static constexpr char32_t kReplacementCharacter = 0xFFFD;

    explicit UTF8Ptr(char8_t* position) : data(position) {}

    char32_t operator*() const { return Front(); }
    char32_t Front() const;
    // The code point under the cursor, then one step; at the terminating zero returns 0 and stays.
    char32_t FetchAdd();
    UTF8Ptr& operator++();
    // Steps n code points, stopping early at the terminating zero.
    UTF8Ptr& operator+=(size_t n);
    UTF8Ptr operator+(size_t n) const;

    char8_t* GetData() const { return data; }
    // Number of code points from the cursor to the terminating zero.
    size_t GetLength() const;

    static uint32_t CalculateNumBytes(char32_t c);
    // Sum of the encoded lengths of a zero-terminated UTF-32 text, terminator excluded.
    static size_t CalculateNumBytes(char32_t const* text);
    // Writes the encoding of c at the cursor and moves past it. A surrogate value is written
    // as a three-byte sequence; bits above bit 20 are lost.
    void Encode(char32_t c);
    // Encodes each code point of a zero-terminated UTF-32 text; writes no terminator.
    void Encode(char32_t const* text);

    bool operator==(UTF8Ptr const& other) const { return data == other.data; }
    bool operator!=(UTF8Ptr const& other) const { return data != other.data; }

    static bool IsContinuationByte(char8_t byte) { return (byte & 0xC0) == 0x80; }
    // The length (1 to 4) of the well-formed sequence that starts the numBytes bytes at
    // `bytes`, or 0 when they start none: a byte that can't lead, a sequence cut short, an
    // overlong form, a surrogate or a value beyond U+10FFFF. Reads the bytes in order and
    // stops at the first that doesn't fit, so a zero byte ends the look.
    static uint32_t GetValidSequenceLength(char8_t const* bytes, size_t numBytes);

private:
    char8_t* data;
};

inline char32_t UTF8Ptr::Front() const {
    char32_t const lead = data[0];
    if (lead < 0x80)
        return lead;
    uint32_t numContinuations;
    char32_t c;
    if ((lead & 0xE0) == 0xC0) {
        numContinuations = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        numContinuations = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        numContinuations = 3;
        c = lead & 0x07;
    } else {
        return kReplacementCharacter;
    }
    // The tag bits of continuation bytes are not tested; only the terminating zero stops us.
    for (uint32_t i = 1; i <= numContinuations; ++i) {
        char8_t const byte = data[i];
        if (byte == 0)
            return kReplacementCharacter;
        c = (c << 6) | (byte & 0x3F);
    }
    return c;
}

inline UTF8Ptr& UTF8Ptr::operator++() {
    if (*data == 0)
        return *this;
    ++data;
    while (IsContinuationByte(*data))
        ++data;
    return *this;
}

inline char32_t UTF8Ptr::FetchAdd() {
    char32_t const c = Front();
    ++*this;
    return c;
}

inline UTF8Ptr& UTF8Ptr::operator+=(size_t n) {
    for (; n > 0 && *data != 0; --n)
        ++*this;
    return *this;
}

inline UTF8Ptr UTF8Ptr::operator+(size_t n) const {
    UTF8Ptr result = *this;
    result += n;
    return result;
}

inline uint32_t UTF8Ptr::CalculateNumBytes(char32_t c) {
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (c < 0x10000)
        return 3;
    return 4;
}

inline uint32_t UTF8Ptr::GetValidSequenceLength(char8_t const* bytes, size_t numBytes) {
    char8_t const lead = bytes[0];
    if (lead < 0x80)
        return 1;
    uint32_t length = 0;
    char8_t low = 0x80;  // the range of the first continuation byte, which rules out
    char8_t high = 0xBF; // overlong forms, surrogates and values beyond U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (numBytes < length || bytes[1] < low || bytes[1] > high)
        return 0;
    for (uint32_t i = 2; i < length; ++i) {
        if (!IsContinuationByte(bytes[i]))
            return 0;
    }
    return length;
}

inline void UTF8Ptr::Encode(char32_t c) {
    if (c < 0x80) {
        *data++ = static_cast<char8_t>(c);
    } else if (c < 0x800) {
        *data++ = static_cast<char8_t>(0xC0 | (c >> 6));
        *data++ = static_cast<char8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *data++ = static_cast<char8_t>(0xE0 | (c >> 12));
        *data++ = static_cast<char8_t>(0x80 | ((c >> 6) & 0x3F));
        *data++ = static_cast<char8_t>(0x80 | (c & 0x3F));
    } else {
        *data++ = static_cast<char8_t>(0xF0 | ((c >> 18) & 0x07));
        *data++ = static_cast<char8_t>(0x80 | ((c >> 12) & 0x3F));
        *data++ = static_cast<char8_t>(0x80 | ((c >> 6) & 0x3F));
        *data++ = static_cast<char8_t>(0x80 | (c & 0x3F));
    }
}

}  // namespace kesh
