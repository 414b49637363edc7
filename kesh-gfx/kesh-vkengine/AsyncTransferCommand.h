#pragma once

#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"
#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitQueue.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

class BufferManager;
class ImageManager;
class VulkanCommandBuffer;
class VulkanCommandPool;
class VulkanFence;
class VulkanHardwareBuffer;
class VulkanImage;
class VulkanLogicalDevice;
class VulkanQueueFamily;
class VulkanSemaphore;

// One upload in flight: the command buffers that copy staging memory into a vertex buffer
// or an image, the barriers that hand the result to the graphics family, the mip chain of
// an image, its submission and fence, and copies of every handle the recorded work touches
// until the work is done. Recorded on a pool of the transfer family (the transfer side) and,
// when the destination family differs, on a pool of that family too, joined by a semaphore;
// with one family a single command buffer does everything.
//
// Only the transfer manager makes, records, submits, waits for and destroys commands. The
// recording calls, Submit, ReleaseResources and destruction run with the locks of both pools
// held (transfer pool first); WaitForReady and IsReady may be called from several threads.
class AsyncTransferCommand {
public:
    enum class State : uint32_t { Recording = 0, Submitted = 1, BeingWaitedFor = 2, Ready = 3 };
    // Which of a command's command buffers records a barrier.
    enum class Side : uint8_t { Transfer, Destination };

    struct PlannedBufferBarrier {
        Side side;
        vk::BufferMemoryBarrier2 barrier;
    };
    struct PlannedImageBarrier {
        Side side;
        vk::ImageMemoryBarrier2 barrier;
    };
    // One blit of a mip chain: from `sourceLevel` at `source` size into the next level at
    // `destination` size.
    struct MipBlit {
        uint32_t sourceLevel;
        vk::Extent3D source;
        vk::Extent3D destination;
    };
    template <typename T>
    using BarrierList = boost::container::small_vector<T, 2>;

    // What is recorded where, as pure functions of the two family indices, so that the road of
    // two families can be checked on a device that has one.

    // The barrier that finishes a vertex copy: with one family one barrier in the transfer
    // command buffer, families ignored; with two, the release in the transfer command buffer
    // and the identical acquire in the destination command buffer.
    static BarrierList<PlannedBufferBarrier> PlanBufferBarriers(uint32_t transferFamily, uint32_t destinationFamily,
                                                                vk::Buffer buffer, uint64_t offset, uint64_t size);
    // The whole-image barrier after the copies into an image: none with one family when a mip
    // chain follows (the chain makes every transition), one to `finalLayout` with one family
    // otherwise; with two families an ownership transfer that keeps TRANSFER_DST_OPTIMAL when
    // a chain follows and goes to `finalLayout` otherwise, released and acquired as above.
    static BarrierList<PlannedImageBarrier> PlanImageBarriers(uint32_t transferFamily, uint32_t destinationFamily,
                                                              vk::Image image, vk::ImageAspectFlags aspect,
                                                              bool mipChainFollows, vk::ImageLayout finalLayout);
    // The side that blits a mip chain: the destination side when the families differ, since
    // blits need the graphics family.
    static Side GetMipChainSide(uint32_t transferFamily, uint32_t destinationFamily);
    // The blits of the format's mip chain, level 0 first; none for a format without a chain
    // or of one level. Each size halves per level, never below 1.
    static std::vector<MipBlit> PlanMipChain(ImageFormat const& format);
    // The extent copied into `level`: max(1, size >> level) in each dimension.
    static vk::Extent3D GetCopyExtent(ImageFormat const& format, uint32_t level);

    // A command in state recording with its command buffers begun, or null after one error
    // line. The caller holds both pools' locks.
    static std::unique_ptr<AsyncTransferCommand> Create(VulkanLogicalDevice const& device, ImageManager& imageManager,
                                                        BufferManager& bufferManager,
                                                        VulkanCommandPool const& transferPool,
                                                        VulkanCommandPool const& destinationPool,
                                                        VulkanQueueFamily& transferFamily,
                                                        VulkanQueueFamily& destinationFamily);

    // Waits for submitted work, then frees everything; the caller holds both pools' locks.
    ~AsyncTransferCommand();
    AsyncTransferCommand(AsyncTransferCommand const&) = delete;
    AsyncTransferCommand& operator=(AsyncTransferCommand const&) = delete;

    // The whole image from UNDEFINED to TRANSFER_DST_OPTIMAL (its contents are discarded).
    // False, after an error line, for an image the image manager does not know.
    bool PrepareImageForTransfer(ImageHandle const& image);
    // Flushes and copies `size` bytes of the staging region into the vertex buffer. False,
    // after an error line, when either buffer is unknown.
    bool CopyBufferToBuffer(StagingHandle const& source, VertexHandle const& destination, size_t sourceOffset,
                            size_t destinationOffset, size_t size);
    // Flushes the region (`source` describes it: its size and mapping) and copies it into
    // every layer of mip level `mipLevel`. False, after an error line, when the staging buffer
    // or the image is unknown, or the image was not prepared; nothing is recorded then.
    bool CopyBufferToImage(StagingHandle const& source, ImageHandle const& destination, size_t mipLevel,
                           size_t bufferOffset, uint32_t rowLength, uint32_t imageHeight);
    // False, after an error line, for an unknown buffer or one nothing was copied into.
    bool RecordBufferBarriers(VertexHandle const& vertices, size_t offset, size_t size);
    void RecordBufferBarriers(VulkanHardwareBuffer const& buffer, size_t offset, size_t size);
    // False, after an error line, for an unknown image or one nothing was copied into.
    bool RecordImageBarriers(ImageHandle const& image, bool mipChainFollows);
    void RecordImageBarriers(VulkanImage const& image, bool mipChainFollows, vk::ImageLayout finalLayout);
    // Blits every level from the one above, in every array layer, leaving all levels in
    // SHADER_READ_ONLY_OPTIMAL. False, after an error line, for an unknown image.
    bool GenerateMipChain(ImageHandle const& image);

    // Ends recording and submits: with one family through its submission thread, signalling
    // the fence; with two, the transfer side at once on this thread, signalling the
    // semaphore, and the destination side through its thread. False, after an error line,
    // leaving the command in state recording.
    bool Submit();
    // 0 for a command never submitted; 2 for the one call that waited for the device and
    // made the command ready; 1 for every other call, which returns once it is ready.
    int WaitForReady();
    // Never blocks on the device and never changes the state.
    bool IsReady() const;
    // Gives the command buffers back, destroys the semaphore and lets go of every kept
    // handle; only on a ready command. A second call frees nothing.
    void ReleaseResources();

    State GetState() const { return state.load(); }
    uint64_t GetByteTotal() const { return byteTotal; }
    HandleCollection const& GetKeptHandles() const { return keptHandles; }
    VulkanCommandPool const& GetTransferPool() const { return transferPool; }
    VulkanCommandPool const& GetDestinationPool() const { return destinationPool; }

    // Links of the pending-transfers tracker's list; null while untracked.
    AsyncTransferCommand* next = nullptr;
    AsyncTransferCommand* previous = nullptr;

private:
    AsyncTransferCommand(VulkanLogicalDevice const& device, ImageManager& imageManager, BufferManager& bufferManager,
                         VulkanCommandPool const& transferPool,
                         VulkanCommandPool const& destinationPool, VulkanQueueFamily& transferFamily,
                         VulkanQueueFamily& destinationFamily);

    bool SameFamily() const;
    uint32_t TransferFamilyIndex() const;
    uint32_t DestinationFamilyIndex() const;
    void RecordBarrier(Side side, vk::BufferMemoryBarrier2 const& barrier) const;
    void RecordBarrier(Side side, vk::ImageMemoryBarrier2 const& barrier) const;
    vk::CommandBuffer GetCommandBuffer(Side side) const;
    vk::DispatchLoaderDynamic const& Dispatcher() const;

    bool Keep(StagingHandle const& handle);
    bool Keep(VertexHandle const& handle);
    bool Keep(ImageHandle const& handle);
    bool IsKept(VertexHandle const& handle) const;
    bool IsKept(ImageHandle const& handle) const;

    VulkanLogicalDevice const& device;
    ImageManager& imageManager;
    BufferManager& bufferManager;
    VulkanCommandPool const& transferPool;
    VulkanCommandPool const& destinationPool;
    VulkanQueueFamily& transferFamily;
    VulkanQueueFamily& destinationFamily;
    std::unique_ptr<VulkanCommandBuffer> transferCommands;
    std::unique_ptr<VulkanSemaphore> semaphore;
    std::unique_ptr<VulkanCommandBuffer> destinationCommands;
    std::unique_ptr<VulkanFence> fence;
    WaitableAsyncSubmit submission;
    HandleCollection keptHandles;
    std::atomic<State> state{State::Recording};
    uint64_t byteTotal = 0;
};

}  // namespace kesh
