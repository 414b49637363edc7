#pragma once

namespace kesh {

// A manager that owns GPU objects and takes them back once no handle but its own key is
// left. Both passes lock inside, so the render thread and the main thread may run them at
// once. A bin is never destroyed through this interface.
class GarbageBin {
public:
    // The cheap pass, run every frame: moves every resource whose count has fallen to 1 from
    // the live table to a reuse list, or frees it.
    virtual void RecycleGarbage() = 0;
    // The second half of the memory reclamation step: frees what is kept for reuse.
    virtual void CollectGarbage() = 0;

protected:
    GarbageBin() = default;
    GarbageBin(GarbageBin const&) = default;
    GarbageBin& operator=(GarbageBin const&) = default;
    ~GarbageBin() = default;
};

}  // namespace kesh
