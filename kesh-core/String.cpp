/*
 * Implements a text value kept as UTF-8 bytes in a std::string. Positions passed to and returned
 * by the searching and cutting methods count characters, while the work is done on byte offsets;
 * WalkCharacters and ByteOffsetToCharOffset translate between the two, and Bytes cuts out the
 * pieces. UTF-16 and UTF-32 input goes through EncodeUTF8, and ToUTF16 goes back through a strict
 * decoder that throws on malformed bytes. Comparisons and character walks end at the first zero
 * byte, whereas byte searches and concatenation work on the whole storage.
 */
#include "kesh-core/String.h"

#include "kesh-core/UTF16Ptr.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace kesh {
namespace {

// The classic locale keeps digit grouping out of the result: 1234567 stays "1234567" whatever the
// global locale is.
template <typename Number>
std::string FormatDecimal(Number value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return std::move(stream).str();
}

// Writes exactly `digits` decimals, never an exponent: 2.5 with three digits gives "2.500". The
// classic locale makes the separator a point.
template <typename Number>
std::string FormatFixed(Number value, uint8_t digits) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << std::fixed << std::setprecision(digits) << value;
    return std::move(stream).str();
}

// Leading blanks are skipped and reading stops where the number ends, so "42 px" gives 42.
template <typename Number>
Number ExtractNumber(char const* text) {
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    Number value = 0;
    // On failure the extraction stores 0, or the type's limit when the number is out of range.
    stream >> value;
    return value;
}

// Decodes one strictly valid UTF-8 sequence at `text`, which ends at a zero byte, moving past
// it; throws on anything else.
char32_t DecodeStrict(unsigned char const*& text) {
    // The check stops at the first byte that doesn't fit, the terminating zero included.
    auto* const sequence = reinterpret_cast<char8_t*>(const_cast<unsigned char*>(text));
    // Four bytes is the longest UTF-8 sequence, so this limit never cuts a good one short.
    uint32_t const length = UTF8Ptr::GetValidSequenceLength(sequence, 4);
    if (length == 0)
        throw std::range_error("String::ToUTF16: invalid UTF-8");
    text += length;
    // `sequence` still points at the start, so this decodes the character that `text` has just
    // passed.
    return UTF8Ptr(sequence).Front();
}

// Code points of `next` (each call returns one, 0 at the end), measured first and then
// encoded into storage of exactly the needed size.
template <typename NextCodePoint>
std::string EncodeUTF8(NextCodePoint const& makeSource) {
    // First pass: adds up the encoded sizes. A Latin letter takes 1 byte and the euro sign 3, so
    // the two together need 4.
    size_t numBytes = 0;
    {
        auto next = makeSource();
        for (char32_t c = next(); c != 0; c = next())
            numBytes += UTF8Ptr::CalculateNumBytes(c);
    }
    std::string bytes(numBytes, '\0');
    UTF8Ptr out(reinterpret_cast<char8_t*>(bytes.data()));
    // Reading uses a source up, so the second pass needs a fresh one. Both must yield the same
    // characters, or the encoder would write outside the measured storage.
    auto next = makeSource();
    for (char32_t c = next(); c != 0; c = next())
        out.Encode(c);
    return bytes;
}

// Compares with four fixed ASCII bytes, so no byte of a multi-byte character can match and the
// locale plays no part. Vertical tabs and form feeds are kept.
bool IsTrimmedByte(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// ASCII text is mapped byte by byte; anything else goes through UTF-16 and back, so malformed
// UTF-8 throws from ToUTF16. One unit maps to one unit, so a mapping that would need more
// characters can't be expressed. The wide mapping depends on the C locale.
template <int (*MapByte)(int), std::wint_t (*MapWide)(std::wint_t)>
String MapCase(String const& text) {
    if (text.IsAscii()) {
        std::string bytes = text.GetStdString();
        for (char& byte : bytes)
            byte = static_cast<char>(MapByte(static_cast<unsigned char>(byte)));
        return String(std::move(bytes));
    }
    // The terminator is needed: the constructor that takes the mapped units back finds their end
    // by it.
    std::vector<char16_t> units = text.ToUTF16(true);
    for (char16_t& unit : units) {
        // Surrogates are never mapped, so characters above 0xFFFF keep their case. Units
        // beyond a byte go to the wide mapping: the byte mapping is only defined up to 0xFF.
        if ((unit & 0xF800) == 0xD800)
            continue;
        unit = unit < 0x80 ? static_cast<char16_t>(MapByte(unit)) : static_cast<char16_t>(MapWide(unit));
    }
    return String(units.data());
}

}  // namespace

// A null pointer gives the empty text; std::string itself must not be built from one.
String::String(char const* text) : bytes(text != nullptr ? text : "") {}

// The pointer isn't read when numBytes is 0, so it may be null then. Zero bytes within the count
// are kept.
String::String(char const* bytesIn, size_t numBytes) : bytes(numBytes > 0 ? std::string(bytesIn, numBytes) : std::string()) {}

String::String(char8_t const* text) : bytes(text != nullptr ? reinterpret_cast<char const*>(text) : "") {}

// The count is in characters, not bytes: one character of "é" copies 2 bytes. The cursor only
// finds where to stop; the bytes are then copied unchanged.
String::String(char8_t const* text, size_t numCharacters) {
    if (text == nullptr)
        return;
    UTF8Ptr const start(const_cast<char8_t*>(text));
    UTF8Ptr const stop = start + numCharacters;
    bytes.assign(reinterpret_cast<char const*>(text), static_cast<size_t>(stop.GetData() - start.GetData()));
}

String::String(char16_t const* text) : String(text, kNotFound) {}

String::String(char16_t const* text, size_t numCharacters) {
    if (text == nullptr)
        return;
    bytes = EncodeUTF8([&] {
        // EncodeUTF8 calls the outer lambda once per pass, and each call starts a new cursor with
        // the full count.
        return [cursor = UTF16Ptr(text), remaining = numCharacters]() mutable -> char32_t {
            // The count is tested before the unit is read, so text that is cut off by its count
            // needs no terminating zero.
            if (remaining == 0 || *cursor.GetData() == 0)
                return 0;
            --remaining;
            return cursor.FetchAdd();
        };
    });
}

String::String(char32_t const* text) : String(text, kNotFound) {}

String::String(char32_t const* text, size_t numCharacters) {
    if (text == nullptr)
        return;
    bytes = EncodeUTF8([&] {
        return [cursor = text, remaining = numCharacters]() mutable -> char32_t {
            // As for UTF-16, the count comes first: an array of exactly numCharacters values is
            // never read past its end.
            if (remaining == 0 || *cursor == 0)
                return 0;
            --remaining;
            return *cursor++;
        };
    });
}

// Encodes the character once and repeats its bytes: three euro signs are 3 * 3 = 9 bytes, reserved
// in one step. A count of 0 gives the empty text.
String::String(char32_t c, size_t count) {
    char8_t encoded[4];
    UTF8Ptr out(encoded);
    out.Encode(c);
    size_t const numBytes = static_cast<size_t>(out.GetData() - encoded);
    bytes.reserve(numBytes * count);
    for (size_t i = 0; i < count; ++i)
        bytes.append(reinterpret_cast<char const*>(encoded), numBytes);
}

// Repeats a byte, not a character, so only an ASCII `c` gives valid UTF-8; the char32_t
// constructor handles the others.
String::String(char c, size_t count) : bytes(count, c) {}

String::String(bool value) : bytes(value ? "true" : "false") {}
// Widened first, because a stream prints the character types as characters: 65 would come out as
// "A".
String::String(unsigned char value) : bytes(FormatDecimal(static_cast<unsigned>(value))) {}
String::String(signed char value) : bytes(FormatDecimal(static_cast<int>(value))) {}
String::String(unsigned short value) : bytes(FormatDecimal(value)) {}
String::String(short value) : bytes(FormatDecimal(value)) {}
String::String(unsigned int value) : bytes(FormatDecimal(value)) {}
String::String(int value) : bytes(FormatDecimal(value)) {}
String::String(unsigned long value) : bytes(FormatDecimal(value)) {}
String::String(long value) : bytes(FormatDecimal(value)) {}
String::String(unsigned long long value) : bytes(FormatDecimal(value)) {}
String::String(long long value) : bytes(FormatDecimal(value)) {}
String::String(float value, uint8_t digits) : bytes(FormatFixed(value, digits)) {}
String::String(double value, uint8_t digits) : bytes(FormatFixed(value, digits)) {}

size_t String::GetNumCharacters() const {
    return Begin().GetLength();
}

UTF8Ptr String::Begin() const {
    // The cursor type is shared with writers; nothing reached through a const String writes.
    return UTF8Ptr(const_cast<char8_t*>(GetU8CStr()));
}

UTF8Ptr String::End() const {
    // Measured to the first zero byte, not to the size of the storage, so that a walk up to End
    // covers the same characters as a loop that stops at the zero.
    return UTF8Ptr(const_cast<char8_t*>(GetU8CStr()) + std::strlen(bytes.c_str()));
}

// Turns a character count into a byte offset. `from` is itself a byte offset and must be the start
// of a character. In "aéb", 2 characters from offset 0 lead to offset 3, since "é" takes 2 bytes.
size_t String::WalkCharacters(size_t from, size_t count) const {
    UTF8Ptr const start(const_cast<char8_t*>(GetU8CStr()) + from);
    return from + static_cast<size_t>((start + count).GetData() - start.GetData());
}

// Both bounds are byte offsets, `end` exclusive. `begin` must not lie beyond the storage, where
// substr throws, and `end` must not be less than `begin`, as the unsigned difference would wrap.
String String::Bytes(size_t begin, size_t end) const {
    return String(bytes.substr(begin, end - begin));
}

// A miss is std::string::npos and a hit is a byte offset, so callers must convert before they
// return a character position. Between valid UTF-8 texts a byte match always falls on character
// boundaries, because lead and continuation bytes differ.
size_t String::FindBytes(String const& what) const {
    return bytes.find(what.bytes);
}

size_t String::FindLastBytes(String const& what) const {
    return bytes.rfind(what.bytes);
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the run of ASCII bytes at the start of `bytes`, looked at eight at a time:
// most names are ASCII, and checking them costs little more than reading them.
size_t CountLeadingASCII(std::string_view bytes) {
    // The top bit of each of the eight bytes. Only a test against zero follows, so the byte order
    // of the machine doesn't matter.
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        uint64_t word;
        // Copied rather than read through a cast pointer, since the text may start at any address.
        std::memcpy(&word, bytes.data() + at, sizeof(word));
        if ((word & kHighBits) != 0)
            break;
    }
    // Finishes both the tail of fewer than eight bytes and a word that held a high bit. For ten
    // letters followed by "é", one word is passed and two single steps lead to 10.
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80)
        ++at;
    return at;
}

// The length of the well-formed sequence at `at`, 0 when none starts there.
uint32_t GetSequenceLengthAt(std::string_view bytes, size_t at) {
    return UTF8Ptr::GetValidSequenceLength(reinterpret_cast<char8_t const*>(bytes.data() + at), bytes.size() - at);
}

}  // namespace

bool String::IsValidUTF8(std::string_view bytes) {
    // Each round starts at a sequence boundary, and the check is given only the bytes that are
    // left, so a sequence cut off by the end of the view is invalid.
    for (size_t at = CountLeadingASCII(bytes); at < bytes.size();) {
        uint32_t const length = GetSequenceLengthAt(bytes, at);
        if (length == 0)
            return false;
        at += length;
        // A single-byte sequence suggests a new ASCII run, which the word-wise count passes
        // quickly. After a longer sequence the next character is checked on its own.
        if (length == 1)
            at += CountLeadingASCII(bytes.substr(at));
    }
    return true;
}

// Each byte at which no sequence starts becomes one U+FFFD, and checking resumes at the very next
// byte. The three bytes 'a', 0xFF, 'b' become 1 + 3 + 1 = 5 bytes, and a three-byte character that
// lost its last byte yields two replacements.
String String::ToValidUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        uint32_t const length = GetSequenceLengthAt(bytes, at);
        if (length == 0) {
            text += kReplacement;
            ++at;
            continue;
        }
        text.append(bytes.data() + at, length);
        at += length;
    }
    return String(std::move(text));
}

// `destination` needs room for maxBytes + 1 bytes, as the terminating zero comes on top of the
// limit. Returns the bytes written without that zero; a null text writes just the zero and returns
// 0.
size_t String::CopyValidUTF8(char* destination, size_t maxBytes, char const* text) {
    size_t written = 0;
    if (text != nullptr) {
        // A replacement is never shorter than the byte it replaces, so only a sequence that
        // starts within the first maxBytes bytes can be kept, and it ends 3 bytes later at most.
        std::string_view const window(text, ::strnlen(text, maxBytes + 3));
        // A plain ASCII beginning, as most texts are whole, goes in one copy.
        written = std::min(CountLeadingASCII(window), maxBytes);
        std::memcpy(destination, window.data(), written);
        for (size_t at = written; at < window.size();) {
            uint32_t const length = GetSequenceLengthAt(window, at);
            std::string_view const piece = length == 0 ? kReplacement : window.substr(at, length);
            // Stops at the first piece that doesn't fit instead of trying shorter ones behind it,
            // so the result is an unbroken beginning of the repaired text. "abc" and a euro sign
            // with maxBytes 4 give "abc", because 3 + 3 exceeds 4.
            if (written + piece.size() > maxBytes)
                break;
            std::memcpy(destination + written, piece.data(), piece.size());
            written += piece.size();
            // Input and output advance separately: a bad byte uses up 1 byte of input but adds 3
            // to the output.
            at += length == 0 ? 1 : length;
        }
    }
    destination[written] = '\0';
    return written;
}

bool String::IsASCII(char const* text) {
    if (text == nullptr)
        return true;
    for (; *text != 0; ++text) {
        if (static_cast<unsigned char>(*text) >= 0x80)
            return false;
    }
    return true;
}

// Looks at the whole storage, bytes after a zero included, unlike the static IsASCII, which ends
// at the first zero.
bool String::IsAscii() const {
    for (char byte : bytes) {
        if (static_cast<unsigned char>(byte) >= 0x80)
            return false;
    }
    return true;
}

// Tests only which characters occur, not their order: "1-2." passes, and so does the empty text. A
// plus sign, a blank or an exponent fails.
bool String::IsNumeric() const {
    for (char byte : bytes) {
        if (!(byte >= '0' && byte <= '9') && byte != '-' && byte != '.')
            return false;
    }
    return true;
}

bool String::Contains(String const& what) const {
    return FindBytes(what) != std::string::npos;
}

// An empty `what` is never a beginning, although starts_with alone would accept it; EndsWith keeps
// the same rule, while Contains accepts an empty text.
bool String::BeginsWith(String const& what) const {
    return !what.IsEmpty() && bytes.starts_with(what.bytes);
}

bool String::EndsWith(String const& what) const {
    return !what.IsEmpty() && bytes.ends_with(what.bytes);
}

size_t String::CountChars(char32_t c) const {
    size_t count = 0;
    for (char32_t each : *this)
        count += each == c ? 1 : 0;
    return count;
}

// Steps back over the ASCII digits at the end, then reads them forwards: "Track12" gives 12, and
// "Track" gives 0, just as "Track0" does. Values beyond 32 bits wrap.
uint32_t String::GetTrailingNumber() const {
    size_t start = bytes.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(bytes[start - 1])))
        --start;
    uint32_t value = 0;
    for (size_t i = start; i < bytes.size(); ++i)
        value = value * 10 + static_cast<uint32_t>(bytes[i] - '0');
    return value;
}

// With matchWhole the whole of `what` must occur; without it any one of its characters is enough.
// In "héllo", "lo" is found at 3 as a whole, but at 2 as a set, where the first "l" stands. An
// empty `what` is never found.
size_t String::FindFirst(String const& what, size_t from, bool matchWhole) const {
    UTF8Ptr cursor = Begin() + from;
    if (what.IsEmpty() || *cursor.GetData() == 0)
        return kNotFound;
    // `position` and the cursor advance together, so the result is already a character index and
    // needs no conversion.
    for (size_t position = from; *cursor.GetData() != 0; ++position, ++cursor) {
        if (matchWhole) {
            UTF8Ptr text = cursor;
            UTF8Ptr wanted = what.Begin();
            while (*wanted.GetData() != 0 && *text.GetData() != 0 && text.Front() == wanted.Front())
                ++text, ++wanted;
            // `what` was used up, so all of it matched. If the text ran out first, `wanted` still
            // points at a character and the search goes on.
            if (*wanted.GetData() == 0)
                return position;
        } else {
            char32_t const c = cursor.Front();
            for (char32_t candidate : what) {
                if (candidate == c)
                    return position;
            }
        }
    }
    return kNotFound;
}

size_t String::FindLast(String const& what, bool matchWhole) const {
    if (what.IsEmpty() || IsEmpty())
        return kNotFound;
    if (matchWhole) {
        size_t const offset = FindLastBytes(what);
        return offset == std::string::npos ? kNotFound : ByteOffsetToCharOffset(offset);
    }
    size_t last = std::string::npos;
    // Any character of `what` counts here. Each one's bytes are searched from the back and the
    // greatest offset wins: in "a/b:c" with "/:" the offsets are 1 and 3, so 3 is kept.
    for (UTF8Ptr cursor = what.Begin(); *cursor.GetData() != 0;) {
        char const* const first = reinterpret_cast<char const*>(cursor.GetData());
        ++cursor;
        std::string_view const character(first, static_cast<size_t>(reinterpret_cast<char const*>(cursor.GetData()) - first));
        size_t const offset = bytes.rfind(character);
        if (offset != std::string::npos && (last == std::string::npos || offset > last))
            last = offset;
    }
    return last == std::string::npos ? kNotFound : ByteOffsetToCharOffset(last);
}

size_t String::ByteOffsetToCharOffset(size_t byteOffset) const {
    // The end of the text isn't the position of a character, so it counts as not found too.
    if (byteOffset >= bytes.size())
        return kNotFound;
    size_t count = 0;
    size_t remaining = byteOffset;
    for (UTF8Ptr cursor = Begin(); remaining > 0 && *cursor.GetData() != 0; ++count) {
        char8_t const* const before = cursor.GetData();
        ++cursor;
        size_t const length = static_cast<size_t>(cursor.GetData() - before);
        // The minimum keeps the unsigned count from wrapping when the offset lies inside a
        // character. Such an offset gives the index after that character: offset 1 in "éa" gives
        // 1.
        remaining -= std::min(remaining, length);
    }
    return count;
}

size_t String::CharOffsetToByteOffset(size_t position) const {
    size_t const offset = WalkCharacters(0, position);
    // The offset of the end is reported as not found as well; InsertedWith relies on this to
    // append.
    return offset < bytes.size() ? offset : kNotFound;
}

String String::SubString(size_t start) const {
    return Bytes(WalkCharacters(0, start), bytes.size());
}

String String::SubString(size_t start, size_t count) const {
    // The second walk starts at the byte offset found by the first, so only the characters of the
    // piece are walked again. SubString(1, 2) of "héllo" takes bytes 1 to 4, which is "él".
    size_t const begin = WalkCharacters(0, start);
    return Bytes(begin, WalkCharacters(begin, count));
}

String String::AppendedWith(String const& text) const {
    return *this + text;
}

String String::PrependedWith(String const& text) const {
    return text + *this;
}

String String::InsertedWith(size_t position, String const& text) const {
    size_t const offset = CharOffsetToByteOffset(position);
    if (offset == kNotFound)
        return *this + text;
    std::string result = bytes;
    result.insert(offset, text.bytes);
    return String(std::move(result));
}

String String::Replace(size_t start, size_t count, String const& text) const {
    // Both ends are found in characters and cut in bytes. Replacing 1 character at 1 of "héllo"
    // with "e" gives begin 1 and end 3, and 6 - 2 + 1 = 5 bytes remain.
    size_t const begin = WalkCharacters(0, start);
    size_t const end = WalkCharacters(begin, count);
    std::string result;
    result.reserve(bytes.size() - (end - begin) + text.bytes.size());
    result.append(bytes, 0, begin).append(text.bytes).append(bytes, end);
    return String(std::move(result));
}

String String::Erased(size_t start, size_t count) const {
    return Replace(start, count, String());
}

String String::ShrunkTo(size_t count) const {
    return Bytes(0, WalkCharacters(0, count));
}

String String::ShrunkBy(size_t count) const {
    size_t const numCharacters = GetNumCharacters();
    // Tested before the subtraction, which would wrap for a count greater than the length.
    return numCharacters <= count ? String() : ShrunkTo(numCharacters - count);
}

String String::ReplaceAll(String const& what, String const& with) const {
    // An empty `what` would be found again at every search start, and the loop below would never
    // end.
    if (what.IsEmpty() || what == with)
        return *this;
    std::string result = bytes;
    size_t searchStart = 0;
    while (searchStart <= result.size()) {
        size_t const found = result.find(what.bytes, searchStart);
        if (found == std::string::npos)
            break;
        result.replace(found, what.bytes.size(), with.bytes);
        // The search resumes behind the inserted text, so a replacement that contains `what` isn't
        // replaced again: "a" to "aa" turns "aba" into "aabaa".
        searchStart = found + with.bytes.size();
    }
    return String(std::move(result));
}

String String::AsLowerCase() const {
    return MapCase<std::tolower, std::towlower>(*this);
}

String String::AsUpperCase() const {
    return MapCase<std::toupper, std::towupper>(*this);
}

// Works on bytes, as the trimmed characters are all ASCII. The tests against the other bound let a
// text of blanks alone end as an empty piece.
String String::Trimmed() const {
    size_t begin = 0;
    size_t end = bytes.size();
    while (begin < end && IsTrimmedByte(bytes[begin]))
        ++begin;
    while (end > begin && IsTrimmedByte(bytes[end - 1]))
        --end;
    return Bytes(begin, end);
}

// In this and the next seven methods, an empty `what` acts as if found at the very start for
// "First" and at the very end for "Last". When `what` is missing, the UpTo methods return the
// whole text and the From methods an empty one. For "a/b/c" and "/", this one gives "a/" and
// UpToLastOfExclusive gives "a/b".
String String::UpToFirstOfInclusive(String const& what) const {
    if (what.IsEmpty())
        return String();
    size_t const found = FindBytes(what);
    return found == std::string::npos ? *this : Bytes(0, found + what.bytes.size());
}

String String::UpToFirstOfExclusive(String const& what) const {
    if (what.IsEmpty())
        return String();
    size_t const found = FindBytes(what);
    return found == std::string::npos ? *this : Bytes(0, found);
}

String String::UpToLastOfInclusive(String const& what) const {
    if (what.IsEmpty())
        return *this;
    size_t const found = FindLastBytes(what);
    return found == std::string::npos ? *this : Bytes(0, found + what.bytes.size());
}

String String::UpToLastOfExclusive(String const& what) const {
    if (what.IsEmpty())
        return *this;
    size_t const found = FindLastBytes(what);
    return found == std::string::npos ? *this : Bytes(0, found);
}

// The From methods keep the part behind the cut: for "a/b/c" and "/", this one gives "/b/c", and
// FromLastOfExclusive gives "c".
String String::FromFirstOfInclusive(String const& what) const {
    if (what.IsEmpty())
        return *this;
    size_t const found = FindBytes(what);
    return found == std::string::npos ? String() : Bytes(found, bytes.size());
}

String String::FromFirstOfExclusive(String const& what) const {
    if (what.IsEmpty())
        return *this;
    size_t const found = FindBytes(what);
    return found == std::string::npos ? String() : Bytes(found + what.bytes.size(), bytes.size());
}

String String::FromLastOfInclusive(String const& what) const {
    if (what.IsEmpty())
        return String();
    size_t const found = FindLastBytes(what);
    return found == std::string::npos ? String() : Bytes(found, bytes.size());
}

String String::FromLastOfExclusive(String const& what) const {
    if (what.IsEmpty())
        return String();
    size_t const found = FindLastBytes(what);
    return found == std::string::npos ? String() : Bytes(found + what.bytes.size(), bytes.size());
}

std::vector<String> String::Tokenize(String const& separators) const {
    std::vector<String> pieces;
    Tokenize(pieces, separators);
    return pieces;
}

// Adds to `pieces` without clearing it. Each character of `separators` separates on its own, and
// neighbouring separators leave empty pieces: "a,,b" gives "a", "" and "b". At least one piece is
// added, even for an empty text.
void String::Tokenize(std::vector<String>& pieces, String const& separators) const {
    std::vector<char32_t> const separatorSet = separators.ToUTF32();
    auto isSeparator = [&](char32_t c) {
        return std::find(separatorSet.begin(), separatorSet.end(), c) != separatorSet.end();
    };
    size_t pieceStart = 0;
    for (UTF8Ptr cursor = Begin(); *cursor.GetData() != 0;) {
        // Taken before FetchAdd moves the cursor: this is where the piece ends if the character is
        // a separator. The next piece starts behind it, so a multi-byte separator is dropped
        // whole.
        size_t const offset = static_cast<size_t>(cursor.GetData() - GetU8CStr());
        bool const atSeparator = isSeparator(cursor.FetchAdd());
        if (!atSeparator)
            continue;
        pieces.push_back(Bytes(pieceStart, offset));
        pieceStart = static_cast<size_t>(cursor.GetData() - GetU8CStr());
    }
    // The rest, to the end of the bytes, is the last piece.
    pieces.push_back(Bytes(pieceStart, bytes.size()));
}

// Cuts at the first character that is in `separators`. Without one, `before` and `after` stay as
// they were. `before` must not be this text itself, because `after` is cut from it later.
bool String::Split(String const& separators, String& before, String& after) const {
    size_t const position = FindFirst(separators, 0, false);
    if (position == kNotFound)
        return false;
    size_t const separatorStart = WalkCharacters(0, position);
    // Just one separator character is dropped, so "a==b" split at "=" gives "a" and "=b".
    size_t const separatorEnd = WalkCharacters(separatorStart, 1);
    before = Bytes(0, separatorStart);
    after = Bytes(separatorEnd, bytes.size());
    return true;
}

// Gives 0 when no number starts the text. The number must fit an int, as atoi defines no result
// for others.
int32_t String::ToInt() const {
    return std::atoi(bytes.c_str());
}

float String::ToFloat() const {
    return static_cast<float>(std::atof(bytes.c_str()));
}

double String::ToDouble() const {
    return std::atof(bytes.c_str());
}

int64_t String::ToInt64() const {
    return ExtractNumber<int64_t>(bytes.c_str());
}

uint64_t String::ToUInt64() const {
    return ExtractNumber<uint64_t>(bytes.c_str());
}

bool String::ToBool() const {
    if (IsEmpty())
        return false;
    // Compared up to the first zero byte, as texts compare, with ASCII case ignored: no other
    // text is a true value, and text that isn't UTF-8 can't be case-mapped.
    std::string_view const text(bytes.c_str());
    // `word` must be in lower case, since only the text's characters are lowered. The size test
    // comes first, so std::equal never reads past the end of a shorter text.
    auto const equalsIgnoringCase = [text](std::string_view word) {
        return text.size() == word.size() && std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    };
    return equalsIgnoringCase("true") || equalsIgnoringCase("yes") || equalsIgnoringCase("1");
}

std::vector<char16_t> String::ToUTF16(bool nullTerminated) const {
    std::vector<char16_t> units;
    // UTF-16 never needs more units than UTF-8 needs bytes, so this is enough for the text and its
    // terminator.
    units.reserve(bytes.size() + 1);
    auto const* text = reinterpret_cast<unsigned char const*>(bytes.c_str());
    while (*text != 0) {
        char32_t const c = DecodeStrict(text);
        if (c < 0x10000) {
            units.push_back(static_cast<char16_t>(c));
        } else {
            // A surrogate pair carries the 20 bits above 0x10000, ten in each unit. U+1F600 leaves
            // 0xF600, whose upper bits 0x3D give 0xD83D and whose lower bits 0x200 give 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    if (nullTerminated)
        units.push_back(0);
    return units;
}

std::vector<char32_t> String::ToUTF32(bool nullTerminated) const {
    std::vector<char32_t> codePoints;
    for (char32_t c : *this)
        codePoints.push_back(c);
    if (nullTerminated)
        codePoints.push_back(0);
    return codePoints;
}

String& String::operator+=(String const& text) {
    bytes += text.bytes;
    return *this;
}

String& String::operator+=(std::string const& text) {
    bytes += text;
    return *this;
}

// A null pointer adds nothing.
String& String::operator+=(char const* text) {
    if (text != nullptr)
        bytes += text;
    return *this;
}

// Rewrites the text in place. The backslash is escaped as well, so a line feed and a backslash
// followed by "n" stay distinct. A second call escapes the new backslashes again. Bytes of
// multi-byte characters match no case and pass unchanged.
void String::EscapeEscapeCharacters() {
    std::string escaped;
    escaped.reserve(bytes.size());
    for (char byte : bytes) {
        switch (byte) {
        case '\\': escaped += "\\\\"; break;
        case '\'': escaped += "\\'"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\f': escaped += "\\f"; break;
        case '\t': escaped += "\\t"; break;
        case '\b': escaped += "\\b"; break;
        case '\v': escaped += "\\v"; break;
        default: escaped += byte; break;
        }
    }
    bytes = std::move(escaped);
}

String String::operator+(String const& text) const {
    return String(bytes + text.bytes);
}

String String::operator+(std::string const& text) const {
    return String(bytes + text);
}

String String::operator+(char const* text) const {
    return text != nullptr ? String(bytes + text) : *this;
}

// strcmp ends at the first zero byte, so texts that differ only behind one are equal.
bool String::operator==(String const& other) const {
    return std::strcmp(bytes.c_str(), other.bytes.c_str()) == 0;
}

bool String::operator==(std::string const& other) const {
    return std::strcmp(bytes.c_str(), other.c_str()) == 0;
}

// A null pointer compares as the empty text, matching the constructor.
bool String::operator==(char const* other) const {
    return std::strcmp(bytes.c_str(), other != nullptr ? other : "") == 0;
}

std::ostream& operator<<(std::ostream& stream, String const& text) {
    return stream << text.GetStdString();
}

}  // namespace kesh
