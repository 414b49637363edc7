/*
 * Appends a tool's widgets to the view. Every tool handled here can zoom on the wheel at the same
 * 0.2 rate and pan with the middle button, so switching tools keeps both.
 */
#include "viewer/views/ToolWidgets.h"

#include "kesh-gui/UITheme.h"
#include "viewer/views/ThemeColor.h"
#include "viewer/views/WidgetBoxSelect.h"
#include "viewer/views/WidgetPan.h"
#include "viewer/views/WidgetView.h"
#include "viewer/views/WidgetZoom.h"

#include <memory>

namespace kesh {

void AddToolWidgets(WidgetView& view, WidgetMode mode, bool pointSelect) {
    switch (mode) {
    case WidgetMode::Select:
        // The left button belongs to the box selection here, so the zoom's drag rate is 0 and
        // panning is left to the middle button.
        view.AddWidget(std::make_unique<WidgetBoxSelect>(view, ThemeColorToVector(UITheme::Instance().primaryColor),
                                                         pointSelect));
        view.AddWidget(std::make_unique<WidgetZoom>(view, 0.2f, 0.0f));
        view.AddWidget(std::make_unique<WidgetPan>(view, MouseKey::Middle));
        return;
    case WidgetMode::Pan:
        view.AddWidget(std::make_unique<WidgetZoom>(view, 0.2f, 0.0f));
        view.AddWidget(std::make_unique<WidgetPan>(view, MouseKey::Left));
        view.AddWidget(std::make_unique<WidgetPan>(view, MouseKey::Middle));
        return;
    case WidgetMode::Zoom:
        // The non-zero last argument turns on zooming by dragging, which the other tools leave at
        // 0.
        view.AddWidget(std::make_unique<WidgetZoom>(view, 0.2f, 0.02f));
        view.AddWidget(std::make_unique<WidgetPan>(view, MouseKey::Middle));
        return;
    case WidgetMode::Measure:
        return;
    }
}

}  // namespace kesh
