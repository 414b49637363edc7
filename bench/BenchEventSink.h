#pragma once

#include "viewer/state/EventSink.h"

#include <memory>

namespace kesh::bench {

// A sink that deletes whatever a component posts: the application's part in a benchmark.
class DroppingSink : public EventSink {
public:
    void EventProduced(std::unique_ptr<UIEvent>) override {}
    void ActionProduced(std::unique_ptr<Action>) override {}
};

}  // namespace kesh::bench
