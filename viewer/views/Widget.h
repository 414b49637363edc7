#pragma once

#include "kesh-core/Math/Vector.h"
#include "viewer/views/Input/KeyCode.h"

namespace kesh {

class InputState;
class PassProcessorGfx;
class WidgetView;

// One interactive piece of a view: hears every mouse and key call the view gets, reports a
// gesture it recognises to its view (WidgetView::OnWidgetEvent) at once, and draws itself
// after the view. The base ignores everything. The render thread only.
class Widget {
public:
    explicit Widget(WidgetView& owner) : view(owner) {}
    virtual ~Widget() = default;
    Widget(Widget const&) = delete;
    Widget& operator=(Widget const&) = delete;

    // `delta` holds the x and y movement in pixels and the wheel movement.
    virtual void MouseDown(MouseKey, InputState const&) {}
    virtual void MouseMove(Vector3f const& /*delta*/, InputState const&) {}
    virtual void MouseUp(MouseKey, InputState const&) {}
    virtual void KeyDown(KeyCode, InputState const&) {}
    virtual void KeyUp(KeyCode, InputState const&) {}
    virtual void Render(PassProcessorGfx&) const {}

    WidgetView& GetView() const { return view; }

private:
    WidgetView& view;
};

// The base of the widgets that measure on the timeline.
class VWidget : public Widget {
public:
    using Widget::Widget;
};

}  // namespace kesh
