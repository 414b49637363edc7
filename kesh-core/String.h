#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "kesh-core/UTF8Ptr.h"

namespace kesh {

// UTF-8 text, the one text type of the system. A value: apart from +=, Clear and
// EscapeEscapeCharacters no member changes it. Positions and counts are in characters
// (code points); kNotFound stands for "no position".
//
// Two families read a text with a zero byte inside it differently: character walks
// (positions, counts, SubString, Replace, FindFirst, ToUTF32, ...) and == stop at the first
// zero byte, while byte operations (GetNumBytes, <, Contains, the UpTo/From family,
// ReplaceAll, Trimmed, +, [] ...) use every byte. Out-of-range positions and counts are
// clamped by the walk; nothing here reports an error except ToUTF16 (see there).
//
// The char constructors are meant for ASCII; other bytes are kept as they are, so UTF-8
// that arrives through them survives unchanged. Bytes are checked for valid UTF-8 only by
// IsValidUTF8 and ToValidUTF8, which text from outside goes through before it is stored.
class String {
public:
    static constexpr size_t kNotFound = static_cast<size_t>(-1);

    String() = default;
    String(char const* text);
    String(char const* bytes, size_t numBytes);
    String(char8_t const* text);
    String(char8_t const* text, size_t numCharacters);
    String(char16_t const* text);
    String(char16_t const* text, size_t numCharacters);
    String(char32_t const* text);
    String(char32_t const* text, size_t numCharacters);
    String(char32_t c, size_t count);
    String(char c, size_t count);
    String(std::string text) : bytes(std::move(text)) {}
    String(std::string_view text) : bytes(text) {}
    String(std::u8string_view text) : bytes(reinterpret_cast<char const*>(text.data()), text.size()) {}

    // Numbers in decimal (classic locale: no grouping); bytes as numbers, never as characters.
    explicit String(bool value);
    explicit String(unsigned char value);
    explicit String(signed char value);
    explicit String(unsigned short value);
    explicit String(short value);
    explicit String(unsigned int value);
    explicit String(int value);
    explicit String(unsigned long value);
    explicit String(long value);
    explicit String(unsigned long long value);
    explicit String(long long value);
    // Fixed-point with exactly `digits` digits after the point (none when 0), rounded to nearest.
    String(float value, uint8_t digits);
    String(double value, uint8_t digits);

    size_t GetNumBytes() const { return bytes.size(); }
    size_t GetNumCharacters() const;
    bool IsEmpty() const { return bytes.empty(); }
    char const* GetCString() const { return bytes.c_str(); }
    char* GetCString() { return bytes.data(); }
    char8_t const* GetU8CStr() const { return reinterpret_cast<char8_t const*>(bytes.c_str()); }
    char8_t* GetU8CStr() { return reinterpret_cast<char8_t*>(bytes.data()); }
    std::string_view GetView() const { return bytes; }
    std::u8string_view GetU8View() const { return {GetU8CStr(), bytes.size()}; }
    operator std::string_view() const { return bytes; }
    operator std::u8string_view() const { return GetU8View(); }
    std::string const& GetStdString() const { return bytes; }
    std::string& GetStdString() { return bytes; }
    operator std::string const&() const { return bytes; }
    operator std::string&() { return bytes; }
    char& operator[](size_t byteIndex) { return bytes[byteIndex]; }
    char operator[](size_t byteIndex) const { return bytes[byteIndex]; }
    // Cursors at the first character and at the end (the first zero byte, else the end).
    UTF8Ptr Begin() const;
    UTF8Ptr End() const;

    static bool IsASCII(char const* text);
    // True when the bytes are well-formed UTF-8 (UTF8Ptr::GetValidSequenceLength).
    static bool IsValidUTF8(std::string_view bytes);
    // The bytes as well-formed UTF-8: each byte that belongs to no well-formed sequence
    // becomes U+FFFD. Well-formed bytes come back unchanged, zero bytes included.
    static String ToValidUTF8(std::string_view bytes);
    // Copies the longest prefix of the zero-terminated text that fits in maxBytes bytes of
    // whole characters, each byte that belongs to no well-formed sequence as U+FFFD, and a
    // terminating zero into destination, which holds maxBytes + 1 bytes. Returns the number of
    // bytes before that zero. A null text copies as empty.
    static size_t CopyValidUTF8(char* destination, size_t maxBytes, char const* text);
    bool IsAscii() const;
    bool IsPureAscii() const { return IsAscii(); }
    // Every byte a digit, '-' or '.'; true for the empty text.
    bool IsNumeric() const;
    bool Contains(String const& what) const;
    // False for an empty `what`.
    bool BeginsWith(String const& what) const;
    bool EndsWith(String const& what) const;
    size_t CountChars(char32_t c) const;
    // The value of the ASCII digits at the end, modulo 2^32; 0 without a trailing digit.
    uint32_t GetTrailingNumber() const;
    // With matchWhole, the position of the first occurrence of `what` at or after `from`;
    // without, the first character that is any of the characters of `what`.
    size_t FindFirst(String const& what, size_t from = 0, bool matchWhole = true) const;
    size_t FindLast(String const& what, bool matchWhole = true) const;
    // An offset inside a character gives the position of the next one; an offset at or
    // beyond the end gives kNotFound.
    size_t ByteOffsetToCharOffset(size_t byteOffset) const;
    // kNotFound for a position at or past the end.
    size_t CharOffsetToByteOffset(size_t position) const;

    String SubString(size_t start) const;
    String SubString(size_t start, size_t count) const;
    String AppendedWith(String const& text) const;
    String PrependedWith(String const& text) const;
    String InsertedWith(size_t position, String const& text) const;
    String Replace(size_t start, size_t count, String const& text) const;
    String Erased(size_t start, size_t count) const;
    String ShrunkTo(size_t count) const;
    String ShrunkBy(size_t count) const;
    // Inserted text is never searched again; an empty `what` gives a copy.
    String ReplaceAll(String const& what, String const& with) const;
    // Case mapping of the current C locale. A non-ASCII text goes through ToUTF16 and
    // throws as it does.
    String AsLowerCase() const;
    String AsUpperCase() const;
    // Without leading and trailing space, tab, line feed and carriage return.
    String Trimmed() const;

    String UpToFirstOfInclusive(String const& what) const;
    String UpToFirstOfExclusive(String const& what) const;
    String UpToLastOfInclusive(String const& what) const;
    String UpToLastOfExclusive(String const& what) const;
    String FromFirstOfInclusive(String const& what) const;
    String FromFirstOfExclusive(String const& what) const;
    String FromLastOfInclusive(String const& what) const;
    String FromLastOfExclusive(String const& what) const;

    // Pieces between the characters of `separators`; empty pieces stay.
    std::vector<String> Tokenize(String const& separators) const;
    void Tokenize(std::vector<String>& pieces, String const& separators) const;
    // At the first separator character: true with both parts set; false leaves them alone.
    bool Split(String const& separators, String& before, String& after) const;

    int32_t ToInt() const;
    float ToFloat() const;
    double ToDouble() const;
    // Stream extraction: 0 when no number can be read, the type's limit when out of range.
    int64_t ToInt64() const;
    uint64_t ToUInt64() const;
    // True for "true", "yes" and "1" in any case.
    bool ToBool() const;
    // Throws std::range_error when the bytes before the first zero are not valid UTF-8.
    std::vector<char16_t> ToUTF16(bool nullTerminated = false) const;
    std::vector<char32_t> ToUTF32(bool nullTerminated = false) const;

    String& operator+=(String const& text);
    String& operator+=(std::string const& text);
    String& operator+=(char const* text);
    void Clear() { bytes.clear(); }
    // Backslash escapes for a quoted literal: \\ \' \" \n \r \f \t \b \v.
    void EscapeEscapeCharacters();

    String operator+(String const& text) const;
    String operator+(std::string const& text) const;
    String operator+(char const* text) const;
    bool operator==(String const& other) const;
    bool operator==(std::string const& other) const;
    bool operator==(char const* other) const;
    bool operator!=(String const& other) const { return !(*this == other); }
    bool operator!=(std::string const& other) const { return !(*this == other); }
    bool operator!=(char const* other) const { return !(*this == other); }
    bool operator<(String const& other) const { return bytes < other.bytes; }
    bool operator>(String const& other) const { return bytes > other.bytes; }

private:
    // Byte offset reached after walking `count` characters from byte offset `from`.
    size_t WalkCharacters(size_t from, size_t count) const;
    size_t FindBytes(String const& what) const;
    size_t FindLastBytes(String const& what) const;
    String Bytes(size_t begin, size_t end) const;

    std::string bytes;
};

inline UTF8Ptr begin(String const& text) {
    return text.Begin();
}

inline UTF8Ptr end(String const& text) {
    return text.End();
}

// Writes the bytes as a std::string of the same bytes would be written.
std::ostream& operator<<(std::ostream& stream, String const& text);

}  // namespace kesh

// Hashes the bytes that == compares: those before the first zero byte.
template <>
struct std::hash<kesh::String> {
    size_t operator()(kesh::String const& text) const noexcept {
        return std::hash<std::string_view>()(std::string_view(text.GetCString()));
    }
};
