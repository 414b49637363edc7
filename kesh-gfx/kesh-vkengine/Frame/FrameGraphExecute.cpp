// FrameGraph::Execute: records and submits a compiled graph and hands its outputs over.
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphDumper.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderTask.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkll/Device/SingleSubmit.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Images/BarrierFactory.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <cmath>

namespace kesh {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Takes the aspect from the format, so the same helper serves colour and depth images, and covers
// every mip level and array layer. Barriers built from it therefore move the image as a whole,
// which fits the single currentLayout that each ImageStatus tracks.
vk::ImageSubresourceRange WholeImage(vk::Format format) {
    return vk::ImageSubresourceRange(ImageFormat::GetAspectFlags(format), 0, VK_REMAINING_MIP_LEVELS, 0,
                                     VK_REMAINING_ARRAY_LAYERS);
}

// Goes through the device's dynamic dispatcher because pipelineBarrier2KHR is an extension entry
// point. The dependency only points at the caller's barrier, which is read during this call, so a
// temporary such as the result of MakeOutputTransition is a valid argument.
void RecordBarrier(VulkanCommandBuffer& commands, vk::ImageMemoryBarrier2 const& barrier) {
    vk::DependencyInfo dependency;
    dependency.setImageMemoryBarrierCount(1);
    dependency.setPImageMemoryBarriers(&barrier);
    commands.GetHandle().pipelineBarrier2KHR(dependency, commands.GetPool().device.GetDispatcher());
}

// Reached from the default case of either switch in MakeOutputTransition. A transition whose two
// layouts are both unlisted, for instance eUndefined to eGeneral, prints the warning twice.
void WarnUnknownTransition(vk::ImageLayout from, vk::ImageLayout to) {
    Logger::Instance().Print(LogLevel::Warning, "Unknown external output transition requested. From ",
                             vk::to_string(from), " to ", vk::to_string(to), ". Degrading to full flush.");
}

}  // namespace

// Builds the barrier that takes an external output from its last layout in the graph to the layout
// its consumer expects. The source half follows from currentLayout alone and the destination half
// from finalLayout alone; eColorAttachmentOptimal to ePresentSrcKHR waits for colour attachment
// writes and blocks all commands. For an output handed to another queue family, SubmitEndOfFrame
// calls this once for the graphics queue and once for the transfer queue. Both calls must pass the
// same layouts and families, because Vulkan requires the release and the acquire to match.
vk::ImageMemoryBarrier2 MakeOutputTransition(vk::Image image, vk::Format format, vk::ImageLayout currentLayout,
                                             vk::ImageLayout finalLayout, uint32_t graphicsFamily,
                                             uint32_t consumerFamily) {
    vk::ImageMemoryBarrier2 barrier;
    switch (currentLayout) {
    case vk::ImageLayout::eTransferDstOptimal:
        barrier.srcStageMask = Stage::eTransfer;
        barrier.srcAccessMask = Access::eTransferWrite;
        break;
    case vk::ImageLayout::eShaderReadOnlyOptimal:
        // The shaders that read the image finish before a later write; reads need no access.
        barrier.srcStageMask = Stage::eVertexShader | Stage::eFragmentShader | Stage::eComputeShader;
        break;
    case vk::ImageLayout::eColorAttachmentOptimal:
        barrier.srcStageMask = Stage::eColorAttachmentOutput;
        barrier.srcAccessMask = Access::eColorAttachmentWrite;
        break;
    // With no known producer, the barrier waits for all earlier commands and makes all their
    // memory writes available: slower than a listed case, but not dependent on which stage wrote
    // the image.
    default:
        WarnUnknownTransition(currentLayout, finalLayout);
        barrier.srcStageMask = Stage::eAllCommands;
        barrier.srcAccessMask = Access::eMemoryWrite;
        break;
    }
    switch (finalLayout) {
    case vk::ImageLayout::eUndefined:
        barrier.dstStageMask = Stage::eTopOfPipe;
        break;
    case vk::ImageLayout::eShaderReadOnlyOptimal:
        barrier.dstStageMask = Stage::eAllCommands;
        barrier.dstAccessMask = Access::eMemoryRead;
        break;
    case vk::ImageLayout::eTransferSrcOptimal:
        barrier.dstStageMask = Stage::eTransfer;
        barrier.dstAccessMask = Access::eMemoryRead;
        break;
    // Leaves the destination access empty, since presentation is not a command with an access of
    // its own; the semaphore it waits on covers visibility.
    case vk::ImageLayout::ePresentSrcKHR:
        barrier.dstStageMask = Stage::eAllCommands;
        break;
    default:
        WarnUnknownTransition(currentLayout, finalLayout);
        barrier.dstStageMask = Stage::eAllCommands;
        barrier.dstAccessMask = Access::eMemoryRead;
        break;
    }
    barrier.oldLayout = currentLayout;
    barrier.newLayout = finalLayout;
    // Equal families transfer no ownership.
    barrier.srcQueueFamilyIndex = graphicsFamily == consumerFamily ? VK_QUEUE_FAMILY_IGNORED : graphicsFamily;
    // With graphics family 0 and consumer 0 both indices are ignored and this is a plain layout
    // change. With consumer 2 the indices become 0 and 2, which makes the barrier one half of an
    // ownership transfer.
    barrier.dstQueueFamilyIndex = graphicsFamily == consumerFamily ? VK_QUEUE_FAMILY_IGNORED : consumerFamily;
    barrier.image = image;
    barrier.subresourceRange = WholeImage(format);
    return barrier;
}

// Walks the passes in order; each one is prepared, given a framebuffer layout, recorded and handed
// to the render queue, and the end-of-frame work follows once all are submitted. Returns true when
// everything went to the queues. Every false return goes through FailExecution, so the caller then
// finds the device idle, no tasks left and outputFence null.
bool FrameGraph::Execute() {
    for (size_t i = 0; i < passes.size(); ++i) {
        // Checked before each pass so that a failure already known to the queue ends the frame
        // before more images are created or more layouts changed.
        if (!renderQueue->Flush())
            return FailExecution();
        auto* pass = dynamic_cast<PassInfoGfx*>(passes[i].get());
        // Nothing makes other kinds of records yet.
        if (pass == nullptr)
            continue;
        auto task = std::make_unique<RenderTask>(managers, *pass, frame.GetTransientAllocator(), frame.GetBlackboard());
        // Must come before BuildFramebufferLayout, which reads the images created here and the
        // multisampledView stored in each output.
        if (!PreparePass(*pass, *task))
            return FailExecution();
        BuildFramebufferLayout(*pass, *task);
        // Pass i owns CPU time slots 2i and 2i + 1 and the GPU queries that start at 2i, so pass 3
        // uses 6 and 7. The index is the position in passes, not a count of recorded passes, so a
        // skipped record does not shift later ones. BuildQuerySnapshot reads the slots with the
        // same arithmetic.
        if (timestampPool != nullptr) {
            task->SetTiming(&cpuPassTimes[2 * i], &cpuPassTimes[2 * i + 1], timestampPool.get(),
                            static_cast<uint32_t>(2 * i));
        }
        // Passes named in either debug set are recorded right here in the loop, even while
        // asyncRecording is on.
        bool const inlinePass = debugSettings.earlyTransitionPasses.contains(pass->pass) ||
                                debugSettings.inlinePasses.contains(pass->pass);
        if (debugSettings.asyncRecording && !inlinePass)
            taskProcessor.Process(*task);
        else
            task->Execute();
        // The queue owns the task from here on. Tasks are appended in pass order, whichever way
        // they were recorded; the barriers rely on that order because PreparePass worked out each
        // old layout from the passes before it.
        renderQueue->Append(std::move(task));

        if (debugSettings.imageDumpFolder) {
            // A pass that wasn't submitted fails the frame here as it would at the end.
            if (!renderQueue->Finish(true))
                return FailExecution();
            FrameGraphDumper::DumpPassImages(*this, *pass);
        }
    }
    // The end-of-frame barriers start from the layouts left by the last pass, so every pass has to
    // be submitted before they are.
    if (!renderQueue->Finish(false))
        return FailExecution();
    if (!SubmitEndOfFrame())
        return FailExecution();

    // GPU timestamps can be read only after the frame has finished, so a dump with timing blocks
    // on the fence here. The fence is then reset and moved to spareFence, which leaves outputFence
    // null although the frame succeeded. Without a timestamp pool there is nothing to wait for and
    // the dump gets an empty snapshot.
    if (debugSettings.graphDumpFile) {
        if (timestampPool != nullptr && outputFence != nullptr) {
            outputFence->WaitForTrigger();
            outputFence->Reset();
            spareFence = std::move(outputFence);
        }
        FrameGraphDumper::WriteGraphDump(*this, timestampPool != nullptr ? BuildQuerySnapshot() : FrameQuerySnapshot());
    }
    return true;
}

// The order matters: the queue is flushed first so that the idle wait covers work still held back,
// and only then are the tasks discarded, when the GPU can no longer be using what they own. The
// result of the flush is not examined because the frame has already failed. Returning false lets
// Execute leave with a single statement.
bool FrameGraph::FailExecution() {
    renderQueue->GetGraphicsQueue().Flush();
    device.WaitIdle();
    // No task outlives the frame's records, and none is ever submitted after the failure.
    renderQueue->Discard();
    outputFence.reset();
    return false;
}

// Resolves each image the pass uses, adds the barriers it needs to the task and maps graph images
// to real handles. The tracked currentLayout changes here, before the commands are recorded, so
// this must run once per pass and in pass order; recording can then happen later without touching
// the shared statuses. On false some layouts may already have been changed, which is acceptable
// only because the frame is abandoned.
bool FrameGraph::PreparePass(PassInfoGfx& pass, RenderTask& task) {
    Logger& logger = Logger::Instance();
    ImageManager& imageManager = *managers.imageManager;
    for (PassImageUse<FrameGraphImage> const& input : pass.inputs) {
        ImageStatus* status = FindImage(input.image.id);
        if (status == nullptr) {
            logger.Print(LogLevel::Error, "FrameGraph execution failed, an input image is missing.");
            return false;
        }
        VulkanImage const* image = status->GetImage(imageManager);
        if (image == nullptr) {
            logger.Print(LogLevel::Error, "FrameGraph failed ensuring input image status, image is unknown.");
            return false;
        }
        // A barrier is added only when the layout differs. If an image was left in
        // eColorAttachmentOptimal, the first pass to sample it adds the change to
        // eShaderReadOnlyOptimal, and a following pass that wants that same layout adds nothing.
        if (status->currentLayout != input.layout) {
            task.AddInputBarrier(
                BarrierFactory::CreateReadBarrier(*image, status->currentLayout, input.layout, input.stages));
            status->currentLayout = input.layout;
        }
        // A status need not carry a handle of its own; in that case the image manager looks one up
        // from the image, so the mapping is made by handle either way.
        ImageHandle handle = status->GetImageHandle();
        if (!handle.IsValid())
            handle = imageManager.FindHandleForImage(*image);
        task.AddInputMapping(input.image, std::move(handle));
    }
    for (PassImageUse<FrameGraphStorageImage> const& input : pass.storageInputs) {
        ImageStatus* status = FindImage(input.image.id);
        if (status == nullptr) {
            logger.Print(LogLevel::Error, "FrameGraph execution failed, an input storage image is missing.");
            return false;
        }
        VulkanImage const* image = status->GetImage(imageManager);
        if (image == nullptr) {
            logger.Print(LogLevel::Error, "FrameGraph failed ensuring input image status, storage image is unknown.");
            return false;
        }
        if (status->currentLayout != input.layout) {
            task.AddInputBarrier(
                BarrierFactory::CreateReadBarrier(*image, status->currentLayout, input.layout, input.stages));
            status->currentLayout = input.layout;
        }
        task.AddInputMapping(input.image, status->GetStorageImageHandle());
    }
    if (!PrepareOutputs(pass, task))
        return false;

    for (PassImageUse<FrameGraphStorageImage> const& output : pass.storageOutputs) {
        ImageStatus* status = FindImage(output.image.id);
        if (status == nullptr) {
            logger.Print(LogLevel::Error, "FrameGraph execution failed, a storage output image is missing.");
            return false;
        }
        // Internal storage images are created when a pass first writes them. A new image has no
        // defined contents, so its tracked layout restarts at eUndefined and the check below then
        // adds the first transition. The same is done in PrepareOutputs, since either kind of
        // output may be the first use.
        if (status->kind == ImageStatusKind::InternalStorageImage && !status->storageImage.IsValid()) {
            status->storageImage = imageManager.CreateStorageImage(status->storageFormat);
            status->currentLayout = vk::ImageLayout::eUndefined;
            if (!status->storageImage.IsValid()) {
                logger.Print(LogLevel::Error, "FrameGraph failed ensuring output image status. Failed creating new image.");
                return false;
            }
        }
        VulkanImage const* image = status->GetImage(imageManager);
        if (image == nullptr) {
            logger.Print(LogLevel::Error, "FrameGraph failed ensuring output image status, image is unknown.");
            return false;
        }
        // The last argument is a fixed true here, whereas PrepareOutputs derives it from the clear
        // value: a storage output has no load operation that could clear it, so earlier contents
        // have to survive the transition.
        if (status->currentLayout != output.layout) {
            task.AddInputBarrier(
                BarrierFactory::CreateWriteBarrier(*image, status->currentLayout, output.layout, output.stages, true));
            status->currentLayout = output.layout;
        }
        task.AddOutputMapping(output.image, status->GetStorageImageHandle());
    }

    // Comes last because the early submission records the barriers held by the task, and those of
    // inputs, attachments and storage outputs must all have been added by then.
    if (debugSettings.earlyTransitionPasses.contains(pass.pass))
        return SubmitEarlyTransitions(task);
    return true;
}

// Handles the attachments of a pass: creates internal images on first use, adds write barriers
// and, for multisampled passes, obtains the extra image to render into. It modifies the pass as
// well as the task, since BuildFramebufferLayout later picks up multisampledView from each output.
bool FrameGraph::PrepareOutputs(PassInfoGfx& pass, RenderTask& task) {
    Logger& logger = Logger::Instance();
    ImageManager& imageManager = *managers.imageManager;
    for (PassOutput& output : pass.outputs) {
        ImageStatus* status = FindImage(output.image.id);
        if (status == nullptr) {
            logger.Print(LogLevel::Error, "FrameGraph execution failed, an output attachment is missing.");
            return false;
        }
        if (status->kind == ImageStatusKind::InternalStorageImage && !status->storageImage.IsValid()) {
            status->storageImage = imageManager.CreateStorageImage(status->storageFormat);
            status->currentLayout = vk::ImageLayout::eUndefined;
            if (!status->storageImage.IsValid()) {
                logger.Print(LogLevel::Error,
                             "FrameGraph failed ensuring output attachment status. Failed creating new storage image.");
                return false;
            }
        }
        // An internal attachment gets its image the first time a pass renders to it; later passes
        // find the handle valid and go on from the tracked layout.
        if (status->kind == ImageStatusKind::InternalAttachment && !status->attachment.image.IsValid()) {
            status->attachment.image = imageManager.CreateImage(status->attachment.format);
            status->currentLayout = vk::ImageLayout::eUndefined;
            if (!status->attachment.image.IsValid()) {
                logger.Print(LogLevel::Error,
                             "FrameGraph failed ensuring output attachment status. Failed creating new image.");
                return false;
            }
        }
        VulkanImage const* image = status->GetImage(imageManager);
        if (image == nullptr) {
            logger.Print(LogLevel::Error, "FrameGraph failed ensuring output attachment status, image is unknown.");
            return false;
        }
        if (status->currentLayout != output.layout) {
            // Without a clear value the pass draws over what is already there, so the barrier must
            // preserve it; with one, the old contents may be dropped. BuildFramebufferLayout makes
            // the same test to choose between eLoad and eClear, and the two must stay in
            // agreement: a discarding barrier followed by eLoad would load undefined data.
            bool const loads = pass.FindClearValue(output.image.id) == nullptr;
            task.AddInputBarrier(
                BarrierFactory::CreateWriteBarrier(*image, status->currentLayout, output.layout, output.stages, loads));
            status->currentLayout = output.layout;
        }
        // Cleared on every run so that a single-sampled output carries a null view and no view
        // survives from an earlier execution.
        output.multisampledView = vk::ImageView();
        // The cast works because Vulkan's sample count bits equal the counts themselves, so 4
        // becomes e4. It holds only for powers of two.
        if (pass.sampleCount != 1) {
            auto const samples = static_cast<vk::SampleCountFlagBits>(pass.sampleCount);
            MSAAImageHandle msaa = imageManager.CreateMSAAImage(image->GetFormat(), samples);
            VulkanImage const* msaaImage = msaa.IsValid() ? imageManager.FindImageForHandle(msaa) : nullptr;
            if (msaaImage == nullptr) {
                logger.Print(LogLevel::Error,
                             "FrameGraph failed ensuring output attachment status, could not create required msaa image.");
                return false;
            }
            output.multisampledView = msaaImage->GetView();
            // The multisampled image has no ImageStatus, so its layout is not tracked. Each use
            // starts from eUndefined without preserving contents, which means nothing in it
            // carries over from one pass to the next.
            task.AddInputBarrier(BarrierFactory::CreateWriteBarrier(*msaaImage, vk::ImageLayout::eUndefined,
                                                                    output.layout, output.stages, false));
            // The pass holds its multisampled images through these handles. When the manager
            // returns an image whose ID is already held, the list does not grow, so several
            // outputs or repeated executions can share one entry.
            bool kept = false;
            for (MSAAImageHandle const& held : pass.resources.msaaImageHandles)
                kept = kept || held.GetID() == msaa.GetID();
            if (!kept)
                pass.resources.msaaImageHandles.push_back(std::move(msaa));
        }
    }
    return true;
}

// Submits the barriers of one pass in a command buffer of their own, ahead of the pass itself.
// PreparePass calls it as its last step, and a false result fails the frame through Execute.
bool FrameGraph::SubmitEarlyTransitions(RenderTask& task) {
    // The transitions assume the layouts the earlier passes leave: none may be missing.
    if (!renderQueue->Finish(false))
        return false;
    VulkanCommandBuffer* commands = frame.GetTransientAllocator().CreateGraphicsCommandBuffer(true);
    if (commands == nullptr) {
        Logger::Instance().Print(LogLevel::Error,
                                 "FrameGraph compilation failed, failed reserving early transition command buffer.");
        return false;
    }
    if (!commands->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit))
        return false;
    task.RecordInputBarriers(*commands);
    if (!commands->EndRecording())
        return false;
    // The submission is queued and then pushed out at once, so the transitions reach the graphics
    // queue before the task that depends on them is even recorded. The result of Flush stands for
    // the whole submission.
    VulkanQueue& queue = renderQueue->GetGraphicsQueue();
    queue.QueueSubmit(SingleSubmit(*commands));
    return queue.Flush();
}

// Describes the attachments of a pass for its render task. PreparePass must have succeeded first:
// the statuses and images are used here without a null check because that method has already
// verified them. A pass without outputs, such as one that only writes storage images, keeps the
// default layout.
void FrameGraph::BuildFramebufferLayout(PassInfoGfx const& pass, RenderTask& task) const {
    FramebufferLayout& layout = task.GetFramebufferLayout();
    layout = FramebufferLayout();
    if (pass.outputs.empty())
        return;
    ImageManager const& imageManager = *managers.imageManager;
    // Each mip level halves the size, so level 2 divides by 4 and a 1920x1080 image gives a
    // 480x270 framebuffer. Size and layer count are taken from the first output only, so the other
    // outputs have to match it.
    auto const mipDivisor = static_cast<uint32_t>(std::pow(2.0, static_cast<double>(pass.mipLevel)));
    VulkanImage const* first = FindImageStatus(pass.outputs.front().image.id)->GetImage(imageManager);
    layout.width = first->GetFormat().width / mipDivisor;
    layout.height = first->GetFormat().height / mipDivisor;
    layout.layers = static_cast<uint32_t>(first->GetFormat().layers);
    layout.samples = static_cast<vk::SampleCountFlagBits>(pass.sampleCount);
    layout.renderPassLayout.numMultiSamples = layout.samples;

    for (PassOutput const& output : pass.outputs) {
        VulkanImage const* image = FindImageStatus(output.image.id)->GetImage(imageManager);
        vk::Format const format = image->GetFormat().format;
        bool const clear = pass.FindClearValue(output.image.id) != nullptr;
        VulkanImage::MipViews const& views = image->GetMipViews();
        vk::ImageView view;
        // Prefers the view of the exact mip level. An image that has no views per level can be
        // attached through its general view, but only for level 0, where the size computed above
        // is that of the full image.
        if (pass.mipLevel < views.size())
            view = views[pass.mipLevel];
        else if (pass.mipLevel == 0)
            view = image->GetView();
        vk::AttachmentLoadOp const loadOp = clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad;
        // There is one depth slot, while colour images are appended, so the order of pass.outputs
        // sets the order of the colour attachments.
        if (ImageFormat::IsDepthFormat(format)) {
            layout.renderPassLayout.depthStencilAttachment = RenderPassLayout::Attachment{format, output.layout, loadOp};
            layout.depthStencilView = view;
            layout.depthStencilMultisampleView = output.multisampledView;
        } else {
            layout.AddColorImage(view, format, output.layout, loadOp, output.multisampledView);
        }
    }
}

// Closes the frame with one graphics submission that moves external outputs to their final layouts
// and returns input images to the layouts their owners expect. Outputs with a
// releaseAcquireSemaphore also need a second submission on the transfer queue, which waits for the
// first. The last submission made carries outputFence, so the fence signals only when the whole
// frame is done.
bool FrameGraph::SubmitEndOfFrame() {
    Logger& logger = Logger::Instance();
    VulkanPhysicalDevice const& physical = *device.physicalDevice;
    auto const graphicsFamily = static_cast<uint32_t>(*physical.graphicsQueueFamily);
    VulkanCommandBuffer* commands = frame.GetTransientAllocator().CreateGraphicsCommandBuffer(true);
    if (commands == nullptr) {
        logger.Print(LogLevel::Error, "FrameGraph execution failed, failed reserving end of frame command buffer.");
        return false;
    }
    if (!commands->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit))
        return false;
    vk::DispatchLoaderDynamic const& dispatcher = device.GetDispatcher();

    SingleSubmit submit(*commands);
    // Becomes true as soon as one output has a releaseAcquireSemaphore. It decides which
    // submission gets the fence and whether the transfer part runs at all.
    bool handoff = false;
    for (uint64_t i = 0; i < imageCount; ++i) {
        ImageStatus& status = images[i];
        if (status.kind == ImageStatusKind::ExternalOutput) {
            ExternalOutputImage const& output = status.external;
            VulkanImage const& image = *output.image;
            vk::Format const format = image.GetFormat().format;
            if (status.currentLayout == vk::ImageLayout::eUndefined && output.finalLayout != vk::ImageLayout::eUndefined) {
                // No pass wrote the image this frame: it leaves cleared.
                vk::ImageMemoryBarrier2 toClear;
                toClear.dstStageMask = Stage::eClear;
                toClear.dstAccessMask = Access::eMemoryWrite;
                toClear.oldLayout = vk::ImageLayout::eUndefined;
                // The clear needs this layout. Starting from eUndefined is fine because the whole
                // image is overwritten straight afterwards.
                toClear.newLayout = vk::ImageLayout::eTransferDstOptimal;
                toClear.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                toClear.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                toClear.image = image.GetImage();
                toClear.subresourceRange = WholeImage(format);
                RecordBarrier(*commands, toClear);
                vk::ClearColorValue const black(std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f});
                vk::ImageSubresourceRange const range = WholeImage(format);
                commands->GetHandle().clearColorImage(image.GetImage(), vk::ImageLayout::eTransferDstOptimal, &black, 1,
                                                      &range, dispatcher);
                // Lets MakeOutputTransition take its eTransferDstOptimal case below, so the final
                // transition waits for the clear that was just recorded.
                status.currentLayout = vk::ImageLayout::eTransferDstOptimal;
            }
            auto const consumer = static_cast<uint32_t>(output.consumerQueueFamily);
            // A final layout of eUndefined means the consumer asks for no particular layout, so no
            // barrier is recorded on the graphics queue.
            if (output.finalLayout != vk::ImageLayout::eUndefined) {
                RecordBarrier(*commands, MakeOutputTransition(image.GetImage(), format, status.currentLayout,
                                                              output.finalLayout, graphicsFamily, consumer));
            }
            // For a consumer in another family the tracked layout stays at its old value on
            // purpose: the acquire barrier on the transfer queue has to name the same old layout
            // as this release. It is updated there instead.
            if (consumer == graphicsFamily)
                status.currentLayout = output.finalLayout;
            // An output that is handed over signals only the internal semaphore here; its
            // signalSemaphore waits for the transfer submission, so the consumer does not start
            // before the acquire. Other outputs signal their consumer directly. Each semaphore
            // gets a matching entry in signalValues, which keeps the two lists the same length.
            if (output.releaseAcquireSemaphore != nullptr) {
                handoff = true;
                submit.signalSemaphores.push_back(output.releaseAcquireSemaphore->GetHandle());
                submit.signalValues.push_back(0);
            } else if (output.signalSemaphore != nullptr) {
                submit.signalSemaphores.push_back(output.signalSemaphore->GetHandle());
                submit.signalValues.push_back(0);
            }
        } else if (status.kind == ImageStatusKind::InputImage || status.kind == ImageStatusKind::InputStorageImage) {
            VulkanImage const* image = status.GetImage(*managers.imageManager);
            // The two input kinds keep their original layout in different fields. Restoring it
            // means that code outside the graph can go on using the image with the layout it had
            // before.
            vk::ImageLayout const restore = status.kind == ImageStatusKind::InputImage ? status.inputRestoreLayout
                                                                                         : status.inputStorageRestoreLayout;
            if (image == nullptr)
                continue;
            vk::ImageMemoryBarrier2 back;
            back.srcStageMask = Stage::eAllCommands;
            back.dstStageMask = Stage::eAllCommands;
            back.oldLayout = status.currentLayout;
            back.newLayout = restore;
            back.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            back.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            back.image = image->GetImage();
            back.subresourceRange = WholeImage(image->GetFormat().format);
            RecordBarrier(*commands, back);
            status.currentLayout = restore;
        }
    }
    if (!commands->EndRecording())
        return false;
    vk::SubmitInfo const* info = submit.BuildSubmitInfo();
    VulkanQueue& graphicsQueue = renderQueue->GetGraphicsQueue();
    // With a handoff the graphics work gets no fence, since a fence can belong to only one pending
    // submission and it is needed for the transfer work that finishes later.
    if (!graphicsQueue.Submit(ArrayProxy<vk::SubmitInfo const>(info, 1), handoff ? nullptr : outputFence.get()))
        return false;
    if (!handoff)
        return true;

    // The transfer queue acquires the outputs it consumes and signals the fence.
    VulkanCommandBuffer* transfer = frame.GetTransientAllocator().CreateTransferCommandBuffer(true);
    if (transfer == nullptr) {
        logger.Print(LogLevel::Error, "FrameGraph execution failed, failed reserving end of frame transfer command buffer.");
        return false;
    }
    if (!transfer->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit))
        return false;
    SingleSubmit acquire(*transfer);
    for (uint64_t i = 0; i < imageCount; ++i) {
        ImageStatus& status = images[i];
        // Selects exactly the outputs whose releaseAcquireSemaphore was signalled by the graphics
        // submission, so every such signal is matched by one wait.
        if (status.kind != ImageStatusKind::ExternalOutput || status.external.releaseAcquireSemaphore == nullptr)
            continue;
        ExternalOutputImage const& output = status.external;
        auto const consumer = static_cast<uint32_t>(output.consumerQueueFamily);
        // If the consumer is in the graphics family, the graphics barrier has already completed
        // the transition, and only the semaphores are passed along. Otherwise this is the
        // acquiring half, built from the same arguments as the release.
        if (consumer != graphicsFamily) {
            RecordBarrier(*transfer, MakeOutputTransition(output.image->GetImage(), output.image->GetFormat().format,
                                                          status.currentLayout, output.finalLayout, graphicsFamily,
                                                          consumer));
            status.currentLayout = output.finalLayout;
        }
        acquire.AddWaitSemaphore(*output.releaseAcquireSemaphore, vk::PipelineStageFlagBits::eTopOfPipe);
        if (output.signalSemaphore != nullptr) {
            acquire.signalSemaphores.push_back(output.signalSemaphore->GetHandle());
            acquire.signalValues.push_back(0);
        }
    }
    if (!transfer->EndRecording())
        return false;
    VulkanQueue& transferQueue = *device.queueFamilies[*physical.transferQueueFamily]->queues.front();
    vk::SubmitInfo const* acquireInfo = acquire.BuildSubmitInfo();
    // This is the final submission of a frame with a handoff, so the fence goes here. A failure
    // reaches Execute as false, just like one on the graphics queue.
    return transferQueue.Submit(ArrayProxy<vk::SubmitInfo const>(acquireInfo, 1), outputFence.get());
}

// Pairs the CPU and GPU times of each pass for the graph dump. Returns an empty snapshot, not an
// error, when there is no timestamp pool, when either store is too small or when the values can't
// be fetched.
FrameQuerySnapshot FrameGraph::BuildQuerySnapshot() const {
    FrameQuerySnapshot snapshot;
    uint64_t const count = passes.size();
    // Two entries per pass are needed in both stores, so 5 passes require 10. The check keeps the
    // indexing below in range.
    if (timestampPool == nullptr || cpuPassTimes.size() < 2 * count || timestampPool->GetQueryCount() < 2 * count)
        return snapshot;
    // FetchTimestampValues converts ticks to nanoseconds with the device's timestamp period.
    std::vector<uint64_t> times(2 * count);
    if (!timestampPool->FetchTimestampValues(0, ArrayProxy<uint64_t>(times.data(), times.size())))
        return snapshot;
    snapshot.passes.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        FrameQuerySnapshot::Pass entry;
        entry.name = passes[i]->name.Get();
        entry.buildTime = passes[i]->buildTime;
        // Even slots hold the start and odd slots the end. For pass 3, GPU values of 1000 in slot
        // 6 and 1450 in slot 7 give a gpuTime of 450 nanoseconds.
        entry.recordingTime = static_cast<int64_t>(cpuPassTimes[2 * i + 1] - cpuPassTimes[2 * i]);
        entry.gpuTime = static_cast<int64_t>(times[2 * i + 1] - times[2 * i]);
        snapshot.passes.push_back(std::move(entry));
    }
    return snapshot;
}

}  // namespace kesh
