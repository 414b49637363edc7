#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Math/Vector.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "viewer/draw/GlyphProvider.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class CriticalSection;
class TransferManager;

// The rendered glyphs of one loaded font, all packed into one single-channel texture (the
// atlas) that the text programs sample. Glyphs are added as text is laid out; the atlas is
// rebuilt as a whole, lazily, the next time a glyph is looked up or a text mesh is built after
// something was added. A replacement glyph (U+FFFD, or an outlined box when the font has none)
// is always there for characters the font can't show. Every operation takes the map's
// recursive lock; the text-mesh factory holds it across adding and placing a text's glyphs.
class GlyphMap {
public:
    // Where the glyphs of a rebuild go: the atlas's size (powers of two) and each glyph's
    // top-left corner, in the order the sizes were given.
    struct Layout {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<Vector2T<uint32_t>> positions;
    };

    GlyphMap(GlyphProvider& provider, TransferManager& transferManager);
    ~GlyphMap();
    GlyphMap(GlyphMap const&) = delete;
    GlyphMap& operator=(GlyphMap const&) = delete;

    // True when the glyph is stored afterwards; a new one is rendered and marks the atlas
    // dirty. False, storing nothing, when the provider can't render it.
    bool AddGlyph(GlyphIndex index);
    // Adds the glyph of each code point, repeats rendered once; true only when every code
    // point has a glyph in the font and it was added.
    bool AddGlyphs(ArrayProxy<Codepoint const> codepoints);
    // The stored glyph with its current place in the atlas (rebuilt first when dirty), or null.
    Glyph const* FindGlyph(GlyphIndex index);
    Glyph const& GetReplacementGlyph() const;
    // Stored glyphs, the replacement glyph included.
    size_t GetGlyphCount() const;

    // Packs every glyph with pixels and uploads a new atlas, waiting for it; true when the new
    // atlas is valid. On failure (no upload, or an atlas larger than the device's largest 2D
    // image, after an error line) the old atlas and places stay. Clears the dirty flag.
    bool RebuildAtlas();
    // Rebuilds when glyphs were added since the last rebuild.
    void RebuildAtlasIfDirty();
    bool IsAtlasDirty() const;
    // Empty until the first successful rebuild.
    ImageHandle GetAtlas() const;
    Vector2T<uint32_t> GetAtlasSize() const;

    GlyphProvider& GetProvider() const;
    TransferManager& GetTransferManager() const;
    CriticalSection& GetLock() const;

    // First-fit placement of glyphs of the given sizes, tallest first, in the smallest atlas
    // the growth rule reaches: it starts at (side, side / 2), side the power of two at or above
    // the square root of the total area, and doubles the width when square, else the height.
    // Empty when it would grow beyond `maxDimension` on a side.
    static std::optional<Layout> PlaceGlyphs(ArrayProxy<Vector2T<uint32_t> const> sizes, uint32_t maxDimension);

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
