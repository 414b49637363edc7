// The drawing kit: triangulating a rectangle and a 64-corner rounded rectangle, with heap
// allocations; recording wide-line strips of 2, 8 and 128 points inside a pass on lavapipe
// (the recording thread's CPU time per strip, and heap allocations per strip); rendering a
// glyph ("A" at 11 px as a bitmap, at 32 px as a distance field, DejaVu Sans); and preloading
// the twelve tool programs into a new engine's shader manager. This program counts every heap
// allocation (HeapAllocations.cpp). Run it with VK_DRIVER_FILES pointing at lavapipe's
// driver file, inside the private network namespace.
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeOffscreen.h"
#include "viewer/draw/GlyphProvider.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/Triangulator.h"
#include "viewer/draw/WideLines.h"

#include "BenchGraphicsEngine.h"
#include "HeapAllocations.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <numbers>
#include <vector>

#include <stdlib.h>

namespace kesh {
namespace {

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A rounded rectangle of four 16-point arcs, as the render tools build it.
std::vector<Vector2f> RoundedRectangle() {
    std::vector<Vector2f> polygon;
    float const r = 20;
    Vector2f const centres[4] = {{180, 20}, {180, 80}, {20, 80}, {20, 20}};
    for (int arc = 0; arc < 4; ++arc) {
        for (int i = 0; i < 16; ++i) {
            double const angle = std::numbers::pi / 2 * arc + (std::numbers::pi / 2) * i / 15.0;
            polygon.push_back({centres[arc].x + r * static_cast<float>(std::sin(angle)),
                               centres[arc].y - r * static_cast<float>(std::cos(angle))});
        }
    }
    return polygon;
}

void BM_TriangulateRectangle(benchmark::State& state) {
    Vector2f const rectangle[4] = {{10, 10}, {200, 10}, {200, 60}, {10, 60}};
    uint64_t const before = bench::GetHeapAllocationCount();
    for (auto _ : state)
        benchmark::DoNotOptimize(Triangulator::Triangulate(rectangle));
    state.counters["allocs/op"] = static_cast<double>(bench::GetHeapAllocationCount() - before) /
                                  static_cast<double>(state.iterations());
}
BENCHMARK(BM_TriangulateRectangle);

void BM_TriangulateRoundedRectangle(benchmark::State& state) {
    std::vector<Vector2f> const polygon = RoundedRectangle();
    for (auto _ : state)
        benchmark::DoNotOptimize(Triangulator::Triangulate(polygon));
    state.SetLabel(std::to_string(Triangulator::Triangulate(polygon).size() / 3) + " triangles");
}
BENCHMARK(BM_TriangulateRoundedRectangle)->Unit(benchmark::kMicrosecond);

// The shared engine with the tool programs, or null after marking the benchmark as skipped.
GraphicsEngine* GetEngineOrSkip(benchmark::State& state) {
    GraphicsEngine* engine = bench::GetSharedEngineOrSkip(state);
    static bool const prepared = [engine] {
        Logger::Instance().SetEnabledMask(static_cast<uint8_t>(LogLevel::Error));
        if (engine != nullptr)
            engine->GetShaderManager()->AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
        return true;
    }();
    return prepared ? engine : nullptr;
}

// Draws `strips` strips of `points` points, a zigzag across the output, and adds the
// recording thread's CPU time and the heap allocations of the draws.
class StripPass : public RenderPass {
public:
    StripPass(FrameGraphImage target, size_t pointCount, int stripCount, double& seconds, uint64_t& allocations)
        : output(target), strips(stripCount), time(seconds), allocs(allocations) {
        for (size_t i = 0; i < pointCount; ++i)
            points.push_back({static_cast<float>(10 + i * 9 % 1200), static_cast<float>(i % 2 == 0 ? 100 : 300)});
    }
    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(output, vk::ClearValue(vk::ClearColorValue(std::array<float, 4>{0, 0, 0, 1})),
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
        builder.CreateDepthStencilOutput(true, vk::ClearValue(vk::ClearDepthStencilValue(1.0f, 0)));
    }
    void Render(PassProcessorGfx& pass, Blackboard&) const override {
        WideLines lines;
        lines.SetPoints(points);
        // The first draw makes the pipeline; it is not what a frame's draws cost.
        lines.DrawInternal(pass, 3, {1, 1, 1, 0.5f}, PrimitiveBlend::Alpha, 1, false);
        uint64_t const before = bench::GetHeapAllocationCount();
        double const start = ThreadSeconds();
        for (int i = 0; i < strips; ++i)
            lines.DrawInternal(pass, 3, {1, 1, 1, 0.5f}, PrimitiveBlend::Alpha, 1, false);
        time += ThreadSeconds() - start;
        allocs += bench::GetHeapAllocationCount() - before;
    }
    char const* GetName() const override { return "strip pass"; }

private:
    FrameGraphImage output;
    std::vector<Vector2f> points;
    int strips;
    double& time;
    uint64_t& allocs;
};

class StripStrategy : public RenderStrategy {
public:
    StripStrategy(size_t pointCount, double& seconds, uint64_t& allocations)
        : points(pointCount), time(seconds), allocs(allocations) {}
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        if (setup != nullptr && setup->count > 0)
            builder.frameGraph.AddPass(std::make_unique<StripPass>(setup->outputs[0].image, points, kStrips, time, allocs));
    }
    static constexpr int kStrips = 100;

private:
    size_t points;
    double& time;
    uint64_t& allocs;
};

// Each iteration is one frame of 100 strips; the time reported is per strip.
void BM_RecordStrip(benchmark::State& state) {
    GraphicsEngine* engine = GetEngineOrSkip(state);
    if (engine == nullptr)
        return;
    double seconds = 0;
    uint64_t allocations = 0;
    StripStrategy strategy(static_cast<size_t>(state.range(0)), seconds, allocations);
    for (int i = 0; i < 3; ++i)
        engine->RenderFrame(strategy);
    for (auto _ : state) {
        seconds = 0;
        if (!engine->RenderFrame(strategy)) {
            state.SkipWithError("a frame was not rendered");
            break;
        }
        state.SetIterationTime(seconds / StripStrategy::kStrips);
    }
    engine->GetLogicalDevice()->WaitIdle();
    state.counters["allocs/strip"] = static_cast<double>(allocations) /
                                     static_cast<double>(StripStrategy::kStrips * state.iterations());
}
BENCHMARK(BM_RecordStrip)->ArgName("points")->Arg(2)->Arg(8)->Arg(128)->UseManualTime()->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

void BM_GetGlyph(benchmark::State& state) {
    bool const distanceField = state.range(0) != 0;
    auto const provider =
        GlyphProvider::Create(File("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 0, distanceField ? 32 : 11,
                              distanceField ? GlyphRasterMode::Sdf : GlyphRasterMode::Bitmap,
                              distanceField ? std::optional<unsigned>(8) : std::nullopt);
    if (provider == nullptr) {
        state.SkipWithError("DejaVu Sans could not be opened");
        return;
    }
    GlyphIndex const index = *provider->FindIndex(U'A');
    for (auto _ : state)
        benchmark::DoNotOptimize(provider->GetGlyph(index));
    state.SetLabel(distanceField ? "32 px SDF, spread 8" : "11 px bitmap");
}
BENCHMARK(BM_GetGlyph)->ArgName("sdf")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A new engine each time, so that no program is cached; only the preload is timed.
void BM_PreloadToolPrograms(benchmark::State& state) {
    if (GetEngineOrSkip(state) == nullptr)
        return;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<GraphicsEngine> engine = GraphicsEngine::Create(bench::GetBenchProduct(), {}, {}, nullptr);
        engine->GetShaderManager()->AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
        state.ResumeTiming();
        if (!engine->GetShaderManager()->PreloadAllPrograms()) {
            state.SkipWithError("a program failed");
            break;
        }
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PreloadToolPrograms)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
