/*
 * Draws the engine's text and one usage meter per memory heap over the frame's largest output.
 * Build picks that output and declares it without a clear value, so that the background blends
 * over whatever earlier passes drew there. Render then reads the heap figures and the engine's
 * strings anew each frame and lays them out in pixels from the viewport's corner. Render and
 * DrawMeter both take their sizes from MeterGeometry, so the centring and the drawn meter agree.
 */
#include "viewer/views/EngineStatsOverlay.h"

#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/draw/StoredFonts.h"

#include <cmath>
#include <string>
#include <vector>

namespace kesh {

namespace {

struct HeapFigures {
    uint64_t usage = 0;
    uint64_t budget = 0;
};

// Usage and budget per heap from the device's memory-budget query; where the device can't
// tell (the query gives zero budgets), the allocator's own figures: its blocks against 80 %
// of the heap.
std::vector<HeapFigures> ReadHeapBudgets(VulkanLogicalDevice const& device) {
    uint32_t const heapCount = device.physicalDevice->memoryProperties.memoryHeapCount;
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT const queried = device.QueryMemoryBudget();
    std::vector<HeapFigures> heaps(heapCount);
    bool anyBudget = false;
    // The query's arrays have VK_MAX_MEMORY_HEAPS entries, so the loop stops at that bound as well
    // as at the device's count.
    for (uint32_t i = 0; i < heapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
        heaps[i] = {queried.heapUsage[i], queried.heapBudget[i]};
        anyBudget = anyBudget || queried.heapBudget[i] != 0;
    }
    // One heap with a budget is enough to accept the whole query; a heap that reports zero beside
    // it keeps its zero. Without an allocator the queried figures are returned even if every
    // budget is zero.
    if (anyBudget || device.allocator == nullptr)
        return heaps;
    std::vector<VulkanMemoryAllocator::HeapBudget> const own = device.allocator->GetHeapBudgets();
    for (size_t i = 0; i < heaps.size() && i < own.size(); ++i)
        heaps[i] = {own[i].usage, own[i].budget};
    return heaps;
}

}  // namespace

// Each size is rounded down on its own, which keeps the steps between cells at whole pixels. At
// scale 1.5 a cell is 9 wide and 42 high with gaps of 3, so the meter measures 10 * 9 + 11 * 3 =
// 123 by 42 + 2 * 3 = 48.
EngineStatsOverlay::MeterGeometry::MeterGeometry(float scale)
    : cell(std::floor(6 * scale)), gap(std::floor(2 * scale)), cellHeight(std::floor(28 * scale)) {}

EngineStatsOverlay::EngineStatsOverlay(GraphicsEngine& graphicsEngine, FontManager& fontManager,
                                       Vector4f const& backgroundColor, uint32_t fontSizePoints)
    : engine(graphicsEngine), fonts(fontManager), background(backgroundColor), fontSize(fontSizePoints) {}

// RenderPass is a private base, so only code inside the class can convert to it; callers have to
// come through here. The graph gets a reference to this very object, which must therefore outlive
// the frame that uses it.
void EngineStatsOverlay::AddToGraph(FrameGraph& graph) { graph.AddPass(static_cast<RenderPass&>(*this)); }

std::optional<uint64_t> EngineStatsOverlay::FindLargestOutput(OutputSetup const& setup) {
    std::optional<uint64_t> largest;
    uint32_t largestArea = 0;
    for (uint64_t i = 0; i < setup.count && i < OutputSetup::kMaxOutputs; ++i) {
        // The area as the unsigned 32-bit product, as the outputs are compared everywhere.
        uint32_t const area = setup.outputs[i].width * setup.outputs[i].height;
        // Testing for an empty result first lets an output of zero area be chosen, since no area
        // of zero exceeds the starting value.
        if (!largest || area > largestArea) {
            largest = i;
            largestArea = area;
        }
    }
    return largest;
}

float EngineStatsOverlay::DrawMeter(RenderTools& tools, float x0, float y, float scale, uint64_t usage, uint64_t budget) {
    MeterGeometry const meter(scale);
    tools.state.color = {0.08f, 0.07f, 0.09f, 1.0f};
    Rectangle<float> const frame{x0, y, x0 + meter.GetWidth(), y + meter.GetHeight()};
    tools.FillRectangles({&frame, 1});

    // The guard also covers 0 / 0, which would give NaN and fail both comparisons below, leaving
    // the colour red.
    float const ratio = budget == 0 ? 0.0f : static_cast<float>(usage) / static_cast<float>(budget);
    Vector4f lit{0.5f, 0.05f, 0.05f, 1.0f};
    if (ratio < 0.6f)
        lit = {0.05f, 0.5f, 0.05f, 1.0f};
    else if (ratio < 0.8f)
        lit = {0.5f, 0.5f, 0.05f, 1.0f};
    Vector4f const unlit{0.24f, 0.21f, 0.27f, 1.0f};
    for (int k = 0; k < 10; ++k) {
        float const left = x0 + meter.gap + static_cast<float>(k) * (meter.cell + meter.gap);
        Rectangle<float> const cell{left, y + meter.gap, left + meter.cell, y + meter.gap + meter.cellHeight};
        // Cell k lights above 5 % plus k tenths. At 700 of 1000 the ratio is 0.7: cell 6 (0.65) is
        // lit and cell 7 (0.75) is not, so seven cells show, in yellow. Usage over the budget
        // lights all ten, as the last threshold is 0.95.
        tools.state.color = ratio > 0.05f + 0.1f * static_cast<float>(k) ? lit : unlit;
        tools.FillRectangles({&cell, 1});
    }
    return meter.GetHeight();
}

void EngineStatsOverlay::Build(PassBuilderGfx& builder, Blackboard& blackboard) {
    OutputSetup const* setup = blackboard.Get<OutputSetup>();
    if (setup == nullptr)
        return;
    std::optional<uint64_t> const largest = FindLargestOutput(*setup);
    if (!largest)
        return;
    builder.UseOutput(setup->outputs[*largest].image, std::nullopt, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                      vk::ImageLayout::eColorAttachmentOptimal);
}

void EngineStatsOverlay::Render(PassProcessorGfx& pass, Blackboard&) const {
    PassRect const& viewport = pass.GetViewport();
    auto const width = static_cast<float>(viewport.x1 - viewport.x0);
    auto const height = static_cast<float>(viewport.y1 - viewport.y0);
    float const scale = pass.GetUIScale();

    std::vector<HeapFigures> const heaps = ReadHeapBudgets(pass.GetDevice());
    String managers;
    String device;
    String memory;
    engine.BuildStatsStrings(&managers, &device, &memory);

    RenderTools tools(pass);
    // The background has to be filled first, or it would cover the text and meters.
    tools.state.color = background;
    Rectangle<float> const whole{0, 0, width, height};
    tools.FillRectangles({&whole, 1});

    tools.state.color = {1, 1, 1, 1};
    // The size is in pixels, cut to a whole number: 11 points at scale 1.5 ask for 16, not 16.5.
    FontHandle const font = fonts.LoadFont(GetNotoMonoRegular(), 0, static_cast<unsigned>(scale * static_cast<float>(fontSize)),
                                           GlyphRasterMode::Bitmap, std::nullopt);
    tools.state.SetFont(font);
    tools.DrawText(device, 8, 8, 0, TextAnchor::TopLeft, TextAlignment::Left);
    tools.DrawText(memory, width / 2, height - 8, 0, TextAnchor::BottomCenter, TextAlignment::Center);
    tools.DrawText(managers, width - 8, 8, 0, TextAnchor::TopRight, TextAlignment::Right);

    MeterGeometry const meter(scale);
    // Runs down the centre column: each line of text and each meter adds its height, so the next
    // heap starts right below.
    float y = 8;
    for (size_t i = 0; i < heaps.size(); ++i) {
        // Set again for every heap, because DrawMeter leaves the colour of its last cell in the
        // shared state.
        tools.state.color = {1, 1, 1, 1};
        // The shift turns bytes into whole mebibytes, rounding down: 1610612736 shows as 1536.
        std::string const line = "Heap " + std::to_string(i) + " - " + std::to_string(heaps[i].usage >> 20) + "/" +
                                 std::to_string(heaps[i].budget >> 20);
        y += tools.DrawText(line.c_str(), width / 2, y, 0, TextAnchor::TopCenter, TextAlignment::Left);
        // Rounded down so that the cells begin on a whole pixel: a meter 123 wide in a viewport of
        // 1000 starts at 438, not 438.5.
        float const x0 = std::floor(width / 2 - meter.GetWidth() / 2);
        y += DrawMeter(tools, x0, y, scale, heaps[i].usage, heaps[i].budget);
    }
}

}  // namespace kesh
