#pragma once

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkengine/Frame/StreamedRegion.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkll/Device/PerThreadCommandPool.h"
#include "kesh-gfx/kesh-vkll/Pipelines/PerThreadDescriptorPoolPool.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanDescriptorPool.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class BufferManager;
class GroundsKeeper;
class PipelineManager;
class VulkanCommandBuffer;
class VulkanFramebuffer;
class VulkanLogicalDevice;
struct FramebufferLayout;

// Everything that lives for exactly one frame: command buffers for the graphics and transfer
// queue families, framebuffers, descriptor sets, and regions of host-visible buffer memory
// that drawing code fills with vertices, indices, uniforms and storage data. Each frame owns
// one. Nothing is freed one by one: Recycle, once the frame's GPU work has finished, gives
// back everything handed out since the last Recycle at once; the objects stay valid until then.
//
// Regions are cut from 1 MiB pages of the buffer manager's software buffers by moving an end
// offset; a region above 1 MiB gets a buffer of its own. Only the newest page is cut from, so
// the rest of a page is left unused once a request doesn't fit. Recycle keeps the pages the
// frame cut from, handles and all, for the next frame to cut from again, so that a steady
// frame makes no buffer and no allocation for its regions; it lets a page go once a whole
// frame went by without it, and every dedicated buffer at once.
//
// The Create and Allocate operations may run on several threads recording one frame at once:
// command pools and descriptor pools are per thread, one lock guards the object lists and
// another the pages (held while a new page is made, so it comes before the buffer manager's
// lock). Recycle and the destructor run while no other thread uses the allocator.
class TransientAllocator {
public:
    static constexpr uint64_t kPageSize = 1024 * 1024;

    // The device limits that region offsets are aligned to; powers of two.
    struct Limits {
        static Limits FromDevice(VulkanLogicalDevice const& device);

        uint64_t nonCoherentAtomSize = 1;
        uint64_t minUniformBufferOffsetAlignment = 1;
        uint64_t minStorageBufferOffsetAlignment = 1;
    };

    // The descriptor counts of every descriptor pool; acceleration structures only when the
    // device was opened asking for "VK_KHR_acceleration_structure".
    static VulkanDescriptorSet::Sizes GetDescriptorPoolSizes(VulkanLogicalDevice const& device);

    // With the device's limits.
    TransientAllocator(VulkanLogicalDevice const& device, BufferManager& bufferManager,
                       PipelineManager& pipelineManager, GroundsKeeper& groundsKeeper);
    TransientAllocator(VulkanLogicalDevice const& device, BufferManager& bufferManager,
                       PipelineManager& pipelineManager, GroundsKeeper& groundsKeeper, Limits const& limits);
    // Lets the pages go and destroys every object and pool. The frame's GPU work must be done.
    ~TransientAllocator();
    TransientAllocator(TransientAllocator const&) = delete;
    TransientAllocator& operator=(TransientAllocator const&) = delete;

    // A command buffer from the calling thread's pool of the family, owned by the allocator.
    // Null without a message when the device has no such family; null after a warning and a
    // retry behind the memory reclamation step when it can't be made.
    VulkanCommandBuffer* CreateGraphicsCommandBuffer(bool primary);
    VulkanCommandBuffer* CreateTransferCommandBuffer(bool primary);
    // A new framebuffer (never cached) for the pipeline manager's render pass of the layout.
    // Null without a message when there is no render pass, and with the retry as above.
    VulkanFramebuffer* CreateFramebuffer(FramebufferLayout const& layout);
    // A set from the calling thread's descriptor pools, with the retry as above.
    VulkanDescriptorSet* CreateDescriptorSet(VulkanDescriptorSet::CreateInfo const& info);

    // Regions aligned to the atom size, uniform and storage regions also to their offset
    // alignments. The empty region when the buffer manager has no buffer to give; the
    // allocator logs nothing itself and its pages are unchanged then.
    StreamedVertices AllocateVertexRegion(uint64_t size) { return Allocate<StreamedVertices>(size, atomAlignment); }
    StreamedIndices AllocateIndexRegion(uint64_t size) { return Allocate<StreamedIndices>(size, atomAlignment); }
    StreamedUniforms AllocateUniformRegion(uint64_t size) { return Allocate<StreamedUniforms>(size, uniformAlignment); }
    StreamedStorage AllocateStorageRegion(uint64_t size) { return Allocate<StreamedStorage>(size, storageAlignment); }
    // The worker of the four above for any power-of-two alignment: on success sets the three
    // out-parameters and returns true; false leaves them as they were.
    bool AllocateStreamingRegion(uint64_t size, uint64_t alignment, SoftHandle& handle, uint64_t& offset,
                                 void*& mappedData);

    // Keeps the pages cut from since the last Recycle for the next frame, lets the others and
    // every dedicated buffer go, deletes the descriptor sets and resets the descriptor pools,
    // destroys the framebuffers, frees the command buffers and resets the command pools. The
    // pools stay for the next frame.
    void Recycle();

    // What the allocator holds for the current frame.
    struct HeldObjects {
        uint64_t pages = 0;  // pages cut from and dedicated buffers
        uint64_t sparePages = 0;  // pages kept from the last frame, not cut from yet
        uint64_t commandBuffers = 0;
        uint64_t framebuffers = 0;
        uint64_t descriptorSets = 0;
    };
    HeldObjects GetHeldObjects() const;

private:
    struct StreamingPage {
        SoftHandle handle;
        uint8_t* mappedBase = nullptr;
        // The end of the last region cut from it.
        uint64_t used = 0;
    };

    template <typename Region>
    Region Allocate(uint64_t size, uint64_t alignment);
    // A software buffer of `size` bytes as a page, with its used bytes set; empty when the
    // buffer manager gives none.
    std::optional<StreamingPage> CreatePage(uint64_t size, uint64_t used);
    VulkanCommandBuffer* CreateCommandBuffer(PerThreadCommandPool* pools, bool primary);
    // The dedicated buffers and the objects, newest first: all but the pages and the pools.
    void ReleaseFrameObjects();

    VulkanLogicalDevice const& device;
    BufferManager& bufferManager;
    PipelineManager& pipelineManager;
    GroundsKeeper& groundsKeeper;
    uint64_t atomAlignment;
    uint64_t uniformAlignment;
    uint64_t storageAlignment;
    // Compute command buffers are never handed out, so there are no compute pools.
    std::optional<PerThreadCommandPool> graphicsCommandPools;
    std::optional<PerThreadCommandPool> transferCommandPools;
    PerThreadDescriptorPoolPool descriptorPools;

    CriticalSection objectsLock;
    std::vector<std::unique_ptr<VulkanFramebuffer>> framebuffers;
    std::vector<std::unique_ptr<VulkanCommandBuffer>> commandBuffers;
    std::vector<std::unique_ptr<VulkanDescriptorSet>> descriptorSets;

    CriticalSection pagesLock;
    // In the order they are cut from: the first `pagesInUse` this frame, the one before them
    // the page being cut from; the others kept from the last frame.
    std::vector<StreamingPage> pages;
    size_t pagesInUse = 0;
    std::vector<StreamingPage> dedicatedBuffers;
};

}  // namespace kesh
