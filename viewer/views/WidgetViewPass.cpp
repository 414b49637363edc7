/*
 * Draws a view into a chosen output of the frame. SetOutput stores the choice under a lock;
 * AddToGraph looks it up in the frame's OutputSetup and keeps the ID and the view, from which
 * Build and Render then work.
 */
#include "viewer/views/WidgetViewPass.h"

#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "viewer/views/WidgetView.h"

#include <mutex>

namespace kesh {

namespace {

OutputSetup::Output const* FindOutput(Blackboard& blackboard, GfxOutputID id) {
    OutputSetup const* setup = blackboard.Get<OutputSetup>();
    // The null ID stands for no output, so it is turned away before it can equal the ID of an
    // entry left at its default.
    if (setup == nullptr || id == GfxOutputID{})
        return nullptr;
    // The second bound keeps the search within kMaxOutputs entries even if count is larger.
    for (uint64_t i = 0; i < setup->count && i < OutputSetup::kMaxOutputs; ++i) {
        if (setup->outputs[i].id == id)
            return &setup->outputs[i];
    }
    return nullptr;
}

}  // namespace

WidgetViewPass::~WidgetViewPass() = default;

void WidgetViewPass::SetOutput(GfxOutputID id) {
    std::lock_guard guard(outputLock);
    output = id;
}

GfxOutputID WidgetViewPass::GetOutput() const {
    std::lock_guard guard(outputLock);
    return output;
}

bool WidgetViewPass::AddToGraph(FrameGraphBuilder& builder, Blackboard& blackboard, WidgetView& drawn) {
    OutputSetup::Output const* entry = FindOutput(blackboard, GetOutput());
    if (entry == nullptr)
        return false;
    drawn.SetOutputSize(entry->width, entry->height);
    // Build uses this copy, so a SetOutput from the main thread after this point only affects a
    // later AddToGraph.
    frameOutput = entry->id;
    // Only the pointer is kept: the view must live until the frame's Render has run.
    view = &drawn;
    builder.frameGraph.AddPass(static_cast<RenderPass&>(*this));
    return true;
}

void WidgetViewPass::Build(PassBuilderGfx& builder, Blackboard& blackboard) {
    OutputSetup::Output const* entry = FindOutput(blackboard, frameOutput);
    if (entry == nullptr || view == nullptr)
        return;
    Vector4f const& color = view->GetClearColor();
    builder.UseOutput(entry->image, vk::ClearValue(vk::ClearColorValue(std::array<float, 4>{color.x, color.y, color.z, 1.0f})),
                      vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
    builder.CreateDepthStencilOutput(true, vk::ClearValue(vk::ClearDepthStencilValue(1.0f, 0)));
}

void WidgetViewPass::Render(PassProcessorGfx& processor, Blackboard&) const {
    if (view != nullptr)
        view->Render(processor);
}

}  // namespace kesh
