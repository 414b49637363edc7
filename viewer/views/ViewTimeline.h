#pragma once

#include "kesh-core/Time.h"
#include "viewer/views/VView.h"

#include <cstdint>
#include <optional>

namespace kesh {

class EventSink;

// The timeline of an open session: the metric rows below a time bar, with the interaction
// widgets of the chosen tool while the timeline's end is fixed. Turns the widgets' gestures
// into timeline actions posted to the sink; never changes the state itself. The render
// thread only.
class ViewTimeline : public VView {
public:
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

    Vector2f const& GetPointerPosition() const { return pointerPosition; }

private:
    void RebuildWidgets(std::optional<WidgetMode> configuration);

    struct PanAnchor {
        float y = 0.0f;
        Time time;
        int32_t scrollPt = 0;
    };

    Vector2f pointerPosition;
    std::optional<WidgetMode> lastWidgetConfiguration;
    std::optional<PanAnchor> panAnchor;
};

}  // namespace kesh
