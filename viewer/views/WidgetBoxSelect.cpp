/*
 * Keeps two corners in output pixels: the press sets both, a movement with the left button held
 * moves the second, and the release hands them to the view in drag order, unsorted. In point mode
 * the corners stay equal, so the drawing code has nothing to show.
 */
#include "viewer/views/WidgetBoxSelect.h"

#include "viewer/draw/RenderTools.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/WidgetEvents.h"
#include "viewer/views/WidgetView.h"

#include <algorithm>

namespace kesh {

void WidgetBoxSelect::MouseDown(MouseKey key, InputState const& state) {
    if (key != MouseKey::Left)
        return;
    start = end = Vector2f{state.position.x, state.position.y};
    if (pointMode)
        GetView().OnWidgetEvent(WidgetEventBoxSelect(start, end));
}

void WidgetBoxSelect::MouseMove(Vector3f const&, InputState const& state) {
    if (state.buttons[static_cast<size_t>(MouseKey::Left)] && !pointMode)
        end = Vector2f{state.position.x, state.position.y};
}

void WidgetBoxSelect::MouseUp(MouseKey key, InputState const&) {
    if (key != MouseKey::Left || pointMode)
        return;
    GetView().OnWidgetEvent(WidgetEventBoxSelect(start, end));
    // Equal corners again, so Render stops drawing the box once it is reported.
    start = end = Vector2f{};
}

void WidgetBoxSelect::Render(PassProcessorGfx& pass) const {
    if ((end.x - start.x) * (end.y - start.y) == 0.0f)
        return;
    // A drag up or to the left leaves end below start, so the corners are sorted here.
    Rectangle<float> const box{std::min(start.x, end.x), std::min(start.y, end.y), std::max(start.x, end.x),
                               std::max(start.y, end.y)};
    RenderTools tools(pass);
    tools.state.color = {0.8f * color.x + 0.2f, 0.8f * color.y + 0.2f, 0.8f * color.z + 0.2f, 0.2f};
    tools.FillRectangles(box);
    tools.state.color = {color.x, color.y, color.z, 1.0f};
    tools.state.lineWidth = 1.0f;
    tools.DrawRectangles(box);
}

}  // namespace kesh
