#pragma once

#include "viewer/views/Widget.h"

namespace kesh {

// Reports a drag of one mouse button to its view as WidgetEventPan: begin at the press,
// drag at every movement while held, end at the release (also of a press it never saw).
class WidgetPan : public Widget {
public:
    WidgetPan(WidgetView& owner, MouseKey panButton) : Widget(owner), button(panButton) {}

    void MouseDown(MouseKey key, InputState const& state) override;
    void MouseMove(Vector3f const& delta, InputState const& state) override;
    void MouseUp(MouseKey key, InputState const& state) override;

private:
    MouseKey button;
    bool dragging = false;
};

}  // namespace kesh
