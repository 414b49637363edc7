#pragma once

#include "viewer/state/Action.h"
#include "viewer/state/UIEvent.h"

#include <memory>

namespace kesh {

// Where views, panels, the command line and the REST server post what the user did. The
// application's sink queues every UI event under a lock and handles it on the main
// thread; it hands every action to the state controller of the open session, which applies
// it on its own thread, and deletes it unapplied when no session is open. A panel posts to
// the nearest enclosing sink (the main window), which forwards both with ownership to the
// application's. Any thread may post. The receiver owns what it is given.
class EventSink {
public:
    virtual ~EventSink() = default;

    virtual void EventProduced(std::unique_ptr<UIEvent> event) = 0;
    virtual void ActionProduced(std::unique_ptr<Action> action) = 0;
};

}  // namespace kesh
