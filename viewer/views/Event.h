#pragma once

namespace kesh {

// The root of every event exchanged on the render side: the widget events a widget reports
// to its view, and the input events of the input queue. Carries nothing; a receiver finds
// the concrete type with a dynamic cast.
class Event {
public:
    virtual ~Event() = default;
};

}  // namespace kesh
