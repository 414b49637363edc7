#pragma once

#include "kesh-core/Math/Vector.h"
#include "viewer/views/Event.h"

#include <cstdint>

namespace kesh {

// A drag of the pan widget's button: begun at the press, moved, ended at the release.
class WidgetEventPan : public Event {
public:
    enum Phase : uint32_t { Begin = 0, Drag = 1, End = 2 };

    WidgetEventPan(uint32_t panPhase, Vector2f const& panPosition) : phase(panPhase), position(panPosition) {}

    uint32_t phase;
    Vector2f position;
};

// A zoom about `anchor`: a factor below 1 narrows the window, above 1 widens it.
class WidgetEventZoom : public Event {
public:
    WidgetEventZoom(Vector2f const& zoomAnchor, float zoomFactor) : anchor(zoomAnchor), factor(zoomFactor) {}

    Vector2f anchor;
    float factor;
};

// A rectangle between two corners in either order, or a point when both are equal.
class WidgetEventBoxSelect : public Event {
public:
    WidgetEventBoxSelect(Vector2f const& boxStart, Vector2f const& boxEnd) : start(boxStart), end(boxEnd) {}

    Vector2f start;
    Vector2f end;
};

}  // namespace kesh
