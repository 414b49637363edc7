#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "viewer/draw/GlyphMesh.h"
#include "viewer/draw/GlyphProvider.h"
#include "viewer/draw/TextAnchor.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

class GlyphMap;
class PassProcessorGfx;
class String;

// Lays out runs of text of one font for a GlyphMesh: line feeds, tabs, kerning (across
// spaces too), alignment of a run's lines and anchoring of each run. Holds the glyph map's lock
// while it adds and places glyphs, so several threads may lay out text of one font at once.
// Made on the stack by whoever draws text; one run inline.
class GlyphMeshFactory {
public:
    explicit GlyphMeshFactory(GlyphMap& glyphMap);

    // Appends a run anchored at (x, y) and makes sure its glyphs are in the atlas (missing
    // characters show the replacement glyph). Returns the run's lines times the line height.
    unsigned Add(String const& text, int x, int y, TextAnchor anchor, TextAlignment alignment);

    // The mesh with its instances uploaded to a vertex buffer, usable in later frames; null
    // when the upload fails. The atlas is rebuilt first when glyphs were added.
    std::unique_ptr<GlyphMesh> Instantiate() const;
    // The mesh with its instances in the frame's memory, valid for this frame; uploaded as
    // Instantiate() does when the frame has no memory for them.
    std::unique_ptr<GlyphMesh> Instantiate(PassProcessorGfx& pass) const;

    // Where the runs lie once laid out against the current atlas (rebuilt first when glyphs
    // were added); GlyphMesh::kNoBounds without visible characters.
    Rectangle<int> GetBounds() const;

    // The visible characters of every run: the instances a mesh gets.
    unsigned long GetInstanceCount() const;
    // Lays every run out into `instances` (GetInstanceCount() of them) against the current
    // atlas, and returns the mesh's bounds (GlyphMesh::kNoBounds without visible characters).
    // The caller holds the glyph map's lock and has rebuilt a dirty atlas.
    Rectangle<int> Layout(GlyphMesh::Instance* instances) const;

private:
    struct Run {
        std::vector<char32_t> codepoints;
        unsigned long visibleCount = 0;
        TextAlignment alignment = TextAlignment::Left;
        int x = 0;
        int y = 0;
        TextAnchor anchor = TextAnchor::TopLeft;
    };

    // Lays out one run from `instances`; returns its anchored bounds, kNoBounds when empty.
    Rectangle<int> LayoutRun(Run const& run, GlyphMesh::Instance* instances) const;

    GlyphMap& glyphMap;
    FontMetrics metrics;
    boost::container::small_vector<Run, 1> runs;
};

}  // namespace kesh
