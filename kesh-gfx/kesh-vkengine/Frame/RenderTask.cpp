/*
 * Records each graphics pass of a frame into its own command buffer and hands the buffers to the
 * graphics queue in the order the tasks were appended. Execute may run on another thread; each of
 * its return paths triggers `done`, and the queue looks at a task's result and command buffer only
 * after that event. The first failure stops submission and leaves the later tasks queued for
 * Discard. Command buffers and framebuffers belong to the TransientAllocator, not to the task, so
 * a task can be destroyed as soon as it has been submitted.
 */
#include "kesh-gfx/kesh-vkengine/Frame/RenderTask.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Time.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/SyncManager.h"
#include "kesh-gfx/kesh-vkll/Device/SingleSubmit.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"

namespace kesh {

void ResidentPassResources::AddMapping(FrameGraphImage const& image, ImageHandle handle) {
    // Only a reference to the declared image is stored, so that declaration must outlive the
    // mapping; the moved handle is what holds the bound image.
    images.push_back({std::cref(image), std::move(handle)});
}

void ResidentPassResources::AddMapping(FrameGraphStorageImage const& image, StorageImageHandle handle) {
    storageImages.push_back({std::cref(image), std::move(handle)});
}

// The pass record, allocator and blackboard are kept by reference and used during Execute, so they
// must outlive the task's recording.
RenderTask::RenderTask(GfxManagers gfxManagers, PassInfoGfx& record, TransientAllocator& frameAllocator,
                       Blackboard& frameBlackboard)
    : managers(gfxManagers), pass(record), allocator(frameAllocator), blackboard(frameBlackboard) {}

RenderTask::~RenderTask() = default;

// Must be called before Execute, which reads `timed` at several points. The slots and the pool are
// kept as bare pointers and have to stay valid until `done` is triggered. With a first query of 6,
// the pass writes queries 6 and 7.
void RenderTask::SetTiming(uint64_t* startSlot, uint64_t* endSlot, VulkanQueryPool const* pool, uint32_t query) {
    startTime = startSlot;
    endTime = endSlot;
    timestampPool = pool;
    firstQuery = query;
    timed = true;
}

void RenderTask::RecordInputBarriers(VulkanCommandBuffer& commands) {
    if (inputBarriers.empty())
        return;
    vk::DependencyInfo dependency;
    dependency.setImageMemoryBarrierCount(static_cast<uint32_t>(inputBarriers.size()));
    dependency.setPImageMemoryBarriers(inputBarriers.data());
    commands.GetHandle().pipelineBarrier2KHR(dependency, commands.GetPool().device.GetDispatcher());
    // Cleared only after the command is recorded, because the dependency info points straight into
    // this list's storage.
    inputBarriers.clear();
}

void RenderTask::Execute() {
    if (timed)
        *startTime = static_cast<uint64_t>(Time::Now().GetNanos());
    // Requested here rather than when the task is built, because the allocator takes the buffer
    // from the pool of the calling thread, and that must be the thread that records into it.
    commandBuffer = allocator.CreateGraphicsCommandBuffer(true);
    if (commandBuffer == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating graphics command buffer.");
        // `succeeded` is still false here. The event has to be triggered on failure as well, or
        // Finish and Discard would wait for this task forever.
        done.Trigger();
        return;
    }
    vk::DispatchLoaderDynamic const& dispatcher = commandBuffer->GetPool().device.GetDispatcher();
    if (!commandBuffer->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit)) {
        done.Trigger();
        return;
    }
    if (timed) {
        commandBuffer->GetHandle().writeTimestamp2KHR(vk::PipelineStageFlagBits2::eAllCommands,
                                                   timestampPool->GetHandle(), firstQuery, dispatcher);
    }
    // Goes between the first timestamp and the pass, so the measured GPU span includes the input
    // transitions.
    RecordInputBarriers(*commandBuffer);
    if (!RecordPass(dispatcher)) {
        done.Trigger();
        return;
    }
    if (timed) {
        commandBuffer->GetHandle().writeTimestamp2KHR(vk::PipelineStageFlagBits2::eAllCommands,
                                                   timestampPool->GetHandle(), firstQuery + 1, dispatcher);
    }
    if (!commandBuffer->EndRecording()) {
        done.Trigger();
        return;
    }
    // Written only once recording has ended without error; a failed pass leaves the end slot as it
    // was, although the start slot has already been set.
    if (timed)
        *endTime = static_cast<uint64_t>(Time::Now().GetNanos());
    // Set before the trigger, since the render thread may read it as soon as the event fires.
    succeeded = true;
    done.Trigger();
}

bool RenderTask::RecordPass(vk::DispatchLoaderDynamic const& dispatcher) {
    // Both processors record into the same command buffer and share the pass's mappings and
    // resources. This one serves PreRender and PostRender outside the render pass, the other
    // serves Render inside it.
    PassProcessorNoPipeline noPipeline(allocator, *commandBuffer, managers, inputs, outputs, pass.resources);
    PassProcessorGfx gfx(allocator, *commandBuffer, managers, inputs, outputs, pass.resources, pass.uiScale,
                         framebufferLayout.width, framebufferLayout.height);

    // The render pass and framebuffer are obtained before the renderer is called, so when either
    // is missing none of the pass's own code has run.
    VulkanRenderPass const* renderPass = managers.pipelineManager->FindOrCreatePass(framebufferLayout.renderPassLayout);
    VulkanFramebuffer const* framebuffer = renderPass == nullptr ? nullptr : allocator.CreateFramebuffer(framebufferLayout);
    if (framebuffer == nullptr)
        return false;

    // Colour clears are collected in the order of the pass's outputs, and an output without a
    // clear value still gets a default one so that later values keep their positions. Outputs in
    // other layouts go to the single depth-stencil value, where the last one wins. For outputs
    // colour, depth, colour the list holds the first and third values and the second becomes the
    // depth-stencil clear.
    boost::container::static_vector<vk::ClearValue, GraphicsRecorder::kMaxClearValues> colorClears;
    std::optional<vk::ClearValue> depthStencilClear;
    for (PassOutput const& output : pass.outputs) {
        vk::ClearValue const* found = pass.FindClearValue(output.image.id);
        vk::ClearValue const value = found != nullptr ? *found : vk::ClearValue();
        if (output.layout == vk::ImageLayout::eColorAttachmentOptimal) {
            if (colorClears.size() < colorClears.capacity())
                colorClears.push_back(value);
        } else {
            depthStencilClear = value;
        }
    }

    RenderPass& renderer = *pass.pass;
    renderer.PreRender(noPipeline, blackboard);
    // PreRender's accesses are gathered into one global memory barrier, recorded before the render
    // pass begins so that Render sees their results. It is then reset, so PostRender starts from
    // an empty barrier.
    if (noPipeline.HasMemoryBarrier()) {
        vk::DependencyInfo dependency;
        dependency.setMemoryBarrierCount(1);
        dependency.setPMemoryBarriers(&noPipeline.memoryBarrier);
        commandBuffer->GetHandle().pipelineBarrier2KHR(dependency, dispatcher);
        noPipeline.memoryBarrier = vk::MemoryBarrier2();
    }

    if (!gfx.GetRecorder().BeginPass(*renderPass, *framebuffer,
                                     ArrayProxy<vk::ClearValue const>(colorClears.data(), colorClears.size()),
                                     depthStencilClear)) {
        return false;
    }
    renderer.Render(gfx, blackboard);
    // Drops the recorder's notion of an active render pass before the pass is ended directly on
    // the command buffer.
    gfx.GetRecorder().ClearActiveRenderPass();
    vk::SubpassEndInfo const subpassEnd;
    commandBuffer->GetHandle().endRenderPass2(subpassEnd, dispatcher);
    renderer.PostRender(noPipeline, blackboard);
    return true;
}

RenderQueue::RenderQueue(GfxManagers gfxManagers, GfxTaskProcessor& processor, VulkanQueue& queue)
    : managers(gfxManagers), taskProcessor(processor), graphicsQueue(queue) {}

RenderQueue::~RenderQueue() {
    // A task may still be recording on another thread: it refers to the queue's frame.
    Discard();
}

// The submission is built up locally and reaches the graphics queue only in the last step, so a
// refusal at any semaphore leaves the queue's batch untouched.
bool RenderQueue::QueueSubmit(RenderTask& task) {
    Logger& logger = Logger::Instance();
    if (task.GetCommandBuffer() == nullptr) {
        logger.Print(LogLevel::Info, "Failed submitting render task, command buffer is not available.");
        return false;
    }
    SingleSubmit submit(*task.GetCommandBuffer());
    PassInfoGfx const& pass = task.GetPass();
    for (SemaphoreHandle const& handle : pass.waitSemaphores) {
        VulkanSemaphore const* semaphore = managers.syncManager->FindSemaphoreForHandle(handle);
        if (semaphore == nullptr) {
            logger.Print(LogLevel::Error, "Failed submitting render task, wait semaphore was not found in the SyncManager.");
            return false;
        }
        submit.AddWaitSemaphore(*semaphore, vk::PipelineStageFlagBits::eTopOfPipe);
    }
    for (SemaphoreHandle const& handle : pass.signalSemaphores) {
        VulkanSemaphore const* semaphore = managers.syncManager->FindSemaphoreForHandle(handle);
        if (semaphore == nullptr) {
            logger.Print(LogLevel::Error,
                         "Failed submitting render task, signal semaphore was not found in the SyncManager.");
            return false;
        }
        submit.signalSemaphores.push_back(semaphore->GetHandle());
        // One value is added for each signal semaphore, so the two lists stay the same length.
        submit.signalValues.push_back(0);
    }
    graphicsQueue.QueueSubmit(std::move(submit));
    return true;
}

// The queue must not be empty and the head's `done` must have been triggered. The task leaves the
// queue before its result is checked, so a failed task is gone too and is not tried again.
bool RenderQueue::SubmitHead() {
    std::unique_ptr<RenderTask> task = std::move(tasks.front());
    tasks.pop_front();
    if (!task->Succeeded())
        return false;
    return QueueSubmit(*task);
}

bool RenderQueue::Flush() {
    while (!tasks.empty()) {
        // An unfinished head isn't an error; it just ends this round. If A and B are done, C is
        // still recording and D is done, then A and B are submitted while D waits behind C to keep
        // the pass order.
        if (!tasks.front()->GetDoneEvent().IsTriggered())
            return true;
        if (!SubmitHead())
            return false;
    }
    return true;
}

// Blocks on one task at a time, in order. After a failure it returns at once without flushing the
// graphics queue, and the tasks behind the failure remain queued.
bool RenderQueue::Finish(bool flushQueue) {
    while (!tasks.empty()) {
        tasks.front()->GetDoneEvent().WaitForTrigger();
        if (!SubmitHead())
            return false;
    }
    if (flushQueue && !graphicsQueue.Flush())
        return false;
    return true;
}

void RenderQueue::Discard() {
    while (!tasks.empty()) {
        // Execute writes to the task's members until it triggers the event, so the task can't be
        // destroyed sooner. This also means that an appended task must actually be run, or the
        // wait never ends.
        tasks.front()->GetDoneEvent().WaitForTrigger();
        tasks.pop_front();
    }
}

}  // namespace kesh
