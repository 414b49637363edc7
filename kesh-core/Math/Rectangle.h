#pragma once

namespace kesh {

// An axis-aligned rectangle given by two corners: x0, y0 the left and top, x1, y1 the right
// and bottom (y grows downwards). Nothing keeps the corners ordered; a rectangle whose
// corners are swapped has a negative width or height. A plain value.
template <typename T>
struct Rectangle {
    T x0{};
    T y0{};
    T x1{};
    T y1{};

    T GetWidth() const { return x1 - x0; }
    T GetHeight() const { return y1 - y0; }
    bool operator==(Rectangle const&) const = default;
};

static_assert(sizeof(Rectangle<int>) == 16, "four 32-bit coordinates, back to back");

}  // namespace kesh
