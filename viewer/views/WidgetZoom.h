#pragma once

#include "viewer/views/Widget.h"

namespace kesh {

// Reports zooms to its view as WidgetEventZoom: a wheel step at the pointer (factor
// 1 - step x wheel speed), and with a drag speed, every movement while the left button is
// held, at the press point (factor 1 - dy x drag speed). A speed of 0 turns its gesture off.
class WidgetZoom : public Widget {
public:
    WidgetZoom(WidgetView& owner, float wheelZoomSpeed, float dragZoomSpeed)
        : Widget(owner), wheelSpeed(wheelZoomSpeed), dragSpeed(dragZoomSpeed) {}

    void MouseMove(Vector3f const& delta, InputState const& state) override;

private:
    float wheelSpeed;
    float dragSpeed;
};

}  // namespace kesh
