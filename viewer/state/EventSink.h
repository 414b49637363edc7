#pragma once

#include "viewer/state/Action.h"

#include <memory>

namespace kesh {

// Where views, panels and the REST server post what the user did. The application's sink
// hands every action to the state controller of the open session, which applies it on its
// own thread, and deletes it unapplied when no session is open; the main window's sink
// forwards to the application's. Any thread may post.
class EventSink {
public:
    virtual ~EventSink() = default;

    virtual void ActionProduced(std::unique_ptr<Action> action) = 0;
};

}  // namespace kesh
