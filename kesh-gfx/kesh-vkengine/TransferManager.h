#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/String.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkengine/ITransferManager.h"
#include "kesh-gfx/kesh-vkengine/PendingTransfersTracker.h"
#include "kesh-gfx/kesh-vkengine/StagingBufferRegion.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kesh {

class AsyncTransferCommand;
class BufferManager;
class GroundsKeeper;
class ImageManager;
class VulkanCommandPool;
class VulkanLogicalDevice;
class VulkanQueueFamily;

// The renderer's one way of putting vertex data and images into device-local memory. An
// upload returns at once with a TransferHandle while the device copies from staging memory
// on the transfer family; FinishTransfer waits for it and hands out the vertex buffer or the
// image, usable on the graphics family (images in SHADER_READ_ONLY_OPTIMAL). Starting an
// upload waits for the device only while the uploads in flight hold more than the budget.
// Uploads whose TransferHandle was dropped are freed by a garbage pass once the device is
// done with them. Any thread: four pairs of command pools let four uploads record at once.
class TransferManager : public GarbageBin, public ITransferManager {
public:
    struct Stats {
        uint64_t liveTransfers = 0;
        uint64_t pendingBytes = 0;
        // Bytes of the transfers finished within the last second.
        uint64_t throughputBytes = 0;

        // "Pending Transfers: <n> (<MB>MB)\nTransfer Throughput: <MB> MB/s".
        String ToString() const;
    };

    static constexpr size_t kPoolPairs = 4;
    static constexpr int64_t kThroughputWindowNs = 1000000000;

    // Logged under "Creating new TransferManager". Null, after an error line, when the device
    // has no transfer or graphics family or a command pool can't be made. `budget` is the
    // most bytes that unfinished uploads hold before an upload waits for the oldest.
    static std::unique_ptr<TransferManager> Create(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper,
                                                   ImageManager& imageManager, BufferManager& bufferManager,
                                                   uint64_t budget = PendingTransfersTracker::kDefaultBudget);

    // Unregisters, then waits for every upload in flight and frees it.
    ~TransferManager() override;
    TransferManager(TransferManager const&) = delete;
    TransferManager& operator=(TransferManager const&) = delete;

    // A staging buffer of the pool's size class for `size` (the handle carries the class's
    // size), or of exactly `size` above 64 MiB; the empty handle when none can be had.
    StagingHandle CreateStagingBuffer(uint64_t size) override;

    // The region must be filled and stay untouched until the transfer is finished. An
    // empty TransferHandle (ID 0), after an error line, when the upload can't start.
    TransferHandle<VertexHandle> UploadVertices(StagingBufferRegion const& region) override;
    // Copies the bytes into fresh staging memory first.
    TransferHandle<VertexHandle> UploadVertices(void const* data, size_t size);
    // One region per mip level to copy, at least one. A format with a full mip chain copies
    // every level when there is a region for each, otherwise level 0 and blits the rest
    // (refused when the device can't blit and filter the format); a format without one
    // copies level 0 from the first region.
    TransferHandle<ImageHandle> UploadImage(ArrayProxy<StagingBufferRegion const> regions, ImageFormat const& format);
    // Refused, after an error line, when `size` is less than level 0 of the format needs.
    TransferHandle<ImageHandle> UploadImage(void const* data, size_t size, ImageFormat const& format);

    // Waits for the upload and returns its buffer or image; the empty handle, after an error
    // line, for a transfer that is not in progress (finished already, or never started).
    VertexHandle FinishTransfer(TransferHandle<VertexHandle> const& transfer) override;
    ImageHandle FinishTransfer(TransferHandle<ImageHandle> const& transfer);

    Stats GetStats() const;
    // The device the uploads go to.
    VulkanLogicalDevice const& GetDevice() const { return device; }
    // The finished transfers kept for the throughput, without pruning them.
    size_t GetThroughputSampleCount() const;

    // Both free the uploads whose TransferHandle only this manager still holds and whose
    // device work is done; they add no throughput sample.
    void RecycleGarbage() override;
    void CollectGarbage() override;

private:
    template <typename T>
    struct Entry {
        TransferHandle<T> transfer;
        std::unique_ptr<AsyncTransferCommand> command;
    };
    struct Sample {
        int64_t finishTime;
        uint64_t bytes;
    };
    // Built and destroyed in the .cpp, where the transfer commands are complete.
    struct LiveTransfers {
        explicit LiveTransfers(uint64_t budget);
        ~LiveTransfers();

        CriticalSection lock;
        std::unordered_map<uint64_t, Entry<VertexHandle>> vertexTable;
        uint64_t nextVertexTransferID = 1;
        std::unordered_map<uint64_t, Entry<ImageHandle>> imageTable;
        uint64_t nextImageTransferID = 1;
        PendingTransfersTracker tracker;
        // Oldest first.
        std::vector<Sample> samples;
    };
    struct PoolPair {
        VulkanCommandPool const& transfer;
        VulkanCommandPool const& graphics;
    };

    TransferManager(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper, ImageManager& imageManager,
                    BufferManager& bufferManager, VulkanQueueFamily& transferFamily, VulkanQueueFamily& graphicsFamily,
                    uint64_t budget);

    bool CreateTransferCommandPools();
    bool CreateGraphicsCommandPools();
    PoolPair ChoosePools();
    std::unique_ptr<AsyncTransferCommand> CreateCommand(PoolPair const& pools);

    template <typename T>
    TransferHandle<T> Register(std::unordered_map<uint64_t, Entry<T>>& table, uint64_t& nextID, T const& resource,
                               std::unique_ptr<AsyncTransferCommand> command);
    template <typename T>
    T Finish(std::unordered_map<uint64_t, Entry<T>>& table, TransferHandle<T> const& transfer, char const* missing);
    template <typename T>
    void CollectReady(std::unordered_map<uint64_t, Entry<T>>& table);
    // Waits for the command (when nobody has), untracks it and destroys it under its pools'
    // locks. Called without the live-transfer lock, or with it for a ready command.
    void DestroyCommand(std::unique_ptr<AsyncTransferCommand> command, bool holdingLiveLock);
    // Under the live-transfer lock: drops the samples older than the window.
    void DropOldSamples(int64_t now) const;

    VulkanLogicalDevice const& device;
    GroundsKeeper& groundsKeeper;
    ImageManager& imageManager;
    BufferManager& bufferManager;
    VulkanQueueFamily& transferFamily;
    VulkanQueueFamily& graphicsFamily;
    CriticalSection poolLock;
    std::array<std::unique_ptr<VulkanCommandPool>, kPoolPairs> transferPools;
    size_t nextTransferPool = 0;
    std::array<std::unique_ptr<VulkanCommandPool>, kPoolPairs> graphicsPools;
    size_t nextGraphicsPool = 0;
    // Statistics prune the samples, so reading them changes this.
    mutable LiveTransfers live;
};

}  // namespace kesh
