/*
 * Sets the clear colour shared by the application's views, which a derived constructor can still
 * replace afterwards.
 */
#include "viewer/views/VView.h"

#include "kesh-gui/UITheme.h"
#include "viewer/views/ThemeColor.h"

namespace kesh {

VView::VView(EventSink& eventSink) : sink(eventSink) {
    SetClearColor(ThemeColorToVector(UITheme::Instance().layerColors[0], 1.0f));
}

void VView::SetAppState(AppState const& newState) { state = newState; }

}  // namespace kesh
