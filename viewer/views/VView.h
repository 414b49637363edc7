#pragma once

#include "viewer/state/AppState.h"
#include "viewer/views/WidgetView.h"

namespace kesh {

class EventSink;

// A view of the application: posts its actions to the application's sink and draws from its
// own copy of the newest AppState. Cleared to the theme's Layer0 unless the view says
// otherwise. The render thread only.
class VView : public WidgetView {
public:
    explicit VView(EventSink& eventSink);

    // Keeps a copy of the state; the copy shares the unchanged sub-states.
    virtual void SetAppState(AppState const& newState);

    AppState const& GetAppState() const { return state; }
    // The last frame drawn shows something that moves by itself (a progress spinner), so the
    // next one differs though nothing else changed.
    virtual bool IsAnimating() const { return false; }

protected:
    EventSink& sink;
    AppState state;
};

}  // namespace kesh
