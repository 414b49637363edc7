// Glyph atlases uploaded on lavapipe through the engine's transfer manager.
#include "viewer/draw/GlyphMap.h"

#include "kesh-core/IO/File.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "viewer/draw/tests/DrawKitHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

// The tests read these two fonts from the system folders, so both must be installed.
File const kDejaVuSans("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
// Has no U+FFFD.
File const kNotoSansThai("/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf");

// Atlases are uploaded through the harness's transfer manager, so no test body runs unless the
// harness is ready.
class GlyphMapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.IsReady()); }

    // A fatal assertion needs a function returning void, so a failed open is only recorded here
    // and the null pointer goes back to the test.
    std::unique_ptr<GlyphProvider> Open(File const& file, unsigned pixelSize) {
        auto provider = GlyphProvider::Create(file, 0, pixelSize, GlyphRasterMode::Bitmap, std::nullopt);
        EXPECT_NE(provider, nullptr);
        return provider;
    }

    test::DrawKitHarness harness{16, 16};
};

TEST_F(GlyphMapTest, FontWithoutReplacementCharacterGetsAnOutlinedBox) {
    auto const provider = Open(kNotoSansThai, 20);
    ASSERT_NE(provider, nullptr);
    // Makes sure the font really lacks the character; otherwise the map would show the font's own
    // glyph and the box would go untested.
    ASSERT_FALSE(provider->FindIndex(U'\uFFFD').has_value());
    GlyphMap map(*provider, harness.GetTransferManager());
    FontMetrics const metrics = provider->GetFontMetrics();
    Glyph const& box = map.GetReplacementGlyph();
    uint32_t const height = metrics.ascender + metrics.descender;
    ASSERT_EQ(box.height, height);
    // Integer division: a height of 27 gives a width of 13.
    ASSERT_EQ(box.width, height / 2);
    EXPECT_EQ(box.advance, static_cast<int32_t>(height / 2));
    EXPECT_EQ(box.bearingX, 0);
    // The top edge lies at the ascender above the baseline and the height adds the descender, so
    // the box spans the full extent of a line's glyphs.
    EXPECT_EQ(box.bearingY, static_cast<int32_t>(metrics.ascender));
    auto const at = [&](uint32_t x, uint32_t y) { return box.pixels[y * box.width + x]; };
    // From the edge inwards the box has a blank rim one pixel wide, then the outline at full
    // coverage, then an empty inside. The blank rim is checked at the top-left corner and on the
    // right edge, the outline at two corners and on the left side.
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(1, 1), 255);
    EXPECT_EQ(at(box.width - 2, box.height - 2), 255);
    EXPECT_EQ(at(1, box.height / 2), 255);
    EXPECT_EQ(at(box.width / 2, box.height / 2), 0);
    EXPECT_EQ(at(box.width - 1, box.height / 2), 0);

    // A font with the character shows it instead.
    auto const sans = Open(kDejaVuSans, 20);
    GlyphMap withCharacter(*sans, harness.GetTransferManager());
    std::optional<Glyph> const expected = sans->GetGlyph(*sans->FindIndex(U'\uFFFD'));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(withCharacter.GetReplacementGlyph().pixels, expected->pixels);
    EXPECT_EQ(withCharacter.GetReplacementGlyph().advance, expected->advance);
}

TEST_F(GlyphMapTest, EachGlyphIsRenderedOnce) {
    auto const provider = Open(kDejaVuSans, 11);
    GlyphMap map(*provider, harness.GetTransferManager());
    // Taken as the starting point because a new map need not be empty; the checks below count only
    // what is added to it.
    size_t const initial = map.GetGlyphCount();
    std::vector<Codepoint> const twice = {U'A', U'A', U'B'};
    EXPECT_TRUE(map.AddGlyphs(twice));
    EXPECT_EQ(map.GetGlyphCount(), initial + 2);
    // Adding a glyph the map already holds succeeds and leaves the count as it was.
    EXPECT_TRUE(map.AddGlyph(*provider->FindIndex(U'A')));
    EXPECT_EQ(map.GetGlyphCount(), initial + 2);
    // A character the font lacks fails the call; the others are added all the same.
    std::vector<Codepoint> const partly = {U'C', U'\uE000'};
    // U+E000 is a private-use character that DejaVu Sans lacks. The call reports failure, yet the
    // count below grows by one for the C.
    EXPECT_FALSE(map.AddGlyphs(partly));
    EXPECT_EQ(map.GetGlyphCount(), initial + 3);
    // The provider has a single face, so an index into face 5 can't be rendered and is refused.
    EXPECT_FALSE(map.AddGlyph(GlyphIndex{5, 1}));
}

// The atlas holds every glyph's pixels at its uv rectangle; blank glyphs take no space.
TEST_F(GlyphMapTest, RebuiltAtlasHoldsEachGlyphAtItsPlace) {
    auto const provider = Open(kDejaVuSans, 32);
    GlyphMap map(*provider, harness.GetTransferManager());
    std::vector<Codepoint> const text = {U'g', U' ', U'W', U'i'};
    ASSERT_TRUE(map.AddGlyphs(text));
    EXPECT_TRUE(map.IsAtlasDirty());
    // Looking a glyph up rebuilds the atlas first.
    Glyph const* space = map.FindGlyph(*provider->FindIndex(U' '));
    EXPECT_FALSE(map.IsAtlasDirty());
    ASSERT_NE(space, nullptr);
    // A blank glyph is still found, not null, but it has no area and its uv rectangle is all
    // zeros.
    EXPECT_EQ(space->width * space->height, 0u);
    EXPECT_EQ(space->uv, (std::array<float, 4>{}));

    // Read after the lookup above has rebuilt the atlas. No glyph is added from here on, so the
    // image, its size and the uv rectangles belong together.
    ImageHandle const atlas = map.GetAtlas();
    ASSERT_TRUE(atlas.IsValid());
    Vector2T<uint32_t> const size = map.GetAtlasSize();
    VulkanImage const* image = harness.GetEngine().GetImageManager()->FindImageForHandle(atlas);
    ASSERT_NE(image, nullptr);
    std::vector<uint8_t> const texels = test::ReadImage(*harness.GetEngine().GetLogicalDevice(), *image,
                                                        vk::ImageLayout::eShaderReadOnlyOptimal);
    // One byte per texel and no padding between rows, which the indexing below relies on.
    ASSERT_EQ(texels.size(), size_t{size.x} * size.y);
    for (Codepoint const codepoint : {U'g', U'W', U'i'}) {
        SCOPED_TRACE(static_cast<uint32_t>(codepoint));
        Glyph const* glyph = map.FindGlyph(*provider->FindIndex(codepoint));
        ASSERT_NE(glyph, nullptr);
        // The cast cuts off the fraction, so half a texel is added first: a product of 36.9999
        // would otherwise become 36 and shift the whole comparison by one column.
        auto const x0 = static_cast<uint32_t>(glyph->uv[0] * static_cast<float>(size.x) + 0.5f);
        auto const y0 = static_cast<uint32_t>(glyph->uv[1] * static_cast<float>(size.y) + 0.5f);
        EXPECT_FLOAT_EQ((glyph->uv[2] - glyph->uv[0]) * static_cast<float>(size.x), static_cast<float>(glyph->width));
        EXPECT_FLOAT_EQ((glyph->uv[3] - glyph->uv[1]) * static_cast<float>(size.y), static_cast<float>(glyph->height));
        // Differences are summed up so that a misplaced glyph gives one failure instead of one per
        // pixel.
        size_t differing = 0;
        for (uint32_t y = 0; y < glyph->height; ++y) {
            for (uint32_t x = 0; x < glyph->width; ++x)
                differing += texels[(y0 + y) * size.x + x0 + x] != glyph->pixels[y * glyph->width + x];
        }
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace
}  // namespace kesh
