#pragma once

namespace kesh {

class Blackboard;
class PassBuilderGfx;
class PassProcessorGfx;
class PassProcessorNoPipeline;

// One pass of a frame graph. Build declares the images the pass renders into and reads when
// the pass is added; the recording calls PreRender, Render and PostRender. The frame's
// Blackboard tells the pass about the frame. Called on the render thread (Build) and on the
// thread that records the pass.
class RenderPass {
public:
    virtual ~RenderPass() = default;

    virtual void Build(PassBuilderGfx& builder, Blackboard& blackboard) = 0;
    virtual void PreRender(PassProcessorNoPipeline&, Blackboard&) {}
    virtual void Render(PassProcessorGfx& processor, Blackboard& blackboard) const = 0;
    virtual void PostRender(PassProcessorNoPipeline&, Blackboard&) {}
    virtual char const* GetName() const { return "Unnamed Render Pass"; }
};

}  // namespace kesh
