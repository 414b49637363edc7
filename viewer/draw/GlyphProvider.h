#pragma once

#include "kesh-core/Math/Vector.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class File;

// How a provider renders glyph images.
enum class GlyphRasterMode : uint32_t {
    Bitmap = 0,  // anti-aliased 8-bit coverage
    Sdf = 1,     // signed distance field from the outline
    Bsdf = 2,    // signed distance field from the normally rendered bitmap
};

// A Unicode code point.
using Codepoint = char32_t;

// A glyph of one of a provider's faces.
struct GlyphIndex {
    bool operator==(GlyphIndex const&) const = default;

    uint32_t face = 0;   // the face's place in the provider
    uint32_t glyph = 0;  // the glyph's index in that face
};

// A font's metrics in whole pixels, each the largest over the provider's faces.
struct FontMetrics {
    uint32_t lineHeight = 0;
    uint32_t ascender = 0;
    uint32_t descender = 0;  // made positive
    uint32_t maxAdvance = 0;
    uint32_t spread = 0;     // the distance fields' spread; 0 for bitmap fonts
};

// One rendered glyph: its 8-bit image, row after row, and its placement in whole pixels.
// Distance-field images are 128 at the outline and reach `spread` pixels past it.
struct Glyph {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
    int32_t advance = 0;
    int32_t bearingX = 0;  // from the pen position to the left edge
    int32_t bearingY = 0;  // from the baseline up to the top edge
    // The glyph's place in the atlas (u_min, v_min, u_max, v_max); 0 until the atlas sets it.
    std::array<float, 4> uv{};
};

// One loaded font at one pixel size and raster mode, on FreeType: a library instance of its
// own and one or more faces, the first from the font file or bytes, further ones as fallbacks
// in the order added; with system fallbacks on, behind them the installed fonts that cover a
// code point none of those has, each opened when first needed. Every operation holds the provider's recursive lock (with priority
// inheritance) for its FreeType work, so the render thread and the main thread may use it at
// once.
class GlyphProvider {
public:
    // Null when a spread is given for Bitmap or missing for a distance-field mode, or when the
    // face can't be opened or sized (after an error line).
    static std::unique_ptr<GlyphProvider> Create(File const& file, unsigned faceIndex, unsigned pixelSize,
                                                 GlyphRasterMode mode, std::optional<unsigned> spread);
    // The same from font bytes, which are copied.
    static std::unique_ptr<GlyphProvider> Create(void const* data, size_t size, unsigned faceIndex,
                                                 unsigned pixelSize, GlyphRasterMode mode,
                                                 std::optional<unsigned> spread);
    ~GlyphProvider();
    GlyphProvider(GlyphProvider const&) = delete;
    GlyphProvider& operator=(GlyphProvider const&) = delete;

    // Adds a face from font bytes (copied) behind the others, at the provider's pixel size.
    // False, after an error line, when it can't be opened or sized.
    bool AddFont(void const* data, size_t size, unsigned faceIndex);
    // From now on a code point that no face has is looked for in the installed fonts
    // (FindSystemFontCovering), and the face found is added behind the others.
    void EnableSystemFallbacks();

    // Over the faces added by Create and AddFont: the system fallbacks don't change the metrics
    // that text already laid out relies on.
    FontMetrics GetFontMetrics() const;
    // The glyph of the first face, in order, that has one for the code point; with system
    // fallbacks on, else of the installed font that covers it.
    std::optional<GlyphIndex> FindIndex(Codepoint codepoint) const;
    // Empty for an unknown face or a glyph FreeType can't load or render. In the distance-field
    // modes a failed last render still gives the glyph, from whatever the slot holds (blank
    // glyphs keep their advance).
    std::optional<Glyph> GetGlyph(GlyphIndex index) const;
    // The kerning of the pair in whole pixels, from the first face that has both characters;
    // (0, 0) when none has, or that face has no kerning.
    Vector2T<int32_t> GetKerning(Codepoint left, Codepoint right) const;

    GlyphRasterMode GetRasterMode() const;
    unsigned GetPixelSize() const;
    unsigned GetSpread() const;

private:
    struct Pimpl;
    explicit GlyphProvider(std::unique_ptr<Pimpl> pimpl);
    static std::unique_ptr<GlyphProvider> CreateEmpty(unsigned pixelSize, GlyphRasterMode mode,
                                                      std::optional<unsigned> spread);

    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
