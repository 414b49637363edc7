#pragma once

#include <cstdint>

namespace kesh {

// Small vectors of two, three and four components: positions and sizes in points or pixels,
// and colours (x, y, z, w as red, green, blue, alpha). Plain values whose components lie
// back to back with no padding, so arrays of them go to the GPU as they are.
template <typename T>
struct Vector2T {
    T x{};
    T y{};
    bool operator==(Vector2T const&) const = default;
};

template <typename T>
struct Vector3T {
    T x{};
    T y{};
    T z{};
    bool operator==(Vector3T const&) const = default;
};

template <typename T>
struct Vector4T {
    T x{};
    T y{};
    T z{};
    T w{};
    bool operator==(Vector4T const&) const = default;
};

using Vector2f = Vector2T<float>;
using Vector3f = Vector3T<float>;
using Vector4f = Vector4T<float>;

static_assert(sizeof(Vector2f) == 8 && sizeof(Vector3f) == 12 && sizeof(Vector4f) == 16, "vectors are GPU data");
static_assert(sizeof(Vector3T<unsigned char>) == 3, "a colour of three bytes is GPU data");

}  // namespace kesh
