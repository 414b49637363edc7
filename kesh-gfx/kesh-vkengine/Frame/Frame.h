#pragma once

#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxManagers.h"

#include <memory>

namespace kesh {

class GfxTaskProcessor;
class TransientAllocator;
class VulkanLogicalDevice;

// What one frame in flight needs and reuses three frames later: its transient allocator, its
// Blackboard and its frame graph. Built once by the engine and reused, never rebuilt. The
// Blackboard always holds a pointer to the frame's allocator at index 0. The allocator sits
// on the heap so that the frame's users need not parse its header. Render thread.
class Frame {
public:
    // The managers' buffer manager, pipeline manager and grounds keeper must be set.
    Frame(GfxManagers managers, VulkanLogicalDevice const& device, GfxTaskProcessor& taskProcessor);
    // Destroys the graph, the Blackboard and the allocator, in that order, without waiting
    // for the GPU: the engine recycles a frame before it destroys it.
    ~Frame();
    Frame(Frame const&) = delete;
    Frame& operator=(Frame const&) = delete;

    // Waits for the frame's previous GPU work and lets go of all it held: the graph is emptied,
    // the Blackboard holds only the allocator pointer, and the allocator is recycled.
    void WaitAndRecycle();

    TransientAllocator& GetTransientAllocator() { return *transientAllocator; }
    Blackboard& GetBlackboard() { return blackboard; }
    FrameGraph& GetFrameGraph() { return frameGraph; }

private:
    std::unique_ptr<TransientAllocator> transientAllocator;
    Blackboard blackboard;
    FrameGraph frameGraph;
};

}  // namespace kesh
