#pragma once

#include <compare>
#include <cstdint>

namespace kesh {

// An unsigned 32-bit identifier of one kind of thing, named by a tag type; identifiers of
// different kinds don't mix. 0 is the identifier of nothing.
template <typename Kind>
class ID {
public:
    constexpr ID() = default;
    constexpr explicit ID(uint32_t number) : value(number) {}

    constexpr uint32_t GetValue() const { return value; }
    constexpr bool IsValid() const { return value != 0; }

    constexpr auto operator<=>(ID const&) const = default;

private:
    uint32_t value = 0;
};

}  // namespace kesh
