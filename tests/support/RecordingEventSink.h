#pragma once

#include "viewer/state/EventSink.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kesh::test {

// An EventSink that keeps everything posted to it, in posting order, for a test to read
// back: the seam between a component and the application. Any thread may post; read the
// lists once the posting threads are done.
class RecordingEventSink : public EventSink {
public:
    void EventProduced(std::unique_ptr<UIEvent> event) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    void ActionProduced(std::unique_ptr<Action> action) override {
        std::lock_guard lock(mutex);
        actions.push_back(std::move(action));
    }

    std::vector<std::unique_ptr<UIEvent>> const& GetEvents() const { return events; }
    std::vector<std::unique_ptr<Action>> const& GetActions() const { return actions; }

    // The posted events (actions) of one type, in posting order.
    template <typename T>
    std::vector<T const*> EventsOfType() const {
        return OfType<T>(events);
    }
    template <typename T>
    std::vector<T const*> ActionsOfType() const {
        return OfType<T>(actions);
    }

    void Clear() {
        std::lock_guard lock(mutex);
        events.clear();
        actions.clear();
    }

private:
    template <typename T, typename Base>
    std::vector<T const*> OfType(std::vector<std::unique_ptr<Base>> const& posted) const {
        std::lock_guard lock(mutex);
        std::vector<T const*> found;
        for (std::unique_ptr<Base> const& item : posted) {
            if (auto const* typed = dynamic_cast<T const*>(item.get()))
                found.push_back(typed);
        }
        return found;
    }

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<UIEvent>> events;
    std::vector<std::unique_ptr<Action>> actions;
};

}  // namespace kesh::test
