// The render tools drawing on lavapipe through the offscreen pass harness (256 x 64, cleared
// black), with a font manager set for the harness's device where text is drawn.
#include "viewer/draw/RenderTools.h"

#include "kesh-core/String.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "viewer/draw/GlyphMeshFactory.h"
#include "viewer/draw/StoredFonts.h"
#include "viewer/draw/tests/DrawKitHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Pixel = test::RGBAImage::Pixel;

Pixel const kBlack{0, 0, 0, 255};
Pixel const kWhite{255, 255, 255, 255};
Pixel const kRed{255, 0, 0, 255};

class RenderToolsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.IsReady()); }

    test::DrawKitHarness harness{256, 64};
};

TEST_F(RenderToolsTest, RoundedRectangleLeavesItsCornersOut) {
    auto const image = harness.Render([](PassProcessorGfx& pass) {
        RenderTools tools(pass);
        tools.state.color = {1, 0, 0, 1};
        tools.state.cornerRounding = 0.5f;
        Rectangle<float> const rectangle{10, 5, 110, 55};
        tools.FillRectangles(ArrayProxy<Rectangle<float> const>(&rectangle, 1));
    });
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->At(60, 30), kRed);
    EXPECT_EQ(image->At(10, 30), kRed);
    EXPECT_EQ(image->At(60, 5), kRed);
    EXPECT_EQ(image->At(10, 5), kBlack);
    EXPECT_EQ(image->At(109, 54), kBlack);
    EXPECT_EQ(image->At(110, 30), kBlack);
}

// An outline runs through the centres of the outermost pixels: one pixel wide, it is a single
// column.
TEST_F(RenderToolsTest, OnePixelWideOutlineIsOneColumn) {
    auto const image = harness.Render([](PassProcessorGfx& pass) {
        RenderTools tools(pass);
        tools.state.blend = PrimitiveBlend::Opaque;
        Rectangle<float> const rectangle{20, 10, 21, 40};
        tools.DrawRectangles(ArrayProxy<Rectangle<float> const>(&rectangle, 1));
    });
    ASSERT_TRUE(image.has_value());
    for (uint32_t y : {10u, 25u, 39u})
        EXPECT_EQ(image->At(20, y), kWhite) << y;
    for (uint32_t y : {9u, 40u})
        EXPECT_EQ(image->At(20, y), kBlack) << y;
    EXPECT_EQ(image->At(19, 25), kBlack);
    EXPECT_EQ(image->At(21, 25), kBlack);
}

// A 30-pixel corner radius makes arcs of 46 points, 184 in all: more than one strip holds.
// The outline is drawn whole, through every edge and arc, without an error line.
TEST_F(RenderToolsTest, LongRoundedOutlineIsDrawnInJoinedStrips) {
    // 120 x 61 pixels: the centres' rectangle is 119 x 60, half its shorter side 30.
    Rectangle<float> const rectangle{10, 2, 130, 63};
    RenderTools::Outline outline;
    RenderTools::BuildRoundedRectangle({10, 2, 129, 62}, 1.0f, outline);
    ASSERT_GT(outline.size(), WideLines::kMaxPoints);
    test::LogCapture log;
    auto const image = harness.Render([&](PassProcessorGfx& pass) {
        RenderTools tools(pass);
        tools.state.blend = PrimitiveBlend::Opaque;
        tools.state.lineWidth = 3;
        tools.state.cornerRounding = 1.0f;
        tools.DrawRectangles(ArrayProxy<Rectangle<float> const>(&rectangle, 1));
    });
    ASSERT_TRUE(image.has_value());
    // The straight edges, the arcs at 45 degrees (30 * (1 - 1/sqrt 2) = 8.8 pixels in from
    // the box's corner), and the point where the loop closes (the top edge's right end).
    struct Spot {
        uint32_t x, y;
    };
    for (Spot const spot : {Spot{70, 2}, Spot{70, 62}, Spot{10, 32}, Spot{129, 32}, Spot{19, 11}, Spot{120, 11},
                            Spot{19, 53}, Spot{120, 53}, Spot{99, 2}}) {
        EXPECT_EQ(image->At(spot.x, spot.y), kWhite) << spot.x << ", " << spot.y;
    }
    // Inside, and the corners the arcs leave out.
    for (Spot const spot : {Spot{70, 32}, Spot{10, 2}, Spot{129, 62}, Spot{12, 4}})
        EXPECT_EQ(image->At(spot.x, spot.y), kBlack) << spot.x << ", " << spot.y;
    EXPECT_TRUE(std::none_of(log.prefixes.begin(), log.prefixes.end(),
                             [](std::string const& prefix) { return prefix.find("ERRR") != std::string::npos; }));
}

TEST_F(RenderToolsTest, CrossingPolygonIsSkippedAndTheOthersFilled) {
    std::vector<Vector2f> const triangle = {{10, 10}, {50, 10}, {10, 50}};
    std::vector<Vector2f> const bowTie = {{80, 10}, {120, 50}, {120, 10}, {80, 50}};
    std::vector<Vector2f> const square = {{150, 10}, {190, 10}, {190, 50}, {150, 50}};
    auto const image = harness.Render([&](PassProcessorGfx& pass) {
        RenderTools tools(pass);
        ArrayProxy<Vector2f const> const polygons[] = {triangle, bowTie, square};
        tools.FillPolygons(polygons);
    });
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->At(20, 20), kWhite);
    EXPECT_EQ(image->At(100, 20), kBlack);
    EXPECT_EQ(image->At(100, 45), kBlack);
    EXPECT_EQ(image->At(170, 30), kWhite);
}

// Strips of at most 128 points share their joints: a line of 130 points, whose 128th and 129th
// points lie 8 pixels apart on screen, has no gap between them.
TEST_F(RenderToolsTest, LongLinesAreSplitIntoJoinedStrips) {
    std::vector<Vector2f> points;
    for (int i = 0; i < 130; ++i)
        points.push_back({static_cast<float>(8 * (i - 120)), 30});
    test::LogCapture log;
    auto const image = harness.Render([&](PassProcessorGfx& pass) {
        RenderTools tools(pass);
        tools.state.lineWidth = 3;
        tools.state.blend = PrimitiveBlend::Opaque;
        tools.DrawLines(points);
    });
    ASSERT_TRUE(image.has_value());
    for (uint32_t x = 0; x <= 72; x += 4)
        EXPECT_EQ(image->At(x, 30), kWhite) << x;
    EXPECT_EQ(image->At(74, 30), kBlack);
    EXPECT_TRUE(std::none_of(log.prefixes.begin(), log.prefixes.end(),
                             [](std::string const& prefix) { return prefix.find("ERRR") != std::string::npos; }));
}

TEST_F(RenderToolsTest, WithoutAFontManagerThereIsNoText) {
    auto const image = harness.Render([](PassProcessorGfx& pass) {
        RenderTools tools(pass);
        EXPECT_EQ(tools.DrawText("Loading trace", 10, 10, 0, TextAnchor::TopLeft, TextAlignment::Left), 0.0f);
        EXPECT_FALSE(tools.SetNotoFont(20));
        EXPECT_FALSE(tools.state.font.IsValid());
        EXPECT_EQ(tools.ResolveFont(), nullptr);
    });
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(std::all_of(image->texels.begin(), image->texels.end(),
                            [i = size_t{0}](uint8_t value) mutable { return value == (i++ % 4 == 3 ? 255 : 0); }));
}

// Every pixel the text writes lies inside its mesh's bounds.
TEST_F(RenderToolsTest, TextStaysInsideItsMeshBounds) {
    test::ScopedFontManager fonts(harness);
    Rectangle<int> bounds = GlyphMesh::kNoBounds;
    float height = 0;
    auto const image = harness.Render([&](PassProcessorGfx& pass) {
        RenderTools tools(pass);
        ASSERT_TRUE(tools.SetNotoFont(32));
        height = tools.DrawText("Loading trace", 128, 32, 0, TextAnchor::Center, TextAlignment::Left);
        GlyphMeshFactory factory(*tools.ResolveFont()->glyphMap);
        factory.Add(String("Loading trace"), 0, 0, TextAnchor::Center, TextAlignment::Left);
        bounds = factory.Instantiate()->GetBounds();
    });
    ASSERT_TRUE(image.has_value());
    FontHandle const noto = fonts.Get().LoadFont(FontSource(GetNotoSansRegular()), 0, 32, GlyphRasterMode::Bitmap, std::nullopt);
    EXPECT_EQ(height, static_cast<float>(fonts.Get().FindLoadedFont(noto.GetID())->provider->GetFontMetrics().lineHeight));
    ASSERT_LT(bounds.x0, bounds.x1);
    size_t drawn = 0;
    size_t outside = 0;
    for (uint32_t y = 0; y < image->height; ++y) {
        for (uint32_t x = 0; x < image->width; ++x) {
            if (image->At(x, y) == kBlack)
                continue;
            ++drawn;
            int const px = static_cast<int>(x) - 128;
            int const py = static_cast<int>(y) - 32;
            outside += px < bounds.x0 || px >= bounds.x1 || py < bounds.y0 || py >= bounds.y1;
        }
    }
    EXPECT_GT(drawn, 100u);
    EXPECT_EQ(outside, 0u);
}

TEST_F(RenderToolsTest, TextBackgroundIsDrawnAndTheStateKept) {
    test::ScopedFontManager fonts(harness);
    float lines[2] = {};
    auto const image = harness.Render([&](PassProcessorGfx& pass) {
        RenderTools tools(pass);
        ASSERT_TRUE(tools.SetNotoFont(20));
        tools.state.color = {1, 1, 1, 1};
        tools.state.cornerRounding = 0.25f;
        tools.state.textBackgroundColor = {0, 0, 1, 1};
        tools.state.textBackgroundPadding = {4, 4};
        uint64_t const font = tools.state.font.GetID();
        lines[0] = tools.DrawText("ii\nii", 40, 32, 0, TextAnchor::Center, TextAlignment::Left);
        EXPECT_EQ(tools.state.color, (Vector4f{1, 1, 1, 1}));
        EXPECT_EQ(tools.state.blend, PrimitiveBlend::Alpha);
        EXPECT_EQ(tools.state.cornerRounding, 0.25f);
        EXPECT_EQ(tools.state.font.GetID(), font);
        // Without visible characters, no box.
        lines[1] = tools.DrawText("  ", 200, 32, 0, TextAnchor::Center, TextAlignment::Left);
    });
    ASSERT_TRUE(image.has_value());
    FontHandle const noto = fonts.Get().LoadFont(FontSource(GetNotoSansRegular()), 0, 20, GlyphRasterMode::Bitmap, std::nullopt);
    float const lineHeight =
        static_cast<float>(fonts.Get().FindLoadedFont(noto.GetID())->provider->GetFontMetrics().lineHeight);
    EXPECT_EQ(lines[0], 2 * lineHeight);
    EXPECT_EQ(lines[1], lineHeight);
    // The box surrounds the text near (40, 32); outside it the clear colour.
    size_t blue = 0;
    size_t white = 0;
    for (uint32_t x = 0; x < image->width; ++x) {
        for (uint32_t y = 0; y < image->height; ++y) {
            Pixel const pixel = image->At(x, y);
            bool const near = x >= 20 && x < 60;
            if (pixel == Pixel{0, 0, 255, 255}) {
                ++blue;
                EXPECT_TRUE(near) << x << ", " << y;
            }
            white += near && pixel == kWhite;
        }
    }
    EXPECT_GT(blue, 100u);
    EXPECT_GT(white, 10u);
    EXPECT_EQ(image->At(5, 32), kBlack);
    EXPECT_EQ(image->At(200, 32), kBlack);
}

// Names in four scripts the stored font lacks draw their own glyphs, from the installed fonts:
// two different names of one script differ on screen, where missing characters would draw the
// same replacement glyphs for both.
TEST_F(RenderToolsTest, NamesInOtherScriptsDrawTheirOwnGlyphs) {
    test::ScopedFontManager fonts(harness);
    struct Names {
        char const* script;
        char const* first;
        char const* second;
    };
    Names const scripts[] = {
        {"CJK", "\u6E32\u67D3\u7EBF\u7A0B", "\u4E3B\u7EBF\u7A0B\u5FAA"},
        {"Arabic", "\u0639\u0631\u0636", "\u0645\u0644\u0641"},
        {"Devanagari", "\u0915\u093E\u0930\u094D\u092F", "\u0917\u0923\u0928\u093E\u0913"},
        {"Thai", "\u0E40\u0E18\u0E23\u0E14", "\u0E07\u0E32\u0E19\u0E2B"},
    };
    for (Names const& names : scripts) {
        SCOPED_TRACE(names.script);
        // The first name in the top half, the second in the bottom half.
        auto const image = harness.Render([&](PassProcessorGfx& pass) {
            RenderTools tools(pass);
            ASSERT_TRUE(tools.SetNotoFont(20));
            tools.DrawText(names.first, 8, 16, 0, TextAnchor::MiddleLeft, TextAlignment::Left);
            tools.DrawText(names.second, 8, 48, 0, TextAnchor::MiddleLeft, TextAlignment::Left);
        });
        ASSERT_TRUE(image.has_value());
        size_t drawn[2] = {};
        size_t differing = 0;
        for (uint32_t y = 0; y < 32; ++y) {
            for (uint32_t x = 0; x < image->width; ++x) {
                drawn[0] += image->At(x, y) != kBlack;
                drawn[1] += image->At(x, y + 32) != kBlack;
                differing += image->At(x, y) != image->At(x, y + 32);
            }
        }
        EXPECT_GT(drawn[0], 30u);
        EXPECT_GT(drawn[1], 30u);
        EXPECT_GT(differing, 30u);
    }
}

}  // namespace
}  // namespace kesh
