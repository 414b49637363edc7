/*
 * Turns runs of text into glyph rectangles in two phases. Add decodes a run, counts its visible
 * characters and has their glyphs stored; nothing is placed yet. Instantiate and GetBounds then
 * size the instance memory from those counts, take the glyph map's lock, rebuild a dirty atlas and
 * call Layout, which walks the runs and has LayoutRun fill each one's slice. The lock has to span
 * rebuild and layout, since another thread's rebuild in between would move the atlas places being
 * copied.
 */
#include "viewer/draw/GlyphMeshFactory.h"

#include "kesh-core/String.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "viewer/draw/GlyphMap.h"

#include <algorithm>
#include <cstring>

namespace kesh {

namespace {

// Controls, the space, DEL and the C1 controls draw nothing.
bool IsVisible(char32_t codepoint) { return codepoint >= 33 && !(codepoint >= 127 && codepoint <= 159); }

// A line's instances: [first, end) of the run's.
struct LineRange {
    size_t first = 0;
    size_t end = 0;
};

// Needs no special case for the first instance: the inverted extremes of kNoBounds give way to its
// edges.
void Grow(Rectangle<int>& bounds, GlyphMesh::Instance const& instance) {
    bounds.x0 = std::min(bounds.x0, instance.left);
    bounds.y0 = std::min(bounds.y0, instance.top);
    bounds.x1 = std::max(bounds.x1, instance.right);
    bounds.y1 = std::max(bounds.y1, instance.bottom);
}

}  // namespace

// The metrics are copied once, so all runs of this factory share one line height and ascender even
// if a font is added to the provider meanwhile.
GlyphMeshFactory::GlyphMeshFactory(GlyphMap& map) : glyphMap(map), metrics(map.GetProvider().GetFontMetrics()) {}

unsigned GlyphMeshFactory::Add(String const& text, int x, int y, TextAnchor anchor, TextAlignment alignment) {
    Run run;
    run.codepoints = text.ToUTF32(false);
    // A text has one line more than it has line feeds, so an empty text still returns one line
    // height and "a\nb" returns two.
    unsigned lines = 1;
    for (char32_t const codepoint : run.codepoints) {
        // LayoutRun must use this same test: the count made here decides how many instances it may
        // write.
        if (IsVisible(codepoint))
            ++run.visibleCount;
        else if (codepoint == U'\n')
            ++lines;
    }
    run.alignment = alignment;
    run.x = x;
    run.y = y;
    run.anchor = anchor;
    {
        ScopedLock const hold(glyphMap.GetLock());
        // Characters the font lacks show the replacement glyph; the result is not needed.
        glyphMap.AddGlyphs(ArrayProxy<Codepoint const>(run.codepoints.data(), run.codepoints.size()));
    }
    runs.push_back(std::move(run));
    return lines * metrics.lineHeight;
}

unsigned long GlyphMeshFactory::GetInstanceCount() const {
    unsigned long count = 0;
    for (Run const& run : runs)
        count += run.visibleCount;
    return count;
}

Rectangle<int> GlyphMeshFactory::Layout(GlyphMesh::Instance* instances) const {
    Rectangle<int> mesh = GlyphMesh::kNoBounds;
    for (Run const& run : runs) {
        Rectangle<int> const bounds = LayoutRun(run, instances);
        // Each run owns exactly visibleCount instances, so the next run's slice starts right
        // behind, even when this run had nothing to show.
        instances += run.visibleCount;
        // Skipping an empty run also keeps its INT_MAX edges out of the additions below, where + 1
        // would overflow.
        if (bounds.x0 > bounds.x1 || bounds.y0 > bounds.y1)
            continue;
        mesh.x0 = std::min(mesh.x0, bounds.x0);
        mesh.y0 = std::min(mesh.y0, bounds.y0);
        // Keeps the box at least one pixel wide and high: a lone blank glyph with x0 = x1 = 5
        // gives the mesh 5 to 6.
        mesh.x1 = std::max({mesh.x1, mesh.x0 + 1, bounds.x1});
        mesh.y1 = std::max({mesh.y1, mesh.y0 + 1, bounds.y1});
    }
    return mesh;
}

Rectangle<int> GlyphMeshFactory::LayoutRun(Run const& run, GlyphMesh::Instance* instances) const {
    GlyphProvider& provider = glyphMap.GetProvider();
    int const spread = static_cast<int>(metrics.spread);
    int const lineHeight = static_cast<int>(metrics.lineHeight);
    // The widest advance stands in when there is no space glyph to ask, so spaces and tabs still
    // move the pen.
    int space = static_cast<int>(metrics.maxAdvance);
    if (std::optional<GlyphIndex> const index = provider.FindIndex(U' ')) {
        if (Glyph const* glyph = glyphMap.FindGlyph(*index))
            space = glyph->advance;
    }
    int const tab = 4 * space;

    int pen = 0;
    // Starting one ascender down puts the top of the first line at y = 0, with y growing
    // downwards.
    int baseline = static_cast<int>(metrics.ascender);
    Codepoint previous = 0;
    Rectangle<int> bounds = GlyphMesh::kNoBounds;
    boost::container::small_vector<LineRange, 1024> lines;
    size_t written = 0;
    size_t lineStart = 0;
    for (char32_t const codepoint : run.codepoints) {
        if (IsVisible(codepoint)) {
            int const kerning = provider.GetKerning(previous, codepoint).x;
            Glyph const* glyph = nullptr;
            if (std::optional<GlyphIndex> const index = provider.FindIndex(codepoint))
                glyph = glyphMap.FindGlyph(*index);
            if (glyph == nullptr)
                glyph = &glyphMap.GetReplacementGlyph();
            GlyphMesh::Instance& instance = instances[written++];
            // Distance-field bitmaps carry a margin of `spread` pixels on each side that the
            // bearings leave out, so the rectangle starts that much further left and up. With
            // baseline 20, spread 4 and bearingY 14 the top is 2. Bitmap mode has a spread of 0.
            instance.left = pen + kerning + glyph->bearingX - spread;
            instance.top = baseline - spread - glyph->bearingY;
            instance.right = instance.left + static_cast<int>(glyph->width);
            instance.bottom = instance.top + static_cast<int>(glyph->height);
            instance.uMin = glyph->uv[0];
            instance.vMin = glyph->uv[1];
            instance.uMax = glyph->uv[2];
            instance.vMax = glyph->uv[3];
            Grow(bounds, instance);
            // The kerning moves the pen too, so the rest of the line follows the adjusted glyph.
            pen += kerning + glyph->advance;
            previous = codepoint;
            continue;
        }
        // Invisible characters leave `previous` alone: kerning pairs across a space.
        switch (codepoint) {
        case U' ': pen += space; break;
        case U'\t': pen += tab; break;
        // Only the pen returns; no line is closed, so "\r\n" counts as one break.
        case U'\r': pen = 0; break;
        case U'\v': baseline += 3 * lineHeight; break;
        case U'\n':
            // "ab\ncd" yields the ranges [0, 2) and [2, 4); two feeds in a row yield an empty
            // range.
            lines.push_back({lineStart, written});
            lineStart = written;
            baseline += lineHeight;
            pen = 0;
            break;
        default: break;
        }
    }
    lines.push_back({lineStart, written});

    bool const visible = bounds.x0 <= bounds.x1 && bounds.y0 <= bounds.y1;
    if (lines.size() >= 2 && visible && run.alignment != TextAlignment::Left) {
        int const blockWidth = bounds.x1 - bounds.x0;
        for (LineRange const& line : lines) {
            // An empty line has no last instance: end - 1 would name one of another line, or none
            // at all.
            if (line.first == line.end)
                continue;
            int const lineWidth = instances[line.end - 1].right - instances[line.first].left;
            int shift = blockWidth - lineWidth;
            if (run.alignment == TextAlignment::Center)
                shift /= 2;
            for (size_t i = line.first; i < line.end; ++i) {
                instances[i].left += shift;
                instances[i].right += shift;
            }
        }
    }

    // Anchoring comes after alignment and uses the bounds of the unshifted block; only the
    // translation of the matrix is taken, cut to whole pixels.
    Matrix4x4 const anchor = BuildAnchor(run.anchor, metrics, bounds);
    int const offsetX = static_cast<int>(anchor.At(0, 3)) + run.x;
    int const offsetY = static_cast<int>(anchor.At(1, 3)) + run.y;
    for (size_t i = 0; i < written; ++i) {
        instances[i].left += offsetX;
        instances[i].right += offsetX;
        instances[i].top += offsetY;
        instances[i].bottom += offsetY;
    }
    // The offsets must not be added to kNoBounds, whose edges are already at the limits of int.
    if (!visible)
        return GlyphMesh::kNoBounds;
    return {bounds.x0 + offsetX, bounds.y0 + offsetY, bounds.x1 + offsetX, bounds.y1 + offsetY};
}

Rectangle<int> GlyphMeshFactory::GetBounds() const {
    std::vector<GlyphMesh::Instance> instances(GetInstanceCount());
    ScopedLock const hold(glyphMap.GetLock());
    glyphMap.RebuildAtlasIfDirty();
    return Layout(instances.data());
}

std::unique_ptr<GlyphMesh> GlyphMeshFactory::Instantiate() const {
    unsigned long const count = GetInstanceCount();
    std::vector<GlyphMesh::Instance> instances(count);
    ScopedLock const hold(glyphMap.GetLock());
    // Every instance gets the places of the atlas the mesh will use.
    glyphMap.RebuildAtlasIfDirty();
    Rectangle<int> const bounds = Layout(instances.data());
    auto mesh =
        std::make_unique<GlyphMesh>(glyphMap.GetAtlas(), glyphMap.GetProvider().GetRasterMode(), bounds, count);
    if (count == 0)
        return mesh;
    // The transfer manager of the atlas uploads the instances too.
    TransferManager& transfers = glyphMap.GetTransferManager();
    VertexHandle const buffer =
        transfers.FinishTransfer(transfers.UploadVertices(instances.data(), instances.size() * sizeof(GlyphMesh::Instance)));
    if (!buffer.IsValid())
        return nullptr;
    mesh->SetInstances(buffer);
    return mesh;
}

// Lays the instances out straight into the frame's mapped memory, without a copy. The region is
// asked for before the lock is taken, and the fallback to an upload happens before anything is
// laid out. With no visible characters no region is requested, and Layout writes nothing through
// the pointer.
std::unique_ptr<GlyphMesh> GlyphMeshFactory::Instantiate(PassProcessorGfx& pass) const {
    unsigned long const count = GetInstanceCount();
    StreamedVertices region;
    if (count > 0) {
        region = pass.GetTransientAllocator().AllocateVertexRegion(count * sizeof(GlyphMesh::Instance));
        if (region.IsEmpty())
            return Instantiate();
    }
    ScopedLock const hold(glyphMap.GetLock());
    glyphMap.RebuildAtlasIfDirty();
    Rectangle<int> const bounds = Layout(static_cast<GlyphMesh::Instance*>(region.mappedData));
    auto mesh =
        std::make_unique<GlyphMesh>(glyphMap.GetAtlas(), glyphMap.GetProvider().GetRasterMode(), bounds, count);
    if (count > 0)
        mesh->SetInstances(region);
    return mesh;
}

}  // namespace kesh
