#pragma once

#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphImage.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutput.h"

#include <array>
#include <cstdint>

namespace kesh {

class Blackboard;
class FrameGraph;
class TransientAllocator;

// What the application's render strategy gets to add its passes to a frame: the frame's
// allocator and graph. Lives for one BuildFrameGraph call.
struct FrameGraphBuilder {
    TransientAllocator& transientAllocator;
    FrameGraph& frameGraph;
};

// The output images a frame renders into, on the frame's Blackboard for the strategy and the
// passes, which find their output's entry by its GfxOutputID. Only frames with at least one
// output image get one; its count is 0 when the graph refused every image.
struct OutputSetup {
    static constexpr size_t kMaxOutputs = 51;

    struct Output {
        GfxOutputID id;
        uint32_t width = 0;
        uint32_t height = 0;
        FrameGraphImage image;
    };

    // The valid entries, packed from the first; the entries after them are all zero.
    uint64_t count = 0;
    std::array<Output, kMaxOutputs> outputs{};
};
static_assert(sizeof(OutputSetup) == 2048, "the output record fills 2048 bytes of the Blackboard");

// How the application takes part in every frame the engine renders. The engine calls, on
// the render thread: IsFrameNeeded first, and renders no frame when it says no and no frame
// was requested (GraphicsEngine::RequestFrame); then PrepareFrame with the frame's Blackboard before the frame is recycled
// (still holding the records of its use three frames earlier); BuildFrameGraph once the
// OutputSetup is on the Blackboard; FrameGraphBuilt before compiling; FrameGraphExecuted after
// compiling and executing, whatever came of them; FinishFrame last in every frame, also in a
// frame without outputs (then it is the only call after PrepareFrame). Nothing deletes a
// strategy through this interface.
class RenderStrategy {
public:
    // Whether a frame built now could show something the last built one did not. The base
    // renders every frame.
    virtual bool IsFrameNeeded() { return true; }
    virtual void PrepareFrame(Blackboard&) {}
    virtual void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) = 0;
    virtual void FrameGraphBuilt(Blackboard&) {}
    virtual void FrameGraphExecuted(Blackboard&) {}
    virtual void FinishFrame(Blackboard&) {}

protected:
    ~RenderStrategy() = default;
};

}  // namespace kesh
