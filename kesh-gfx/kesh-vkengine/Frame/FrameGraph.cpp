/*
 * Keeps one frame's table of images and its list of passes, from filling to emptying. Registering
 * an image checks it, appends a record to the table and hands back an identifier made of the
 * record's position and a fixed generation. AddPass runs the pass's Build at once, giving the
 * builder this graph and a record to fill, and Compile then works on the same table and list.
 * WaitAndRecycle waits for the output fence, if there is one, before it releases anything, and
 * keeps table slots, graphics pass records and the fence for the next round.
 */
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Time.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderTask.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

namespace kesh {

namespace {

// The table is emptied as a whole every frame and its slots are reissued from the first, so
// every live image is in the first generation of its slot.
constexpr uint64_t kLiveGeneration = 1;

bool IsFramebufferDimension(ImageDimension dimension) {
    return dimension == ImageDimension::Image2D || dimension == ImageDimension::Image2DArray ||
           dimension == ImageDimension::Cubemap || dimension == ImageDimension::CubemapArray;
}

// The error text in RegisterExternalOutput names these same four layouts, so a change here needs
// one there.
bool IsExternalFinalLayout(vk::ImageLayout layout) {
    return layout == vk::ImageLayout::eUndefined || layout == vk::ImageLayout::eShaderReadOnlyOptimal ||
           layout == vk::ImageLayout::eTransferSrcOptimal || layout == vk::ImageLayout::ePresentSrcKHR;
}

}  // namespace

// The graphics family must be known and have at least one queue, since its first queue is taken
// without a check. The owner is still under construction at this point, so its reference is only
// stored.
FrameGraph::FrameGraph(VulkanLogicalDevice const& logicalDevice, Frame& owner, GfxManagers gfxManagers,
                       GfxTaskProcessor& processor)
    : device(logicalDevice),
      frame(owner),
      managers(gfxManagers),
      taskProcessor(processor),
      renderQueue(std::make_unique<RenderQueue>(
          gfxManagers, processor,
          *logicalDevice.queueFamilies[*logicalDevice.physicalDevice->graphicsQueueFamily]->queues.front())) {}

FrameGraph::~FrameGraph() {
    // The queue's tasks refer to the pass records, so they are discarded before the records go.
    renderQueue->Discard();
    outputFence.reset();
    while (!ownedPasses.empty())
        ownedPasses.pop_back();
    keptHandles.Clear();
    while (!passes.empty())
        passes.pop_back();
}

// The checks and the semaphore creation come before AddImage, so a refused registration leaves the
// table and the UI scales untouched.
FrameGraphImage FrameGraph::RegisterExternalOutput(VulkanImage const& image, VulkanSemaphore const* signalSemaphore,
                                                   vk::ImageLayout finalLayout, uint64_t consumerQueueFamily,
                                                   float uiScale) {
    Logger& logger = Logger::Instance();
    ImageDimension const dimension = image.GetFormat().dimension;
    if (!IsFramebufferDimension(dimension)) {
        logger.Print(LogLevel::Error, "FrameGraph external output registration failed, ",
                     GetImageDimensionName(dimension), " framebuffers are not supported.");
        return {};
    }
    if (!IsExternalFinalLayout(finalLayout)) {
        logger.Print(LogLevel::Error,
                     "FrameGraph external output registration failed, only supporting ePresentSrcKHR, "
                     "eTransferSrcOptimal, eShaderReadOnlyOptimal and eUndefined.");
        return {};
    }

    // The transfer family may be the graphics family; then no ownership changes hands.
    VulkanPhysicalDevice const& physical = *device.physicalDevice;
    bool const toGraphics = physical.graphicsQueueFamily && consumerQueueFamily == *physical.graphicsQueueFamily;
    bool const toTransfer =
        !toGraphics && physical.transferQueueFamily && consumerQueueFamily == *physical.transferQueueFamily;
    if (!toGraphics && !toTransfer) {
        logger.Print(LogLevel::Error,
                     "FrameGraph external output registration failed, outputting to a queue other than the graphics "
                     "or transfer queue is not supported.");
        return {};
    }
    ExternalOutputImage output;
    // With graphics family 0 and transfer family 2, a consumer family of 2 gets a semaphore and 0
    // gets none. If both families are 0, toGraphics wins and none is made.
    if (toTransfer) {
        output.releaseAcquireSemaphore = VulkanSemaphore::Create(device);
        if (output.releaseAcquireSemaphore == nullptr) {
            logger.Print(LogLevel::Error,
                         "FrameGraph external output registration failed, could not create releaseAcquire semaphore.");
            return {};
        }
    }
    // Only pointers are kept, so the image and the signal semaphore must outlive the frame's use
    // of them.
    output.image = &image;
    output.signalSemaphore = signalSemaphore;
    output.finalLayout = finalLayout;
    output.consumerQueueFamily = consumerQueueFamily;

    ImageStatus* status = nullptr;
    MLID const id = AddImage(status);
    status->AssignExternalOutput(std::move(output));
    for (UIScale& entry : uiScales) {
        if (entry.image == id) {
            entry.scale = uiScale;
            return {id};
        }
    }
    uiScales.push_back({id, uiScale});
    return {id};
}

FrameGraphImage FrameGraph::RegisterInternalAttachment(ImageFormat const& format) {
    Logger& logger = Logger::Instance();
    if (!IsFramebufferDimension(format.dimension)) {
        logger.Print(LogLevel::Error, "FrameGraph image registration failed, ", GetImageDimensionName(format.dimension),
                     " framebuffers are not supported.");
        return {};
    }
    if (format.CalculateMemorySize(false, true) == 0) {
        logger.Print(LogLevel::Error, "FrameGraph image registration failed, image format seems to have no pixels.");
        return {};
    }
    ImageStatus* status = nullptr;
    MLID const id = AddImage(status);
    status->AssignInternalAttachment(format);
    return {id};
}

// Input images are resolved through the image manager, so a missing manager counts as an
// unresolved handle. Internal images answer from the format stored in their record, which works
// before any memory exists for them.
std::optional<ImageFormat> FrameGraph::FindImageFormat(MLID const& id) const {
    Logger& logger = Logger::Instance();
    ImageStatus const* status = FindImageStatus(id);
    if (status == nullptr) {
        logger.Print(LogLevel::Warning, "Cannot get FrameGraph ImageFormat because the provided ID is unknown.");
        return std::nullopt;
    }
    switch (status->kind) {
    case ImageStatusKind::InputImage:
    case ImageStatusKind::InputStorageImage: {
        VulkanImage const* image = managers.imageManager == nullptr ? nullptr : status->GetImage(*managers.imageManager);
        if (image == nullptr) {
            logger.Print(LogLevel::Warning, status->kind == ImageStatusKind::InputImage
                                                ? "Cannot get ImageFormat because the provided ID does not reference an image."
                                                : "Cannot get ImageFormat because the provided ID does not reference a "
                                                  "storage image.");
            return std::nullopt;
        }
        return image->GetFormat();
    }
    case ImageStatusKind::InternalAttachment:
        return status->attachment.format;
    case ImageStatusKind::InternalStorageImage:
        return status->storageFormat;
    case ImageStatusKind::ExternalOutput:
        // Registration takes the image by reference, so this pointer is set for an external
        // output.
        return status->external.image->GetFormat();
    }
    return std::nullopt;
}

FrameGraphImage FrameGraph::AddPass(std::unique_ptr<RenderPass> pass) {
    if (pass == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "Failed adding render pass to FrameGraph because the pass is nonexistant.");
        return {};
    }
    ownedPasses.push_back(std::move(pass));
    // The pass lives on the heap, so this reference stays valid when ownedPasses grows.
    return AddPass(*ownedPasses.back());
}

FrameGraphImage FrameGraph::AddPass(RenderPass& pass) {
    std::unique_ptr<PassInfoGfx> record;
    if (spareRecords.empty()) {
        record = std::make_unique<PassInfoGfx>();
    } else {
        record = std::move(spareRecords.back());
        spareRecords.pop_back();
    }
    // Recycling clears only a record's resources and semaphores, so a spare one is reset here
    // before Build writes to it.
    record->Reset(pass, pass.GetName());

    PassBuilderGfx builder(frame.GetTransientAllocator(), *this, *record, *record);
    // Build time is taken for each pass, whether or not GPU timestamps are on.
    Time const start = Time::Now();
    pass.Build(builder, frame.GetBlackboard());
    record->buildTime = (Time::Now() - start).GetNanos();

    // Read before the move below, which leaves `record` null.
    FrameGraphImage const first = record->outputs.empty() ? FrameGraphImage{} : record->outputs.front().image;
    passes.push_back(std::move(record));
    return first;
}

// Without a fence, as after a failed Compile or Execute, there is nothing to wait for and the rest
// still runs. The order matters: first the wait, then the timings, then the release of images and
// records.
void FrameGraph::WaitAndRecycle() {
    if (outputFence != nullptr) {
        outputFence->WaitForTrigger();
        // Compile takes the spare fence as it is, so it must be unsignalled again by then;
        // otherwise the next wait would return at once.
        outputFence->Reset();
        spareFence = std::move(outputFence);
    }
    // The timings are gathered after the wait and while the pass records, CPU times and query pool
    // still exist.
    if (timingConsumer != nullptr && timestampPool != nullptr && debugSettings.gpuTimestamps)
        timingConsumer->ConsumeFrameTimings(BuildQuerySnapshot());
    // Destroying the release/acquire semaphores and letting go of created images here lets
    // the image manager hand their memory out again.
    for (uint64_t i = 0; i < imageCount; ++i)
        images[i].Release();
    // Only the count drops; the released records stay in the vector for AddImage to hand out
    // again.
    imageCount = 0;
    uiScales.clear();
    cpuPassTimes.clear();
    timestampPool.reset();
    // Taking passes from the back also lines up the reuse: passes A, B, C go onto the spare list
    // as C, B, A, and AddPass takes from its end, so the next frame's first pass gets A's record
    // with its storage.
    while (!passes.empty()) {
        std::unique_ptr<PassInfo> record = std::move(passes.back());
        passes.pop_back();
        RecyclePassRecord(std::move(record));
    }
    keptHandles.Clear();
    // The owned passes go after the records that were set up with them.
    while (!ownedPasses.empty())
        ownedPasses.pop_back();
    // Reset last because the timing step above reads them; settings for the coming frame must
    // therefore be made after this call.
    debugSettings = FrameGraphDebugSettings();
}

ImageStatus const* FrameGraph::FindImageStatus(MLID const& id) const {
    // The bound is imageCount, not the vector's size, as slots past it are leftovers. With 5 live
    // images in 12 slots, {4, 1} is found and {7, 1} is not. The {0, 0} of a refused registration
    // fails on its generation even when slot 0 is live.
    if (id.index >= imageCount || id.generation != kLiveGeneration)
        return nullptr;
    return &images[id.index];
}

TransientAllocator& FrameGraph::GetTransientAllocator() const {
    return frame.GetTransientAllocator();
}

ImageStatus* FrameGraph::FindImage(MLID const& id) {
    if (id.index >= imageCount || id.generation != kLiveGeneration)
        return nullptr;
    return &images[id.index];
}

// The position isn't checked; callers keep it below GetImageCount.
MLID FrameGraph::GetImageID(uint64_t position) const {
    return {position, kLiveGeneration};
}

// An empty result means the image is no registered external output, which is how Compile's walk
// tells whether a pass has reached one.
std::optional<float> FrameGraph::FindUIScale(MLID const& id) const {
    for (UIScale const& entry : uiScales) {
        if (entry.image == id)
            return entry.scale;
    }
    return std::nullopt;
}

// With three live images the new one gets {3, 1} and the count becomes 4. The status pointer holds
// only until the next call, since growing the vector may move the records.
MLID FrameGraph::AddImage(ImageStatus*& status) {
    if (imageCount == images.size())
        images.emplace_back();
    status = &images[imageCount];
    return {imageCount++, kLiveGeneration};
}

void FrameGraph::RecyclePassRecord(std::unique_ptr<PassInfo> record) {
    auto* gfx = dynamic_cast<PassInfoGfx*>(record.get());
    // A record of another type isn't kept: it is destroyed with the parameter on return.
    if (gfx == nullptr)
        return;
    // Handles go now, so that their resources are reclaimed; the storage stays for reuse.
    gfx->resources.Clear();
    gfx->waitSemaphores.clear();
    gfx->signalSemaphores.clear();
    // `gfx` points to the same object, so ownership is given up here before the spare list takes
    // it under its derived type.
    record.release();
    spareRecords.emplace_back(gfx);
}

}  // namespace kesh
