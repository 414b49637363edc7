/*
 * Turns rectangles, polygons, triangles, lines and text into draws recorded at once into the pass.
 * A fill first sets the pipeline and push constants through SetupFill, then copies its corners
 * into a transient vertex region, binds it and draws. Rounded rectangles become polygons and pass
 * through the triangulator, while sharp ones take a shorter path with a single draw. Outlines and
 * lines go to wideLines instead, and text is laid out by a glyph mesh factory on the resolved
 * font. The public state is read anew by each call, so a change to it affects only later draws.
 */
#include "viewer/draw/RenderTools.h"

#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"
#include "viewer/draw/GlyphMeshFactory.h"
#include "viewer/draw/PrimitiveState.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/StoredFonts.h"
#include "viewer/draw/Triangulator.h"
#include "viewer/draw/VulkanServiceLocator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kesh {

namespace {

// Where a straight edge between two arcs counts as vanished.
constexpr float kVanishingEdge = 0.001f;

}  // namespace

// Only a reference is kept, so the processor must outlive this object.
RenderTools::RenderTools(PassProcessorGfx& processor) : pass(processor) {}

void RenderTools::BuildRoundedRectangle(Rectangle<float> const& rectangle, float rounding, Outline& outline) {
    float const x0 = rectangle.x0;
    float const y0 = rectangle.y0;
    float const x1 = rectangle.x1;
    float const y1 = rectangle.y1;
    float const width = x1 - x0;
    float const height = y1 - y0;
    // The radius is a share of half the shorter side, and the arc gets about one point per pixel
    // of its length. For 100 by 40 with rounding 0.5, r is 10, the quarter circumference 15.7 and
    // n 15.
    float const r = rounding * std::min(width, height) / 2.0f;
    float const quarter = r * 2.0f * std::numbers::pi_v<float> / 4.0f;
    unsigned const n = quarter > 0.0f ? static_cast<unsigned>(quarter) : 0u;
    outline.clear();
    // A zero or negative radius gives n = 0 and ends here too. Letting n = 1 through would divide
    // by zero in the step below.
    if (n <= 1) {
        outline.assign({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
        return;
    }
    // When a side is no longer than the two radii on it, one arc ends where the next begins. A 100
    // by 40 rectangle with rounding 1 has r = 20, so its left and right sides vanish. Keeping both
    // points would repeat a corner, and the triangulator leaves out polygons with repeated
    // corners.
    bool const dropTopBottom = width - 2.0f * r <= kVanishingEdge;
    bool const dropSides = height - 2.0f * r <= kVanishingEdge;
    struct Arc {
        Vector2f centre;
        float start;
        bool dropLast;
    };
    float const pi = std::numbers::pi_v<float>;
    // The order follows the outline: top right, bottom right, bottom left, top left. Each flag
    // concerns the straight edge that comes after its arc, so the top right arc looks at the right
    // side and the bottom right arc at the bottom edge.
    Arc const arcs[4] = {{{x1 - r, y0 + r}, 0.0f, dropSides},
                         {{x1 - r, y1 - r}, pi / 2.0f, dropTopBottom},
                         {{x0 + r, y1 - r}, pi, dropSides},
                         {{x0 + r, y0 + r}, 3.0f * pi / 2.0f, dropTopBottom}};
    // Both ends of the quarter turn are points, so n points leave n - 1 steps: 15 points are 90 /
    // 14, about 6.4 degrees, apart.
    float const step = (pi / 2.0f) / static_cast<float>(n - 1);
    outline.reserve(4 * n);
    for (Arc const& arc : arcs) {
        unsigned const points = arc.dropLast ? n - 1 : n;
        for (unsigned i = 0; i < points; ++i) {
            float const angle = arc.start + step * static_cast<float>(i);
            // With y down, angle 0 is the top of the circle and growing angles run clockwise,
            // which is why x takes the sine and y the negated cosine.
            outline.push_back({arc.centre.x + r * std::sin(angle), arc.centre.y - r * std::cos(angle)});
        }
    }
}

void RenderTools::FillRectangles(ArrayProxy<Rectangle<float> const> rectangles) {
    if (state.cornerRounding <= 0.0f) [[likely]]
        return FillSharpRectangles(rectangles);
    // Sized up front and never grown afterwards: the polygons below only point into these
    // outlines, whose corners may be stored inline and would move if the vector reallocated.
    boost::container::small_vector<Outline, 1> outlines(rectangles.size());
    boost::container::small_vector<ArrayProxy<Vector2f const>, 1> polygons;
    for (size_t i = 0; i < rectangles.size(); ++i) {
        BuildRoundedRectangle(rectangles[i], state.cornerRounding, outlines[i]);
        polygons.emplace_back(outlines[i].data(), outlines[i].size());
    }
    FillPolygons(ArrayProxy<ArrayProxy<Vector2f const> const>(polygons.data(), polygons.size()));
}

// The solid-colour fragment shader writes the colour without multiplying it by alpha, hence the
// false for premultiplied. Callers must draw nothing after a false return, since the pipeline or
// its constants are then not in place.
bool RenderTools::SetupFill() {
    ProgramHandle const program = pass.GetManagers().shaderManager->LoadProgram(ShaderBinEmbeddedVkTools::FILL_TRIANGLES);
    if (!program.IsValid() ||
        !pass.SetupPipeline(program, SpecializationConstants(), GetPositionStream(), BuildPrimitiveState(state.blend, false)))
        return false;
    PassRect const& viewport = pass.GetViewport();
    float const w = static_cast<float>(viewport.x1 - viewport.x0);
    float const h = static_cast<float>(viewport.y1 - viewport.y0);
    // The matrix is stored column by column, so its last four values are the translation. It maps
    // pixels to clip space: in an 800 by 600 viewport (400, 150) becomes (0, -0.5). The y axis
    // needs no flip, because -1 is the top in Vulkan.
    struct {
        std::array<float, 16> transform;
        Vector4f color;
    } const constants{{2.0f / w, 0, 0, 0, 0, 2.0f / h, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1}, state.color};
    // 64 bytes of matrix and 16 of colour, in the order of FillPushConstants in the shaders; a
    // changed member must be changed on both sides.
    static_assert(sizeof(constants) == 80, "the fill program's push-constant block");
    pass.PushConstants(&constants, sizeof(constants));
    return true;
}

void RenderTools::FillSharpRectangles(ArrayProxy<Rectangle<float> const> rectangles) {
    // Two triangles a rectangle, all in one draw. Rectangles without area, or with a corner
    // that isn't a number, are left out, as the triangulator leaves them out.
    size_t count = 0;
    // Counted first because the vertex region has to be sized before it is filled. Three
    // rectangles of which one is empty need 2 * 6 vertices, 96 bytes.
    for (Rectangle<float> const& r : rectangles) {
        if (std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1) &&
            r.x0 != r.x1 && r.y0 != r.y1)
            ++count;
    }
    if (count == 0 || !SetupFill())
        return;
    StreamedVertices const vertices = pass.GetTransientAllocator().AllocateVertexRegion(count * 6 * sizeof(Vector2f));
    if (vertices.IsEmpty())
        return;
    auto* out = static_cast<Vector2f*>(vertices.mappedData);
    for (Rectangle<float> const& r : rectangles) {
        // This must stay the same test as in the counting loop; a looser one here would write past
        // the end of the region. Rectangles with swapped corners pass both, and since culling is
        // off their reversed winding still shows.
        if (!(std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1) &&
              r.x0 != r.x1 && r.y0 != r.y1))
            continue;
        // Both triangles share the diagonal from (x0, y0) to (x1, y1).
        Vector2f const corners[6] = {{r.x0, r.y0}, {r.x1, r.y0}, {r.x1, r.y1}, {r.x0, r.y0}, {r.x1, r.y1}, {r.x0, r.y1}};
        std::memcpy(out, corners, sizeof(corners));
        out += 6;
    }
    if (pass.BindVertexBuffer(vertices))
        pass.Draw(count * 6, 1);
}

void RenderTools::DrawRectangles(ArrayProxy<Rectangle<float> const> rectangles) {
    Outline outline;
    for (Rectangle<float> const& rectangle : rectangles) {
        // Through the centres of the outermost pixels: a rectangle W pixels wide spans W - 1
        // from the first pixel centre to the last.
        float const x = std::min(rectangle.x0, rectangle.x1);
        float const y = std::min(rectangle.y0, rectangle.y1);
        // The line shader takes half a pixel off the fragment position, so x already stands for
        // the first pixel's centre: a rectangle 10 wide at x = 5 runs from 5 to 14. Swapped
        // corners are put in order by the minimum and the absolute size, and one narrower than a
        // pixel collapses to zero width instead of turning negative.
        Rectangle<float> const centres{x, y, x + std::max(0.0f, std::fabs(rectangle.GetWidth()) - 1.0f),
                                       y + std::max(0.0f, std::fabs(rectangle.GetHeight()) - 1.0f)};
        BuildRoundedRectangle(centres, state.cornerRounding, outline);
        if (outline.size() <= WideLines::kMaxPoints) [[likely]] {
            wideLines.SetPoints(ArrayProxy<Vector2f const>(outline.data(), outline.size()));
            wideLines.DrawLoop(pass, state.lineWidth, state.color, state.blend, state.feather, false);
            continue;
        }
        // Large corner radii make more points than one strip holds: the loop is closed by
        // hand and drawn as joined strips.
        outline.push_back(outline.front());
        DrawLines(ArrayProxy<Vector2f const>(outline.data(), outline.size()));
    }
}

// The pipeline is set once for all the polygons, then each gets its own vertex region and draw. A
// polygon that can't be triangulated, allocated or bound is skipped without stopping those after
// it.
void RenderTools::FillPolygons(ArrayProxy<ArrayProxy<Vector2f const> const> polygons) {
    if (!SetupFill())
        return;
    for (ArrayProxy<Vector2f const> const& polygon : polygons) {
        TriangleList const triangles = Triangulator::Triangulate(polygon);
        if (triangles.empty())
            continue;
        StreamedVertices const vertices =
            pass.GetTransientAllocator().AllocateVertexRegion(triangles.size() * sizeof(Vector2f));
        if (vertices.IsEmpty())
            continue;
        std::memcpy(vertices.mappedData, triangles.data(), triangles.size() * sizeof(Vector2f));
        if (!pass.BindVertexBuffer(vertices))
            continue;
        pass.Draw(triangles.size(), 1);
    }
}

void RenderTools::FillTriangles(ArrayProxy<Vector2f const> corners) {
    // Integer division rounds down to whole triangles: 8 corners draw 6, and fewer than 3 return
    // before any pipeline is set.
    size_t const count = corners.size() / 3 * 3;
    if (count == 0 || !SetupFill())
        return;
    StreamedVertices const vertices = pass.GetTransientAllocator().AllocateVertexRegion(count * sizeof(Vector2f));
    if (vertices.IsEmpty())
        return;
    std::memcpy(vertices.mappedData, corners.data(), count * sizeof(Vector2f));
    if (pass.BindVertexBuffer(vertices))
        pass.Draw(count, 1);
}

void RenderTools::DrawLines(ArrayProxy<Vector2f const> points) {
    size_t first = 0;
    // Consecutive strips share their joint point, so the line stays unbroken.
    do {
        size_t const count = std::min(WideLines::kMaxPoints, points.size() - first);
        wideLines.SetPoints(ArrayProxy<Vector2f const>(points.data() + first, count));
        wideLines.DrawInternal(pass, state.lineWidth, state.color, state.blend, state.feather, false);
        // Stepping back by one makes the last point of this strip the first of the next: 300
        // points are drawn as 0 to 127, 127 to 254 and 254 to 299. The loop's second condition
        // stops it before a strip of a single point. The size test comes first because with no
        // points `first` wraps around here.
        first += count - 1;
    } while (points.size() > WideLines::kMaxPoints && first + 1 < points.size());
}

float RenderTools::DrawText(String const& text, float x, float y, float rotation, TextAnchor anchor,
                            TextAlignment alignment) {
    FontManager::LoadedFont const* font = ResolveFont();
    if (font == nullptr)
        return 0.0f;
    GlyphMeshFactory factory(*font->glyphMap);
    // Laid out around the origin, so the mesh's bounds are relative to the anchor; x and y are
    // added for the box here and for the glyphs in mesh->Draw.
    unsigned const height = factory.Add(text, 0, 0, anchor, alignment);
    std::unique_ptr<GlyphMesh> const mesh = factory.Instantiate(pass);
    if (mesh == nullptr)
        return static_cast<float>(height);

    // A text without visible characters has no bounds, and no box.
    if (state.textBackgroundColor.w > 0.0f && mesh->HasBounds()) {
        Rectangle<int> const& bounds = mesh->GetBounds();
        Vector2f const low{static_cast<float>(std::min(bounds.x0, bounds.x1)),
                           static_cast<float>(std::min(bounds.y0, bounds.y1))};
        Vector2f const size{static_cast<float>(std::abs(bounds.x1 - bounds.x0)),
                            static_cast<float>(std::abs(bounds.y1 - bounds.y0))};
        // The padding is added on both sides, so 40 by 12 with a padding of 2 becomes 44 by 16
        // about the same centre. A negative padding larger than the text shrinks the box to
        // nothing instead of turning it inside out.
        Vector2f const padded{std::max(size.x + 2.0f * state.textBackgroundPadding.x, 0.0f),
                              std::max(size.y + 2.0f * state.textBackgroundPadding.y, 0.0f)};
        Vector2f const centre{low.x + size.x / 2.0f + x, low.y + size.y / 2.0f + y};
        Rectangle<float> const box{centre.x - padded.x / 2.0f, centre.y - padded.y / 2.0f, centre.x + padded.x / 2.0f,
                                   centre.y + padded.y / 2.0f};
        // FillRectangles reads its colour and blend from the state, so they are swapped for the
        // box and restored before the glyphs take state.color. The corner rounding is kept and
        // rounds the box as well.
        RenderToolState const saved = state;
        state.color = state.textBackgroundColor;
        state.blend = PrimitiveBlend::Alpha;
        FillRectangles(ArrayProxy<Rectangle<float> const>(&box, 1));
        state = saved;
    }
    mesh->Draw(pass, state.color, static_cast<int>(x), static_cast<int>(y), rotation);
    return static_cast<float>(height);
}

float RenderTools::DrawText(char const* text, float x, float y, float rotation, TextAnchor anchor,
                            TextAlignment alignment) {
    // The cast only marks the bytes as UTF-8; it converts nothing.
    return DrawText(text != nullptr ? String(reinterpret_cast<char8_t const*>(text)) : String(), x, y, rotation, anchor,
                    alignment);
}

FontManager* RenderTools::FindFontManager() const {
    return VulkanServiceLocator<FontManager>::Instance().Get(&pass.GetDevice());
}

bool RenderTools::SetNotoFont(unsigned pixelSize) {
    FontManager* fonts = FindFontManager();
    if (fonts == nullptr)
        return false;
    FontHandle const handle = fonts->LoadFont(GetNotoSansRegular(), 0, pixelSize, GlyphRasterMode::Bitmap, std::nullopt);
    // Stored even when loading failed: the previous font is then gone, and ResolveFont, seeing an
    // invalid handle, falls back to its default size.
    state.SetFont(handle);
    return handle.IsValid();
}

FontManager::LoadedFont const* RenderTools::ResolveFont() const {
    FontManager* fonts = FindFontManager();
    if (fonts == nullptr)
        return nullptr;
    // A font set by the caller is used at the pixel size it was loaded with; the UI scale matters
    // only for the default below.
    if (state.font.FontHandle::IsValid())
        return fonts->FindLoadedFont(state.font.GetID());
    // The manager hands out the same font for the same description: asked every time, loaded
    // once.
    auto const pixelSize = static_cast<unsigned>(pass.GetUIScale() * 11.0f);
    // The size was cut to whole pixels: a scale of 1.5 gives 16.5 and loads 16. The handle is not
    // put into the state, so a changed scale takes effect at the next call.
    FontHandle const handle = fonts->LoadFont(GetNotoSansRegular(), 0, pixelSize, GlyphRasterMode::Bitmap, std::nullopt);
    return fonts->FindLoadedFont(handle.GetID());
}

}  // namespace kesh
