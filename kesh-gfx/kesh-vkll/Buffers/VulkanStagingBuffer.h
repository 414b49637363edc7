#pragma once

#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class VulkanLogicalDevice;

enum class TransferDirection : uint32_t {
    // Host to device: the staging-buffer pool.
    Upload = 0,
    // Device to host: image dumps.
    Readback = 1,
};

// A buffer in host-cached memory, mapped for its whole life, for copies to the device or
// back from it. Its owner guards it.
class VulkanStagingBuffer {
public:
    // At least nonCoherentAtomSize bytes, whatever the size asked for; GetSize reports the
    // size asked for. A read-back prefers coherent memory. Empty, after one error line, when
    // the size exceeds the device's allocation limit or the buffer or its memory can't be
    // made.
    static std::unique_ptr<VulkanStagingBuffer> Create(VulkanLogicalDevice const& device, uint64_t size,
                                                       TransferDirection direction);

    ~VulkanStagingBuffer();
    VulkanStagingBuffer(VulkanStagingBuffer const&) = delete;
    VulkanStagingBuffer& operator=(VulkanStagingBuffer const&) = delete;

    // Usable as transfer source and destination. False, after "Failed creating new staging
    // buffer, error: <result>", on failure.
    bool CreateBufferBindAndMapNewMemory(uint64_t bufferSize);

    vk::Buffer GetBuffer() const { return buffer; }
    // As asked for; the buffer can be larger.
    uint64_t GetSize() const { return size; }
    uint64_t GetBufferSize() const { return bufferSize; }
    TransferDirection GetDirection() const { return direction; }
    void* GetMappedData() const { return allocation.mappedData; }
    VulkanMemoryRecord const& GetMemory() const { return memory; }
    VulkanMemoryAllocation const& GetAllocation() const { return allocation; }

private:
    VulkanStagingBuffer(VulkanLogicalDevice const& owner, uint64_t bytes, TransferDirection way)
        : device(owner), size(bytes), direction(way) {}

    VulkanLogicalDevice const& device;
    uint64_t size;
    TransferDirection direction;
    uint64_t bufferSize = 0;
    vk::Buffer buffer;
    VulkanMemoryRecord memory;
    VulkanMemoryAllocation allocation;
};

}  // namespace kesh
