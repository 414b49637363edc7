#pragma once

#include "kesh-core/Time.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/views/WidgetEvents.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kesh {

// What the timeline and hot-path views make alike of their widgets' gestures.

// A pan drag through a window of time: the begin anchors the time under the pointer and the
// scroll position, each drag keeps that time under the pointer and scrolls the rows with the
// pointer's vertical movement, the end lets go.
class PanGesture {
public:
    // Where a drag moves the window to: its end, and the metrics scroll position.
    struct Move {
        Time end;
        int32_t scrollPt = 0;
    };

    // Follows one event of an output `width` pixels wide at `scale` pixels per point, showing
    // `windowLength` ns; `timeAtPointer` is the time under the event's x (none anchors
    // nothing) and `scrollPt` the scroll position now. A move for a drag only, and only with
    // an anchor (a drag whose begin went to another pan widget has none) and a width.
    std::optional<Move> Follow(WidgetEventPan const& pan, std::optional<int64_t> timeAtPointer, int32_t scrollPt,
                               float width, int64_t windowLength, float scale);
    // Drops the anchor, as when the view's widgets are replaced.
    void Reset() { anchor.reset(); }

private:
    struct Anchor {
        float y = 0.0f;
        int64_t time = 0;
        int32_t scrollPt = 0;
    };
    std::optional<Anchor> anchor;
};

// A zoom action (ZoomTimeline or ZoomHotPath) by the event's factor, anchored at the fraction
// of the output's `width` where the event's anchor lies. The width must not be 0.
template <typename ZoomAction>
std::unique_ptr<ZoomAction> MakeAnchoredZoom(WidgetEventZoom const& zoom, float width) {
    auto action = std::make_unique<ZoomAction>();
    action->mode = ZoomMode::Factor;
    action->factor = zoom.factor;
    action->anchor = zoom.anchor.x / width;
    action->anchored = true;
    return action;
}

}  // namespace kesh
