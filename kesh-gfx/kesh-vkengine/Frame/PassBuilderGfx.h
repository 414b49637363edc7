#pragma once

#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphImage.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <optional>

namespace kesh {

class FrameGraph;
class PassInfo;
class PassInfoGfx;
class TransientAllocator;
struct ImageFormat;

// What a pass's Build declares its images through: made by the frame graph on the stack for
// one Build call. Every output of a pass has the extent of its first output; images handed in
// were issued by the same graph in this frame. Render thread.
class PassBuilderGfx {
public:
    PassBuilderGfx(TransientAllocator& allocator, FrameGraph& graph, PassInfo& record, PassInfoGfx& gfxRecord)
        : transientAllocator(allocator), frameGraph(graph), passInfo(record), passInfoGfx(gfxRecord) {}

    // A new internal attachment of the format that the pass renders into, cleared to
    // `clearValue` when the pass begins. Empty, with nothing recorded, when the graph refuses
    // the format (its error line says why).
    FrameGraphImage CreateOutput(ImageFormat const& format, vk::ClearValue const& clearValue,
                                 vk::PipelineStageFlags2 stages, vk::ImageLayout layout);
    // Makes an image of the graph (an external output or an earlier pass's attachment) an
    // output of this pass. With a clear value the image is cleared when the pass begins;
    // without, it keeps its contents unless another use gave one. The first clear value
    // given for an image stays.
    void UseOutput(FrameGraphImage image, std::optional<vk::ClearValue> clearValue, vk::PipelineStageFlags2 stages,
                   vk::ImageLayout layout);
    // A new depth-stencil attachment with the extent of the pass's first output, in the
    // device's best combined depth-stencil format (with `highPrecision`, at least 24 bits of
    // depth). Empty, after an error line, when the pass has no output yet.
    FrameGraphImage CreateDepthStencilOutput(bool highPrecision, vk::ClearValue const& clearValue);
    // An image of the graph that the pass samples, in `layout` for `stages`. Only images
    // read this way link a pass to the passes that wrote them. Ignored, after an error line,
    // when the graph doesn't know the image.
    void UseInput(FrameGraphImage image, vk::PipelineStageFlags2 stages, vk::ImageLayout layout);
    // The samples per pixel the pass renders with: 1, 2, 4, 8, 16, 32 or 64; any other count
    // is refused with an error line and the pass keeps its count.
    void SetSampleCount(uint32_t samples);

    TransientAllocator& GetTransientAllocator() const { return transientAllocator; }
    FrameGraph& GetFrameGraph() const { return frameGraph; }

private:
    // Whether the format has the extent of the pass's first output (true without one); a
    // differing extent is a caller's error and is logged.
    bool MatchesFirstOutput(ImageFormat const& format) const;

    TransientAllocator& transientAllocator;
    FrameGraph& frameGraph;
    PassInfo& passInfo;
    PassInfoGfx& passInfoGfx;
};

}  // namespace kesh
