#pragma once

#include "viewer/views/Widget.h"

namespace kesh {

// Reports a rectangle dragged with the left button to its view as WidgetEventBoxSelect at the
// release, and draws it while dragged. In point mode it reports the press point at once, as
// a rectangle of no size, and the release reports nothing.
class WidgetBoxSelect : public Widget {
public:
    // Only the colour's red, green and blue are used.
    WidgetBoxSelect(WidgetView& owner, Vector4f const& boxColor, bool isPointMode)
        : Widget(owner), color(boxColor), pointMode(isPointMode) {}

    void MouseDown(MouseKey key, InputState const& state) override;
    void MouseMove(Vector3f const& delta, InputState const& state) override;
    void MouseUp(MouseKey key, InputState const& state) override;
    // A lightened fill at alpha 0.2 and an outline in the colour; nothing for a box without
    // width or height.
    void Render(PassProcessorGfx& pass) const override;

private:
    Vector4f color;
    bool pointMode;
    Vector2f start;
    Vector2f end;
};

}  // namespace kesh
