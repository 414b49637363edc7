#pragma once

#include "kesh-core/Time.h"
#include "viewer/views/GestureActions.h"
#include "viewer/views/TimespanSelector.h"
#include "viewer/views/VView.h"

#include <cstdint>
#include <optional>

namespace kesh {

class EventSink;

// The hot path of the timeline's window: each activity-channel row's call tree as a flame
// chart, under the band of the timespan selector. The selector gets every mouse call first;
// the widgets of the chosen tool (none while the timeline runs live) get what it leaves.
// Gestures become hot-path actions posted to the sink. The render thread only.
class ViewHotPath : public VView {
public:
    explicit ViewHotPath(EventSink& eventSink);
    ~ViewHotPath() override;

    void MouseDown(MouseKey key, InputState const& state) override;
    void MouseMove(Vector3f const& delta, InputState const& state) override;
    void MouseUp(MouseKey key, InputState const& state) override;
    // Point selections, zooms and pans become ActionHotPathSelect, ZoomHotPath and
    // PanHotPath; nothing is posted before a hot path exists or while the output has no
    // width.
    void OnWidgetEvent(Event const& event) override;
    void Render(PassProcessorGfx& pass) const override;
    // A row of the last frame waited for its tree ("Loading...") or for its update ("Updating...").
    bool IsAnimating() const override { return spinnerDrawn; }
    // Keeps the state; rebuilds the widgets when the tool or whether the end is fixed changed.
    void SetAppState(AppState const& newState) override;

    // Lays the selector out over the current output, as each frame does before drawing it.
    void LayoutSelector() const;
    TimespanSelector const& GetSelector() const { return selector; }
    // The window the hot path analyses: the timeline's window clamped into the recorded data.
    Timespan GetAnalysedSpan() const;

private:
    void RebuildWidgets();
    // The hot path's time at pixel column x of the output; empty without a width.
    std::optional<int64_t> HotPathTimeAt(float x) const;

    // Laid out anew before each frame is drawn; the layout and whether a spinner was drawn
    // are all that Render changes.
    mutable TimespanSelector selector;
    mutable bool spinnerDrawn = false;
    WidgetMode lastMode = WidgetMode::Select;
    bool lastFixedEnd = false;
    PanGesture panGesture;
};

}  // namespace kesh
