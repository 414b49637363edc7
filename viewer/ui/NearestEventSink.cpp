/*
 * Climbs the component tree to find the sink for a panel's actions, so the panel needs no
 * reference to it.
 */
#include "viewer/ui/NearestEventSink.h"

#include "viewer/state/EventSink.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <utility>

namespace kesh {

EventSink* FindNearestEventSink(juce::Component const& component) {
    // Starts at the parent, so a component that is itself a sink never finds itself.
    for (juce::Component* parent = component.getParentComponent(); parent != nullptr;
         parent = parent->getParentComponent()) {
        if (auto* sink = dynamic_cast<EventSink*>(parent))
            return sink;
    }
    return nullptr;
}

void PostToNearestSink(juce::Component const& component, std::unique_ptr<Action> action) {
    if (EventSink* sink = FindNearestEventSink(component))
        sink->ActionProduced(std::move(action));
}

}  // namespace kesh
