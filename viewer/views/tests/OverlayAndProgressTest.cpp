// The load-progress view and the statistics overlay drawn on lavapipe through the offscreen
// harness with the drawing kit's programs and a font manager.
#include "viewer/views/EngineStatsOverlay.h"
#include "viewer/views/ViewLoadProgress.h"

#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/draw/tests/DrawKitHarness.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

// Whether any pixel of the rows [y0, y1) is not black.
bool RowsHoldInk(test::RGBAImage const& image, uint32_t y0, uint32_t y1) {
    // The range is half-open, so a call for rows 60 to 84 reads rows 60 through 83, and an empty
    // range holds no ink. The caller keeps y1 within the image height, since the loop does not
    // clamp it.
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            test::RGBAImage::Pixel const pixel = image.At(x, y);
            // A channel has to exceed 8 of 255 to count, so faint near-black residue is not taken
            // for text. Alpha is ignored.
            if (pixel[0] > 8 || pixel[1] > 8 || pixel[2] > 8)
                return true;
        }
    return false;
}

TEST(ViewLoadProgressTest, LayoutFollowsTheScale) {
    ViewLoadProgress::Layout const one = ViewLoadProgress::ComputeLayout(320, 200, 1);
    EXPECT_EQ(one.titlePixelSize, 32u);
    EXPECT_EQ(one.detailPixelSize, 24u);
    // The centre of 320 x 200 is (160, 100). The anchors lie 16 px times the scale above and below
    // it: 84 and 116 at scale 1, 68 and 132 at scale 2.
    EXPECT_EQ(one.titleAnchor, (Vector2f{160, 84}));
    EXPECT_EQ(one.detailAnchor, (Vector2f{160, 116}));
    ViewLoadProgress::Layout const two = ViewLoadProgress::ComputeLayout(320, 200, 2);
    EXPECT_EQ(two.titlePixelSize, 64u);
    EXPECT_EQ(two.detailPixelSize, 48u);
    EXPECT_EQ(two.titleAnchor, (Vector2f{160, 68}));
    EXPECT_EQ(two.detailAnchor, (Vector2f{160, 132}));
}

TEST(ViewLoadProgressTest, TitleAboveAndDetailBelowTheCentre) {
    test::DrawKitHarness harness(320, 200);
    ASSERT_TRUE(harness.IsReady());
    // Built from the harness, so it is declared after it and destroyed before it.
    test::ScopedFontManager fonts(harness);
    test::RecordingEventSink sink;
    ViewLoadProgress view(sink);
    AppState state;
    state.dataServer->detailedState = "Read 42 % of the trace";
    view.SetAppState(state);

    // 1. Title ending 16 px above the centre, detail starting 16 px below, nothing between.
    std::optional<test::RGBAImage> image = harness.Render([&](PassProcessorGfx& pass) { view.Render(pass); });
    ASSERT_TRUE(image);
    EXPECT_TRUE(RowsHoldInk(*image, 60, 84));
    // Rows 84 and 115 fall in none of the three ranges, so ink on these border rows decides
    // nothing.
    EXPECT_FALSE(RowsHoldInk(*image, 85, 115));
    EXPECT_TRUE(RowsHoldInk(*image, 116, 140));

    // 2. Without a progress text only the title.
    view.SetAppState(AppState{});
    image = harness.Render([&](PassProcessorGfx& pass) { view.Render(pass); });
    ASSERT_TRUE(image);
    EXPECT_TRUE(RowsHoldInk(*image, 60, 84));
    // The range runs to the last row, so a detail text left over from the previous state would be
    // caught wherever it was drawn.
    EXPECT_FALSE(RowsHoldInk(*image, 85, 200));
}

TEST(EngineStatsOverlayTest, LargestOutputAndMeterSize) {
    OutputSetup setup;
    setup.count = 2;
    setup.outputs[0].width = 800;
    setup.outputs[0].height = 600;
    setup.outputs[1].width = 1024;
    setup.outputs[1].height = 768;
    EXPECT_EQ(EngineStatsOverlay::FindLargestOutput(setup), 1u);
    setup.outputs[1].width = 800;
    setup.outputs[1].height = 600;
    // Both outputs are now 800 x 600: on a tie the lower index wins.
    EXPECT_EQ(EngineStatsOverlay::FindLargestOutput(setup), 0u);
    // No output is reported as nullopt, which stays distinct from index 0.
    EXPECT_EQ(EngineStatsOverlay::FindLargestOutput(OutputSetup{}), std::nullopt);

    EngineStatsOverlay::MeterGeometry const meter(2.0f);
    EXPECT_EQ(meter.GetWidth(), 164.0f);
    EXPECT_EQ(meter.GetHeight(), 64.0f);
}

TEST(EngineStatsOverlayTest, MeterLightsOneCellPerTenth) {
    test::DrawKitHarness harness(96, 48);
    ASSERT_TRUE(harness.IsReady());
    struct Case {
        uint64_t usage;
        uint64_t budget;
        int lit;
        test::RGBAImage::Pixel color;
    };
    test::RGBAImage::Pixel const green{13, 128, 13, 255};
    test::RGBAImage::Pixel const yellow{128, 128, 13, 255};
    test::RGBAImage::Pixel const red{128, 13, 13, 255};
    test::RGBAImage::Pixel const unlit{61, 54, 69, 255};
    // 59 of 100 lights 6 cells and 86 lights 9, where truncation would give 5 and 8, while an
    // exact 70 lights 7. All lit cells share the colour of the overall usage. A budget of 0 lights
    // nothing, so the colour in that case is not used.
    Case const cases[] = {{59, 100, 6, green}, {70, 100, 7, yellow}, {86, 100, 9, red}, {5, 0, 0, unlit}};
    EngineStatsOverlay::MeterGeometry const meter(1.0f);
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.usage << "/" << c.budget);
        std::optional<test::RGBAImage> image = harness.Render([&](PassProcessorGfx& pass) {
            RenderTools tools(pass);
            EXPECT_EQ(EngineStatsOverlay::DrawMeter(tools, 4, 4, 1.0f, c.usage, c.budget), meter.GetHeight());
        });
        ASSERT_TRUE(image);
        for (int k = 0; k < 10; ++k) {
            // Samples the middle of cell k, away from its edges: the meter's origin at 4, one
            // leading gap, k steps of a cell plus a gap, then half a cell. The origin must match
            // the one passed to DrawMeter.
            auto const x = static_cast<uint32_t>(4 + meter.gap + k * (meter.cell + meter.gap) + meter.cell / 2);
            auto const y = static_cast<uint32_t>(4 + meter.gap + meter.cellHeight / 2);
            // Cells fill from the left: with 6 lit, cells 0 to 5 take the case's colour and 6 to 9
            // stay unlit.
            test::RGBAImage::Pixel const expected = k < c.lit ? c.color : unlit;
            test::RGBAImage::Pixel const pixel = image->At(x, y);
            // Only red, green and blue are compared, each within 2 steps to allow for rounding to
            // 8 bits.
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(pixel[channel], expected[channel], 2) << "cell " << k;
        }
    }
}

}  // namespace
}  // namespace kesh
