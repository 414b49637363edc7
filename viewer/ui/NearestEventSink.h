#pragma once

#include <memory>

namespace juce {
class Component;
}  // namespace juce

namespace kesh {

class Action;
class EventSink;

// The closest enclosing component of `component` that is an EventSink; null when there is
// none (a panel not yet inside the main window).
EventSink* FindNearestEventSink(juce::Component const& component);

// Posts the action to the nearest enclosing sink; without one it is dropped.
void PostToNearestSink(juce::Component const& component, std::unique_ptr<Action> action);

}  // namespace kesh
