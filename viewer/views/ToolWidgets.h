#pragma once

#include "viewer/state/AppState.h"

namespace kesh {

class WidgetView;

// Appends the widgets of the select, pan and zoom tools to the view: select picks a box (or a
// point with `pointSelect`) and zooms on the wheel, pan drags with the left button, zoom also
// zooms by dragging; every tool pans with the middle button. Other tools get none here.
void AddToolWidgets(WidgetView& view, WidgetMode mode, bool pointSelect);

}  // namespace kesh
