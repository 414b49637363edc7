/*
 * Exercises glyph lookup, rendering, metrics and kerning on fonts installed on the machine,
 * without setting up a graphics device. A character is first looked up as an index of a face
 * number and a glyph number, and that index is then rendered to an image. Face 0 is the font a
 * provider was created with; added fonts and system fallbacks get higher numbers, so the face
 * number shows which font answered. Where a result depends on the font, the tests compare two
 * providers or check a bound instead of expecting fixed sizes.
 */
#include "viewer/draw/GlyphProvider.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kesh {
namespace {

// Debian's fonts-dejavu-core and fonts-noto-core.
File const kDejaVuSans("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
// Latin, Greek and Cyrillic, as the viewer's stored font.
File const kNotoSans("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf");
// Thai letters, the space and the hyphen, but no Latin letter.
File const kNotoSansThai("/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf");

// An unreadable file is recorded as a failure and gives an empty vector, so the calling test goes
// on without data.
std::vector<uint8_t> ReadBytes(File const& file) {
    std::optional<std::vector<uint8_t>> bytes = file.ReadAsBinary();
    EXPECT_TRUE(bytes.has_value()) << file.GetPath();
    return bytes.value_or(std::vector<uint8_t>());
}

// Lookup and rendering in one step. The result is empty both when no face has the character and
// when its glyph can't be rendered.
std::optional<Glyph> RenderCodepoint(GlyphProvider const& provider, Codepoint codepoint) {
    std::optional<GlyphIndex> const index = provider.FindIndex(codepoint);
    if (!index)
        return std::nullopt;
    return provider.GetGlyph(*index);
}

// A bitmap font must come without a spread and a distance-field font with one. Breaking either
// rule gives a null provider, just like bytes that can't be read as a font or a face number the
// file doesn't have.
TEST(GlyphProviderTest, CreationChecksTheSpreadAgainstTheMode) {
    std::vector<uint8_t> const bytes = ReadBytes(kDejaVuSans);
    std::vector<uint8_t> const garbage(1000, 0x5A);
    struct Case {
        char const* name;
        void const* data;
        size_t size;
        GlyphRasterMode mode;
        std::optional<unsigned> spread;
        bool created;
        // Last and with a default, so only the case about a missing face has to name one.
        unsigned face = 0;
    };
    Case const cases[] = {
        {"bitmap", bytes.data(), bytes.size(), GlyphRasterMode::Bitmap, std::nullopt, true},
        {"bitmap with a spread", bytes.data(), bytes.size(), GlyphRasterMode::Bitmap, 8u, false},
        {"sdf", bytes.data(), bytes.size(), GlyphRasterMode::Sdf, 8u, true},
        {"sdf without a spread", bytes.data(), bytes.size(), GlyphRasterMode::Sdf, std::nullopt, false},
        {"bsdf without a spread", bytes.data(), bytes.size(), GlyphRasterMode::Bsdf, std::nullopt, false},
        {"bytes that are no font", garbage.data(), garbage.size(), GlyphRasterMode::Bitmap, std::nullopt, false},
        {"no bytes", nullptr, 0, GlyphRasterMode::Bitmap, std::nullopt, false},
        {"a face the file doesn't have", bytes.data(), bytes.size(), GlyphRasterMode::Bitmap, std::nullopt, false, 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        EXPECT_EQ(GlyphProvider::Create(c.data, c.size, c.face, 16, c.mode, c.spread) != nullptr, c.created);
    }
    test::LogCapture log;
    EXPECT_EQ(GlyphProvider::Create(File("/nonexistent/font.ttf"), 0, 16, GlyphRasterMode::Bitmap, std::nullopt),
              nullptr);
    ASSERT_EQ(log.texts.size(), 1u);
    // Searched for within the line, so text around the message doesn't matter.
    EXPECT_NE(log.texts[0].find("Cannot open face 0 of font file '/nonexistent/font.ttf'."), std::string::npos);
}

TEST(GlyphProviderTest, FindsGlyphsOfPresentCodepointsOnly) {
    auto const provider = GlyphProvider::Create(kDejaVuSans, 0, 11, GlyphRasterMode::Bitmap, std::nullopt);
    ASSERT_NE(provider, nullptr);
    std::optional<GlyphIndex> const a = provider->FindIndex(U'A');
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->face, 0u);
    // Glyph 0 is the font's picture for missing characters, so a character that was found must
    // never map to it.
    EXPECT_NE(a->glyph, 0u);
    // A private-use code point and one beyond Unicode.
    EXPECT_FALSE(provider->FindIndex(U'\uE000').has_value());
    EXPECT_FALSE(provider->FindIndex(static_cast<Codepoint>(0x110000)).has_value());
    // A valid glyph number on a face the provider doesn't have, then a glyph number beyond the
    // font's last. Both give an empty result instead of an image.
    EXPECT_FALSE(provider->GetGlyph(GlyphIndex{1, a->glyph}).has_value());
    EXPECT_FALSE(provider->GetGlyph(GlyphIndex{0, 0xFFFFFF}).has_value());

    std::optional<Glyph> const glyph = provider->GetGlyph(*a);
    ASSERT_TRUE(glyph.has_value());
    EXPECT_GT(glyph->width, 0u);
    EXPECT_GT(glyph->height, 0u);
    // A capital letter is shorter than the full font size, so 11 pixels bound its height.
    EXPECT_LE(glyph->height, 11u);
    EXPECT_EQ(glyph->pixels.size(), size_t{glyph->width} * glyph->height);
    // The pixels are coverage values from 0 to 255, and the letter has at least one pixel that is
    // completely covered.
    EXPECT_EQ(*std::max_element(glyph->pixels.begin(), glyph->pixels.end()), 255);
    EXPECT_GT(glyph->advance, 0);
    EXPECT_GT(glyph->bearingY, 0);
    FontMetrics const metrics = provider->GetFontMetrics();
    EXPECT_GE(metrics.lineHeight, metrics.ascender);
    // The descender is a positive distance below the baseline, not a negative coordinate, so
    // adding it to the ascender gives the full height.
    EXPECT_GT(metrics.descender, 0u);
    EXPECT_EQ(metrics.spread, 0u);
}

// Distance-field images reach `spread` pixels past the outline and are 128 at it; a space has
// no image but keeps its advance.
TEST(GlyphProviderTest, DistanceFieldGlyphsExtendBySpread) {
    for (GlyphRasterMode const mode : {GlyphRasterMode::Sdf, GlyphRasterMode::Bsdf}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // The same font at the same size without a distance field is the reference for the sizes
        // and the advance below.
        auto const bitmap = GlyphProvider::Create(kDejaVuSans, 0, 32, GlyphRasterMode::Bitmap, std::nullopt);
        auto const field = GlyphProvider::Create(kDejaVuSans, 0, 32, mode, 8u);
        ASSERT_NE(bitmap, nullptr);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->GetFontMetrics().spread, 8u);

        std::optional<Glyph> const space = RenderCodepoint(*field, U' ');
        ASSERT_TRUE(space.has_value());
        EXPECT_EQ(space->width, 0u);
        EXPECT_EQ(space->height, 0u);
        EXPECT_TRUE(space->pixels.empty());
        EXPECT_GT(space->advance, 0);

        std::optional<Glyph> const plain = RenderCodepoint(*bitmap, U'I');
        std::optional<Glyph> const distance = RenderCodepoint(*field, U'I');
        ASSERT_TRUE(plain && distance);
        // A spread of 8 adds 8 pixels on each side, 16 in all. The tolerance of 2 allows for
        // outline edges that fall between whole pixels.
        EXPECT_NEAR(static_cast<int>(distance->width), static_cast<int>(plain->width) + 16, 2);
        EXPECT_NEAR(static_cast<int>(distance->height), static_cast<int>(plain->height) + 16, 2);
        // The wider image must not change the spacing of text, so the advance is that of the plain
        // glyph.
        EXPECT_EQ(distance->advance, plain->advance);
        // Far outside at the corner, inside at the centre of the stem.
        EXPECT_LT(distance->pixels.front(), 64);
        EXPECT_GT(distance->pixels[(distance->height / 2) * distance->width + distance->width / 2], 128);
    }
}

// A character none of the provider's faces has comes, with system fallbacks on, from the
// installed font that covers it, added as a further face; the metrics stay the font's own.
TEST(GlyphProviderTest, SystemFallbacksCoverOtherScripts) {
    auto const provider = GlyphProvider::Create(kNotoSans, 0, 20, GlyphRasterMode::Bitmap, std::nullopt);
    ASSERT_NE(provider, nullptr);
    // Taken before the fallbacks are enabled, for the comparison at the end.
    FontMetrics const own = provider->GetFontMetrics();
    Codepoint const others[] = {U'\u6E32', U'\u0639', U'\u0915', U'\u0E01'};  // CJK, Arabic, Devanagari, Thai
    // If the font had one of these characters itself, finding it later would say nothing about the
    // fallbacks.
    for (Codepoint const codepoint : others)
        EXPECT_FALSE(provider->FindIndex(codepoint).has_value()) << static_cast<uint32_t>(codepoint);

    provider->EnableSystemFallbacks();
    for (Codepoint const codepoint : others) {
        SCOPED_TRACE(static_cast<uint32_t>(codepoint));
        std::optional<GlyphIndex> const index = provider->FindIndex(codepoint);
        ASSERT_TRUE(index.has_value());
        // The provider's own font stays face 0, so a character from a fallback has a higher face
        // number. This needs an installed font for each of the four scripts.
        EXPECT_GT(index->face, 0u);
        std::optional<Glyph> const glyph = provider->GetGlyph(*index);
        ASSERT_TRUE(glyph.has_value());
        EXPECT_GT(glyph->width * glyph->height, 0u);
    }
    // Its own characters stay in its own face; what no installed font has stays missing.
    EXPECT_EQ(provider->FindIndex(U'A')->face, 0u);
    EXPECT_FALSE(provider->FindIndex(U'\uE000').has_value());
    FontMetrics const after = provider->GetFontMetrics();
    // The metrics must stay the same even when a fallback font is taller, so a single foreign
    // character doesn't change the line spacing. A font added with AddFont does count, as the next
    // test shows.
    EXPECT_EQ(after.lineHeight, own.lineHeight);
    EXPECT_EQ(after.ascender, own.ascender);
    EXPECT_EQ(after.descender, own.descender);
}

TEST(GlyphProviderTest, TwoFacesGiveTheLargerMetrics) {
    auto const sans = GlyphProvider::Create(kDejaVuSans, 0, 20, GlyphRasterMode::Bitmap, std::nullopt);
    auto const thai = GlyphProvider::Create(kNotoSansThai, 0, 20, GlyphRasterMode::Bitmap, std::nullopt);
    ASSERT_TRUE(sans && thai);
    std::vector<uint8_t> const sansBytes = ReadBytes(kDejaVuSans);
    // Adding the face changes this provider for good, so the Thai font's own metrics have to come
    // from a separate provider made below.
    ASSERT_TRUE(thai->AddFont(sansBytes.data(), sansBytes.size(), 0));
    auto const thaiOnly = GlyphProvider::Create(kNotoSansThai, 0, 20, GlyphRasterMode::Bitmap, std::nullopt);
    FontMetrics const first = thaiOnly->GetFontMetrics();
    FontMetrics const second = sans->GetFontMetrics();
    FontMetrics const both = thai->GetFontMetrics();
    // Each value is the larger of the two faces' values on its own, so the combined metrics may
    // mix both fonts.
    EXPECT_EQ(both.lineHeight, std::max(first.lineHeight, second.lineHeight));
    EXPECT_EQ(both.ascender, std::max(first.ascender, second.ascender));
    EXPECT_EQ(both.descender, std::max(first.descender, second.descender));
    EXPECT_EQ(both.maxAdvance, std::max(first.maxAdvance, second.maxAdvance));
    // The faces differ in at least one value, or the check shows nothing.
    EXPECT_FALSE(first.lineHeight == second.lineHeight && first.ascender == second.ascender &&
                 first.descender == second.descender && first.maxAdvance == second.maxAdvance);

    // Latin letters come from the second face.
    std::optional<GlyphIndex> const a = thai->FindIndex(U'A');
    ASSERT_TRUE(a.has_value());
    // Faces are asked in the order they were added. The Thai font has no Latin letters, so the A
    // comes from the added face 1.
    EXPECT_EQ(a->face, 1u);
    EXPECT_TRUE(thai->GetGlyph(*a).has_value());
}

TEST(GlyphProviderTest, KerningComesFromTheFirstFaceWithBothCharacters) {
    auto const sans = GlyphProvider::Create(kDejaVuSans, 0, 32, GlyphRasterMode::Bitmap, std::nullopt);
    ASSERT_NE(sans, nullptr);
    Vector2T<int32_t> const av = sans->GetKerning(U'A', U'V');
    // A negative x moves the V closer to the A. Horizontal kerning leaves y at 0.
    EXPECT_LT(av.x, 0);
    EXPECT_EQ(av.y, 0);
    // No face has both characters, so there is no pair to kern and the offset is zero.
    EXPECT_EQ(sans->GetKerning(U'A', U'\uE000'), (Vector2T<int32_t>{0, 0}));

    // A pair of a Latin capital and the hyphen, kerned in DejaVu Sans: the Thai face has the
    // hyphen only, so the pair's kerning comes from DejaVu Sans behind it.
    std::optional<std::pair<Codepoint, Codepoint>> pair;
    // Holds the kerning of the pair tried last. Both loops stop at the first pair that is kerned,
    // so afterwards it is the value belonging to that pair.
    Vector2T<int32_t> expected;
    for (Codepoint letter = U'A'; letter <= U'Z' && !pair; ++letter) {
        // Both orders are tried because kerning depends on which character comes first.
        for (auto const& candidate : {std::pair{letter, U'-'}, std::pair{U'-', letter}}) {
            expected = sans->GetKerning(candidate.first, candidate.second);
            if (expected.x != 0) {
                pair = candidate;
                break;
            }
        }
    }
    // Without a kerned pair the comparison at the end would have nothing to show, so the test
    // stops here.
    ASSERT_TRUE(pair.has_value());
    auto const thai = GlyphProvider::Create(kNotoSansThai, 0, 32, GlyphRasterMode::Bitmap, std::nullopt);
    ASSERT_NE(thai, nullptr);
    std::vector<uint8_t> const sansBytes = ReadBytes(kDejaVuSans);
    ASSERT_TRUE(thai->AddFont(sansBytes.data(), sansBytes.size(), 0));
    // The hyphen alone is found in the Thai face. A provider that took the kerning from the first
    // face with either character would therefore ask the wrong font.
    ASSERT_EQ(thai->FindIndex(U'-')->face, 0u);
    // Both providers were created at 32 pixels, so the offsets can be compared directly.
    EXPECT_EQ(thai->GetKerning(pair->first, pair->second), expected);
}

}  // namespace
}  // namespace kesh
