// Font bytes as the font manager hands a font file or stored font to a glyph provider: faces
// that open are asked for their metrics, a few glyphs in both raster modes and a kerning pair.
#include "fuzz/FuzzSupport.h"
#include "viewer/draw/GlyphProvider.h"

#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    fuzz::DiscardLogLines();
    for (GlyphRasterMode const mode : {GlyphRasterMode::Bitmap, GlyphRasterMode::Sdf}) {
        std::optional<unsigned> const spread = mode == GlyphRasterMode::Bitmap ? std::nullopt : std::optional(4u);
        auto const provider = GlyphProvider::Create(data, size, 0, 16, mode, spread);
        if (provider == nullptr)
            return 0;
        FontMetrics const metrics = provider->GetFontMetrics();
        KESH_FUZZ_CHECK(metrics.spread == spread.value_or(0));
        for (Codepoint const codepoint : {U'A', U'g', U' ', U'\uFFFD'}) {
            std::optional<GlyphIndex> const index = provider->FindIndex(codepoint);
            if (!index)
                continue;
            KESH_FUZZ_CHECK(index->face == 0 && index->glyph != 0);
            std::optional<Glyph> const glyph = provider->GetGlyph(*index);
            if (glyph)
                KESH_FUZZ_CHECK(glyph->pixels.size() == static_cast<size_t>(glyph->width) * glyph->height);
        }
        provider->GetKerning(U'A', U'V');
    }
    return 0;
}
