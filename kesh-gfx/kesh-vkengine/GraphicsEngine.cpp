/*
 * Builds the managers and frames on an open device, uploads the utility images, drives a strategy
 * through one frame at a time and tears everything down again. A frame passes from the strategy's
 * preparation through the wait for its slot in the ring of frames, the registration of the output
 * images and the building of the graph to its compilation and execution. The blackboard carries
 * the accepted outputs to the strategy, and a bitset carries them back to the output manager.
 * Managers hold references to earlier ones, so creation and destruction run in opposite orders.
 */
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/SyncManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"

#include <vulkan/vulkan.hpp>

#include <algorithm>
#include <bitset>
#include <cassert>
#include <limits>
#include <utility>

namespace kesh {

namespace {

// RenderImages fills the setup's outputs without a bounds check of its own, relying on this
// equality.
static_assert(GraphicsEngine::kMaxOutputImages == OutputSetup::kMaxOutputs, "a frame renders what its record holds");
// std::bitset::set throws past the last bit, so the highest index used, kMaxOutputImages - 1, has
// to fit.
static_assert(GraphicsEngine::kMaxOutputImages <= 64, "the rendered images are flagged in 64 bits");

constexpr char kPipelineCacheFile[] = "PipelineCache.bin";
// 4 by 4 pixels of four bytes each, 64 bytes.
constexpr size_t kUtilityImageBytes = 4 * 4 * 4;

// Repeats one pixel over the image: {0, 0, 0, 255} puts 255 in bytes 3, 7, 11 and so on.
std::array<uint8_t, kUtilityImageBytes> FillPixels(std::array<uint8_t, 4> const& pixel) {
    std::array<uint8_t, kUtilityImageBytes> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = pixel[i % 4];
    return bytes;
}

}  // namespace

// Defined here and not in the header, where the types behind the unique_ptr members are only
// declared and could not be destroyed.
GraphicsEngine::GraphicsEngine() = default;

// Also runs on a half-built engine, after a failed creation step, so any of the members may still
// be null.
GraphicsEngine::~GraphicsEngine() {
    ScopedLog scope(Logger::Instance(), LogLevel::Info, "Destroying GraphicsEngine.");
    // Dropped first, so that the image manager can take the images back.
    for (ImageHandle& image : utilityImages)
        image = ImageHandle();
    for (std::unique_ptr<Frame>& frame : frames) {
        if (frame != nullptr) {
            frame->WaitAndRecycle();
            frame.reset();
        }
    }
    // The frames have waited for their own work; this also covers work submitted outside them,
    // such as uploads.
    if (VulkanLogicalDevice* device = GetLogicalDevice())
        device->WaitIdle();
    // From here on the managers go in the exact reverse of InitializeManagers. The pipeline
    // manager was given the shader manager, and the transfer manager the image and buffer
    // managers, so each user goes before what it uses.
    outputManager.reset();
    // Saves the pipeline cache.
    pipelineManager.reset();
    shaderManager.reset();
    transferManager.reset();
    bufferManager.reset();
    imageManager.reset();
    syncManager.reset();
    if (deviceID.IsValid() && instance != nullptr) {
        instance->CloseDevice(deviceID);
        deviceID = {};
    }
    // Cleared before the instance goes, so that GetLogicalDevice returns null and does not look
    // into a destroyed instance.
    instanceInUse = nullptr;
    instance.reset();
    scope.Close(LogLevel::Info, "Successfully destroyed the GraphicsEngine.");
}

// Needs a device opened beforehand. On failure the managers already made stay in place for the
// destructor, and no frames exist yet.
bool GraphicsEngine::InitializeManagers(ProductInfo const& product) {
    ScopedLog scope(Logger::Instance(), LogLevel::Info, "Initializing Managers.");
    VulkanLogicalDevice* device = GetLogicalDevice();
    assert(device != nullptr && "the managers need an open device");
    syncManager = std::make_unique<SyncManager>(*device, groundsKeeper);
    imageManager = ImageManager::Create(*device, groundsKeeper);
    if (imageManager == nullptr) {
        scope.Close(LogLevel::Error, "Failed initializing GraphicsEngine, failed creating image manager.");
        return false;
    }
    bufferManager = std::make_unique<BufferManager>(*device, groundsKeeper);
    transferManager = TransferManager::Create(*device, groundsKeeper, *imageManager, *bufferManager);
    if (transferManager == nullptr) {
        scope.Close(LogLevel::Error, "Failed initializing GraphicsEngine, failed creating transfer manager.");
        return false;
    }
    shaderManager = std::make_unique<ShaderManager>(*device, groundsKeeper, *imageManager);
    pipelineManager = std::make_unique<PipelineManager>(*device, *shaderManager, GetTaskProcessor());
    // Without a cache the pipelines are still made, only slower: its line is enough.
    pipelineManager->SetupCaching(product.GetLocalUserAppDataFolder().GetChildFile(kPipelineCacheFile));
    outputManager = std::make_unique<GfxOutputManager>(*device);
    // The frames come last because BuildManagers copies plain pointers: a frame made earlier would
    // be given null for the managers still to come.
    for (std::unique_ptr<Frame>& frame : frames)
        frame = std::make_unique<Frame>(BuildManagers(), *device, GetTaskProcessor());
    scope.Close(LogLevel::Info, "Successfully initialized the managers.");
    return true;
}

bool GraphicsEngine::LoadResources() {
    ScopedLog scope(Logger::Instance(), LogLevel::Info, "Loading engine resources.");
    ImageFormat const format{ImageDimension::Image2D, 4, 4, 0, vk::Format::eR8G8B8A8Unorm, 0, false};
    // The order is fixed by the accessors: index 0 is transparent black, 1 opaque black and 2
    // white.
    std::array<std::array<uint8_t, kUtilityImageBytes>, 3> const pixels{
        FillPixels({0, 0, 0, 0}), FillPixels({0, 0, 0, 255}), FillPixels({255, 255, 255, 255})};
    // All three are on their way before the first is waited for.
    std::array<TransferHandle<ImageHandle>, 3> transfers;
    for (size_t i = 0; i < transfers.size(); ++i)
        transfers[i] = transferManager->UploadImage(pixels[i].data(), pixels[i].size(), format);
    // Finishes all three transfers before looking at any result, so one failed upload does not
    // leave the others pending.
    for (size_t i = 0; i < transfers.size(); ++i)
        utilityImages[i] = transferManager->FinishTransfer(transfers[i]);
    bool const loaded = std::all_of(utilityImages.begin(), utilityImages.end(),
                                    [](ImageHandle const& image) { return image.IsValid(); });
    if (!loaded) {
        scope.Close(LogLevel::Error, "Failed loading utility image.");
        return false;
    }
    scope.Close(LogLevel::Info, "Successfully loaded all resources.");
    return true;
}

bool GraphicsEngine::RenderFrame(RenderStrategy& strategy) {
    // The strategy is asked every time, so that it always compares with the newest frame.
    bool const needed = strategy.IsFrameNeeded();
    // Reads and clears the flag in one step. A request arriving after this line stays set for the
    // next call instead of being lost.
    bool const requested = frameRequested.exchange(false, std::memory_order_acq_rel);
    // A window uncovered by a closed menu or popup shows whatever covered it until a frame is
    // presented again.
    uint64_t const exposures = GfxWindow::GetExposureCount();
    bool const exposed = exposures != lastExposureCount;
    lastExposureCount = exposures;
    if (!needed && !requested && !exposed)
        return false;
    GfxFrameOutputImages const frameImages = outputManager->GetOutputImagesForFrame();
    // Without an image (no output yet, a swapchain being replaced) the frame is still owed.
    if (frameImages.images.empty())
        RequestFrame();
    std::bitset<64> accepted;
    // Called even without images: the strategy still gets its prepare and finish calls, and the
    // garbage pass still runs.
    bool const rendered = RenderImages(strategy, frameImages.images, frameImages.ids, &accepted);
    pacedByPresentation = false;
    // One accepted image with paced presentation is enough. A paced image that the graph did not
    // take does not count, and after a failed frame the loop is skipped, leaving the flag false.
    for (size_t i = 0; rendered && i < frameImages.images.size() && i < accepted.size(); ++i)
        pacedByPresentation = pacedByPresentation || (accepted.test(i) && frameImages.images[i].pacedByPresentation);
    // Only the images the graph rendered may be shown: the others' ready semaphores are never
    // signalled, and their contents are last frame's or nothing.
    outputManager->FrameFinished(frameImages, rendered ? accepted : std::bitset<64>());
    return rendered;
}

// Leaves the request flag, the exposure count and the pacing flag untouched; those belong to the
// overload that works with the output manager.
bool GraphicsEngine::RenderFrame(RenderStrategy& strategy, ArrayProxy<GfxOutputImage const> images,
                                 ArrayProxy<GfxOutputID const> ids) {
    return RenderImages(strategy, images, ids, nullptr);
}

bool GraphicsEngine::RenderImages(RenderStrategy& strategy, ArrayProxy<GfxOutputImage const> images,
                                  ArrayProxy<GfxOutputID const> ids, std::bitset<64>* accepted) {
    MeasureFrameRate();
    Frame& frame = *frames[nextFrame];
    // Advances before any return, so a call without images uses up a slot too. With three frames
    // the index runs 0, 1, 2, 0.
    nextFrame = (nextFrame + 1) % static_cast<uint32_t>(frames.size());
    Blackboard& blackboard = frame.GetBlackboard();

    // Runs before the wait, so the GPU may still be working on this slot's previous frame while
    // the strategy prepares.
    strategy.PrepareFrame(blackboard);
    frame.WaitAndRecycle();
    // Placed after the wait, so handles let go by the recycled frame can be picked up in this same
    // pass.
    groundsKeeper.RecycleGarbage();
    if (images.empty()) {
        strategy.FinishFrame(blackboard);
        return false;
    }

    if (images.size() > kMaxOutputImages && !surplusReported) {
        surplusReported = true;
        Logger::Instance().Print(LogLevel::Warning, "More than ", kMaxOutputImages,
                                 " output images in one frame, the images past the first ", kMaxOutputImages,
                                 " are released without rendering.");
    }
    FrameGraph& graph = frame.GetFrameGraph();
    OutputSetup setup;
    // With 60 images the first 51 are used; bits 51 to 59 of the accepted set stay clear.
    size_t const used = std::min(images.size(), kMaxOutputImages);
    for (size_t i = 0; i < used; ++i) {
        GfxOutputImage const& image = images[i];
        FrameGraphImage const registered =
            graph.RegisterExternalOutput(*image.image, image.readySemaphore, image.finalLayout,
                                         image.consumerQueueFamily, image.scale);
        // A refused image leaves no gap in the setup. If image 1 of three is refused, outputs[1]
        // describes image 2, while the accepted bits are 0 and 2, so positions in the setup are
        // not indices into the caller's list.
        if (!registered.IsValid())
            continue;
        ImageFormat const& format = image.image->GetFormat();
        setup.outputs[setup.count++] = {i < ids.size() ? ids[i] : GfxOutputID(), format.width, format.height,
                                        registered};
        if (accepted != nullptr)
            accepted->set(i);
    }
    // Has to be set before BuildFrameGraph, which learns of the outputs through the blackboard.
    blackboard.Set(setup);

    FrameGraphBuilder builder{frame.GetTransientAllocator(), graph};
    strategy.BuildFrameGraph(builder, blackboard);
    strategy.FrameGraphBuilt(blackboard);
    // Execute is skipped when Compile fails.
    bool const rendered = graph.Compile() && graph.Execute();
    if (rendered)
        ++framesSinceMeasurement;
    // These two calls are made after a failed compile or execution as well, so reaching them does
    // not tell the strategy that anything was drawn.
    strategy.FrameGraphExecuted(blackboard);
    strategy.FinishFrame(blackboard);
    return rendered;
}

// Updates the rate at most once per second, from the frames rendered since the last update: 90
// frames in 1.5 seconds give 60. After a pause the interval includes the idle time, so 30 frames
// over 10 seconds give 3.
void GraphicsEngine::MeasureFrameRate() {
    Time const now = Time::Now();
    Time const elapsed = now - lastMeasurement;
    // Also keeps the divisor below above one second, and so away from zero.
    if (elapsed <= Time::OneSecond())
        return;
    framesPerSecond = static_cast<float>(framesSinceMeasurement) / (static_cast<float>(elapsed.GetNanos()) * 1e-9f);
    framesSinceMeasurement = 0;
    lastMeasurement = now;
}

// Null until both an instance is in use and a device ID is set; the destructor relies on this when
// opening a device failed.
VulkanLogicalDevice* GraphicsEngine::GetLogicalDevice() const {
    if (instanceInUse == nullptr || !deviceID.IsValid())
        return nullptr;
    return instanceInUse->devices.Find(deviceID);
}

// The pipeline manager and the frames receive this reference in InitializeManagers, so the choice
// between the two processors is made at that point.
GfxTaskProcessor& GraphicsEngine::GetTaskProcessor() {
    if (taskProcessorOverride != nullptr)
        return *taskProcessorOverride;
    return inlineTaskProcessor;
}

// A snapshot of non-owning pointers, null for managers not made yet. The engine keeps ownership,
// so whoever holds the result must go before the managers do.
GfxManagers GraphicsEngine::BuildManagers() {
    GfxManagers managers;
    managers.syncManager = syncManager.get();
    managers.shaderManager = shaderManager.get();
    managers.pipelineManager = pipelineManager.get();
    managers.imageManager = imageManager.get();
    managers.bufferManager = bufferManager.get();
    managers.transferManager = transferManager.get();
    managers.groundsKeeper = &groundsKeeper;
    return managers;
}

}  // namespace kesh
