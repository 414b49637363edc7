#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"

namespace kesh {

Frame::Frame(GfxManagers managers, VulkanLogicalDevice const& logicalDevice, GfxTaskProcessor& taskProcessor)
    : transientAllocator(logicalDevice, *managers.bufferManager, *managers.pipelineManager, *managers.groundsKeeper),
      frameGraph(logicalDevice, *this, managers, taskProcessor) {
    blackboard.Set(&transientAllocator);
}

void Frame::WaitAndRecycle() {
    frameGraph.WaitAndRecycle();
    blackboard.Clear();
    blackboard.Set(&transientAllocator);
    transientAllocator.Recycle();
}

}  // namespace kesh
