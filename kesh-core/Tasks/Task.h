#pragma once

namespace kesh {

// A piece of work that the task pool's workers run.
class Task {
public:
    virtual ~Task() = default;
    // Runs the task; a pooled task also disposes of itself.
    virtual void Execute() = 0;
};

}  // namespace kesh
