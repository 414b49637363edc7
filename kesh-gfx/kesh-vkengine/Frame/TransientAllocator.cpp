/*
 * Hands out the objects and buffer memory that one frame needs and takes them all back together.
 * Create calls build an object outside the lock, through the GroundsKeeper's retry, then store it
 * in a list under `objectsLock` and return a bare pointer. Allocate cuts regions from the current
 * page under `pagesLock`, or makes a dedicated buffer for a large request. Recycle empties the
 * lists before it resets the pools the objects came from, and it rewinds the pages for the next
 * frame; it takes no lock, so the frame's recording and GPU work must be over.
 */
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace kesh {

namespace {

// Rounds up by adding alignment - 1 and masking off the low bits, which works only for powers of
// two. With alignment 256, 300 becomes 555 and is masked to 512, while 512 stays 512. An alignment
// of 0 would mask everything away, and a value near the top of the 64-bit range would wrap.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// 0 means no alignment; anything else must be a power of two, as the device's limits are.
uint64_t CheckAlignment(uint64_t alignment) {
    alignment = std::max<uint64_t>(alignment, 1);
    // The assert disappears in builds with NDEBUG, so the power-of-two rule remains the caller's
    // to keep.
    assert(std::has_single_bit(alignment) && "region alignments are powers of two");
    return alignment;
}

// Null when the device reports no index for the family or the index lies past the opened families;
// the constructor then leaves that family's pools unset.
VulkanQueueFamily const* FindOpenedFamily(VulkanLogicalDevice const& device, std::optional<size_t> index) {
    if (!index.has_value() || *index >= device.queueFamilies.size())
        return nullptr;
    return device.queueFamilies[*index].get();
}

bool ListsExtension(std::vector<String> const& names, char const* name) {
    // Compares the text exactly, case included, not the pointers.
    return std::any_of(names.begin(), names.end(), [&](String const& listed) { return listed.GetStdString() == name; });
}

// Popping from the back fixes the order of destruction as the reverse of creation, an order that
// clearing a vector doesn't promise.
template <typename T>
void DeleteNewestFirst(std::vector<std::unique_ptr<T>>& objects) {
    while (!objects.empty())
        objects.pop_back();
}

}  // namespace

TransientAllocator::Limits TransientAllocator::Limits::FromDevice(VulkanLogicalDevice const& device) {
    vk::PhysicalDeviceLimits const& limits = device.physicalDevice->properties.properties.limits;
    // Filled by position: atom size, uniform, storage. All three are 64-bit integers, so a swapped
    // pair would still compile.
    return {limits.nonCoherentAtomSize, limits.minUniformBufferOffsetAlignment, limits.minStorageBufferOffsetAlignment};
}

VulkanDescriptorSet::Sizes TransientAllocator::GetDescriptorPoolSizes(VulkanLogicalDevice const& device) {
    char const* const accelerationStructures = "VK_KHR_acceleration_structure";
    VulkanDeviceRequirements const& requirements = device.requirements;
    // An extension that is only desired counts as well as a required one.
    bool const rayTracing = ListsExtension(requirements.requiredExtensions, accelerationStructures) ||
                            ListsExtension(requirements.desiredExtensions, accelerationStructures);
    VulkanDescriptorSet::Sizes sizes;
    sizes.sampler = 1024;
    sizes.combinedImageSampler = 1024;
    sizes.sampledImage = 2048;
    sizes.storageImage = 256;
    sizes.uniformBuffer = 256;
    sizes.storageBuffer = 64;
    sizes.accelerationStructure = rayTracing ? 256 : 0;
    return sizes;
}

TransientAllocator::TransientAllocator(VulkanLogicalDevice const& logicalDevice, BufferManager& buffers,
                                       PipelineManager& pipelines, GroundsKeeper& keeper)
    : TransientAllocator(logicalDevice, buffers, pipelines, keeper, Limits::FromDevice(logicalDevice)) {}

// Taking the larger of two powers of two gives a multiple of both: an atom size of 64 with a
// uniform alignment of 256 gives 256, and an atom size of 64 with a storage alignment of 16 gives
// 64. Starting regions on atom boundaries matters because Vulkan flushes and invalidates
// non-coherent memory in whole atoms.
TransientAllocator::TransientAllocator(VulkanLogicalDevice const& logicalDevice, BufferManager& buffers,
                                       PipelineManager& pipelines, GroundsKeeper& keeper, Limits const& limits)
    : device(logicalDevice),
      bufferManager(buffers),
      pipelineManager(pipelines),
      groundsKeeper(keeper),
      atomAlignment(CheckAlignment(limits.nonCoherentAtomSize)),
      uniformAlignment(CheckAlignment(std::max(limits.minUniformBufferOffsetAlignment, limits.nonCoherentAtomSize))),
      storageAlignment(CheckAlignment(std::max(limits.minStorageBufferOffsetAlignment, limits.nonCoherentAtomSize))),
      descriptorPools(logicalDevice, GetDescriptorPoolSizes(logicalDevice), false) {
    if (VulkanQueueFamily const* family = FindOpenedFamily(device, device.physicalDevice->graphicsQueueFamily))
        graphicsCommandPools.emplace(device, *family, false);
    if (VulkanQueueFamily const* family = FindOpenedFamily(device, device.physicalDevice->transferQueueFamily))
        transferCommandPools.emplace(device, *family, false);
}

TransientAllocator::~TransientAllocator() {
    // Sets and command buffers must go while the pools they were made from still exist, so the
    // pools are destroyed last.
    ReleaseFrameObjects();
    while (!pages.empty())
        pages.pop_back();
    descriptorPools.DestroyPools();
    transferCommandPools.reset();
    graphicsCommandPools.reset();
}

VulkanCommandBuffer* TransientAllocator::CreateGraphicsCommandBuffer(bool primary) {
    return CreateCommandBuffer(graphicsCommandPools ? &*graphicsCommandPools : nullptr, primary);
}

VulkanCommandBuffer* TransientAllocator::CreateTransferCommandBuffer(bool primary) {
    return CreateCommandBuffer(transferCommandPools ? &*transferCommandPools : nullptr, primary);
}

// Null `pools` means the device has no such queue family. The pool is looked up inside the
// callable, on behalf of the thread that runs it, and a pool that can't be had counts as a failed
// attempt just like a failed creation.
VulkanCommandBuffer* TransientAllocator::CreateCommandBuffer(PerThreadCommandPool* pools, bool primary) {
    if (pools == nullptr)
        return nullptr;
    std::unique_ptr<VulkanCommandBuffer> created =
        groundsKeeper.CreateWithRetry([&]() -> std::unique_ptr<VulkanCommandBuffer> {
            VulkanCommandPool* pool = pools->GetPoolForThisThread();
            if (pool == nullptr)
                return nullptr;
            return VulkanCommandBuffer::Create(*pool, primary);
        });
    if (created == nullptr)
        return nullptr;
    ScopedLock const locked(objectsLock);
    commandBuffers.push_back(std::move(created));
    // Read while the lock is still held, since another thread could append right afterwards. The
    // returned pointer stays good when the list grows, because only the owning pointers move and
    // not the command buffer itself.
    return commandBuffers.back().get();
}

VulkanFramebuffer* TransientAllocator::CreateFramebuffer(FramebufferLayout const& layout) {
    // Looked up before the retry: without a render pass another attempt at the framebuffer would
    // be pointless.
    VulkanRenderPass* renderPass = pipelineManager.FindOrCreatePass(layout.renderPassLayout);
    if (renderPass == nullptr)
        return nullptr;
    std::unique_ptr<VulkanFramebuffer> created =
        groundsKeeper.CreateWithRetry([&] { return VulkanFramebuffer::Create(device, *renderPass, layout); });
    if (created == nullptr)
        return nullptr;
    ScopedLock const locked(objectsLock);
    framebuffers.push_back(std::move(created));
    return framebuffers.back().get();
}

VulkanDescriptorSet* TransientAllocator::CreateDescriptorSet(VulkanDescriptorSet::CreateInfo const& info) {
    std::unique_ptr<VulkanDescriptorSet> created =
        groundsKeeper.CreateWithRetry([&] { return descriptorPools.CreateSetForThisThread(info); });
    if (created == nullptr)
        return nullptr;
    ScopedLock const locked(objectsLock);
    descriptorSets.push_back(std::move(created));
    return descriptorSets.back().get();
}

// `used` is 0 for a page to cut from and the full size for a dedicated buffer. The host address is
// looked up once and stored, so cutting a region later needs no call to the buffer manager.
std::optional<TransientAllocator::StreamingPage> TransientAllocator::CreatePage(uint64_t size, uint64_t used) {
    SoftHandle handle = bufferManager.CreateSoftwareBuffer(size);
    if (!handle.IsValid())
        return std::nullopt;
    VulkanSoftwareBuffer const* buffer = bufferManager.FindBufferForHandle(handle);
    if (buffer == nullptr)
        return std::nullopt;
    auto* base = static_cast<uint8_t*>(buffer->GetMappedData());
    return StreamingPage{std::move(handle), base, used};
}

// Moves the end offset of the newest page. With 1000 bytes used and an alignment of 256, a request
// for 512 bytes gets offset 1024 and leaves 1536 used. Padding is added only in front of a region,
// so the end of one region may be unaligned until the next is cut.
template <typename Region>
Region TransientAllocator::Allocate(uint64_t size, uint64_t alignment) {
    // A request of exactly `kPageSize` still takes the shared path, where it fits only a page with
    // nothing cut from it.
    if (size > kPageSize) [[unlikely]] {
        // A buffer of its own, made before the lock is taken; it is full from the start.
        std::optional<StreamingPage> dedicated = CreatePage(size, size);
        if (!dedicated.has_value())
            return Region{};
        // The region copies the handle before the page is moved into the list. Offset 0 satisfies
        // every alignment, which is why `alignment` plays no part here.
        Region region{dedicated->handle, 0, size, dedicated->mappedBase};
        ScopedLock const locked(pagesLock);
        dedicatedBuffers.push_back(std::move(*dedicated));
        return region;
    }

    ScopedLock const locked(pagesLock);
    // The check for no pages in use comes first, because the index below it would otherwise wrap.
    // The aligned offset is tested rather than the bare end, as padding alone can push a request
    // past the page.
    if (pagesInUse == 0 || AlignUp(pages[pagesInUse - 1].used, alignment) + size > pages[pagesInUse - 1].handle.size)
        [[unlikely]] {
        // The next page kept from the last frame, else a new one.
        if (pagesInUse == pages.size()) {
            std::optional<StreamingPage> page = CreatePage(kPageSize, 0);
            if (!page.has_value())
                return Region{};
            pages.push_back(std::move(*page));
        }
        // Counted only once the page exists, so a failed creation leaves the bookkeeping as it
        // was. No second fit check is needed: the page is empty and the size is at most
        // `kPageSize`.
        ++pagesInUse;
    }
    StreamingPage& page = pages[pagesInUse - 1];
    uint64_t const offset = AlignUp(page.used, alignment);
    page.used = offset + size;
    return Region{page.handle, offset, size, page.mappedBase + offset};
}

// The template's body is visible only in this file while the header's inline functions call it
// from others, so each region type needs its instantiation here. A new type needs a line of its
// own.
template StreamedVertices TransientAllocator::Allocate<StreamedVertices>(uint64_t, uint64_t);
template StreamedIndices TransientAllocator::Allocate<StreamedIndices>(uint64_t, uint64_t);
template StreamedUniforms TransientAllocator::Allocate<StreamedUniforms>(uint64_t, uint64_t);
template StreamedStorage TransientAllocator::Allocate<StreamedStorage>(uint64_t, uint64_t);

bool TransientAllocator::AllocateStreamingRegion(uint64_t size, uint64_t alignment, SoftHandle& handle,
                                                 uint64_t& offset, void*& mappedData) {
    // The vertex type is just a carrier for the result; the kind has no effect on how memory is
    // cut. An alignment of 0 is turned into 1 first.
    StreamedVertices region = Allocate<StreamedVertices>(size, CheckAlignment(alignment));
    if (region.IsEmpty())
        return false;
    handle = region.handle;
    offset = region.offset;
    mappedData = region.mappedData;
    return true;
}

// With five pages held and three cut from, two are dropped and three are kept. If the next frame
// needs only one, its Recycle drops the other two, and a frame without shared regions drops them
// all.
void TransientAllocator::Recycle() {
    // The pages this frame cut from stay for the next, emptied; those it left alone go.
    while (pages.size() > pagesInUse)
        pages.pop_back();
    for (StreamingPage& page : pages)
        page.used = 0;
    pagesInUse = 0;
    ReleaseFrameObjects();
    // Runs after the sets have been deleted, and likewise the command pools are reset after their
    // command buffers are gone, so no wrapper is left holding something its pool has taken back.
    descriptorPools.ResetAll();
    if (graphicsCommandPools)
        graphicsCommandPools->ResetAllPools();
    if (transferCommandPools)
        transferCommandPools->ResetAllPools();
}

// Command buffers go last, after the sets and framebuffers they may have recorded. Pages and pools
// are left to the callers, which treat them differently: Recycle keeps them, the destructor
// doesn't.
void TransientAllocator::ReleaseFrameObjects() {
    while (!dedicatedBuffers.empty())
        dedicatedBuffers.pop_back();
    DeleteNewestFirst(descriptorSets);
    DeleteNewestFirst(framebuffers);
    DeleteNewestFirst(commandBuffers);
}

TransientAllocator::HeldObjects TransientAllocator::GetHeldObjects() const {
    HeldObjects held;
    {
        // The inner scope releases this lock before `objectsLock` is taken, so the two are never
        // held together. While other threads are allocating, the page counts and object counts may
        // therefore come from slightly different moments.
        ScopedLock const locked(pagesLock);
        held.pages = pagesInUse + dedicatedBuffers.size();
        held.sparePages = pages.size() - pagesInUse;
    }
    ScopedLock const locked(objectsLock);
    held.commandBuffers = commandBuffers.size();
    held.framebuffers = framebuffers.size();
    held.descriptorSets = descriptorSets.size();
    return held;
}

}  // namespace kesh
