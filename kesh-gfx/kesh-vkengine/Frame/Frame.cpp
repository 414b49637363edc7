/*
 * Ties a frame's allocator, Blackboard and graph together: the constructor publishes the allocator
 * on the Blackboard, and recycling restores that same state.
 */
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"

#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"

namespace kesh {

Frame::Frame(GfxManagers managers, VulkanLogicalDevice const& logicalDevice, GfxTaskProcessor& taskProcessor)
    : transientAllocator(std::make_unique<TransientAllocator>(logicalDevice, *managers.bufferManager,
                                                              *managers.pipelineManager, *managers.groundsKeeper)),
      frameGraph(logicalDevice, *this, managers, taskProcessor) {
    blackboard.Set(transientAllocator.get());
}

// The members go in reverse order: the graph, the Blackboard, then the allocator.
Frame::~Frame() = default;

void Frame::WaitAndRecycle() {
    // The graph goes first because it waits on the fence; until then the GPU may still be using
    // the allocator's memory.
    frameGraph.WaitAndRecycle();
    blackboard.Clear();
    blackboard.Set(transientAllocator.get());
    transientAllocator->Recycle();
}

}  // namespace kesh
