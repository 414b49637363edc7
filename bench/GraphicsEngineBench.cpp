// The graphics engine on lavapipe, as the render thread drives it: frames per second of an
// empty frame (one 1,280 x 720 offscreen output, no pass) and of a frame with one clear pass,
// each also with RenderFrame's own time apart from the wait for the frame's fence (the device
// drained before each timed call, so the wait finds the fence signalled); and the statistics
// text the overlay builds every frame. The engine keeps its pipeline cache in a temporary
// application-data folder. Run it with VK_DRIVER_FILES pointing at lavapipe's driver file.
#include "kesh-core/ProductInfo.h"
#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeOffscreen.h"

#include "BenchGraphicsEngine.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <stdlib.h>

namespace kesh {
namespace {

// No pass: the engine registers the output and the graph only hands it over.
class EmptyStrategy : public RenderStrategy {
public:
    void BuildFrameGraph(FrameGraphBuilder&, Blackboard&) override {}
};

class ClearPass : public RenderPass {
public:
    explicit ClearPass(FrameGraphImage target) : output(target) {}
    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(output, vk::ClearValue(vk::ClearColorValue(std::array<float, 4>{0, 0.5f, 1, 1})),
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx&, Blackboard&) const override {}
    char const* GetName() const override { return "clear pass"; }

private:
    FrameGraphImage output;
};

// One pass clearing the first output.
class ClearStrategy : public RenderStrategy {
public:
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        if (setup != nullptr && setup->count > 0)
            builder.frameGraph.AddPass(std::make_unique<ClearPass>(setup->outputs[0].image));
    }
};

// The shared engine, or null after marking the benchmark as skipped.
GraphicsEngine* GetEngineOrSkip(benchmark::State& state) { return bench::GetSharedEngineOrSkip(state); }

// Frames back to back: each waits for the frame of three calls earlier.
template <typename Strategy>
void RenderFrames(benchmark::State& state) {
    GraphicsEngine* engine = GetEngineOrSkip(state);
    if (engine == nullptr)
        return;
    Strategy strategy;
    for (int i = 0; i < 6; ++i)
        engine->RenderFrame(strategy);
    for (auto _ : state) {
        if (!engine->RenderFrame(strategy)) {
            state.SkipWithError("a frame was not rendered");
            break;
        }
    }
    engine->GetLogicalDevice()->WaitIdle();
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// RenderFrame alone, timed by hand with the device drained before each call, so that the
// frame's fence is signalled already.
template <typename Strategy>
void RenderFrameCPU(benchmark::State& state) {
    GraphicsEngine* engine = GetEngineOrSkip(state);
    if (engine == nullptr)
        return;
    Strategy strategy;
    for (int i = 0; i < 6; ++i)
        engine->RenderFrame(strategy);
    VulkanLogicalDevice const& device = *engine->GetLogicalDevice();
    for (auto _ : state) {
        device.WaitIdle();
        auto const start = std::chrono::steady_clock::now();
        bool const rendered = engine->RenderFrame(strategy);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!rendered) {
            state.SkipWithError("a frame was not rendered");
            break;
        }
    }
    device.WaitIdle();
}

void BM_EmptyFrame(benchmark::State& state) {
    RenderFrames<EmptyStrategy>(state);
}
void BM_ClearFrame(benchmark::State& state) {
    RenderFrames<ClearStrategy>(state);
}
void BM_EmptyFrameRenderFrameOnly(benchmark::State& state) {
    RenderFrameCPU<EmptyStrategy>(state);
}
void BM_ClearFrameRenderFrameOnly(benchmark::State& state) {
    RenderFrameCPU<ClearStrategy>(state);
}

// The overlay's call: three fresh strings each frame.
void BM_BuildStatsStrings(benchmark::State& state) {
    GraphicsEngine* engine = GetEngineOrSkip(state);
    if (engine == nullptr)
        return;
    for (auto _ : state) {
        String stats;
        String device;
        String memoryTypes;
        engine->BuildStatsStrings(&stats, &device, &memoryTypes);
        benchmark::DoNotOptimize(stats);
        benchmark::DoNotOptimize(device);
        benchmark::DoNotOptimize(memoryTypes);
    }
}

// Rates by wall-clock time; the CPU column is the render thread's own time, the fence waits
// left out.
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_ClearFrame)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);
// Each timed call sits between long waits for the device: a fixed count keeps the run short.
BENCHMARK(BM_EmptyFrameRenderFrameOnly)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_ClearFrameRenderFrameOnly)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(300);
BENCHMARK(BM_BuildStatsStrings)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
