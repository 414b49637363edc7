#include "viewer/state/NaturalOrder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kesh {
namespace {

// One unit of the comparison: a run of digits, a run of white space, or one character.
struct Token {
    enum class Rank : uint8_t { Other = 0, Number = 1, Letter = 2 };
    Rank rank;
    char32_t character = 0;     // upper-case form of Other and Letter
    std::string_view digits;    // of a Number, without leading zeros
};

bool IsDigit(char32_t c) {
    return c >= '0' && c <= '9';
}

bool IsWhiteSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Letters of ASCII; beyond ASCII every character counts as a letter.
bool IsLetter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

// Upper case of the lower-case letters of ASCII, Latin-1, Greek and Cyrillic.
char32_t ToUpper(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F))
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    if (c == 0x3C2)
        return 0x3A3;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    return c;
}

// Decodes the code point at `pos` and moves past it; a byte that starts no valid sequence
// is U+FFFD and one byte long.
char32_t Decode(std::string_view text, size_t& pos) {
    auto const byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t const lead = byte(pos);
    size_t length;
    char32_t c;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    pos += length;
    return c;
}

Token NextToken(std::string_view text, size_t& pos) {
    size_t const start = pos;
    char32_t const c = Decode(text, pos);
    if (IsDigit(c)) {
        while (pos < text.size() && IsDigit(static_cast<unsigned char>(text[pos])))
            ++pos;
        std::string_view digits = text.substr(start, pos - start);
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        return {Token::Rank::Number, 0, digits};
    }
    if (IsWhiteSpace(c)) {
        while (pos < text.size() && IsWhiteSpace(static_cast<unsigned char>(text[pos])))
            ++pos;
        return {Token::Rank::Other, U' ', {}};
    }
    return {IsLetter(c) ? Token::Rank::Letter : Token::Rank::Other, ToUpper(c), {}};
}

int Compare(Token const& a, Token const& b) {
    if (a.rank != b.rank)
        return a.rank < b.rank ? -1 : 1;
    if (a.rank == Token::Rank::Number) {
        // Without leading zeros the longer run is the larger number.
        if (a.digits.size() != b.digits.size())
            return a.digits.size() < b.digits.size() ? -1 : 1;
        int const order = a.digits.compare(b.digits);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    if (a.character != b.character)
        return a.character < b.character ? -1 : 1;
    return 0;
}

}  // namespace

int CompareNatural(std::string_view a, std::string_view b) {
    size_t posA = 0;
    size_t posB = 0;
    while (posA < a.size() && posB < b.size()) {
        int const order = Compare(NextToken(a, posA), NextToken(b, posB));
        if (order != 0)
            return order;
    }
    if (posA < a.size())
        return 1;
    if (posB < b.size())
        return -1;
    return 0;
}

}  // namespace kesh
