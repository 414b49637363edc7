/*
 * Resolves the target to one image while the graph is built and declares it as a colour output
 * with a clear value; that declaration alone does the clearing, since Render is empty.
 */
#include "viewer/views/ClearPass.h"

#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"

#include <optional>

namespace kesh {

void ClearPass::Build(PassBuilderGfx& builder, Blackboard& blackboard) {
    std::optional<FrameGraphImage> image;
    if (FrameGraphImage const* direct = std::get_if<FrameGraphImage>(&target)) {
        image = *direct;
    } else if (uint64_t const* index = std::get_if<uint64_t>(&target)) {
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        // The second bound keeps a count above the array's capacity from reading past its end.
        if (setup != nullptr && *index < setup->count && *index < OutputSetup::kMaxOutputs)
            image = setup->outputs[*index].image;
    }
    if (!image)
        return;
    builder.UseOutput(*image, vk::ClearValue(vk::ClearColorValue(clearColor)),
                      vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
}

}  // namespace kesh
