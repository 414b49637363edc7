/*
 * Checks how a 4x4 matrix is built from angles, multiplied and inverted, using expected values
 * made without the functions under test. Elements are stored column after column, while the axis
 * rotations here are written by rows and transposed into that layout. Rounded results are compared
 * within a tolerance, but the zero matrix that stands for "no inverse" is compared exactly.
 */
#include "kesh-core/Math/Matrix4x4.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kesh {
namespace {

constexpr float kTolerance = 1e-5f;

// Indexes run in storage order, so "element 4" in a failure is row 0 of column 1. EXPECT rather
// than ASSERT lets one run list each element that is off.
void ExpectNear(Matrix4x4 const& actual, Matrix4x4 const& expected, float tolerance = kTolerance) {
    for (size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
}

Matrix4x4 Transposed(Matrix4x4 const& m) {
    Matrix4x4 t;
    for (size_t row = 0; row < 4; ++row)
        for (size_t column = 0; column < 4; ++column)
            t.At(row, column) = m.At(column, row);
    return t;
}

// Right-handed rotations about one axis, written out by rows.
Matrix4x4 FromRows(std::array<float, 16> const& rows) {
    // The constructor takes values in storage order. In RotationZ the -s is at index 1 of the row
    // list and has to end up as element 4, which the transposition does.
    return Transposed(Matrix4x4(rows));
}
Matrix4x4 RotationX(float degrees) {
    // The factor is pi / 180, from degrees to radians.
    float const s = std::sin(degrees * 0.017453292f), c = std::cos(degrees * 0.017453292f);
    return FromRows({1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1});
}
Matrix4x4 RotationY(float degrees) {
    float const s = std::sin(degrees * 0.017453292f), c = std::cos(degrees * 0.017453292f);
    return FromRows({c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1});
}
Matrix4x4 RotationZ(float degrees) {
    float const s = std::sin(degrees * 0.017453292f), c = std::cos(degrees * 0.017453292f);
    return FromRows({c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
}

TEST(Matrix4x4Test, BuildRIsRotationAboutZThenXThenY) {
    struct Case { float a, b, c; };
    // The single quarter turns show which axis is wrong; the mixed cases show a wrong order. 400
    // degrees must act like 40.
    Case const cases[] = {{0, 0, 0}, {0, 0, 90}, {90, 0, 0}, {0, 90, 0}, {30, -45, 120}, {-170, 10, 400}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b << ", " << c.c);
        ExpectNear(Matrix4x4::BuildR(c.a, c.b, c.c), RotationY(c.b) * RotationX(c.a) * RotationZ(c.c));
    }
    ExpectNear(Matrix4x4::BuildR(0, 0, 0), Matrix4x4());

    Matrix4x4 const quarterZ = Matrix4x4::BuildR(0, 0, 90);
    // Element 1 is row 1 of column 0, the sine, and element 4 is its negative. Swapped signs would
    // mean a transposed matrix or a turn the other way.
    EXPECT_NEAR(quarterZ[1], 1.0f, kTolerance);
    EXPECT_NEAR(quarterZ[4], -1.0f, kTolerance);
    auto const turned = quarterZ * std::array<float, 4>{1, 0, 0, 1};  // x axis goes to y
    EXPECT_NEAR(turned[0], 0.0f, kTolerance);
    EXPECT_NEAR(turned[1], 1.0f, kTolerance);

    Matrix4x4 const quarterX = Matrix4x4::BuildR(90, 0, 0);
    EXPECT_NEAR(quarterX[9], -1.0f, kTolerance);
    EXPECT_NEAR(quarterX[6], 1.0f, kTolerance);
}

TEST(Matrix4x4Test, InverseUndoesTheMatrix) {
    Matrix4x4 const rotation = Matrix4x4::BuildR(30, -45, 120);
    // The inverse of a pure rotation is its transpose, which gives an expected value without
    // inverting anything.
    ExpectNear(rotation.GetInverse(), Transposed(rotation));

    // A view transform: scale, rotation and translation, none of them symmetric.
    Matrix4x4 viewTransform = Matrix4x4::BuildR(10, 20, 30) * Matrix4x4({2, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1});
    // Elements 12 to 14 are the translation. They are set after the product, so the scale and
    // rotation don't change them.
    viewTransform[12] = 5;
    viewTransform[13] = -7;
    viewTransform[14] = 1.5f;
    Matrix4x4 const inverse = viewTransform.GetInverse();
    ExpectNear(viewTransform * inverse, Matrix4x4());
    ExpectNear(inverse * viewTransform, Matrix4x4());
    // The fourth component is 1 so that the translation applies to the point; with 0 it would drop
    // out.
    auto const point = inverse * (viewTransform * std::array<float, 4>{1, 2, 3, 1});
    EXPECT_NEAR(point[0], 1.0f, kTolerance);
    EXPECT_NEAR(point[1], 2.0f, kTolerance);
    EXPECT_NEAR(point[2], 3.0f, kTolerance);

    // Column 0 is 1, 2, 0, 0 and column 3 is 4, 0, 0, 1: y gains twice x, and x gains 4.
    Matrix4x4 const shear({1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 0, 0, 1});
    ExpectNear(shear * shear.GetInverse(), Matrix4x4());
}

TEST(Matrix4x4Test, SingularMatrixHasZeroInverse) {
    Matrix4x4 zeroRow = Matrix4x4::BuildR(10, 20, 30);
    for (size_t column = 0; column < 4; ++column)
        zeroRow.At(2, column) = 0;
    // Each term of the determinant has a factor from the zeroed row, so it is exactly zero despite
    // the rounded rotation values.
    EXPECT_EQ(zeroRow.GetInverse(), Matrix4x4::Zero());
    // Small whole numbers multiply exactly in float, so the two equal columns cancel without a
    // rounding remainder.
    Matrix4x4 const equalColumns({1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 1, 0, 0, 0, 0, 1});
    EXPECT_EQ(equalColumns.GetInverse(), Matrix4x4::Zero());
}

}  // namespace
}  // namespace kesh
