// Laying out text runs with DejaVu Sans, the atlas uploaded on lavapipe.
#include "viewer/draw/GlyphMeshFactory.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "viewer/draw/GlyphMap.h"
#include "viewer/draw/tests/DrawKitHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

// Lays out short strings with one 32-pixel font and checks the glyph rectangles that come back
// against the font's own metrics, so expectations follow the font instead of fixed pixel numbers.
// SetUp builds the provider, then the glyph map on top of it. Most tests go through Lay, which
// adds a run, makes the atlas current and returns the instances in text order. The tests for blank
// and multi-run text drive GlyphMeshFactory directly, because they need the returned height or the
// finished mesh.
class TextLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.IsReady());
        provider = GlyphProvider::Create(File("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 0, 32,
                                         GlyphRasterMode::Bitmap, std::nullopt);
        // A fatal failure in SetUp keeps the test body from running, and this one also stops
        // before the provider is dereferenced.
        ASSERT_NE(provider, nullptr);
        map = std::make_unique<GlyphMap>(*provider, harness.GetTransferManager());
        metrics = provider->GetFontMetrics();
    }

    // The instances of one run at (x, y), and its bounds.
    std::vector<GlyphMesh::Instance> Lay(char const* text, int x, int y, TextAnchor anchor, TextAlignment alignment,
                                         Rectangle<int>* bounds = nullptr) {
        GlyphMeshFactory factory(*map);
        factory.Add(String(reinterpret_cast<char8_t const*>(text)), x, y, anchor, alignment);
        // The count is taken after Add, so the buffer has room for what Layout writes through the
        // bare pointer.
        std::vector<GlyphMesh::Instance> instances(factory.GetInstanceCount());
        ScopedLock const hold(map->GetLock());
        // Instances carry atlas coordinates, so the atlas is brought up to date before Layout,
        // under the same lock.
        map->RebuildAtlasIfDirty();
        Rectangle<int> const laid = factory.Layout(instances.data());
        if (bounds != nullptr)
            *bounds = laid;
        return instances;
    }

    // Members are destroyed in reverse order: the map goes before the provider and the harness it
    // was built from.
    test::DrawKitHarness harness{16, 16};
    std::unique_ptr<GlyphProvider> provider;
    std::unique_ptr<GlyphMap> map;
    FontMetrics metrics;
};

TEST_F(TextLayoutTest, BaselineLeftPutsTheBaselineOnY) {
    // "H" sits on the baseline: its bottom is the baseline.
    std::vector<GlyphMesh::Instance> const h = Lay("H", 10, 50, TextAnchor::BaselineLeft, TextAlignment::Left);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].bottom, 50);
    Glyph const* glyph = map->FindGlyph(*provider->FindIndex(U'H'));
    EXPECT_EQ(h[0].left, 10 + glyph->bearingX);
    EXPECT_EQ(h[0].uMax - h[0].uMin, glyph->uv[2] - glyph->uv[0]);
    // Top-left puts the first line's ascender line on y.
    std::vector<GlyphMesh::Instance> const top = Lay("H", 0, 0, TextAnchor::TopLeft, TextAlignment::Left);
    // With y = 0 the baseline lies one ascender further down, and that is where the bottom of "H"
    // ends.
    EXPECT_EQ(top[0].bottom, static_cast<int>(metrics.ascender));
}

TEST_F(TextLayoutTest, LinesOfARunAlignAgainstEachOther) {
    // The line break makes no instance: index 0 is the lone "a", and 1 to 3 are "abc". Right
    // alignment therefore makes the edges of 0 and 3 meet.
    std::vector<GlyphMesh::Instance> const right = Lay("a\nabc", 0, 0, TextAnchor::TopLeft, TextAlignment::Right);
    ASSERT_EQ(right.size(), 4u);
    EXPECT_EQ(right[0].right, right[3].right);
    EXPECT_EQ(right[1].top - right[0].top, static_cast<int>(metrics.lineHeight));

    std::vector<GlyphMesh::Instance> const left = Lay("a\nabc", 0, 0, TextAnchor::TopLeft, TextAlignment::Left);
    std::vector<GlyphMesh::Instance> const centre = Lay("a\nabc", 0, 0, TextAnchor::TopLeft, TextAlignment::Center);
    int const blockWidth = left[3].right - std::min(left[0].left, left[1].left);
    int const shortLine = left[0].right - left[0].left;
    // The short line moves by half the spare width in whole pixels: a block of 50 and a line of 17
    // would give 33 / 2 = 16.
    EXPECT_EQ(centre[0].left, left[0].left + (blockWidth - shortLine) / 2);
    // The long line spans the block and stays.
    EXPECT_EQ(centre[1].left, left[1].left);
}

TEST_F(TextLayoutTest, KerningPairsCharactersAcrossASpace) {
    int const kerning = provider->GetKerning(U'A', U'V').x;
    // With zero kerning the positions below would match even if layout ignored it.
    ASSERT_NE(kerning, 0);
    std::vector<GlyphMesh::Instance> const pair = Lay("AV", 0, 0, TextAnchor::TopLeft, TextAlignment::Left);
    std::vector<GlyphMesh::Instance> const spaced = Lay("A V", 0, 0, TextAnchor::TopLeft, TextAlignment::Left);
    Glyph const* a = map->FindGlyph(*provider->FindIndex(U'A'));
    Glyph const* v = map->FindGlyph(*provider->FindIndex(U'V'));
    Glyph const* space = map->FindGlyph(*provider->FindIndex(U' '));
    EXPECT_EQ(pair[1].left, a->advance + kerning + v->bearingX);
    // The space widens the gap by its advance but makes no instance, so "V" is still at index 1,
    // and the A-V kerning is applied as if the two were adjacent.
    EXPECT_EQ(spaced[1].left, a->advance + space->advance + kerning + v->bearingX);
}

TEST_F(TextLayoutTest, MissingCharactersShowTheReplacementAndTextWithoutCharactersHasNoBounds) {
    Rectangle<int> bounds;
    std::vector<GlyphMesh::Instance> const missing =
        Lay("a\uE000b", 0, 0, TextAnchor::TopLeft, TextAlignment::Left, &bounds);
    ASSERT_EQ(missing.size(), 3u);
    Glyph const& replacement = map->GetReplacementGlyph();
    EXPECT_EQ(missing[1].right - missing[1].left, static_cast<int>(replacement.width));
    // Equal width alone could be chance; the same left edge in the atlas ties the instance to the
    // replacement glyph.
    EXPECT_EQ(missing[1].uMin, replacement.uv[0]);
    EXPECT_LT(bounds.x0, bounds.x1);

    for (char const* blank : {"", "   ", "\t\n\r"}) {
        SCOPED_TRACE(blank);
        GlyphMeshFactory factory(*map);
        unsigned const height = factory.Add(String(blank), 0, 0, TextAnchor::Center, TextAlignment::Center);
        // Height counts lines, not visible characters: the empty string is one line high, and
        // "\t\n\r" is two because only the line feed starts a new one.
        EXPECT_EQ(height, (blank[0] == '\t' ? 2 : 1) * metrics.lineHeight);
        std::unique_ptr<GlyphMesh> const mesh = factory.Instantiate();
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->GetCount(), 0u);
        EXPECT_FALSE(mesh->HasBounds());
        EXPECT_EQ(mesh->GetBounds(), GlyphMesh::kNoBounds);
    }
}

// Two runs: the mesh's bounds are their union; Instantiate uploads the instances.
TEST_F(TextLayoutTest, MeshOfTwoRunsUploadsItsInstances) {
    GlyphMeshFactory factory(*map);
    EXPECT_EQ(factory.Add(String("ab"), 0, 0, TextAnchor::TopLeft, TextAlignment::Left), metrics.lineHeight);
    EXPECT_EQ(factory.Add(String("c\nd"), 100, 200, TextAnchor::BottomRight, TextAlignment::Left),
              2 * metrics.lineHeight);
    std::unique_ptr<GlyphMesh> const mesh = factory.Instantiate();
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetCount(), 4u);
    // The second run ends at its anchor (100, 200), right of and below "ab", so it sets the far
    // corner, while "ab" starting at x = 0 sets the near edge.
    EXPECT_EQ(mesh->GetBounds().x1, 100);
    EXPECT_EQ(mesh->GetBounds().y1, 200);
    EXPECT_LE(mesh->GetBounds().x0, 1);
    // Nothing here rebuilt the atlas explicitly, as Lay does, so Instantiate must have done it.
    EXPECT_FALSE(map->IsAtlasDirty());
}

}  // namespace
}  // namespace kesh
