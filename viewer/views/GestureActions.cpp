/*
 * Turns pan events into a window end and a scroll position, computed from the gesture's begin
 * rather than the previous drag, so rounding doesn't accumulate.
 */
#include "viewer/views/GestureActions.h"

#include <cmath>

namespace kesh {

std::optional<PanGesture::Move> PanGesture::Follow(WidgetEventPan const& pan, std::optional<int64_t> timeAtPointer,
                                                   int32_t scrollPt, float width, int64_t windowLength, float scale) {
    switch (pan.phase) {
    case WidgetEventPan::Begin:
        anchor.reset();
        if (timeAtPointer.has_value())
            anchor = Anchor{pan.position.y, *timeAtPointer, scrollPt};
        return std::nullopt;
    case WidgetEventPan::Drag: {
        if (!anchor.has_value() || width <= 0.0f)
            return std::nullopt;
        // At x = 250 of 1000 pixels, an 8000 ns window leaves 6000 ns right of the pointer.
        auto const rightOfPointer = static_cast<int64_t>(
            std::trunc(static_cast<double>(1.0f - pan.position.x / width) * static_cast<double>(windowLength)));
        // At scale 2, dragging 30 pixels down lowers the position by 15 points; it can turn
        // negative.
        auto const scroll =
            static_cast<int32_t>(std::trunc(static_cast<float>(anchor->scrollPt) - (pan.position.y - anchor->y) / scale));
        return Move{Time(rightOfPointer + anchor->time), scroll};
    }
    case WidgetEventPan::End:
        anchor.reset();
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

}  // namespace kesh
