#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Math/Vector.h"
#include "kesh-gfx/kesh-vkengine/Frame/StreamedRegion.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "viewer/draw/GlyphProvider.h"
#include "viewer/draw/TextAnchor.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <variant>

namespace kesh {

class GlyphMap;
class PassProcessorGfx;
class String;

// One text laid out for drawing: one quad instance per visible character, carrying its pixel
// rectangle and its rectangle in the font's atlas, drawn with one instanced draw of the bitmap
// or distance-field text program. Keeps the atlas it was laid out against alive. The instances
// live in an uploaded vertex buffer (usable in later frames) or in a region of one frame.
class GlyphMesh {
public:
    // One instance as the text programs read it.
    struct Instance {
        int32_t left = 0;
        int32_t top = 0;
        int32_t right = 0;
        int32_t bottom = 0;
        float uMin = 0.0f;
        float vMin = 0.0f;
        float uMax = 0.0f;
        float vMax = 0.0f;
    };
    static_assert(sizeof(Instance) == 32, "the text programs' instance stream");

    // The bounds of a text without visible characters: nothing to draw and no box.
    static constexpr Rectangle<int> kNoBounds{INT_MAX, INT_MAX, INT_MIN, INT_MIN};

    GlyphMesh(ImageHandle const& atlas, GlyphRasterMode mode, Rectangle<int> const& bounds, unsigned long count);

    // A one-run text at (0, 0), laid out into the frame's memory.
    static std::unique_ptr<GlyphMesh> CreateForFrame(GlyphMap& glyphMap, String const& text, TextAnchor anchor,
                                                     TextAlignment alignment, PassProcessorGfx& pass);

    // Draws the text with its anchor point at (x, y) of the viewport, turned by `rotation`
    // degrees about that point, in the colour (premultiplied here). False, with nothing
    // drawn, without instances or when the program, pipeline, atlas or instance binding fails.
    bool Draw(PassProcessorGfx& pass, Vector4f const& color, int x, int y, float rotation) const;

    // The union of the runs' glyph rectangles after anchoring, relative to the drawing
    // position; kNoBounds without visible characters.
    Rectangle<int> const& GetBounds() const { return bounds; }
    bool HasBounds() const { return bounds.x0 <= bounds.x1 && bounds.y0 <= bounds.y1; }
    unsigned long GetCount() const { return count; }
    GlyphRasterMode GetRasterMode() const { return mode; }

    void SetInstances(VertexHandle const& buffer) { instances = buffer; }
    void SetInstances(StreamedVertices const& region) { instances = region; }

private:
    ImageHandle atlas;
    GlyphRasterMode mode;
    Rectangle<int> bounds;
    unsigned long count;
    std::variant<std::monostate, VertexHandle, StreamedVertices> instances;
};

}  // namespace kesh
