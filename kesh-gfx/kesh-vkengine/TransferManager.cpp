/*
 * Moves bytes from mapped staging memory into vertex buffers and images through asynchronous
 * commands, and owns each submitted command until its upload is finished or abandoned. An upload
 * creates its target, picks a pair of pools, records and submits under both pool locks, and then
 * Register files the command under a new ID. From there the command leaves through Finish, a
 * garbage pass or the destructor. The tables, the tracker and the throughput samples share the
 * live-transfer lock, which is taken before the pool locks wherever both are held.
 */
#include "kesh-gfx/kesh-vkengine/TransferManager.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/AsyncTransferCommand.h"
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/StagingBufferPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace kesh {
namespace {

// The steady clock never runs backwards or jumps with the wall clock, so the difference of two
// readings is a true age for the throughput window.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The device's family object for an index, when the index is set and the family was opened.
VulkanQueueFamily* FindFamily(VulkanLogicalDevice const& device, std::optional<size_t> index) {
    // An index that is set may still point past the families or at an empty slot; both come back
    // as null, just like an unset index.
    if (!index || *index >= device.queueFamilies.size())
        return nullptr;
    return device.queueFamilies[*index].get();
}

// Divides by 1024 twice, so 1572864 bytes read as 1.5.
String FormatMegabytesPrecise(uint64_t bytes) {
    return String(static_cast<double>(bytes) / 1024.0 / 1024.0, 1);
}

// The region as one handle: the staging buffer's ID with the region's own size and first
// byte, so that two regions of one buffer are kept as two.
StagingHandle DescribeRegion(StagingBufferRegion const& region) {
    StagingHandle source = region.staging;
    source.size = region.size;
    source.mappedPointer = region.data;
    return source;
}

}  // namespace

String TransferManager::Stats::ToString() const {
    // The sum of bytes can be printed as a rate without dividing, because the window it covers is
    // exactly one second long. A change of kThroughputWindowNs would need a division here.
    return String("Pending Transfers: ") + String(liveTransfers) + " (" + FormatMegabytesPrecise(pendingBytes) +
           "MB)\nTransfer Throughput: " + FormatMegabytesPrecise(throughputBytes) + " MB/s";
}

TransferManager::LiveTransfers::LiveTransfers(uint64_t budget) : tracker(budget) {}

TransferManager::LiveTransfers::~LiveTransfers() = default;

TransferManager::TransferManager(VulkanLogicalDevice const& owner, GroundsKeeper& keeper, ImageManager& images,
                                 BufferManager& buffers, VulkanQueueFamily& transfers, VulkanQueueFamily& graphics,
                                 uint64_t budget)
    : device(owner),
      groundsKeeper(keeper),
      imageManager(images),
      bufferManager(buffers),
      transferFamily(transfers),
      graphicsFamily(graphics),
      live(budget) {
    // From here on a garbage pass may reach this object, before its command pools exist. That
    // works because the tables are still empty, so a pass has no command to look at.
    groundsKeeper.AddBin(*this);
}

TransferManager::~TransferManager() {
    // Leaves the keeper's list first, so that the keeper no longer has this bin listed while the
    // tables are being emptied.
    groundsKeeper.RemoveBin(*this);
    {
        ScopedLock const locked(live.lock);
        live.samples.clear();
        // The tracker was given references to the commands, so it is cleared before they are
        // destroyed.
        live.tracker.Clear();
        // Each command waits for its device work as it goes.
        auto const destroyAll = [](auto& table) {
            for (auto& [id, entry] : table) {
                // Vulkan wants access to a command pool and its command buffers synchronized by
                // the caller, so both pools of the command are locked while it is destroyed.
                ScopedLock const transferLock(entry.command->GetTransferPool().lock);
                ScopedLock const graphicsLock(entry.command->GetDestinationPool().lock);
                entry.command.reset();
            }
            table.clear();
        };
        destroyAll(live.vertexTable);
        destroyAll(live.imageTable);
    }
    // The pools go only after the tables are empty, since the commands were made from them.
    // Counting down with the test before the decrement visits 3, 2, 1, 0 and ends without trouble
    // from the unsigned index.
    for (size_t i = kPoolPairs; i-- > 0;)
        graphicsPools[i].reset();
    for (size_t i = kPoolPairs; i-- > 0;)
        transferPools[i].reset();
}

std::unique_ptr<TransferManager> TransferManager::Create(VulkanLogicalDevice const& device,
                                                         GroundsKeeper& groundsKeeper, ImageManager& imageManager,
                                                         BufferManager& bufferManager, uint64_t budget) {
    ScopedLog scope(Logger::Instance(), LogLevel::Info, "Creating new TransferManager");
    VulkanQueueFamily* const transfers = FindFamily(device, device.physicalDevice->transferQueueFamily);
    if (transfers == nullptr) {
        scope.Close(LogLevel::Error, "TransferManager creation failed, transfer queue is not available");
        return nullptr;
    }
    VulkanQueueFamily* const graphics = FindFamily(device, device.physicalDevice->graphicsQueueFamily);
    if (graphics == nullptr) {
        scope.Close(LogLevel::Error, "TransferManager creation failed, graphics queue is not available");
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it. From this point a failure
    // return destroys the manager, which unregisters it and releases the pools made so far.
    std::unique_ptr<TransferManager> manager(
        new TransferManager(device, groundsKeeper, imageManager, bufferManager, *transfers, *graphics, budget));
    if (!manager->CreateTransferCommandPools()) {
        scope.Close(LogLevel::Error, "TransferManager creation failed, could not create transfer command pool");
        return nullptr;
    }
    if (!manager->CreateGraphicsCommandPools()) {
        scope.Close(LogLevel::Error, "TransferManager creation failed, could not create graphics command pool");
        return nullptr;
    }
    scope.Close(LogLevel::Info, "Successfully created TransferManager");
    return manager;
}

bool TransferManager::CreateTransferCommandPools() {
    // Stops at the first failure and leaves the remaining slots null. Create then discards the
    // whole manager, so ChoosePools never sees a half-filled array.
    for (std::unique_ptr<VulkanCommandPool>& pool : transferPools) {
        pool = VulkanCommandPool::CreateForQueueFamily(device, transferFamily, true);
        if (!pool)
            return false;
    }
    return true;
}

bool TransferManager::CreateGraphicsCommandPools() {
    for (std::unique_ptr<VulkanCommandPool>& pool : graphicsPools) {
        pool = VulkanCommandPool::CreateForQueueFamily(device, graphicsFamily, true);
        if (!pool)
            return false;
    }
    return true;
}

// Hands out the pairs in turn: 0, 1, 2, 3, then 0 again. Both counters start at 0 and advance
// together, so a transfer pool is always paired with the graphics pool of the same index. The
// choice does not check whether a pair is busy; a fifth concurrent upload gets pair 0 again and
// waits on its locks.
TransferManager::PoolPair TransferManager::ChoosePools() {
    ScopedLock const locked(poolLock);
    PoolPair const pools{*transferPools[nextTransferPool], *graphicsPools[nextGraphicsPool]};
    nextTransferPool = (nextTransferPool + 1) % kPoolPairs;
    nextGraphicsPool = (nextGraphicsPool + 1) % kPoolPairs;
    return pools;
}

std::unique_ptr<AsyncTransferCommand> TransferManager::CreateCommand(PoolPair const& pools) {
    return AsyncTransferCommand::Create(device, imageManager, bufferManager, pools.transfer, pools.graphics,
                                        transferFamily, graphicsFamily);
}

StagingHandle TransferManager::CreateStagingBuffer(uint64_t size) {
    // The handle tells the whole buffer, so that callers may pack several regions into it.
    std::optional<size_t> const bucket = StagingBufferPool::FindBucket(size);
    // A request for 100000 bytes asks the pool for 1048576, and the handle then reports that size.
    // Passing the plain size would yield the same class of buffer but a handle that tells only
    // 100000.
    return bufferManager.GetStagingBufferPool().CreateBuffer(bucket ? StagingBufferPool::kBucketSizes[*bucket] : size);
}

TransferHandle<VertexHandle> TransferManager::UploadVertices(StagingBufferRegion const& region) {
    Logger& logger = Logger::Instance();
    // The target is created before any pool is chosen or locked, so a failure here costs no pool
    // turn and holds up no other upload.
    VertexHandle const vertices = bufferManager.CreateVertexBuffer(region.size);
    if (!vertices.IsValid()) {
        logger.Print(LogLevel::Error, "Failed starting vertex transfer, creating vertex buffer with size ", region.size,
                     " failed.");
        return {};
    }
    // Only a warning: the two fields are not passed on below, so the bytes are copied as one plain
    // run.
    if (region.rowLength != 0 || region.imageHeight != 0) {
        logger.Print(LogLevel::Warning,
                     "Strided uploads are not supported while uploading vertices, ignoring upload stride.");
    }
    PoolPair const pools = ChoosePools();
    // Transfer pool first, graphics pool second, the same order as where commands are destroyed.
    // Two threads that share a pair would risk a deadlock if one place reversed it.
    ScopedLock transferLock(pools.transfer.lock);
    ScopedLock graphicsLock(pools.graphics.lock);
    // Declared after the locks: a failed command is destroyed while they are held.
    std::unique_ptr<AsyncTransferCommand> command = CreateCommand(pools);
    if (!command) {
        logger.Print(LogLevel::Error, "Failed starting vertex transfer, creating new transfer command failed.");
        return {};
    }
    // The region's offset applies to the staging side only; the vertex buffer is new and is filled
    // from byte 0.
    if (!command->CopyBufferToBuffer(DescribeRegion(region), vertices, region.offset, 0, region.size)) {
        logger.Print(LogLevel::Error, "Failed starting vertex transfer, buffer copy failed.");
        return {};
    }
    if (!command->RecordBufferBarriers(vertices, 0, region.size)) {
        logger.Print(LogLevel::Error, "Failed starting vertex transfer, recording buffer barriers failed.");
        return {};
    }
    // Until this succeeds the command belongs to this function alone, so each early return above
    // simply drops it. Afterwards it must reach Register, which puts it where FinishTransfer and
    // the garbage passes can find it.
    if (!command->Submit()) {
        logger.Print(LogLevel::Error, "Failed starting vertex transfer, submitting transfer command failed.");
        return {};
    }
    // Pools before the live-transfer lock: the lock order is live transfers, then pools.
    graphicsLock.Unlock();
    transferLock.Unlock();
    return Register(live.vertexTable, live.nextVertexTransferID, vertices, std::move(command));
}

TransferHandle<VertexHandle> TransferManager::UploadVertices(void const* data, size_t size) {
    StagingHandle staging = bufferManager.GetStagingBufferPool().CreateBuffer(size);
    if (!staging.IsValid()) {
        Logger::Instance().Print(LogLevel::Error, "Failed starting vertex transfer, creating staging buffer with size ",
                                 size, " failed.");
        return {};
    }
    std::memcpy(staging.mappedPointer, data, size);
    // Read out before the handle is moved: braced initializers are evaluated left to right, so by
    // the time the third member is set the handle has already been moved from.
    uint8_t* const mapped = static_cast<uint8_t*>(staging.mappedPointer);
    return UploadVertices(StagingBufferRegion{std::move(staging), size, mapped, 0, 0, 0});
}

TransferHandle<ImageHandle> TransferManager::UploadImage(ArrayProxy<StagingBufferRegion const> regions,
                                                         ImageFormat const& format) {
    Logger& logger = Logger::Instance();
    // Level 0 is copied in every case below, so regions[0] has to exist.
    if (regions.empty()) {
        logger.Print(LogLevel::Error, "Failed starting image transfer, no staging region was given.");
        return {};
    }
    ImageHandle const image = imageManager.CreateImage(format);
    if (!image.IsValid()) {
        logger.Print(LogLevel::Error, "Failed starting image transfer, creating image with format ", format.ToString(),
                     " failed.");
        return {};
    }
    PoolPair const pools = ChoosePools();
    size_t copiedLevels = 1;
    bool generateChain = false;
    // Chooses between copying and blitting the smaller levels. With a level count of 9, nine
    // regions mean nine copies and no blits, while one region means one copy of level 0 and a
    // generated chain. Without mips a single level is copied and further regions are ignored.
    if (format.mips) {
        uint32_t const levels = format.GetMipLevelCount();
        if (regions.size() == levels) {
            copiedLevels = levels;
        } else {
            vk::FormatProperties const properties =
                device.physicalDevice->handle.getFormatProperties(format.format, device.GetDispatcher());
            // Each generated level is written by a blit and read by the next one, and Vulkan
            // requires the linear-filter feature for linearly filtered blits. All three bits must
            // be present, hence the comparison with the full mask. The test comes before any
            // command is created.
            vk::FormatFeatureFlags const needed = vk::FormatFeatureFlagBits::eBlitSrc |
                                                  vk::FormatFeatureFlagBits::eBlitDst |
                                                  vk::FormatFeatureFlagBits::eSampledImageFilterLinear;
            if ((properties.optimalTilingFeatures & needed) != needed) {
                logger.Print(LogLevel::Error,
                             "Failed starting image transfer, device does not support generating the requested mipchain.");
                return {};
            }
            generateChain = true;
        }
    }
    ScopedLock transferLock(pools.transfer.lock);
    ScopedLock graphicsLock(pools.graphics.lock);
    std::unique_ptr<AsyncTransferCommand> command = CreateCommand(pools);
    if (!command) {
        logger.Print(LogLevel::Error, "Failed starting image transfer, creating new transfer command failed.");
        return {};
    }
    // The image must be in a layout that accepts transfer writes before the first copy is
    // recorded.
    if (!command->PrepareImageForTransfer(image)) {
        logger.Print(LogLevel::Error, "Failed starting image transfer, transitioning image layout failed.");
        return {};
    }
    // Region i fills level i. The index stays in range because copiedLevels is either 1, with
    // regions known not to be empty, or equal to the number of regions.
    for (size_t level = 0; level < copiedLevels; ++level) {
        StagingBufferRegion const& region = regions[level];
        if (!command->CopyBufferToImage(DescribeRegion(region), image, level, region.offset, region.rowLength,
                                        region.imageHeight)) {
            logger.Print(LogLevel::Error, "Failed starting image transfer, buffer to image copy failed.");
            return {};
        }
    }
    // Recorded once, after the last copy, and told whether blits follow, since in that case the
    // image is not yet complete.
    if (!command->RecordImageBarriers(image, generateChain)) {
        logger.Print(LogLevel::Error, "Failed starting image transfer, recording image barriers failed.");
        return {};
    }
    if (generateChain && !command->GenerateMipChain(image)) {
        logger.Print(LogLevel::Error, "Failed starting image transfer, could not generate mipchain.");
        return {};
    }
    if (!command->Submit()) {
        logger.Print(LogLevel::Error, "Failed starting image transfer, submitting transfer command failed.");
        return {};
    }
    graphicsLock.Unlock();
    transferLock.Unlock();
    return Register(live.imageTable, live.nextImageTransferID, image, std::move(command));
}

TransferHandle<ImageHandle> TransferManager::UploadImage(void const* data, size_t size, ImageFormat const& format) {
    // The copy of level 0 reads what the format's extent needs; fewer bytes would let the
    // device read past the staged ones.
    ImageFormat oneLayerAtLeast = format;
    // A format with 0 layers is measured as one layer, so that the minimum is not worked out for
    // an image without any. Only this copy is changed; the upload itself gets the caller's format.
    oneLayerAtLeast.layers = std::max<uint64_t>(1, format.layers);
    uint64_t const needed = oneLayerAtLeast.CalculateMemorySize(false, false);
    // Extra bytes are accepted and staged too; only a shortfall is refused, before any staging
    // memory is taken.
    if (size < needed) {
        Logger::Instance().Print(LogLevel::Error, "Failed starting image transfer, ", size, " bytes are fewer than the ",
                                 needed, " bytes of level 0 of format ", format.ToString(), ".");
        return {};
    }
    StagingHandle staging = bufferManager.GetStagingBufferPool().CreateBuffer(size);
    if (!staging.IsValid()) {
        Logger::Instance().Print(LogLevel::Error, "Failed starting image transfer, creating staging buffer with size ",
                                 size, " failed.");
        return {};
    }
    std::memcpy(staging.mappedPointer, data, size);
    uint8_t* const mapped = static_cast<uint8_t*>(staging.mappedPointer);
    StagingBufferRegion const region{std::move(staging), size, mapped, 0, 0, 0};
    // One region is passed, so a format with mips and more than one level takes the blit path: the
    // caller's data has to supply only level 0.
    return UploadImage(ArrayProxy<StagingBufferRegion const>(region), format);
}

// Makes a submitted command findable. The table keeps one copy of the transfer handle and the
// caller gets another; CollectReady relies on that count to tell an abandoned upload from one
// still wanted. Must be called without the pool locks. Each table has its own counter, so a vertex
// transfer and an image transfer may both have ID 1; the handle's type tells them apart.
template <typename T>
TransferHandle<T> TransferManager::Register(std::unordered_map<uint64_t, Entry<T>>& table, uint64_t& nextID,
                                            T const& resource, std::unique_ptr<AsyncTransferCommand> command) {
    ScopedLock const locked(live.lock);
    // May wait for older uploads, or for this one when it alone is over the budget.
    live.tracker.Track(*command);
    TransferHandle<T> transfer(nextID++, resource);
    table.emplace(transfer.GetID(), Entry<T>{transfer, std::move(command)});
    return transfer;
}

VertexHandle TransferManager::FinishTransfer(TransferHandle<VertexHandle> const& transfer) {
    return Finish(live.vertexTable, transfer,
                  "Cannot finish vertex transfer, there's no in-progress transfer for the passed in handle.");
}

ImageHandle TransferManager::FinishTransfer(TransferHandle<ImageHandle> const& transfer) {
    return Finish(live.imageTable, transfer,
                  "Cannot finish image transfer, there's no in-progress transfer for the passed in handle.");
}

// Claims the command under the live-transfer lock but waits for it after releasing that lock, so
// other threads can start or finish uploads meanwhile. Once the entry is erased, neither a garbage
// pass nor a second call with the same handle can get at the command; that second call logs the
// message and returns an empty handle.
template <typename T>
T TransferManager::Finish(std::unordered_map<uint64_t, Entry<T>>& table, TransferHandle<T> const& transfer,
                          char const* missing) {
    std::unique_ptr<AsyncTransferCommand> command;
    {
        ScopedLock const locked(live.lock);
        auto const found = table.find(transfer.GetID());
        if (found == table.end()) {
            Logger::Instance().Print(LogLevel::Error, missing);
            return T();
        }
        command = std::move(found->second.command);
        table.erase(found);
        // The clock is read while the lock is held, so samples are appended in time order, which
        // DropOldSamples depends on.
        int64_t const now = SteadyNowNs();
        live.samples.push_back({now, command->GetByteTotal()});
        // Pruned here too, so the samples stay bounded while nobody reads statistics.
        DropOldSamples(now);
    }
    DestroyCommand(std::move(command), false);
    return transfer.GetResource();
}

void TransferManager::DestroyCommand(std::unique_ptr<AsyncTransferCommand> command, bool holdingLiveLock) {
    // The result decides how the tracker lets go of the command: on 2 this call removes it, on 1
    // the trim does so. Either has to be over before the command is destroyed, because the tracker
    // works with a reference to it.
    int const waited = command->WaitForReady();
    if (waited == 2) {
        ScopedLock const locked(live.lock);
        live.tracker.Untrack(*command);
    } else if (waited == 1 && !holdingLiveLock) {
        // A trim waited for it and releases it under the live-transfer lock: once we have
        // had that lock, the trim is done with the command.
        ScopedLock const locked(live.lock);
    }
    ScopedLock const transferLock(command->GetTransferPool().lock);
    ScopedLock const graphicsLock(command->GetDestinationPool().lock);
    // Reset explicitly, because a parameter outlives the function's local variables: left to
    // itself, the command would be destroyed after both pool locks were released.
    command.reset();
}

// Finished commands are not kept for reuse, so the light pass and the thorough one have the same
// work to do.
void TransferManager::RecycleGarbage() {
    CollectGarbage();
}

void TransferManager::CollectGarbage() {
    ScopedLock const locked(live.lock);
    CollectReady(live.vertexTable);
    CollectReady(live.imageTable);
}

// Both conditions must hold. A handle still held by a caller may yet be passed to FinishTransfer,
// and a command that isn't ready would make the pass block on the device; such entries wait for a
// later pass.
template <typename T>
void TransferManager::CollectReady(std::unordered_map<uint64_t, Entry<T>>& table) {
    for (auto entry = table.begin(); entry != table.end();) {
        // A count of 1: only the table's copy is left, the caller dropped its handle.
        if (entry->second.transfer.GetCount() != 1 || !entry->second.command->IsReady()) {
            ++entry;
            continue;
        }
        // The command goes first and the entry second, so the resource handle inside the table's
        // transfer handle is still held while the command is destroyed.
        DestroyCommand(std::move(entry->second.command), true);
        entry = table.erase(entry);
    }
}

TransferManager::Stats TransferManager::GetStats() const {
    ScopedLock const locked(live.lock);
    Stats stats;
    stats.liveTransfers = live.vertexTable.size() + live.imageTable.size();
    // Released commands still count: their transfers are not finished.
    for (auto const& [id, entry] : live.vertexTable)
        stats.pendingBytes += entry.command->GetByteTotal();
    for (auto const& [id, entry] : live.imageTable)
        stats.pendingBytes += entry.command->GetByteTotal();
    // Pruned before summing, otherwise transfers from long ago would count toward the rate after a
    // quiet spell.
    DropOldSamples(SteadyNowNs());
    for (Sample const& sample : live.samples)
        stats.throughputBytes += sample.bytes;
    return stats;
}

size_t TransferManager::GetThroughputSampleCount() const {
    ScopedLock const locked(live.lock);
    return live.samples.size();
}

// Relies on the samples being in time order: it looks for the first one young enough and erases
// everything before it. With now at 5000000000 the limit is 4000000000, so a sample from
// 3900000000 goes and one from 4000000000 stays. When none is young enough, the search yields the
// end and the list is emptied.
void TransferManager::DropOldSamples(int64_t now) const {
    // A sample exactly one window old still counts.
    auto const firstKept = std::find_if(live.samples.begin(), live.samples.end(), [&](Sample const& sample) {
        return sample.finishTime >= now - kThroughputWindowNs;
    });
    live.samples.erase(live.samples.begin(), firstKept);
}

}  // namespace kesh
