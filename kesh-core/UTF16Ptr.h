#pragma once

#include <cstddef>

namespace kesh {

// A cursor over zero-terminated UTF-16 text that steps one code point at a time.
// One pointer wide; owns nothing. Any thread.
//
// A surrogate unit followed by a unit of 0xDC00 or more forms a pair and one code point;
// any other unit, an unpaired surrogate included, is a code point by itself.
class UTF16Ptr {
public:
    explicit UTF16Ptr(char16_t const* position) : data(position) {}

    char32_t Front() const;
    // The code point under the cursor, then moves past it; moves past a zero unit too.
    char32_t FetchAdd();
    UTF16Ptr& operator++();
    // Code points up to the zero unit; counting stops at an unpaired surrogate.
    size_t GetLength() const;

    char16_t const* GetData() const { return data; }
    bool operator==(UTF16Ptr const& other) const { return data == other.data; }

private:
    static bool IsSurrogate(char16_t unit) { return (unit & 0xF800) == 0xD800; }
    bool StartsPair() const { return IsSurrogate(data[0]) && data[1] >= 0xDC00; }

    char16_t const* data;
};

inline char32_t UTF16Ptr::Front() const {
    if (StartsPair())
        return (((char32_t(data[0]) - 0xD800) << 10) | (char32_t(data[1]) - 0xDC00)) + 0x10000;
    return data[0];
}

inline char32_t UTF16Ptr::FetchAdd() {
    char32_t const c = Front();
    ++*this;
    return c;
}

inline UTF16Ptr& UTF16Ptr::operator++() {
    data += StartsPair() ? 2 : 1;
    return *this;
}

inline size_t UTF16Ptr::GetLength() const {
    size_t count = 0;
    for (UTF16Ptr cursor = *this; *cursor.data != 0; ++cursor) {
        if (IsSurrogate(*cursor.data) && !cursor.StartsPair())
            break;
        ++count;
    }
    return count;
}

}  // namespace kesh
