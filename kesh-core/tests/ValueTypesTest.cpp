/*
 * Pins the memory layout and equality of the vector types and the size arithmetic of rectangles.
 * Vectors are copied into plain floats to show that their components are contiguous and in order.
 */
#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Math/Vector.h"
#include "kesh-core/System/ObjCAutoReleasePool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kesh {
namespace {

// Vertex and colour arrays are copied to the GPU byte for byte; rectangles are built from
// two corners and give their size.
TEST(ValueTypesTest, VectorsAndRectanglesAsTheDrawingCodeUsesThem) {
    ObjCAutoReleasePool pool;
    std::vector<Vector2f> const positions = {{1.0f, 2.0f}, {3.0f, 4.0f}};
    float floats[4];
    // Index 2 is the first component of the second vector, so padding between elements would make
    // this fail.
    std::memcpy(floats, positions.data(), sizeof(floats));
    EXPECT_EQ(floats[2], 3.0f);
    EXPECT_EQ(floats[3], 4.0f);

    Vector4f const clearColour{0.1f, 0.2f, 0.3f, 1.0f};
    std::memcpy(floats, &clearColour, sizeof(floats));
    EXPECT_EQ(floats[3], 1.0f);
    EXPECT_EQ((Vector3T<unsigned char>{255, 128, 0}), (Vector3T<unsigned char>{255, 128, 0}));
    EXPECT_NE((Vector3f{0.0f, 0.0f, 1.0f}), Vector3f{});

    struct Case { Rectangle<int> bounds; int width; int height; };
    // Corners are left, top, right, bottom: 110 - 10 = 100 wide and 70 - 20 = 50 high. Swapped
    // corners give a negative size, 2 - 8 = -6, not zero.
    Case const cases[] = {{{10, 20, 110, 70}, 100, 50}, {{-5, -5, 5, 5}, 10, 10}, {{3, 3, 3, 3}, 0, 0}, {{8, 0, 2, 1}, -6, 1}};
    for (Case const& c : cases) {
        EXPECT_EQ(c.bounds.GetWidth(), c.width);
        EXPECT_EQ(c.bounds.GetHeight(), c.height);
    }
    Rectangle<float> const box{0.5f, 1.0f, 2.0f, 4.0f};
    EXPECT_EQ(box.GetWidth(), 1.5f);
    EXPECT_EQ(box.GetHeight(), 3.0f);
}

}  // namespace
}  // namespace kesh
