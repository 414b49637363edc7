#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Math/Vector.h"
#include "kesh-core/Time.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "viewer/views/GestureActions.h"
#include "viewer/views/FlowInstance.h"
#include "viewer/views/VView.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class EventSink;
class GraphicsEngine;

// The timeline of an open session: the metric rows below a time bar, with the interaction
// widgets of the chosen tool while the timeline's end is fixed. Turns the widgets' gestures
// into timeline actions posted to the sink; never changes the state itself. The render
// thread only.
class ViewTimeline : public VView {
public:
    // The view with its line fade and flow curve uploaded through the engine's transfer
    // manager; null, after an error line, when either upload fails.
    static std::unique_ptr<ViewTimeline> Create(GraphicsEngine& engine, EventSink& eventSink);
    // A view without its GPU resources, for the input side alone: it draws no counter lines
    // and no flows.
    explicit ViewTimeline(EventSink& eventSink);
    ~ViewTimeline() override;

    // Passes the movement on to the widgets, then keeps the pointer's position.
    void MouseMove(Vector3f const& delta, InputState const& state) override;
    // Box selections, zooms and pans become ActionTimelineSelect, ZoomTimeline and
    // PanTimeline. Nothing is posted while the output has no width or the window no span.
    void OnWidgetEvent(Event const& event) override;
    // Keeps the state and rebuilds the widgets when the tool, or whether the timeline's end
    // is fixed, changed. A live timeline has no widgets: its host zooms on the wheel itself.
    void SetAppState(AppState const& newState) override;
    // The data range, the rows, the time bar, then flows, markers with their tooltips and the
    // widgets over them. Nothing without a frame, an output width or a visible span.
    void Render(PassProcessorGfx& pass) const override;
    // The flows whose both ends have a row, as curves from the start activity to the stop
    // activity; brighter for the flows of the selection, dimmer for the others.
    void DrawFlows(PassProcessorGfx& pass) const;

    // Pixels per point of the state's frame; 1 without a frame.
    float GetPixelScale() const;
    // The time at pixel column `x` of the output: the fixed end less the span, plus the part
    // of the span left of x. Empty while the end is not fixed, the output has no width or
    // the span is not positive.
    std::optional<Time> TimeAtPixel(float x) const;
    // Where the first activity-channel row of `channel` lies on screen, in points from the
    // top of the view (below the time bar, less the scroll); empty when it has no row.
    struct RowPlacement {
        int32_t topPt = 0;
        int32_t heightPt = 0;
    };
    std::optional<RowPlacement> FindChannelRow(uint16_t channel) const;

    // In pixels of the output; empty until a movement placed the pointer over the view, and
    // again once it left the view.
    std::optional<Vector2f> const& GetPointerPosition() const { return pointerPosition; }
    // The flows of the last DrawFlows.
    size_t GetFlowCount() const { return flowInstances.size(); }
    FlowInstance const& GetFlow(size_t index) const { return flowInstances[index]; }

    // Room for this many flows a frame before the instance list allocates.
    static constexpr size_t kInlineFlows = 16384;

private:
    void RebuildWidgets(std::optional<WidgetMode> configuration);
    // The pixel x of time t across `width`, in float seconds from the frame's start.
    float PixelOfTime(int64_t t, float width) const;
    // The pixel y of the centre of `level` in the channel's row; empty without a row.
    std::optional<float> LevelCentre(uint16_t channel, uint32_t level) const;
    void DrawMarkers(PassProcessorGfx& pass) const;
    // The data source's lasting note on the data (a partial import) along the bottom left,
    // and "Reading data..." in the top right below the time bar while the snapshot leaves part
    // of the visible data out.
    void DrawNotice(PassProcessorGfx& pass) const;

    ImageHandle lineFade;
    VertexHandle flowVertices;
    std::optional<Vector2f> pointerPosition;
    // Rebuilt by every DrawFlows.
    mutable boost::container::small_vector<FlowInstance, kInlineFlows> flowInstances;
    // Rebuilt by every DrawMarkers: whether a marker falls in each pixel column, then the
    // columns' lines and triangles; as large as the view is wide.
    mutable std::vector<uint8_t> markerColumns;
    mutable std::vector<Rectangle<float>> markerLines;
    mutable std::vector<Vector2f> markerTriangles;
    std::optional<WidgetMode> lastWidgetConfiguration;
    PanGesture panGesture;
};

}  // namespace kesh
