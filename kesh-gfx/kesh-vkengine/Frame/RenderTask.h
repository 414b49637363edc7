#pragma once

#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphImage.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxManagers.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-core/Threading/WaitableEvent.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace kesh {

class Blackboard;
class PassInfoGfx;
class TransientAllocator;
class VulkanCommandBuffer;
class VulkanQueryPool;
class VulkanQueue;

// The concrete images the frame graph bound to the images a pass declared, kept alive for as
// long as the task that records the pass lives.
struct ResidentPassResources {
    struct ImageMapping {
        std::reference_wrapper<FrameGraphImage const> image;
        ImageHandle handle;
    };
    struct StorageImageMapping {
        std::reference_wrapper<FrameGraphStorageImage const> image;
        StorageImageHandle handle;
    };

    // Appends without looking for duplicates; the handle is taken over.
    void AddMapping(FrameGraphImage const& image, ImageHandle handle);
    void AddMapping(FrameGraphStorageImage const& image, StorageImageHandle handle);

    boost::container::small_vector<ImageMapping, 2> images;
    boost::container::small_vector<StorageImageMapping, 2> storageImages;
};

// Records one graphics pass into a primary command buffer of its own: the input barriers,
// PreRender, the render pass with Render inside it, PostRender, and the pass's two timestamps
// when timed. The frame graph fills it before it runs; `done` tells the RenderQueue that it
// has finished, successfully or not. Execute runs on the thread the task processor chooses;
// the task writes only its own command buffer and its pass record's resources.
class RenderTask : public GfxTask {
public:
    RenderTask(GfxManagers managers, PassInfoGfx& pass, TransientAllocator& allocator, Blackboard& blackboard);
    ~RenderTask() override;

    void AddInputMapping(FrameGraphImage const& image, ImageHandle handle) { inputs.AddMapping(image, std::move(handle)); }
    void AddInputMapping(FrameGraphStorageImage const& image, StorageImageHandle handle) {
        inputs.AddMapping(image, std::move(handle));
    }
    void AddOutputMapping(FrameGraphStorageImage const& image, StorageImageHandle handle) {
        outputs.AddMapping(image, std::move(handle));
    }
    void AddInputBarrier(vk::ImageMemoryBarrier2 const& barrier) { inputBarriers.push_back(barrier); }
    // Records the pending input barriers as one pipeline barrier and empties the list; an
    // empty list records nothing.
    void RecordInputBarriers(VulkanCommandBuffer& commands);

    void SetFramebufferLayout(FramebufferLayout const& layout) { framebufferLayout = layout; }
    FramebufferLayout& GetFramebufferLayout() { return framebufferLayout; }
    // Times the pass: Execute stores its start and end in the two slots and writes timestamps
    // into `firstQuery` and the query after it.
    void SetTiming(uint64_t* startSlot, uint64_t* endSlot, VulkanQueryPool const* pool, uint32_t firstQuery);

    void Execute() override;

    WaitableEvent const& GetDoneEvent() const { return done; }
    // Read only once `done` is triggered.
    bool Succeeded() const { return succeeded; }
    VulkanCommandBuffer* GetCommandBuffer() const { return commandBuffer; }
    PassInfoGfx& GetPass() const { return pass; }
    std::size_t GetPendingBarrierCount() const { return inputBarriers.size(); }

private:
    // Records the pass once the command buffer is recording; false when the render pass or
    // the framebuffer can't be had.
    bool RecordPass(vk::DispatchLoaderDynamic const& dispatcher);

    GfxManagers managers;
    PassInfoGfx& pass;
    TransientAllocator& allocator;
    Blackboard& blackboard;
    WaitableEvent done{true};
    bool succeeded = false;
    boost::container::small_vector<vk::ImageMemoryBarrier2, 4> inputBarriers;
    ResidentPassResources inputs;
    ResidentPassResources outputs;
    FramebufferLayout framebufferLayout;
    uint64_t* startTime = nullptr;
    uint64_t* endTime = nullptr;
    VulkanQueryPool const* timestampPool = nullptr;
    uint32_t firstQuery = 0;
    bool timed = false;
    VulkanCommandBuffer* commandBuffer = nullptr;
};

// Submits the recorded passes of a frame to the graphics queue, one submission per pass and
// strictly in pass order, each as soon as it and every task before it have finished
// recording. Render thread only.
class RenderQueue {
public:
    RenderQueue(GfxManagers managers, GfxTaskProcessor& taskProcessor, VulkanQueue& graphicsQueue);
    ~RenderQueue();
    RenderQueue(RenderQueue const&) = delete;
    RenderQueue& operator=(RenderQueue const&) = delete;

    // Queues the task's command buffer, with the pass record's semaphores, into the graphics
    // queue's batch. Refused, after a line, for a task without a command buffer or with a
    // semaphore the sync manager doesn't know.
    bool QueueSubmit(RenderTask& task);
    // Submits the finished tasks at the head of the queue without waiting; false when one of
    // them failed (the tasks behind it stay queued).
    bool Flush();
    // Waits for and submits every queued task; with `flushQueue` it also hands the graphics
    // queue's batch to the driver. False when a task, its submission or the flush failed.
    bool Finish(bool flushQueue);
    // Waits for every queued task to finish recording and destroys it unsubmitted; what a
    // failed frame does with the tasks behind the failure.
    void Discard();

    void Append(std::unique_ptr<RenderTask> task) { tasks.push_back(std::move(task)); }
    std::deque<std::unique_ptr<RenderTask>> const& GetTasks() const { return tasks; }
    GfxTaskProcessor& GetTaskProcessor() const { return taskProcessor; }
    VulkanQueue& GetGraphicsQueue() const { return graphicsQueue; }

private:
    // Takes the head task off the queue and submits it when it succeeded.
    bool SubmitHead();

    GfxManagers managers;
    GfxTaskProcessor& taskProcessor;
    VulkanQueue& graphicsQueue;
    std::deque<std::unique_ptr<RenderTask>> tasks;
};

}  // namespace kesh
