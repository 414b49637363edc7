#pragma once

#include "kesh-core/Math/Vector.h"
#include "viewer/views/Input/KeyCode.h"
#include "viewer/views/Widget.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class Event;
class InputState;
class PassProcessorGfx;

// A GPU-drawn view with its interactive widgets. Every mouse and key call goes to every
// widget in insertion order, and no widget can keep it from the others; widgets report
// what they recognise through OnWidgetEvent. WidgetViewPass draws the view into one output
// each frame. The render thread only.
class WidgetView {
public:
    WidgetView() = default;
    virtual ~WidgetView();
    WidgetView(WidgetView const&) = delete;
    WidgetView& operator=(WidgetView const&) = delete;

    virtual void MouseDown(MouseKey key, InputState const& state);
    virtual void MouseMove(Vector3f const& delta, InputState const& state);
    virtual void MouseUp(MouseKey key, InputState const& state);
    // Each widget gets its own copy of the key.
    virtual void KeyDown(KeyCode key, InputState const& state);
    virtual void KeyUp(KeyCode key, InputState const& state);
    // What a widget recognised; the base ignores it.
    virtual void OnWidgetEvent(Event const& event);
    // Draws the widgets in insertion order.
    virtual void Render(PassProcessorGfx& pass) const;

    // The output is cleared to this colour, with alpha 1, before the view draws.
    Vector4f const& GetClearColor() const { return clearColor; }
    void SetClearColor(Vector4f const& color) { clearColor = color; }

    // Pixels of the output the view is drawn into this frame; 0 until its first frame.
    uint32_t GetOutputWidth() const { return outputWidth; }
    uint32_t GetOutputHeight() const { return outputHeight; }
    void SetOutputSize(uint32_t width, uint32_t height) {
        outputWidth = width;
        outputHeight = height;
    }

    // Appends a widget: the last added hears and draws last.
    Widget& AddWidget(std::unique_ptr<Widget> widget);
    // Destroys every widget, when the view rebuilds them for another tool.
    void RemoveAllWidgets() { widgets.clear(); }
    size_t GetWidgetCount() const { return widgets.size(); }

private:
    Vector4f clearColor;
    uint32_t outputWidth = 0;
    uint32_t outputHeight = 0;
    boost::container::small_vector<std::unique_ptr<Widget>, 4> widgets;
};

}  // namespace kesh
