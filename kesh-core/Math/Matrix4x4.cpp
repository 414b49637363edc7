#include "kesh-core/Math/Matrix4x4.h"

#include <cmath>

namespace kesh {

Matrix4x4 Matrix4x4::BuildR(float a, float b, float c) {
    constexpr float kRadiansPerDegree = 0.017453292f;
    float const sa = std::sin(a * kRadiansPerDegree), ca = std::cos(a * kRadiansPerDegree);
    float const sb = std::sin(b * kRadiansPerDegree), cb = std::cos(b * kRadiansPerDegree);
    float const sc = std::sin(c * kRadiansPerDegree), cc = std::cos(c * kRadiansPerDegree);
    return Matrix4x4({
        cc * cb + sc * sa * sb, sc * ca, sc * sa * cb - cc * sb, 0,
        cc * sa * sb - sc * cb, cc * ca, cc * sa * cb + sc * sb, 0,
        ca * sb, -sa, ca * cb, 0,
        0, 0, 0, 1,
    });
}

Matrix4x4 Matrix4x4::GetInverse() const {
    // Laplace expansion over the 2x2 minors of elements 0 to 7 (s) against their
    // complementary minors in elements 8 to 15 (c). The storage is read row by row here,
    // which inverts the transpose; the transpose of that inverse, read the same way, is
    // the inverse of this matrix, so no reordering is needed.
    auto const& m = elements;
    float const s0 = m[0] * m[5] - m[4] * m[1];
    float const s1 = m[0] * m[6] - m[4] * m[2];
    float const s2 = m[0] * m[7] - m[4] * m[3];
    float const s3 = m[1] * m[6] - m[5] * m[2];
    float const s4 = m[1] * m[7] - m[5] * m[3];
    float const s5 = m[2] * m[7] - m[6] * m[3];
    float const c5 = m[10] * m[15] - m[14] * m[11];
    float const c4 = m[9] * m[15] - m[13] * m[11];
    float const c3 = m[9] * m[14] - m[13] * m[10];
    float const c2 = m[8] * m[15] - m[12] * m[11];
    float const c1 = m[8] * m[14] - m[12] * m[10];
    float const c0 = m[8] * m[13] - m[12] * m[9];
    float const determinant = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    if (determinant == 0.0f)
        return Zero();
    float const f = 1.0f / determinant;
    return Matrix4x4({
        (m[5] * c5 - m[6] * c4 + m[7] * c3) * f,
        (-m[1] * c5 + m[2] * c4 - m[3] * c3) * f,
        (m[13] * s5 - m[14] * s4 + m[15] * s3) * f,
        (-m[9] * s5 + m[10] * s4 - m[11] * s3) * f,

        (-m[4] * c5 + m[6] * c2 - m[7] * c1) * f,
        (m[0] * c5 - m[2] * c2 + m[3] * c1) * f,
        (-m[12] * s5 + m[14] * s2 - m[15] * s1) * f,
        (m[8] * s5 - m[10] * s2 + m[11] * s1) * f,

        (m[4] * c4 - m[5] * c2 + m[7] * c0) * f,
        (-m[0] * c4 + m[1] * c2 - m[3] * c0) * f,
        (m[12] * s4 - m[13] * s2 + m[15] * s0) * f,
        (-m[8] * s4 + m[9] * s2 - m[11] * s0) * f,

        (-m[4] * c3 + m[5] * c1 - m[6] * c0) * f,
        (m[0] * c3 - m[1] * c1 + m[2] * c0) * f,
        (-m[12] * s3 + m[13] * s1 - m[14] * s0) * f,
        (m[8] * s3 - m[9] * s1 + m[10] * s0) * f,
    });
}

}  // namespace kesh
