/*
 * Compares the header at the front of stored pipeline-cache data with the running device. Size and
 * version come first, because the IDs and the UUID mean nothing until the bytes are known to hold
 * a version one header.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineCacheHeader.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <cstring>

namespace kesh {

namespace {

// Vulkan's pipeline-cache header, version one, in the byte order of the machine that wrote it.
struct CacheHeader {
    uint32_t headerSize;
    uint32_t headerVersion;
    uint32_t vendorID;
    uint32_t deviceID;
    uint8_t pipelineCacheUUID[VK_UUID_SIZE];
};
static_assert(sizeof(CacheHeader) == 32, "Vulkan's pipeline-cache header");

}  // namespace

PipelineCacheCheck CheckPipelineCacheData(std::span<uint8_t const> data, VulkanPhysicalDevice const& device) {
    if (data.size() < sizeof(CacheHeader))
        return PipelineCacheCheck::Damaged;
    CacheHeader header;
    // Copied out because the bytes may not be aligned for uint32_t; the size check above keeps the
    // read inside the data.
    std::memcpy(&header, data.data(), sizeof(header));
    // With 32 bytes of data, a stated size of 40 is refused, as is one of 16.
    if (header.headerSize < sizeof(CacheHeader) || header.headerSize > data.size() ||
        header.headerVersion != static_cast<uint32_t>(vk::PipelineCacheHeaderVersion::eOne))
        return PipelineCacheCheck::Damaged;
    vk::PhysicalDeviceProperties const& properties = device.properties.properties;
    if (header.vendorID != properties.vendorID || header.deviceID != properties.deviceID ||
        std::memcmp(header.pipelineCacheUUID, properties.pipelineCacheUUID.data(), VK_UUID_SIZE) != 0)
        return PipelineCacheCheck::ForeignDevice;
    return PipelineCacheCheck::Usable;
}

}  // namespace kesh
