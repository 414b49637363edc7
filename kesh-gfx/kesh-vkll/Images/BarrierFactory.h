#pragma once

#include <vulkan/vulkan.hpp>

namespace kesh {

class VulkanImage;

// Turns a layout transition of a whole image into one synchronization2 barrier with the
// stages and accesses the renderer uses for that pair of layouts. A transition outside the
// known set is not refused: each side that isn't known logs "Unknown layout transition
// requested. From <old> to <new> for reading|writing. Using conservative synchronization."
// and waits on all commands with no access. No ownership transfer. No state; any thread.
class BarrierFactory {
public:
    // For an image the next pass reads in `newLayout` (ShaderReadOnlyOptimal, read by
    // `readStages`, or TransferSrcOptimal).
    static vk::ImageMemoryBarrier2 CreateReadBarrier(VulkanImage const& image, vk::ImageLayout oldLayout,
                                                     vk::ImageLayout newLayout,
                                                     vk::Flags<vk::PipelineStageFlagBits2> readStages);
    // For an image the next pass writes in `newLayout` (General, a colour or a depth
    // attachment) from `stages`; `readAccess` asks for the layout's read access instead of
    // its write access.
    static vk::ImageMemoryBarrier2 CreateWriteBarrier(VulkanImage const& image, vk::ImageLayout oldLayout,
                                                      vk::ImageLayout newLayout,
                                                      vk::Flags<vk::PipelineStageFlagBits2> stages, bool readAccess);
};

}  // namespace kesh
