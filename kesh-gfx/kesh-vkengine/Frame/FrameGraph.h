#pragma once

#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphImage.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxManagers.h"
#include "kesh-gfx/kesh-vkengine/Frame/ImageStatus.h"
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"
#include "kesh-core/IO/File.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kesh {

class Frame;
class GfxTaskProcessor;
class PassInfo;
class PassInfoGfx;
class RenderPass;
class RenderQueue;
class RenderTask;
class TransientAllocator;
class VulkanFence;
class VulkanImage;
class VulkanLogicalDevice;
class VulkanQueryPool;
class VulkanSemaphore;

// Debug output and switches for one frame: copied out, changed and written back whole;
// WaitAndRecycle resets them to these defaults.
struct FrameGraphDebugSettings {
    // After executing, the graph is written as a Graphviz drawing there.
    std::optional<File> graphDumpFile;
    // The written drawing is opened with the system's default application.
    bool openGraphDump = false;
    // The drawing puts pass and image details into tooltips instead of labels.
    bool graphDumpTooltips = true;
    // The frame's images are written into that folder.
    std::optional<File> imageDumpFolder;
    // Passes whose input transitions are submitted ahead of them.
    std::set<RenderPass const*> earlyTransitionPasses;
    // Passes always recorded on the calling thread.
    std::set<RenderPass const*> inlinePasses;
    // Compile drops graphics passes that feed no external output.
    bool cullUnusedPasses = true;
    // Passes are handed to the frame's task processor for recording.
    bool asyncRecording = true;
    // Compile makes a timestamp query pool and the passes are timed.
    bool gpuTimestamps = false;
};

// The pass timings of one frame, one entry per executed pass in list order.
struct FrameQuerySnapshot {
    struct Pass {
        std::string name;
        // Nanoseconds in the pass's Build, in its recording on the CPU, and on the GPU.
        int64_t buildTime = 0;
        int64_t recordingTime = 0;
        int64_t gpuTime = 0;
    };
    std::vector<Pass> passes;
};

// Receives the pass timings of each timed frame when the frame is recycled.
class FrameTimingConsumer {
public:
    virtual ~FrameTimingConsumer() = default;
    virtual void ConsumeFrameTimings(FrameQuerySnapshot const& snapshot) = 0;
};

// The barrier that hands an external output to its consumer at the end of the frame, from
// `currentLayout` to `finalLayout` and from the graphics family to the consumer's. A layout
// pair outside the known ones logs a warning (once per unknown side) and synchronises with
// everything.
vk::ImageMemoryBarrier2 MakeOutputTransition(vk::Image image, vk::Format format, vk::ImageLayout currentLayout,
                                             vk::ImageLayout finalLayout, uint32_t graphicsFamily,
                                             uint32_t consumerFamily);

// All GPU work of one frame: the passes in the order they were added and the images they
// render into. Each Frame owns one for its whole life: it is filled anew each time the frame
// comes up (external outputs registered, passes added, each declaring its images through a
// PassBuilderGfx), compiled, executed, and emptied by WaitAndRecycle when the frame comes up
// again. Its records and lists keep their storage from frame to frame. Render thread only;
// no lock.
class FrameGraph {
public:
    FrameGraph(VulkanLogicalDevice const& device, Frame& frame, GfxManagers managers, GfxTaskProcessor& taskProcessor);
    // Doesn't wait for the GPU: the frame is recycled before it is destroyed.
    ~FrameGraph();
    FrameGraph(FrameGraph const&) = delete;
    FrameGraph& operator=(FrameGraph const&) = delete;

    // Registers an image that leaves the frame. Refused, with an error line and {0, 0}, for
    // an image that is not 2D, 2D array or cube (array), a final layout other than Undefined,
    // ShaderReadOnlyOptimal, TransferSrcOptimal or PresentSrcKHR, a consumer family other than
    // the graphics and the transfer family, or a failed release/acquire semaphore (made only
    // for a transfer family other than the graphics one). `uiScale` goes to the passes that
    // feed the image.
    FrameGraphImage RegisterExternalOutput(VulkanImage const& image, VulkanSemaphore const* signalSemaphore,
                                           vk::ImageLayout finalLayout, uint64_t consumerQueueFamily, float uiScale);
    // Registers an image that lives only inside the frame; no memory is taken until a pass
    // writes it. Refused, with an error line and {0, 0}, for an image that is not 2D, 2D
    // array or cube (array), or one without pixels.
    FrameGraphImage RegisterInternalAttachment(ImageFormat const& format);
    // The format of the image; empty, with a warning, for an identifier that isn't live in
    // this frame, or an input image whose handle resolves to nothing.
    std::optional<ImageFormat> FindImageFormat(MLID const& id) const;

    // Adds the pass, which the graph owns until WaitAndRecycle. A null pass is refused with
    // an error line and {0, 0}.
    FrameGraphImage AddPass(std::unique_ptr<RenderPass> pass);
    // Adds the pass, which the caller keeps alive until the frame has executed: builds its
    // record through its Build and appends it, also when it declared nothing. Returns the
    // pass's first output, {0, 0} without one.
    FrameGraphImage AddPass(RenderPass& pass);

    // Readies the graph for execution: refuses a graph without an external output, makes the
    // output fence, gives each pass the UI scale of the output it feeds and drops graphics
    // passes that feed none (when culling is on), and resets timestamp queries for the
    // remaining passes (when timing is on). False, after an error line, when there is no
    // output or no fence; the passes and images stay until WaitAndRecycle.
    bool Compile();

    // Records and submits the compiled passes in list order, one RenderTask each, creating
    // attachments on first write; then hands every external output to its consumer in its
    // final layout, signalling the outputs' semaphores and the frame's output fence. False
    // when a pass could not be prepared, recorded or submitted: the GPU is then drained, the
    // fence destroyed and no task is left queued.
    bool Execute();

    // Empties the graph for the frame's next use: waits for the frame's fence, then lets go
    // of the images, the pass records, the kept handles and the owned passes, and resets the
    // debug settings.
    void WaitAndRecycle();

    FrameGraphDebugSettings const& GetDebugSettings() const { return debugSettings; }
    void SetDebugSettings(FrameGraphDebugSettings const& settings) { debugSettings = settings; }

    // Read access for the dump and the execution.
    std::vector<std::unique_ptr<PassInfo>> const& GetPasses() const { return passes; }
    // The image of a live identifier, or null.
    ImageStatus const* FindImageStatus(MLID const& id) const;
    // The live images in registration order, each with its identifier.
    uint64_t GetImageCount() const { return imageCount; }
    MLID GetImageID(uint64_t position) const;
    ImageStatus const& GetImageStatus(uint64_t position) const { return images[position]; }
    // The UI scale of an external output, or empty.
    std::optional<float> FindUIScale(MLID const& id) const;
    boost::container::small_vector<uint64_t, 1024> const& GetCPUPassTimes() const { return cpuPassTimes; }
    VulkanQueryPool const* GetTimestampPool() const { return timestampPool.get(); }
    VulkanFence const* GetOutputFence() const { return outputFence.get(); }
    VulkanLogicalDevice const& GetDevice() const { return device; }
    GfxManagers const& GetManagers() const { return managers; }
    RenderQueue& GetRenderQueue() { return *renderQueue; }
    // Not owned; receives the timings of timed frames. Null for none.
    void SetTimingConsumer(FrameTimingConsumer* consumer) { timingConsumer = consumer; }
    // The frame's allocator, for the command buffers of the debug dumps.
    TransientAllocator& GetTransientAllocator() const;

private:
    struct UIScale {
        MLID image;
        float scale = 1.0f;
    };

    // The image of a live identifier, or null; for Execute, which tracks layouts in it.
    ImageStatus* FindImage(MLID const& id);
    // A fresh image record at the end of the table and its identifier.
    MLID AddImage(ImageStatus*& status);
    // Compile's steps.
    void CullAndScalePasses();
    void DumpInputImages();
    void PrepareTimestamps();
    // Whether the walk has listed `id` for the pass it is at.
    bool IsListed(MLID const& id) const;
    // Takes a record out of the pass list, keeping it for reuse.
    void RecyclePassRecord(std::unique_ptr<PassInfo> record);
    // Execute's steps.
    bool PreparePass(PassInfoGfx& pass, RenderTask& task);
    bool PrepareOutputs(PassInfoGfx& pass, RenderTask& task);
    bool SubmitEarlyTransitions(RenderTask& task);
    void BuildFramebufferLayout(PassInfoGfx const& pass, RenderTask& task) const;
    bool SubmitEndOfFrame();
    bool FailExecution();
    FrameQuerySnapshot BuildQuerySnapshot() const;

    VulkanLogicalDevice const& device;
    Frame& frame;
    GfxManagers managers;
    GfxTaskProcessor& taskProcessor;
    FrameGraphDebugSettings debugSettings;

    // The image table, in registration order. Images are never taken out one by one: the
    // whole table is emptied at recycling, so an image's slot is its position, every live
    // image is in its slot's first generation and no free list is needed. Records beyond
    // `imageCount` are kept for reuse.
    std::vector<ImageStatus> images;
    uint64_t imageCount = 0;

    // External outputs are few, so a list searched in order serves as the map.
    std::vector<UIScale> uiScales;
    boost::container::small_vector<uint64_t, 1024> cpuPassTimes;
    std::unique_ptr<VulkanQueryPool> timestampPool;
    std::vector<std::unique_ptr<PassInfo>> passes;
    HandleCollection keptHandles;
    std::vector<std::unique_ptr<RenderPass>> ownedPasses;
    std::unique_ptr<VulkanFence> outputFence;
    // The last frame's output fence, waited for and reset, which Compile reuses so that a
    // frame makes no new fence.
    std::unique_ptr<VulkanFence> spareFence;

    // Graphics pass records of earlier frames, ready for reuse.
    std::vector<std::unique_ptr<PassInfoGfx>> spareRecords;
    // Compile's walk: per image slot, the walk position that last listed the image.
    std::vector<uint64_t> listedAt;
    uint64_t walkStamp = 0;
    FrameTimingConsumer* timingConsumer = nullptr;

    // Last, so it goes first: its tasks refer to the pass records. On the heap so that the
    // graph's users need not parse the render tasks' header.
    std::unique_ptr<RenderQueue> renderQueue;
};

}  // namespace kesh
