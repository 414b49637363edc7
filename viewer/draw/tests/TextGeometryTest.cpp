// The geometry under text and rectangles that needs no GPU: atlas placement, anchors and the
// outlines of rounded rectangles.
#include "viewer/draw/GlyphMap.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/draw/TextAnchor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <numbers>
#include <vector>

namespace kesh {
namespace {

using Size = Vector2T<uint32_t>;

TEST(GlyphPlacementTest, TallestFirstInTheSmallestAtlasTheGrowthRuleReaches) {
    // Area 228, side 16: at 16 x 8 the replacement glyph is too tall; at 16 x 16 it blocks
    // every row for the second glyph until that one would pass the bottom; at 32 x 16 the
    // second glyph sits beside it.
    std::vector<Size> const sizes = {{10, 10}, {8, 16}};
    std::optional<GlyphMap::Layout> const layout = GlyphMap::PlaceGlyphs(sizes, 4096);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->width, 32u);
    EXPECT_EQ(layout->height, 16u);
    EXPECT_EQ(layout->positions[1], (Size{0, 0}));
    EXPECT_EQ(layout->positions[0], (Size{8, 0}));
}

TEST(GlyphPlacementTest, AtlasGrowsForGlyphsWiderThanItAndStopsAtTheDeviceLimit) {
    struct Case {
        char const* name;
        std::vector<Size> sizes;
        uint32_t maxDimension;
        std::optional<Size> atlas;
    };
    Case const cases[] = {
        // Area 100, side 16, but the glyph is 50 wide: 16x8, 16x16, 32x16, 32x32, 64x32.
        {"wide glyph", {{50, 2}}, 4096, Size{64, 32}},
        {"nothing", {}, 4096, Size{1, 1}},
        {"one texel", {{1, 1}}, 4096, Size{1, 1}},
        {"beyond the device", {{50, 2}}, 32, std::nullopt},
        {"row of equals", {{4, 4}, {4, 4}, {4, 4}, {4, 4}}, 4096, Size{8, 8}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<GlyphMap::Layout> const layout = GlyphMap::PlaceGlyphs(c.sizes, c.maxDimension);
        ASSERT_EQ(layout.has_value(), c.atlas.has_value());
        if (!layout)
            continue;
        EXPECT_EQ((Size{layout->width, layout->height}), *c.atlas);
        // No two placed glyphs overlap, and all lie inside.
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            Size const a = layout->positions[i];
            EXPECT_LE(a.x + c.sizes[i].x, layout->width);
            EXPECT_LE(a.y + c.sizes[i].y, layout->height);
            for (size_t j = i + 1; j < c.sizes.size(); ++j) {
                Size const b = layout->positions[j];
                bool const apart = a.x + c.sizes[i].x <= b.x || b.x + c.sizes[j].x <= a.x ||
                                   a.y + c.sizes[i].y <= b.y || b.y + c.sizes[j].y <= a.y;
                EXPECT_TRUE(apart) << i << " and " << j;
            }
        }
    }
}

TEST(BuildAnchorTest, MovesTheAnchorPointOntoTheOrigin) {
    FontMetrics metrics;
    metrics.ascender = 9;
    Rectangle<int> const block{0, 0, 10, 7};
    struct Case {
        TextAnchor anchor;
        float x;
        float y;
    };
    // The centre (5, 3.5) rounds away from zero to (5, 4).
    Case const cases[] = {
        {TextAnchor::TopLeft, 0, 0},         {TextAnchor::TopCenter, -5, 0},       {TextAnchor::TopRight, -10, 0},
        {TextAnchor::MiddleLeft, 0, -4},     {TextAnchor::Center, -5, -4},         {TextAnchor::MiddleRight, -10, -4},
        {TextAnchor::BaselineLeft, 0, -9},   {TextAnchor::BaselineCenter, -5, -9}, {TextAnchor::BaselineRight, -10, -9},
        {TextAnchor::BottomLeft, 0, -7},     {TextAnchor::BottomCenter, -5, -7},   {TextAnchor::BottomRight, -10, -7},
        {static_cast<TextAnchor>(12), 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.anchor));
        Matrix4x4 expected;
        expected.At(0, 3) = c.x;
        expected.At(1, 3) = c.y;
        Matrix4x4 const anchor = BuildAnchor(c.anchor, metrics, block);
        EXPECT_EQ(anchor.At(0, 3), c.x);
        EXPECT_EQ(anchor.At(1, 3), c.y);
        for (size_t i = 0; i < 12; ++i)
            EXPECT_EQ(anchor[i], expected[i]) << i;
    }
    // Negative halves round away from zero too: the centre of (-10, -7, 0, 0) is (-5, -4).
    Matrix4x4 const negative = BuildAnchor(TextAnchor::Center, metrics, {-10, -7, 0, 0});
    EXPECT_EQ(negative.At(0, 3), 5.0f);
    EXPECT_EQ(negative.At(1, 3), 4.0f);
    // Without visible characters the sentinel corners are not computed with.
    Matrix4x4 const empty = BuildAnchor(TextAnchor::BottomRight, metrics, {INT_MAX, INT_MAX, INT_MIN, INT_MIN});
    EXPECT_EQ(empty.At(0, 3), 0.0f);
    EXPECT_EQ(empty.At(1, 3), 0.0f);
}

TEST(RoundedRectangleTest, CornersFromRounding) {
    RenderTools::Outline outline;
    RenderTools::BuildRoundedRectangle({10, 20, 110, 70}, 0, outline);
    EXPECT_EQ(std::vector<Vector2f>(outline.begin(), outline.end()),
              (std::vector<Vector2f>{{10, 20}, {110, 20}, {110, 70}, {10, 70}}));

    // A circle: r = 20, n = trunc(20 pi / 2) = 31 points per arc, each arc's last point
    // dropped where it would repeat the next arc's first.
    RenderTools::BuildRoundedRectangle({0, 0, 40, 40}, 1, outline);
    unsigned const n = static_cast<unsigned>(20 * std::numbers::pi / 2);
    ASSERT_EQ(outline.size(), 4 * (n - 1));
    for (Vector2f const& point : outline)
        EXPECT_NEAR(std::hypot(point.x - 20, point.y - 20), 20, 1e-3);
    // Clockwise on screen from the top's right end.
    EXPECT_NEAR(outline[0].x, 20, 1e-4);
    EXPECT_NEAR(outline[0].y, 0, 1e-4);
    EXPECT_GT(outline[1].x, outline[0].x);
    for (size_t i = 0; i < outline.size(); ++i) {
        Vector2f const a = outline[i];
        Vector2f const b = outline[(i + 1) % outline.size()];
        EXPECT_GT(std::hypot(a.x - b.x, a.y - b.y), 0.1f) << i;
    }

    // Half rounding on 100 x 50: r = 12.5, n = 19; the straight edges stay, so no arc drops.
    RenderTools::BuildRoundedRectangle({0, 0, 100, 50}, 0.5f, outline);
    EXPECT_EQ(outline.size(), 4u * 19u);
    // A rounding too small for two points per arc keeps the corners.
    RenderTools::BuildRoundedRectangle({0, 0, 100, 2}, 0.5f, outline);
    EXPECT_EQ(outline.size(), 4u);
}

}  // namespace
}  // namespace kesh
