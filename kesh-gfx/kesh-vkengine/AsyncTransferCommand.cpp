/*
 * Records uploads from staging buffers into vertex buffers and images, and hands the results to
 * the queue family that will use them. Recording runs from Create, which opens the command
 * buffers, to Submit, which closes them. An image goes through PrepareImageForTransfer,
 * CopyBufferToImage, RecordImageBarriers and, if wanted, GenerateMipChain; a vertex buffer through
 * CopyBufferToBuffer and RecordBufferBarriers. The Plan functions work out barriers and blits as
 * plain data, which the recording methods write to the command buffer of the side named. With two
 * families a semaphore orders the two submissions, and one fence marks the end of both.
 */
#include "kesh-gfx/kesh-vkengine/AsyncTransferCommand.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/SingleSubmit.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kesh {
namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

void LogError(char const* text) {
    Logger::Instance().Print(LogLevel::Error, text);
}

// A format that states 0 layers still has one to copy, so 0 gives 1, and 6 stays 6.
uint32_t GetLayerCount(ImageFormat const& format) {
    return static_cast<uint32_t>(std::max<uint64_t>(1, format.layers));
}

// Both families default to VK_QUEUE_FAMILY_IGNORED, which makes a plain layout and access barrier
// without any change of ownership. AddReleaseAndAcquire fills them in when ownership has to move.
vk::ImageMemoryBarrier2 MakeImageBarrier(vk::Image image, vk::ImageSubresourceRange const& range, Layout oldLayout,
                                         Layout newLayout, vk::PipelineStageFlags2 sourceStages,
                                         vk::AccessFlags2 sourceAccess, vk::PipelineStageFlags2 destinationStages,
                                         vk::AccessFlags2 destinationAccess,
                                         uint32_t sourceFamily = VK_QUEUE_FAMILY_IGNORED,
                                         uint32_t destinationFamily = VK_QUEUE_FAMILY_IGNORED) {
    return vk::ImageMemoryBarrier2(sourceStages, sourceAccess, destinationStages, destinationAccess, oldLayout,
                                   newLayout, sourceFamily, destinationFamily, image, range);
}

// Every level and layer of the image.
vk::ImageSubresourceRange WholeImage(vk::ImageAspectFlags aspect) {
    return vk::ImageSubresourceRange(aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
}

// One level, every layer.
vk::ImageSubresourceRange OneLevel(vk::ImageAspectFlags aspect, uint32_t level) {
    return vk::ImageSubresourceRange(aspect, level, 1, 0, VK_REMAINING_ARRAY_LAYERS);
}

// Adds one barrier or a matching pair to the plan. With transfer family 2 and destination family 0
// the plan gets two entries, both from 2 to 0, one for each side. With the same family on both
// sides it gets a single transfer-side entry whose family fields stay as the caller set them. The
// barrier is taken by value, so setting the families does not touch the caller's copy.
template <typename Barrier, typename Planned>
void AddReleaseAndAcquire(AsyncTransferCommand::BarrierList<Planned>& plan, uint32_t transferFamily,
                          uint32_t destinationFamily, Barrier barrier) {
    using Side = AsyncTransferCommand::Side;
    if (transferFamily == destinationFamily) {
        plan.push_back({Side::Transfer, barrier});
        return;
    }
    // An ownership transfer is recorded twice, identically: released by the transfer side
    // and acquired by the destination side.
    barrier.srcQueueFamilyIndex = transferFamily;
    barrier.dstQueueFamilyIndex = destinationFamily;
    plan.push_back({Side::Transfer, barrier});
    plan.push_back({Side::Destination, barrier});
}

}  // namespace

// Makes the copied bytes visible to later reads in the destination family. The barrier covers only
// the given range, so uploads to other parts of the same buffer need barriers of their own.
AsyncTransferCommand::BarrierList<AsyncTransferCommand::PlannedBufferBarrier> AsyncTransferCommand::PlanBufferBarriers(
    uint32_t transferFamily, uint32_t destinationFamily, vk::Buffer buffer, uint64_t offset, uint64_t size) {
    BarrierList<PlannedBufferBarrier> plan;
    vk::BufferMemoryBarrier2 const barrier(Stage::eTransfer, Access::eMemoryWrite, Stage::eAllCommands,
                                           Access::eMemoryRead, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                           buffer, offset, size);
    AddReleaseAndAcquire(plan, transferFamily, destinationFamily, barrier);
    return plan;
}

// Chooses the barriers that follow the copies into an image. Without a mip chain the whole image
// goes to the final layout, in one barrier or in a release and acquire pair. With a chain and one
// family the plan is empty. With a chain and two families the pair keeps TRANSFER_DST_OPTIMAL as
// both old and new layout, and GenerateMipChain makes the final transitions afterwards.
AsyncTransferCommand::BarrierList<AsyncTransferCommand::PlannedImageBarrier> AsyncTransferCommand::PlanImageBarriers(
    uint32_t transferFamily, uint32_t destinationFamily, vk::Image image, vk::ImageAspectFlags aspect,
    bool mipChainFollows, vk::ImageLayout finalLayout) {
    BarrierList<PlannedImageBarrier> plan;
    bool const sameFamily = transferFamily == destinationFamily;
    // With one family the mip chain makes every transition itself.
    if (sameFamily && mipChainFollows)
        return plan;
    // With two families and a chain to come, only ownership moves; the blits need the
    // levels in TRANSFER_DST_OPTIMAL.
    Layout const newLayout = !sameFamily && mipChainFollows ? Layout::eTransferDstOptimal : finalLayout;
    // The old layout must be the one PrepareImageForTransfer left the image in. In an ownership
    // transfer both halves must also name the same layouts, which holds because they are copies of
    // one barrier.
    AddReleaseAndAcquire(plan, transferFamily, destinationFamily,
                         MakeImageBarrier(image, WholeImage(aspect), Layout::eTransferDstOptimal, newLayout,
                                          Stage::eTransfer, Access::eMemoryWrite, Stage::eAllCommands,
                                          Access::eMemoryRead));
    return plan;
}

// Blits need a queue with graphics support, which a pure transfer family lacks. With two families
// the chain is therefore recorded on the destination side, after the acquire; with one family
// there is only the transfer command buffer.
AsyncTransferCommand::Side AsyncTransferCommand::GetMipChainSide(uint32_t transferFamily, uint32_t destinationFamily) {
    return transferFamily == destinationFamily ? Side::Transfer : Side::Destination;
}

// Lists the blits that fill each level from the one above it. Sizes are halved, rounded down and
// held at 1 or more: a 5x3 image with three levels gives 5x3 to 2x1, then 2x1 to 1x1. The list has
// one entry fewer than there are levels, and is empty for a single level.
std::vector<AsyncTransferCommand::MipBlit> AsyncTransferCommand::PlanMipChain(ImageFormat const& format) {
    std::vector<MipBlit> blits;
    uint32_t const levels = format.GetMipLevelCount();
    if (levels <= 1)
        return blits;
    blits.reserve(levels - 1);
    // Images are made with a depth of 1 whatever the format says, so every blit is one deep.
    vk::Extent3D source(std::max(1u, format.width), std::max(1u, format.height), 1);
    for (uint32_t level = 0; level + 1 < levels; ++level) {
        vk::Extent3D const destination(std::max(1u, source.width / 2), std::max(1u, source.height / 2), 1);
        blits.push_back({level, source, destination});
        source = destination;
    }
    return blits;
}

// Gives the size of one level for a copy. For a 256x64 image at level 7 the width is 256 >> 7 = 2,
// and the height, 64 >> 7 = 0, is raised to 1.
vk::Extent3D AsyncTransferCommand::GetCopyExtent(ImageFormat const& format, uint32_t level) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such levels are answered
    // without the shift.
    auto const atLevel = [level](uint32_t size) { return level >= 32 ? 1u : std::max(1u, size >> level); };
    // One deep, as the image is made.
    return vk::Extent3D(atLevel(format.width), atLevel(format.height), 1);
}

AsyncTransferCommand::AsyncTransferCommand(VulkanLogicalDevice const& owner, ImageManager& images,
                                           BufferManager& buffers, VulkanCommandPool const& transfers,
                                           VulkanCommandPool const& destinations, VulkanQueueFamily& transferQueues,
                                           VulkanQueueFamily& destinationQueues)
    : device(owner),
      imageManager(images),
      bufferManager(buffers),
      transferPool(transfers),
      destinationPool(destinations),
      transferFamily(transferQueues),
      destinationFamily(destinationQueues) {}

// Builds a command that is ready for recording, or returns null after logging. The semaphore and
// the destination command buffer exist only when the families differ, so code that uses them must
// check SameFamily first or rely on a plan that names only the transfer side. On failure the
// unique_ptr destroys whatever had been created so far.
std::unique_ptr<AsyncTransferCommand> AsyncTransferCommand::Create(VulkanLogicalDevice const& device,
                                                                   ImageManager& imageManager,
                                                                   BufferManager& bufferManager,
                                                                   VulkanCommandPool const& transferPool,
                                                                   VulkanCommandPool const& destinationPool,
                                                                   VulkanQueueFamily& transferFamily,
                                                                   VulkanQueueFamily& destinationFamily) {
    std::unique_ptr<AsyncTransferCommand> command(new AsyncTransferCommand(
        device, imageManager, bufferManager, transferPool, destinationPool, transferFamily, destinationFamily));
    command->transferCommands = VulkanCommandBuffer::Create(transferPool, true);
    bool const sameFamily = command->SameFamily();
    if (!sameFamily) {
        command->semaphore = VulkanSemaphore::Create(device);
        command->destinationCommands = VulkanCommandBuffer::Create(destinationPool, true);
    }
    command->fence = VulkanFence::Create(device, false);
    if (!command->transferCommands || !command->fence ||
        (!sameFamily && (!command->semaphore || !command->destinationCommands))) {
        LogError("Failed creating AsyncTransferCommand, creating one of the required support objects failed.");
        return nullptr;
    }
    if (!command->transferCommands->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit)) {
        LogError("Cannot create AsyncTransferCommand as we cannot record to the transfer command buffer.");
        return nullptr;
    }
    if (!sameFamily && !command->destinationCommands->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit)) {
        LogError("Cannot create AsyncTransferCommand as we cannot record to the destination command buffer.");
        return nullptr;
    }
    return command;
}

AsyncTransferCommand::~AsyncTransferCommand() {
    // Only a submitted command has device work to wait for. The command buffers and the semaphore
    // must not be destroyed while the device still uses them, so the wait comes before the
    // release.
    State expected = State::Submitted;
    if (state.compare_exchange_strong(expected, State::Ready)) {
        submission.WaitForSubmit();
        fence->WaitForTrigger();
    }
    ReleaseResources();
    fence.reset();
}

// Must run before any copy into the image. It moves all levels and layers to TRANSFER_DST_OPTIMAL,
// the layout the copies and later barriers expect, and keeps the handle, which is what
// CopyBufferToImage and RecordImageBarriers check for.
bool AsyncTransferCommand::PrepareImageForTransfer(ImageHandle const& image) {
    VulkanImage const* const found = imageManager.FindImageForHandle(image);
    if (found == nullptr) {
        LogError("Image layout transition failed, no image was found in the ImageManager.");
        return false;
    }
    Keep(image);
    vk::ImageAspectFlags const aspect = ImageFormat::GetAspectFlags(found->GetFormat().format);
    // The old layout is UNDEFINED, so earlier contents of the image may be lost; a level that is
    // not written afterwards has no defined contents. Nothing before this barrier has to be waited
    // for.
    RecordBarrier(Side::Transfer, MakeImageBarrier(found->GetImage(), WholeImage(aspect), Layout::eUndefined,
                                                   Layout::eTransferDstOptimal, Stage::eNone, Access::eNone,
                                                   Stage::eTransfer, Access::eTransferWrite));
    return true;
}

// Records a copy of size bytes between the two offsets. Both handles are looked up before anything
// is kept or recorded, so a failed call leaves the command unchanged. Keeping the destination is
// what later lets RecordBufferBarriers accept it.
bool AsyncTransferCommand::CopyBufferToBuffer(StagingHandle const& source, VertexHandle const& destination,
                                              size_t sourceOffset, size_t destinationOffset, size_t size) {
    VulkanStagingBuffer const* const staging = bufferManager.GetStagingBufferPool().FindBuffer(source);
    VulkanHardwareBuffer const* const vertices = bufferManager.FindBufferForHandle(destination);
    if (staging == nullptr || vertices == nullptr) {
        LogError("VertexBuffer copy failed, one of the source or destination buffers was not found in the BufferManager.");
        return false;
    }
    Keep(source);
    Keep(destination);
    // Only the copied bytes: the rest of the buffer may belong to other uploads.
    device.allocator->Flush(staging->GetAllocation(), sourceOffset, size);
    vk::BufferCopy const region(sourceOffset, destinationOffset, size);
    transferCommands->GetHandle().copyBuffer(staging->GetBuffer(), vertices->GetBuffer(), 1, &region, Dispatcher());
    byteTotal += size;
    return true;
}

// Fills one mip level, in all its layers, from the staging buffer. The data starts at bufferOffset
// with the layers one after another. The row length and image height are in texels, and 0 means
// that the rows or layers are tightly packed.
bool AsyncTransferCommand::CopyBufferToImage(StagingHandle const& source, ImageHandle const& destination,
                                             size_t mipLevel, size_t bufferOffset, uint32_t rowLength,
                                             uint32_t imageHeight) {
    VulkanStagingBuffer const* const staging = bufferManager.GetStagingBufferPool().FindBuffer(source);
    if (staging == nullptr) {
        LogError("Buffer to image copy failed, the source buffer was not found in the BufferManager.");
        return false;
    }
    VulkanImage const* const image = imageManager.FindImageForHandle(destination);
    if (image == nullptr) {
        LogError("Buffer to image copy failed, the image was not found in the ImageManager.");
        return false;
    }
    // An image that was not prepared would not be in the layout that the copy below names.
    if (!IsKept(destination)) {
        LogError("Buffer to image copy failed, the image was not prepared to accept transfers.");
        return false;
    }
    Keep(source);
    // Writes made through mapped memory that is not coherent reach the device only after a flush,
    // so this has to happen before the command is submitted.
    device.allocator->Flush(staging->GetAllocation(), bufferOffset, source.size);
    ImageFormat const& format = image->GetFormat();
    uint32_t const level = static_cast<uint32_t>(mipLevel);
    vk::BufferImageCopy const copy(
        bufferOffset, rowLength, imageHeight,
        vk::ImageSubresourceLayers(ImageFormat::GetAspectFlags(format.format), level, 0, GetLayerCount(format)),
        vk::Offset3D(0, 0, 0), GetCopyExtent(format, level));
    transferCommands->GetHandle().copyBufferToImage(staging->GetBuffer(), image->GetImage(),
                                                    Layout::eTransferDstOptimal, 1, &copy, Dispatcher());
    byteTotal += source.size;
    return true;
}

// Call this after the copies into the given range. The buffer must have been kept by
// CopyBufferToBuffer on this same command; a copy recorded in another command does not count.
bool AsyncTransferCommand::RecordBufferBarriers(VertexHandle const& vertices, size_t offset, size_t size) {
    VulkanHardwareBuffer const* const buffer = bufferManager.FindBufferForHandle(vertices);
    if (buffer == nullptr) {
        LogError("Recording vertex buffer barriers failed, the buffer was not found in the BufferManager.");
        return false;
    }
    if (!IsKept(vertices)) {
        LogError("Recording vertex buffer barriers failed, no data was previously copied into the buffer.");
        return false;
    }
    RecordBufferBarriers(*buffer, offset, size);
    return true;
}

// The plan names the side for each barrier, so the same loop serves one family and two.
void AsyncTransferCommand::RecordBufferBarriers(VulkanHardwareBuffer const& buffer, size_t offset, size_t size) {
    for (PlannedBufferBarrier const& planned :
         PlanBufferBarriers(TransferFamilyIndex(), DestinationFamilyIndex(), buffer.GetBuffer(), offset, size))
        RecordBarrier(planned.side, planned.barrier);
}

// Pass true for mipChainFollows only if GenerateMipChain is called next. With true, the barriers
// recorded here leave the image in TRANSFER_DST_OPTIMAL, which shaders cannot sample; with false
// it ends in SHADER_READ_ONLY_OPTIMAL.
bool AsyncTransferCommand::RecordImageBarriers(ImageHandle const& image, bool mipChainFollows) {
    VulkanImage const* const found = imageManager.FindImageForHandle(image);
    if (found == nullptr) {
        LogError("Recording image barriers failed, the image was not found in the ImageManager.");
        return false;
    }
    if (!IsKept(image)) {
        LogError("Recording image barriers failed, no data was previously copied into the image.");
        return false;
    }
    RecordImageBarriers(*found, mipChainFollows, Layout::eShaderReadOnlyOptimal);
    return true;
}

void AsyncTransferCommand::RecordImageBarriers(VulkanImage const& image, bool mipChainFollows,
                                               vk::ImageLayout finalLayout) {
    vk::ImageAspectFlags const aspect = ImageFormat::GetAspectFlags(image.GetFormat().format);
    for (PlannedImageBarrier const& planned : PlanImageBarriers(TransferFamilyIndex(), DestinationFamilyIndex(),
                                                                image.GetImage(), aspect, mipChainFollows, finalLayout))
        RecordBarrier(planned.side, planned.barrier);
}

// Fills the levels below the first by repeated halving and leaves each level readable by shaders.
// All levels must be in TRANSFER_DST_OPTIMAL on entry, so RecordImageBarriers has to be called
// first with mipChainFollows set. With three levels, level 0 becomes a source, is blitted to level
// 1 and is finished; level 1 is then blitted to level 2 in the same way.
bool AsyncTransferCommand::GenerateMipChain(ImageHandle const& image) {
    VulkanImage const* const found = imageManager.FindImageForHandle(image);
    if (found == nullptr) {
        LogError("Mipchain generation failed, the image was not found in the ImageManager.");
        return false;
    }
    Side const side = GetMipChainSide(TransferFamilyIndex(), DestinationFamilyIndex());
    ImageFormat const& format = found->GetFormat();
    vk::ImageAspectFlags const aspect = ImageFormat::GetAspectFlags(format.format);
    uint32_t const layers = GetLayerCount(format);
    vk::Image const handle = found->GetImage();
    for (MipBlit const& blit : PlanMipChain(format)) {
        // The source level was last written by a copy or by the previous blit. This barrier makes
        // that write visible before the level is read, and it covers one level only because the
        // next one must stay a blit destination.
        RecordBarrier(side, MakeImageBarrier(handle, OneLevel(aspect, blit.sourceLevel), Layout::eTransferDstOptimal,
                                             Layout::eTransferSrcOptimal, Stage::eTransfer, Access::eMemoryWrite,
                                             Stage::eTransfer, Access::eMemoryRead));
        auto const corner = [](vk::Extent3D const& extent) {
            return vk::Offset3D(static_cast<int32_t>(extent.width), static_cast<int32_t>(extent.height),
                                static_cast<int32_t>(extent.depth));
        };
        // Every layer at once: an array image or a cube gets its chain in each of them.
        vk::ImageBlit const region(vk::ImageSubresourceLayers(aspect, blit.sourceLevel, 0, layers),
                                   {vk::Offset3D(0, 0, 0), corner(blit.source)},
                                   vk::ImageSubresourceLayers(aspect, blit.sourceLevel + 1, 0, layers),
                                   {vk::Offset3D(0, 0, 0), corner(blit.destination)});
        GetCommandBuffer(side).blitImage(handle, Layout::eTransferSrcOptimal, handle, Layout::eTransferDstOptimal, 1,
                                         &region, vk::Filter::eLinear, Dispatcher());
        // Nothing in the chain reads this level again, so it can take its final layout at once.
        RecordBarrier(side, MakeImageBarrier(handle, OneLevel(aspect, blit.sourceLevel), Layout::eTransferSrcOptimal,
                                             Layout::eShaderReadOnlyOptimal, Stage::eTransfer, Access::eMemoryRead,
                                             Stage::eAllCommands, Access::eMemoryRead));
    }
    // The last level is never a source, so the loop leaves it in TRANSFER_DST_OPTIMAL and it needs
    // a transition of its own. For a one-level image the loop does nothing and this is level 0.
    uint32_t const lastLevel = format.GetMipLevelCount() - 1;
    RecordBarrier(side, MakeImageBarrier(handle, OneLevel(aspect, lastLevel), Layout::eTransferDstOptimal,
                                         Layout::eShaderReadOnlyOptimal, Stage::eTransfer, Access::eMemoryWrite,
                                         Stage::eAllCommands, Access::eMemoryRead));
    return true;
}

// Ends recording and hands the work to the queues. False means that the state was not moved to
// Submitted, so WaitForReady does not wait for the device. With one family a single submission
// signals the fence; with two, the release goes first and the acquire waits for it.
bool AsyncTransferCommand::Submit() {
    if (!transferCommands->EndRecording()) {
        LogError("Transfer record could not be closed, cannot submit AsyncTransferCommand.");
        return false;
    }
    if (SameFamily()) {
        SingleSubmit submit(*transferCommands);
        submit.signalFence = fence.get();
        submission = transferFamily.asyncSubmitQueue.Queue(submit);
        // Stored after submission is assigned, so a thread that sees Submitted also finds the
        // submission it has to wait for.
        state.store(State::Submitted);
        return true;
    }
    if (!destinationCommands->EndRecording()) {
        LogError("Destination record could not be closed, cannot submit AsyncTransferCommand.");
        return false;
    }
    SingleSubmit release(*transferCommands);
    release.signalSemaphores.push_back(semaphore->GetHandle());
    release.signalValues.push_back(0);
    // The acquire is queued only once this has succeeded; otherwise it would wait for a semaphore
    // that nothing signals.
    if (!transferFamily.SubmitSync(release)) {
        LogError("Transfer command submit failed.");
        return false;
    }
    SingleSubmit acquire(*destinationCommands);
    // Waiting at all stages keeps every command of the destination side, the acquire barriers
    // included, behind the end of the release.
    acquire.AddWaitSemaphore(*semaphore, vk::PipelineStageFlagBits::eAllCommands);
    // The fence goes on the second submission alone. That one cannot finish before the first, so
    // the fence covers both.
    acquire.signalFence = fence.get();
    submission = destinationFamily.asyncSubmitQueue.Queue(acquire);
    state.store(State::Submitted);
    return true;
}

// Blocks until the device is done and tells how that came about: 2 if this call did the waiting, 1
// if the command was already ready or another thread waited for it, 0 if it is still being
// recorded. The exchange from Submitted to BeingWaitedFor lets just one thread through to wait on
// the submission and the fence.
int AsyncTransferCommand::WaitForReady() {
    State expected = State::Submitted;
    if (state.compare_exchange_strong(expected, State::BeingWaitedFor)) {
        submission.WaitForSubmit();
        fence->WaitForTrigger();
        state.store(State::Ready);
        return 2;
    }
    // The failed exchange has put the actual state into expected.
    if (expected == State::Recording)
        return 0;
    // Another thread is waiting for the device; it marks the command ready when done.
    while (state.load() != State::Ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

// Never blocks and does not change the state, so it can return true while the state is still
// Submitted. The fence is asked only after the queue reports the submission as made.
bool AsyncTransferCommand::IsReady() const {
    if (state.load() == State::Ready)
        return true;
    if (!submission.IsSubmitted())
        return false;
    return fence->IsTriggered();
}

// Must not run while the device is still working on the command. The fence is left alone, because
// IsReady may still ask it; the destructor drops it last.
void AsyncTransferCommand::ReleaseResources() {
    transferCommands.reset();
    destinationCommands.reset();
    semaphore.reset();
    keptHandles.Clear();
}

// Compares the family indices, not the objects, since ownership in Vulkan belongs to the index.
bool AsyncTransferCommand::SameFamily() const {
    return transferFamily.familyIndex == destinationFamily.familyIndex;
}

uint32_t AsyncTransferCommand::TransferFamilyIndex() const {
    return static_cast<uint32_t>(transferFamily.familyIndex);
}

uint32_t AsyncTransferCommand::DestinationFamilyIndex() const {
    return static_cast<uint32_t>(destinationFamily.familyIndex);
}

// With one family there is no destination command buffer, so Side::Destination must not be passed
// then. The plans and GetMipChainSide keep to this.
vk::CommandBuffer AsyncTransferCommand::GetCommandBuffer(Side side) const {
    return side == Side::Transfer ? transferCommands->GetHandle() : destinationCommands->GetHandle();
}

vk::DispatchLoaderDynamic const& AsyncTransferCommand::Dispatcher() const {
    return device.GetDispatcher();
}

// Records a dependency with just this one buffer barrier. The call goes through the loaded
// dispatch table because pipelineBarrier2KHR is an extension function.
void AsyncTransferCommand::RecordBarrier(Side side, vk::BufferMemoryBarrier2 const& barrier) const {
    vk::DependencyInfo const dependency({}, 0, nullptr, 1, &barrier, 0, nullptr);
    GetCommandBuffer(side).pipelineBarrier2KHR(dependency, Dispatcher());
}

void AsyncTransferCommand::RecordBarrier(Side side, vk::ImageMemoryBarrier2 const& barrier) const {
    vk::DependencyInfo const dependency({}, 0, nullptr, 0, nullptr, 1, &barrier);
    GetCommandBuffer(side).pipelineBarrier2KHR(dependency, Dispatcher());
}

// Returns false if the same region is already in the list, which then stays as it is. The ID alone
// is not enough here, unlike for vertex buffers and images.
bool AsyncTransferCommand::Keep(StagingHandle const& handle) {
    // Two regions of one staging buffer are two entries.
    for (StagingHandle const& kept : keptHandles.stagingHandles) {
        if (kept.GetID() == handle.GetID() && kept.size == handle.size && kept.mappedPointer == handle.mappedPointer)
            return false;
    }
    keptHandles.stagingHandles.push_back(handle);
    return true;
}

// Several copies into one buffer through handles with the same ID leave a single entry.
bool AsyncTransferCommand::Keep(VertexHandle const& handle) {
    if (IsKept(handle))
        return false;
    keptHandles.vertexHandles.push_back(handle);
    return true;
}

bool AsyncTransferCommand::Keep(ImageHandle const& handle) {
    if (IsKept(handle))
        return false;
    keptHandles.imageHandles.push_back(handle);
    return true;
}

// Compares IDs only, so a handle for a different range of the same buffer also counts as kept.
bool AsyncTransferCommand::IsKept(VertexHandle const& handle) const {
    return std::any_of(keptHandles.vertexHandles.begin(), keptHandles.vertexHandles.end(),
                       [&](VertexHandle const& kept) { return kept.GetID() == handle.GetID(); });
}

// True once PrepareImageForTransfer has accepted the image, and until ReleaseResources clears the
// list.
bool AsyncTransferCommand::IsKept(ImageHandle const& handle) const {
    return std::any_of(keptHandles.imageHandles.begin(), keptHandles.imageHandles.end(),
                       [&](ImageHandle const& kept) { return kept.GetID() == handle.GetID(); });
}

}  // namespace kesh
