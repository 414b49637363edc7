// Wide lines drawn on lavapipe through the offscreen pass harness (64 x 64, cleared black).
#include "viewer/draw/WideLines.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/tests/OffscreenPassHarness.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Pixel = test::RGBAImage::Pixel;

constexpr uint16_t kLinesImageSize = 64;
Vector4f const kWhiteColour{1, 1, 1, 1};

class WideLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.IsReady());
        harness.GetShaderManager().AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
    }

    // Draws one open strip through the points into a black target.
    std::optional<test::RGBAImage> DrawStrip(std::vector<Vector2f> const& points, float width, Vector4f const& color,
                                             PrimitiveBlend blend, float feather) {
        return harness.Render([&](PassProcessorGfx& pass) {
            WideLines lines;
            lines.SetPoints(points);
            lines.DrawInternal(pass, width, color, blend, feather, false);
        });
    }

    test::OffscreenPassHarness harness{kLinesImageSize, kLinesImageSize};
};

// A horizontal line through row 20 of width 5 covers rows 18 to 22 fully, nothing beyond;
// feathered by 2 its outer rows are partial.
TEST_F(WideLinesTest, WidthCoversWholeRowsAndFeatherSoftensTheEdges) {
    auto const hard = DrawStrip({{8, 20}, {56, 20}}, 5, kWhiteColour, PrimitiveBlend::Alpha, 0);
    ASSERT_TRUE(hard.has_value());
    for (uint32_t row = 16; row <= 24; ++row) {
        bool const inside = row >= 18 && row <= 22;
        EXPECT_EQ(hard->At(32, row), inside ? (Pixel{255, 255, 255, 255}) : (Pixel{0, 0, 0, 255})) << row;
    }
    // Round caps: the line reaches 2 pixels past its end points on its axis, not 3.
    EXPECT_EQ(hard->At(6, 20), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(hard->At(5, 20), (Pixel{0, 0, 0, 255}));

    auto const soft = DrawStrip({{8, 20}, {56, 20}}, 5, kWhiteColour, PrimitiveBlend::Alpha, 2);
    ASSERT_TRUE(soft.has_value());
    EXPECT_EQ(soft->At(32, 20), (Pixel{255, 255, 255, 255}));
    for (uint32_t row : {18u, 22u}) {
        Pixel const edge = soft->At(32, row);
        EXPECT_GT(edge[0], 0) << row;
        EXPECT_LT(edge[0], 255) << row;
    }
    EXPECT_EQ(soft->At(32, 23), (Pixel{0, 0, 0, 255}));
}

// Alpha premultiplies the colour: (0.5, 1, 1, 0.5) is pushed as (0.25, 0.5, 0.5, 0.5) and
// lands over black as (64, 128, 128).
TEST_F(WideLinesTest, AlphaBlendPushesThePremultipliedColour) {
    PassRect const viewport{0, 0, kLinesImageSize, kLinesImageSize};
    WideLines::PushConstants const alpha =
        WideLines::BuildPushConstants(viewport, 4, {0.5f, 1, 1, 0.5f}, PrimitiveBlend::Alpha, 0, false);
    EXPECT_EQ(alpha.color, (Vector4f{0.25f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(alpha.halfLineWidth, 2.0f);
    WideLines::PushConstants const opaque =
        WideLines::BuildPushConstants(viewport, 4, {0.5f, 1, 1, 0.5f}, PrimitiveBlend::Opaque, 0, false);
    EXPECT_EQ(opaque.color, (Vector4f{0.5f, 1, 1, 0.5f}));
    // Whole-numbered coordinates go to pixel centres: x = 0 to -1 + 1/64.
    EXPECT_FLOAT_EQ(alpha.transform[0] * 0 + alpha.transform[12], -1.0f + 1.0f / kLinesImageSize);

    auto const image = DrawStrip({{8, 20}, {56, 20}}, 5, {0.5f, 1, 1, 0.5f}, PrimitiveBlend::Alpha, 0);
    ASSERT_TRUE(image.has_value());
    Pixel const pixel = image->At(32, 20);
    EXPECT_NEAR(pixel[0], 64, 1);
    EXPECT_NEAR(pixel[1], 128, 1);
    EXPECT_NEAR(pixel[2], 128, 1);
}

// The quads of neighbouring segments overlap at the joint; the stencil lets each pixel be
// written once, so the translucent joint is as bright as the rest of the line.
TEST_F(WideLinesTest, TranslucentStripIsNoDarkerWhereQuadsOverlap) {
    auto const image =
        DrawStrip({{8, 40}, {32, 40}, {32, 10}}, 7, {1, 1, 1, 0.5f}, PrimitiveBlend::Alpha, 0);
    ASSERT_TRUE(image.has_value());
    Pixel const segment = image->At(20, 40);
    Pixel const joint = image->At(32, 40);
    Pixel const overlap = image->At(34, 42);  // inside both segments' quads, near the joint
    EXPECT_NEAR(segment[0], 128, 1);
    EXPECT_EQ(joint, segment);
    EXPECT_EQ(overlap, segment);
}

TEST_F(WideLinesTest, TooFewOrTooManyPointsDrawNothing) {
    std::vector<Vector2f> tooMany;
    for (int i = 0; i <= 128; ++i)
        tooMany.push_back({static_cast<float>(i % 64), 30});
    struct Case {
        char const* name;
        std::vector<Vector2f> points;
        size_t errors;
    };
    Case const cases[] = {{"none", {}, 0}, {"one point", {{30, 30}}, 0}, {"129 points", tooMany, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto const image = DrawStrip(c.points, 9, kWhiteColour, PrimitiveBlend::Opaque, 0);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->At(30, 30), (Pixel{0, 0, 0, 255}));
        size_t const errors = std::count_if(log.prefixes.begin(), log.prefixes.end(),
                                            [](std::string const& prefix) { return prefix.find("ERRR") != std::string::npos; });
        EXPECT_EQ(errors, c.errors);
    }
}

// A segment of zero length has a degenerate quad and measures the distance to its point: the
// strip around it draws as without it.
TEST_F(WideLinesTest, ZeroLengthSegmentLeavesTheStripIntact) {
    auto const image = DrawStrip({{10, 30}, {40, 30}, {40, 30}}, 5, kWhiteColour, PrimitiveBlend::Opaque, 0);
    ASSERT_TRUE(image.has_value());
    for (uint32_t x : {10u, 25u, 40u, 42u})
        EXPECT_EQ(image->At(x, 30), (Pixel{255, 255, 255, 255})) << x;
    EXPECT_EQ(image->At(43, 30), (Pixel{0, 0, 0, 255}));
    EXPECT_EQ(image->At(25, 33), (Pixel{0, 0, 0, 255}));
}

// A closed loop outlines the square, and the points stay as they were, sharp corners or not.
// Width 7 on the edges at 10 and 50: pixels 7 to 13 from each edge's side.
TEST_F(WideLinesTest, DrawLoopClosesTheOutlineAndKeepsThePoints) {
    std::vector<Vector2f> const square = {{10, 10}, {50, 10}, {50, 50}, {10, 50}};
    for (bool const sharp : {false, true}) {
        SCOPED_TRACE(sharp);
        WideLines lines;
        lines.SetPoints(square);
        auto const image = harness.Render(
            [&](PassProcessorGfx& pass) { lines.DrawLoop(pass, 7, kWhiteColour, PrimitiveBlend::Opaque, 0, sharp); });
        ASSERT_TRUE(image.has_value());
        ASSERT_EQ(lines.GetPoints().size(), square.size());
        for (size_t i = 0; i < square.size(); ++i)
            EXPECT_EQ(lines.GetPoints()[i], square[i]);
        // The closing edge from (10, 50) back to (10, 10) is drawn; the inside is not.
        for (uint32_t x : {7u, 10u, 13u})
            EXPECT_EQ(image->At(x, 30), (Pixel{255, 255, 255, 255})) << x;
        for (uint32_t x : {6u, 14u, 30u})
            EXPECT_EQ(image->At(x, 30), (Pixel{0, 0, 0, 255})) << x;
        // Mitred corners fill the outer corner pixel that a round join leaves out.
        EXPECT_EQ(image->At(7, 7), sharp ? (Pixel{255, 255, 255, 255}) : (Pixel{0, 0, 0, 255}));
        EXPECT_EQ(image->At(53, 53), sharp ? (Pixel{255, 255, 255, 255}) : (Pixel{0, 0, 0, 255}));
    }
}

}  // namespace
}  // namespace kesh
