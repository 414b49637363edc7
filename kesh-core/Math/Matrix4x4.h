#pragma once

#include <array>
#include <cstddef>

namespace kesh {

// A 4x4 float matrix for drawing transforms. The 16 elements are stored column after
// column (elements 0 to 3 are the first column, as a shader reads a mat4), and the matrix
// transforms column vectors. A plain value; any thread.
class Matrix4x4 {
public:
    // The identity.
    constexpr Matrix4x4() : elements{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}
    constexpr explicit Matrix4x4(std::array<float, 16> const& values) : elements(values) {}

    static constexpr Matrix4x4 Zero() { return Matrix4x4(std::array<float, 16>{}); }

    // The rotation Ry(b) * Rx(a) * Rz(c) for angles in degrees: about z first, then x, then y.
    static Matrix4x4 BuildR(float a, float b, float c);
    // The zero matrix when the determinant is exactly zero.
    Matrix4x4 GetInverse() const;

    // Element `index` in storage order.
    constexpr float& operator[](size_t index) { return elements[index]; }
    constexpr float operator[](size_t index) const { return elements[index]; }
    constexpr float& At(size_t row, size_t column) { return elements[column * 4 + row]; }
    constexpr float At(size_t row, size_t column) const { return elements[column * 4 + row]; }

    constexpr Matrix4x4 operator*(Matrix4x4 const& other) const {
        Matrix4x4 product = Zero();
        for (size_t column = 0; column < 4; ++column)
            for (size_t row = 0; row < 4; ++row)
                for (size_t k = 0; k < 4; ++k)
                    product.At(row, column) += At(row, k) * other.At(k, column);
        return product;
    }
    constexpr std::array<float, 4> operator*(std::array<float, 4> const& vector) const {
        std::array<float, 4> result{};
        for (size_t row = 0; row < 4; ++row)
            for (size_t k = 0; k < 4; ++k)
                result[row] += At(row, k) * vector[k];
        return result;
    }
    constexpr bool operator==(Matrix4x4 const& other) const = default;

private:
    std::array<float, 16> elements;
};

}  // namespace kesh
