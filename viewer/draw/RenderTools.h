#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Math/Vector.h"
#include "viewer/draw/FontHandle.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/PrimitiveBlend.h"
#include "viewer/draw/TextAnchor.h"
#include "viewer/draw/WideLines.h"

#include <boost/container/small_vector.hpp>

namespace kesh {

class PassProcessorGfx;
class String;

// What the render tools draw with; a new RenderTools starts with these values.
struct RenderToolState {
    // Shares the handle's count.
    void SetFont(FontHandle const& handle) { font = handle; }

    Vector4f color{1, 1, 1, 1};
    float lineWidth = 1.0f;              // pixels; lines and rectangle outlines
    float feather = 0.0f;                // pixels; lines and rectangle outlines
    float cornerRounding = 0.0f;         // 0..1 of half the shorter side; rectangles
    PrimitiveBlend blend = PrimitiveBlend::Alpha;
    Vector4f textBackgroundColor{0, 0, 0, 0};
    Vector2f textBackgroundPadding{2, 2};
    FontHandle font;                     // empty: the stored Noto Sans at 11 points
};

// The immediate-mode 2D drawing kit of the GPU views, chart renderers and overlays: filled and
// outlined (optionally rounded) rectangles, filled simple polygons, wide lines and text, each
// call setting up its pipeline and drawing into the pass at once from the frame's memory.
// Coordinates are pixels of the pass's viewport from its top-left corner, y down. Made on the
// stack inside a pass's Render; the recording thread only.
class RenderTools {
public:
    // A rectangle's outline: four corners inline.
    using Outline = boost::container::small_vector<Vector2f, 4>;

    explicit RenderTools(PassProcessorGfx& pass);

    // The outline of the rectangle with its corners rounded by `rounding`, clockwise on screen
    // from the right end of the top edge: four arcs of n points, n the quarter circumference
    // truncated, or the four corners when n is below 2. An arc drops its last point where the
    // straight edge after it would vanish, so that no corner repeats.
    static void BuildRoundedRectangle(Rectangle<float> const& rectangle, float rounding, Outline& outline);

    // Each rectangle filled with the colour, rounded by cornerRounding.
    void FillRectangles(ArrayProxy<Rectangle<float> const> rectangles);
    // Each rectangle outlined by a closed wide line through the centres of its outermost
    // pixels, rounded by cornerRounding. An outline of more than 128 points (large corner
    // radii) is drawn as DrawLines draws a long line, closed on its first point.
    void DrawRectangles(ArrayProxy<Rectangle<float> const> rectangles);
    // Each simple polygon filled with the colour; one with repeated corners or crossing
    // edges is left out, the others are drawn.
    void FillPolygons(ArrayProxy<ArrayProxy<Vector2f const> const> polygons);
    // Triangles filled with the colour, three corners each, all in one draw and without the
    // triangulator; corners past the last whole triangle are left out.
    void FillTriangles(ArrayProxy<Vector2f const> corners);
    // One open wide line; a line of more than 128 points is drawn as strips of at most 128
    // that share their joint points.
    void DrawLines(ArrayProxy<Vector2f const> points);
    // Draws the text with its anchor at (x, y), turned by `rotation` degrees about it, over a
    // box of textBackgroundColor when that is not transparent (with the state unchanged
    // afterwards). Returns the text's lines times the font's line height; 0 without a font.
    float DrawText(String const& text, float x, float y, float rotation, TextAnchor anchor, TextAlignment alignment);
    // The same for UTF-8 text; null is the empty text.
    float DrawText(char const* text, float x, float y, float rotation, TextAnchor anchor, TextAlignment alignment);

    // Makes the stored Noto Sans at this pixel size (bitmap) the state's font; false, leaving
    // the state, without a font manager for the pass's device, and when the font can't load.
    bool SetNotoFont(unsigned pixelSize);
    // The state's font, or the stored Noto Sans at 11 points of the output's scale; null
    // without a font manager for the pass's device or when the font can't be had.
    FontManager::LoadedFont const* ResolveFont() const;

    RenderToolState state;
    WideLines wideLines;

private:
    FontManager* FindFontManager() const;
    // Sets up the fill program with the state's blend and colour; false when it can't be.
    bool SetupFill();
    // Rectangles without rounding: one draw for all.
    void FillSharpRectangles(ArrayProxy<Rectangle<float> const> rectangles);

    PassProcessorGfx& pass;
};

}  // namespace kesh
