#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "viewer/data/DataBucketReader.h"
#include "viewer/draw/FontHandle.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/GlyphMeshFactory.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesh {

class PassProcessorGfx;
struct PassRect;
struct RenderState;
struct VertexStreamFormat;

// What the flame graph and the flame chart share: the bars of the program "ActivityChannels"
// (one instanced draw of six vertices per ActivityInstance, placed by a 68-byte uniform block)
// and the fitted names on them (ActivityLabels). Render thread only.

// The program's per-instance record: the data store's bucket record, written here for open
// activities and hot-path nodes.
using ActivityInstance = ActivityVertex;

// The uniform block, byte for byte: the selection box (normalised device coordinates), the
// chart's start, span and nanoseconds per pixel (64-bit), 1 / width, 2 / width, the row step
// and base, the box flag and, with a box, the box's row step and base.
using ActivityUniformBlock = std::array<uint8_t, 68>;

inline constexpr char kActivityChannelsProgram[] = "ActivityChannels";

// The block for a chart [start, start + span) across `viewport`, rows `rowHeight` pixels high
// from its bottom, and a selection box in pixels of the view (moved into the viewport's
// normalised coordinates). Without a box, offsets 0-15 and 60-67 stay zero; a zero width
// gives zero nanoseconds per pixel, and a zero width or height zero for what divides by it.
ActivityUniformBlock BuildActivityUniforms(PassRect const& viewport, int64_t start, int64_t span, int32_t rowHeight,
                                           std::optional<Rectangle<float>> const& boxPixels);

// One per-instance stream: start and duration as two u32 each, colour and level as four
// normalised bytes, 4 bytes skipped; stride 24.
VertexStreamFormat const& GetActivityInstanceStream();
// Triangles, no culling, no blending, no depth test (writes on, less-or-equal), no stencil.
RenderState BuildActivityRenderState();

// Loads the program and sets up its pipeline; false when either fails.
bool SetupActivityPipeline(PassProcessorGfx& pass);
// Fills a per-frame uniform region with the block and binds it at set 0, binding 0.
bool BindActivityUniforms(PassProcessorGfx& pass, ActivityUniformBlock const& block);

// The font of activity names: the theme's "activity" face (style "Regular", bitmap) at
// trunc(scale x its size), else the stored Noto Sans at that size. Null without a font
// manager for the pass's device or when neither loads.
struct ActivityLabelFont {
    FontHandle handle;
    FontManager::LoadedFont const* font = nullptr;
};
ActivityLabelFont LoadActivityLabelFont(PassProcessorGfx& pass, float scale);

// Cuts `name` (UTF-8) to the code points whose advances fit into `available` pixels, in
// order: a code point without a glyph measures as the replacement glyph. When not all fit,
// the last three kept are replaced by "." (fewer than three kept: "." is appended); see
// LabelText. Returns the label in `label`.
void FitLabel(std::string_view name, int32_t available, FontManager::LoadedFont const& font, std::string& label);

// The shortest activity that gets a label: one widest character and a margin on either side,
// in nanoseconds of a chart `span` ns over `width` pixels (single precision, truncated); the
// largest time for a zero width.
int64_t ShortestLabelled(float maxAdvance, int32_t margin, float width, int64_t span);

// x of time `t` in a chart [start, start + span) `width` pixels wide, in single precision as
// the bars are placed; 0 for a zero span.
float ChartX(int64_t t, int64_t start, int64_t span, float width);

// The names on one chart's bars, gathered into one text mesh of the frame and drawn at once:
// each cut to what fits its bar between two margins ("activityLabelMargin") and centred on
// the bar, at the middle of its level's band ("activityHeight", level 0 at the bottom). For a
// chart [start, start + span) across the pass's current viewport, at `scale` pixels per
// point. Made on the stack for one row of one frame.
class ActivityLabels {
public:
    ActivityLabels(PassProcessorGfx& pass, float scale, int64_t chartStart, int64_t chartSpan);

    // False without a font for the labels: then nothing is added or drawn.
    bool HasFont() const { return factory.has_value(); }
    // The shortest bar that gets a label (ShortestLabelled); shorter ones are not worth adding.
    int64_t GetShortestLabelled() const { return shortest; }
    // The label of a bar; nothing when not even the cut name fits.
    void Add(int64_t barStart, int64_t duration, uint32_t level, std::string_view name);
    // The labels added, in black.
    void Draw(PassProcessorGfx& pass) const;

private:
    ActivityLabelFont labelFont;
    std::optional<GlyphMeshFactory> factory;
    int64_t start = 0;
    int64_t span = 0;
    float width = 0.0f;
    float height = 0.0f;
    int32_t margin = 0;
    int32_t rowHeight = 0;
    int64_t shortest = 0;
    // Reused for every label.
    std::string label;
};

}  // namespace kesh
