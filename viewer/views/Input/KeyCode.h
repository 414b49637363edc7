#pragma once

#include "kesh-core/String.h"

#include <cstdint>
#include <variant>

namespace kesh {

// The mouse buttons a view hears of.
enum class MouseKey : uint32_t { Left = 0, Right = 1, Middle = 2 };

// Keys without a character of their own.
enum class SpecialKey : uint32_t { Escape = 0, Return, Tab, Backspace, Delete, Left, Right, Up, Down };

// One key: a special key, or a character (a String of exactly one code point). Equal when
// both hold the same alternative with equal values, characters compared byte for byte.
class KeyCode {
public:
    explicit KeyCode(SpecialKey key) : value(key) {}
    // `character` holds one code point; no producer makes other texts.
    explicit KeyCode(String character) : value(std::move(character)) {}

    bool IsSpecial() const { return std::holds_alternative<SpecialKey>(value); }
    // A special key hashes to its value times 4, a character to its code point (0 for an
    // empty text).
    size_t Hash() const;

    bool operator==(KeyCode const& other) const { return value == other.value; }

private:
    std::variant<SpecialKey, String> value;
};

struct KeyCodeHash {
    size_t operator()(KeyCode const& key) const { return key.Hash(); }
};

}  // namespace kesh
