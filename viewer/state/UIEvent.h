#pragma once

namespace kesh {

// Something the user asked for that the application itself handles (open a session, save,
// quit, ...), as opposed to an Action on the state. Each kind of event is a small class
// of plain values (texts, flags, records, addresses), nested in the component that posts
// it, and never refers into a window. Posted as a unique pointer through
// EventSink::EventProduced; the receiver owns it.
class UIEvent {
public:
    virtual ~UIEvent() = default;
};

}  // namespace kesh
