#pragma once

#include <cstdint>
#include <span>

namespace kesh {

struct VulkanPhysicalDevice;

// Whether data read from a pipeline-cache file may be handed to the driver.
enum class PipelineCacheCheck : uint8_t {
    Usable,
    // Shorter than its header, or a header that isn't Vulkan's version one.
    Damaged,
    // Written for another vendor, device or driver build.
    ForeignDevice,
};

// Checks the header Vulkan puts in front of cache data: its size (at least 32 bytes and no
// more than the data), header version one, and the device's vendor ID, device ID and
// pipeline-cache UUID. Reads the data only. Any thread.
PipelineCacheCheck CheckPipelineCacheData(std::span<uint8_t const> data, VulkanPhysicalDevice const& device);

}  // namespace kesh
