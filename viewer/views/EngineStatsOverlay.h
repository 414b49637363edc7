#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Math/Vector.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"

#include <cstdint>
#include <optional>

namespace kesh {

class FontManager;
class FrameGraph;
class GraphicsEngine;
class RenderTools;
struct OutputSetup;

// Draws the engine's statistics over the largest output of the frame: the device at the top
// left, the memory heaps and types at the bottom, the managers at the top right, and one
// ten-cell meter per memory heap of its usage against its budget. The application keeps one
// for its life and adds it on top of the view while the statistics are switched on, to
// frames with at least one output. The render thread.
class EngineStatsOverlay : RenderPass {
public:
    // One heap's meter: ten cells of m x l, d apart and from the edges.
    struct MeterGeometry {
        explicit MeterGeometry(float scale);
        float GetWidth() const { return 10 * cell + 11 * gap; }
        float GetHeight() const { return cellHeight + 2 * gap; }

        float cell;
        float gap;
        float cellHeight;
    };

    EngineStatsOverlay(GraphicsEngine& engine, FontManager& fontManager, Vector4f const& backgroundColor,
                       uint32_t fontSizePoints);

    // Adds the overlay to the frame graph, which does not own it.
    void AddToGraph(FrameGraph& graph);

    // The entry with the most pixels (the first of equals); none in an empty setup.
    static std::optional<uint64_t> FindLargestOutput(OutputSetup const& setup);
    // Draws a heap's meter with its top left at (x0, y); returns its height. Cells light from
    // the left, one per tenth above 5 %: green below 60 % of the budget, yellow below 80 %,
    // red from there. A budget of 0 lights none.
    static float DrawMeter(RenderTools& tools, float x0, float y, float scale, uint64_t usage, uint64_t budget);

private:
    void Build(PassBuilderGfx& builder, Blackboard& blackboard) override;
    void Render(PassProcessorGfx& pass, Blackboard& blackboard) const override;
    char const* GetName() const override { return "Engine Stats Overlay"; }

    GraphicsEngine& engine;
    FontManager& fonts;
    Vector4f background;
    uint32_t fontSize;
};

}  // namespace kesh
