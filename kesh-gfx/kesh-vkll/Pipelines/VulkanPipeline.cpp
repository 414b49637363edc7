/*
 * Destroys the pipeline and its layout through the device's dispatch table, skipping whichever of
 * the two handles is null.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

VulkanPipeline::~VulkanPipeline() {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    if (pipeline)
        device.device.destroyPipeline(pipeline, nullptr, d);
    if (layout)
        device.device.destroyPipelineLayout(layout, nullptr, d);
}

}  // namespace kesh
