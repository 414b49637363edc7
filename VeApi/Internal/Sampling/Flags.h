/*
 * Keeps enumerators combined in one integer of the enumeration's underlying type, so that options
 * can be joined with | and tested one by one.
 */
#pragma once

#include <type_traits>

namespace kesh {

// A set of the bit values of an enumeration.
template <typename Enum>
class Flags {
public:
    using Bits = std::underlying_type_t<Enum>;

    constexpr Flags() = default;
    constexpr Flags(Enum flag) : bits(static_cast<Bits>(flag)) {}

    // A flag of several bits counts as set when one of them matches: 1 is enough for 3.
    constexpr bool IsSet(Enum flag) const { return (bits & static_cast<Bits>(flag)) != 0; }
    constexpr Bits GetBits() const { return bits; }
    constexpr Flags operator|(Flags other) const { return FromBits(static_cast<Bits>(bits | other.bits)); }
    constexpr bool operator==(Flags const& other) const = default;

private:
    static constexpr Flags FromBits(Bits value) {
        Flags flags;
        flags.bits = value;
        return flags;
    }

    Bits bits = 0;
};

}  // namespace kesh
