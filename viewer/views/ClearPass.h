#pragma once

#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphImage.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"

#include <array>
#include <cstdint>
#include <variant>

namespace kesh {

// Clears one image of the frame to a colour and draws nothing: what an output shows in a
// frame without a view to draw. Made per frame and owned by the frame graph.
class ClearPass : public RenderPass {
public:
    // Nothing, an index into the frame's OutputSetup, or an image of the graph.
    using Target = std::variant<std::monostate, uint64_t, FrameGraphImage>;

    ClearPass(Target clearTarget, std::array<float, 4> const& color) : target(clearTarget), clearColor(color) {}

    // An output index at or beyond the frame's outputs, and no target, declare nothing.
    void Build(PassBuilderGfx& builder, Blackboard& blackboard) override;
    void Render(PassProcessorGfx&, Blackboard&) const override {}
    char const* GetName() const override { return "Clear Pass"; }

private:
    Target target;
    std::array<float, 4> clearColor;
};

}  // namespace kesh
