#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxManagers.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutput.h"
#include "kesh-gfx/kesh-vkll/Utils/SlotMap.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>

namespace kesh {

class BufferManager;
class Frame;
class GfxOutputManager;
class ImageManager;
class PipelineManager;
class ProductInfo;
class RenderStrategy;
class ShaderManager;
class SyncManager;
class TransferManager;
class VulkanInstance;
class VulkanLogicalDevice;
struct DeviceChoice;
struct VulkanDeviceRequirements;
struct VulkanInstanceRequirements;
struct VulkanStartFailure;

// The root of the renderer: the Vulkan instance and device, every resource manager, the
// output manager, three frames in flight and three 4x4 utility images. The main thread
// creates it with Create and destroys it after the render thread has stopped; the render
// thread calls RenderFrame in a loop and, from the statistics overlay's pass,
// BuildStatsStrings. The engine takes no lock of its own.
class GraphicsEngine {
public:
    // The most output images one frame renders into; the images beyond are released unshown.
    static constexpr size_t kMaxOutputImages = 51;

    // A ready engine, or empty after the failed step's line and the destructor's two lines,
    // all logged under "Creating GraphicsEngine.". The engine adds its own requirements to
    // both lists. `choice` (may be null) names the physical device to try first. On failure
    // `failure` (may be null) tells why Vulkan could not start, when that was the cause.
    static std::unique_ptr<GraphicsEngine> Create(ProductInfo const& product,
                                                  VulkanInstanceRequirements instanceRequirements,
                                                  VulkanDeviceRequirements deviceRequirements,
                                                  DeviceChoice const* choice,
                                                  VulkanStartFailure* failure = nullptr);
    // Adds what the engine needs of the device: synchronization2, two core features, the
    // graphics and transfer queues, and the three memory extensions where the device has them.
    // The instance requirements stay as they are.
    static void ExtendRequirements(VulkanInstanceRequirements& instanceRequirements,
                                   VulkanDeviceRequirements& deviceRequirements);

    // An empty engine: no instance, no device, no managers, no frames. Create fills it step by
    // step; the steps are public so that tests can go between them.
    GraphicsEngine();
    // Waits for the frames and the device, then tears down whatever exists, in reverse order,
    // logged under "Destroying GraphicsEngine.".
    ~GraphicsEngine();
    GraphicsEngine(GraphicsEngine const&) = delete;
    GraphicsEngine& operator=(GraphicsEngine const&) = delete;

    // Create's steps, each true on success.
    bool CreateInstance(ProductInfo const& product, VulkanInstanceRequirements const& requirements,
                        VulkanStartFailure* failure = nullptr);
    // Tries `choice` first when given, then the automatic choice.
    bool OpenDevice(VulkanDeviceRequirements requirements, DeviceChoice const* choice);
    bool InitializeManagers(ProductInfo const& product);
    // Uploads the transparent black, opaque black and white utility images.
    bool LoadResources();

    // Renders one frame into every output that has an image for it and hands the images back
    // to the output manager, which shows the rendered ones. False when nothing was rendered:
    // also when the strategy needs no frame and none was requested, and then no output image
    // is acquired. A requested frame stays requested until one is rendered with an image.
    bool RenderFrame(RenderStrategy& strategy);
    // Makes the next RenderFrame render whatever the strategy says, for what the strategy
    // cannot see: an output moved, resized or shown again, shaders reloaded. Any thread.
    void RequestFrame() { frameRequested.store(true, std::memory_order_release); }
    // The last frame RenderFrame rendered was shown on an output whose presentation waits for
    // the display, which paces the caller's loop.
    bool WasPacedByPresentation() const { return pacedByPresentation; }
    // The same for an explicit list of output images; ids[i] names the output of images[i]
    // (the zero ID where `ids` is shorter). Nothing is presented or released here.
    bool RenderFrame(RenderStrategy& strategy, ArrayProxy<GfxOutputImage const> images,
                     ArrayProxy<GfxOutputID const> ids);

    // Appends the statistics block, the device block and the memory-type block to the given
    // strings; a null pointer skips its block.
    void BuildStatsStrings(String* stats, String* device, String* memoryTypes) const;

    // Null before the instance, the device or the managers exist.
    VulkanInstance* GetInstance() const { return instanceInUse; }
    VulkanLogicalDevice* GetLogicalDevice() const;
    GroundsKeeper& GetGroundsKeeper() { return groundsKeeper; }
    SyncManager* GetSyncManager() const { return syncManager.get(); }
    ImageManager* GetImageManager() const { return imageManager.get(); }
    BufferManager* GetBufferManager() const { return bufferManager.get(); }
    TransferManager* GetTransferManager() const { return transferManager.get(); }
    ShaderManager* GetShaderManager() const { return shaderManager.get(); }
    PipelineManager* GetPipelineManager() const { return pipelineManager.get(); }
    GfxOutputManager* GetOutputManager() const { return outputManager.get(); }
    ImageHandle const& GetTransparentBlackImage() const { return utilityImages[0]; }
    ImageHandle const& GetOpaqueBlackImage() const { return utilityImages[1]; }
    ImageHandle const& GetWhiteImage() const { return utilityImages[2]; }
    // The frame the next RenderFrame uses, 0 to 2.
    uint32_t GetNextFrameIndex() const { return nextFrame; }
    float GetFramesPerSecond() const { return framesPerSecond; }

private:
    // The second overload's work; bit i of `accepted` is set when images[i] went into the
    // frame graph (null: not wanted).
    bool RenderImages(RenderStrategy& strategy, ArrayProxy<GfxOutputImage const> images,
                      ArrayProxy<GfxOutputID const> ids, std::bitset<64>* accepted);
    void MeasureFrameRate();
    GfxTaskProcessor& GetTaskProcessor();
    GfxManagers BuildManagers();

    GroundsKeeper groundsKeeper;
    InlineGfxTaskProcessor inlineTaskProcessor;
    // Used in place of the inline processor when set; nothing sets it yet.
    std::unique_ptr<GfxTaskProcessor> taskProcessorOverride;
    std::unique_ptr<VulkanInstance> instance;
    VulkanInstance* instanceInUse = nullptr;
    LogicalDeviceID deviceID;
    std::unique_ptr<SyncManager> syncManager;
    std::unique_ptr<ImageManager> imageManager;
    std::unique_ptr<BufferManager> bufferManager;
    std::unique_ptr<TransferManager> transferManager;
    std::unique_ptr<ShaderManager> shaderManager;
    std::unique_ptr<PipelineManager> pipelineManager;
    std::unique_ptr<GfxOutputManager> outputManager;
    // Transparent black, opaque black, white.
    std::array<ImageHandle, 3> utilityImages;
    std::array<std::unique_ptr<Frame>, 3> frames;
    uint32_t nextFrame = 0;
    uint64_t framesSinceMeasurement = 0;
    Time lastMeasurement;
    float framesPerSecond = 0.0f;
    // The surplus of output images past kMaxOutputImages is reported once.
    bool surplusReported = false;
    // Set from any thread; taken by RenderFrame. The first frame is always rendered.
    std::atomic<bool> frameRequested{true};
    bool pacedByPresentation = false;
    // The windows' exposure count the last RenderFrame saw (render thread).
    uint64_t lastExposureCount = 0;
};

}  // namespace kesh
