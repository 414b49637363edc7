/*
 * Turns a hot-path tree into bar instances and name labels for one row of the frame. Both methods
 * lay the tree out with the same WalkTree and map it through the same window, so a name lands on
 * its own bar though neither method uses the other's results. RenderActivities streams its
 * instances into transient vertex memory for one draw, while RenderLabels drops short and
 * out-of-window nodes before it gathers text.
 */
#include "viewer/views/FlameChart.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gui/UITheme.h"
#include "viewer/state/AppState.h"
#include "viewer/views/ActivityChannels.h"

#include <cstring>

namespace kesh {

void FlameChart::RenderActivities(PassProcessorGfx& pass, AppState const& state) const {
    HotPath const* hotPath = state.hotPath->hotPath.get();
    if (root == nullptr || hotPath == nullptr)
        return;
    uint64_t const count = hotPath->GetTotalNumChildren(*root);
    PassRect const viewport = pass.GetViewport();
    int64_t const span = end - start;
    if (count == 0 || span <= 0 || viewport.x1 <= viewport.x0 || viewport.y1 <= viewport.y0)
        return;
    // RenderLabels picks its scale by the same rule; the two must match for the names to fit the
    // bars' rows.
    float const s = state.frameInfo.has_value() ? state.frameInfo->displayScale : pass.GetUIScale();
    if (!SetupActivityPipeline(pass))
        return;

    StreamedVertices const region = pass.GetTransientAllocator().AllocateVertexRegion(count * sizeof(ActivityInstance));
    if (region.IsEmpty())
        return;
    auto* out = static_cast<uint8_t*>(region.mappedData);
    uint64_t written = 0;
    WalkTree(*hotPath, *root, [&](Placed const& placed) {
        // The region has room for count instances, so further nodes must not be written. The walk
        // itself can't be stopped from here; later visits just return.
        if (written == count)
            return;
        // The instance holds 64-bit values as two 32-bit halves, high first: 5000000000 becomes 1
        // and 705032704. Converting to unsigned first makes the shift fill with zeros.
        auto const offsetBits = static_cast<uint64_t>(placed.offset);
        auto const durationBits = static_cast<uint64_t>(placed.duration);
        HotPath::Node const& node = *placed.node;
        ActivityInstance const instance{static_cast<uint32_t>(offsetBits >> 32),
                                        static_cast<uint32_t>(offsetBits),
                                        static_cast<uint32_t>(durationBits >> 32),
                                        static_cast<uint32_t>(durationBits),
                                        {node.colour[0], node.colour[1], node.colour[2]},
                                        static_cast<uint8_t>(placed.depth),
                                        0};
        std::memcpy(out + written * sizeof(ActivityInstance), &instance, sizeof(instance));
        ++written;
    });

    UITheme const& theme = UITheme::Instance();
    auto const rowHeight = static_cast<int32_t>(s * static_cast<float>(theme.PointSizeOr("activityHeight", 24)));
    // The selection box is built in points from a width in points, then scaled back to pixels:
    // 1920 pixels at scale 1.5 are 1280 points.
    auto const widthPoints = static_cast<int>(static_cast<float>(viewport.x1 - viewport.x0) / s);
    std::optional<Rectangle<float>> box = state.BuildHotPathSelectionBoxPt(widthPoints);
    if (box.has_value())
        box = Rectangle<float>{box->x0 * s, box->y0 * s, box->x1 * s, box->y1 * s};
    if (!BindActivityUniforms(pass, BuildActivityUniforms(viewport, start, span, rowHeight, box)) ||
        !pass.BindVertexBuffer(region))
        return;
    // Draws what was written, not count: WalkTree skips child indices out of range, and the rest
    // of the region was never filled.
    pass.Draw(6, written);
}

void FlameChart::RenderLabels(PassProcessorGfx& pass, AppState const& state) const {
    HotPath const* hotPath = state.hotPath->hotPath.get();
    PassRect const viewport = pass.GetViewport();
    int64_t const span = end - start;
    if (root == nullptr || hotPath == nullptr || span <= 0 || !(viewport.x1 > viewport.x0) || root->children.empty())
        return;
    float const s = state.frameInfo.has_value() ? state.frameInfo->displayScale : pass.GetUIScale();
    ActivityLabels labels(pass, s, start, span);
    // Leaves before the walk, which would be wasted without a font.
    if (!labels.HasFont())
        return;
    int64_t const shortest = labels.GetShortestLabelled();
    // Both window tests are strict, so a bar that just touches an edge is kept.
    WalkTree(*hotPath, *root, [&](Placed const& placed) {
        // A bar outside the window has its label outside too: the label lies within the bar.
        if (placed.duration < shortest || placed.offset > end || placed.offset + placed.duration < start)
            return;
        labels.Add(placed.offset, placed.duration, placed.depth, hotPath->GetName(*placed.node));
    });
    labels.Draw(pass);
}

}  // namespace kesh
