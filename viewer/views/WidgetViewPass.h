#pragma once

#include "kesh-core/Threading/SpinLock.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkll/Utils/SlotMap.h"

namespace kesh {

struct FrameGraphBuilder;
struct GfxOutputTag;
using GfxOutputID = SlotKey<GfxOutputTag>;
class WidgetView;

// Draws one view into one output of each frame in which that output takes part. The
// application keeps one pass for its life and adds it to a frame only through AddToGraph.
// SetOutput from the main thread; everything else on the render thread.
class WidgetViewPass : RenderPass {
public:
    WidgetViewPass() = default;
    ~WidgetViewPass() override;

    // The output to draw into from the next frame on; the null ID for none.
    void SetOutput(GfxOutputID id);
    GfxOutputID GetOutput() const;

    // When the frame's OutputSetup holds the pass's output: gives the view that output's size
    // and adds the pass, drawing `view`, to the frame graph, which does not own it. Otherwise
    // adds nothing and leaves the view alone. Returns whether the pass was added.
    virtual bool AddToGraph(FrameGraphBuilder& builder, Blackboard& blackboard, WidgetView& view);

private:
    // Clears the output to the view's clear colour with alpha 1, and a depth buffer to 1.
    void Build(PassBuilderGfx& builder, Blackboard& blackboard) override;
    void Render(PassProcessorGfx& processor, Blackboard& blackboard) const override;

    mutable SpinLock outputLock;
    GfxOutputID output;
    // The output found by the latest AddToGraph, and the view it draws; the render thread's.
    GfxOutputID frameOutput;
    WidgetView* view = nullptr;
};

}  // namespace kesh
