/*
 * Passes input and drawing on to the widgets the view owns, and leaves what they report to an
 * override of OnWidgetEvent.
 */
#include "viewer/views/WidgetView.h"

namespace kesh {

WidgetView::~WidgetView() = default;

void WidgetView::MouseDown(MouseKey key, InputState const& state) {
    // A widget may call OnWidgetEvent from inside this loop, so an override must not add or remove
    // widgets there: that would invalidate the iteration.
    for (auto const& widget : widgets)
        widget->MouseDown(key, state);
}

void WidgetView::MouseMove(Vector3f const& delta, InputState const& state) {
    for (auto const& widget : widgets)
        widget->MouseMove(delta, state);
}

void WidgetView::MouseUp(MouseKey key, InputState const& state) {
    for (auto const& widget : widgets)
        widget->MouseUp(key, state);
}

void WidgetView::KeyDown(KeyCode key, InputState const& state) {
    for (auto const& widget : widgets)
        widget->KeyDown(key, state);
}

void WidgetView::KeyUp(KeyCode key, InputState const& state) {
    for (auto const& widget : widgets)
        widget->KeyUp(key, state);
}

void WidgetView::OnWidgetEvent(Event const&) {}

void WidgetView::Render(PassProcessorGfx& pass) const {
    for (auto const& widget : widgets)
        widget->Render(pass);
}

Widget& WidgetView::AddWidget(std::unique_ptr<Widget> widget) {
    widgets.push_back(std::move(widget));
    // The argument is empty after the move, so the reference comes from the list; it holds until
    // the widget is destroyed, even if the list grows.
    return *widgets.back();
}

}  // namespace kesh
