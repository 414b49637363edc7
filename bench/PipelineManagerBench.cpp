// The pipeline manager on lavapipe: a request that finds a stored pipeline among 10 or 100
// (the last one made, so the scan passes every entry), and the first creation of a pipeline
// with and without a saved "PipelineCache.bin". Run with
// VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json, and with
// MESA_SHADER_CACHE_DISABLE=true so that the driver's own disk cache doesn't hide the
// difference the pipeline cache makes.
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"

#include "BenchScratchFolder.h"
#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace kesh {
namespace {

constexpr char kProgramList[] =
    R"(<Programs><Program id="solid"><Module id="solid.vert"/><Module id="solid.frag"/></Program></Programs>)";
// The constant makes every pipeline of the hit benchmark a distinct key the driver compiles.
constexpr char kSolidVert[] = R"(#version 450
layout(constant_id = 0) const int kShift = 0;
layout(location = 0) in vec2 position;
void main() { gl_Position = vec4(position + vec2(float(kShift) * 0.001, 0.0), 0.0, 1.0); }
)";
constexpr char kSolidFrag[] = R"(#version 450
layout(location = 0) out vec4 color;
void main() { color = vec4(1.0); }
)";

// A shader folder and a place for the cache file, removed when the benchmark ends, with the
// managers a pipeline manager needs.
struct PipelineBench {
    explicit PipelineBench(VulkanLogicalDevice& logicalDevice)
        : device(logicalDevice),
          imageManager(ImageManager::Create(device, groundsKeeper)),
          shaderManager(device, groundsKeeper, *imageManager) {
        folder.Write("ShaderPrograms.xml", kProgramList);
        folder.Write("solid.vert", kSolidVert);
        folder.Write("solid.frag", kSolidFrag);
        shaderManager.AddShaderBin(std::make_unique<ShaderBinDirectory>(File(String(folder.path))));
        program = shaderManager.LoadProgram(ProgramID("solid"));
        layout.colorAttachments.push_back(RenderPassLayout::DEFAULT_COLOR_ATTACHMENT);
        stream.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT2, 8});
        stream.vertexFormat.stride = 8;
    }
    ~PipelineBench() { program = ProgramHandle(); }

    File CacheFile() const { return File(String(folder.path + "PipelineCache.bin")); }

    VulkanPipeline* Request(PipelineManager& manager, int32_t shift) const {
        SpecializationConstants constants;
        constants.constants.push_back({0, shift});
        return manager.FindOrCreatePipeline(layout, program, constants, stream, RenderState());
    }

    VulkanLogicalDevice& device;
    GroundsKeeper groundsKeeper;
    InlineGfxTaskProcessor taskProcessor;
    std::unique_ptr<ImageManager> imageManager;
    ShaderManager shaderManager;
    bench::ScratchFolder folder;
    ProgramHandle program;
    RenderPassLayout layout;
    VertexStreamFormat stream;
};

void BM_FindOrCreatePipelineHit(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    PipelineBench bench(*device);
    PipelineManager manager(*device, bench.shaderManager, bench.taskProcessor);
    auto const stored = static_cast<int32_t>(state.range(0));
    for (int32_t shift = 0; shift < stored; ++shift) {
        if (bench.Request(manager, shift) == nullptr) {
            state.SkipWithError("pipeline creation failed");
            return;
        }
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.Request(manager, stored - 1));
}
BENCHMARK(BM_FindOrCreatePipelineHit)->Arg(10)->Arg(100);

// Argument 0: no cache file (the first run); 1: the file a previous run saved. Only the
// request that creates the pipeline is timed.
void BM_FirstPipelineCreation(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    PipelineBench bench(*device);
    bool const withSavedCache = state.range(0) == 1;
    if (withSavedCache) {
        PipelineManager first(*device, bench.shaderManager, bench.taskProcessor);
        first.SetupCaching(bench.CacheFile());
        bench.Request(first, 0);
    }
    for (auto _ : state) {
        if (!withSavedCache)
            bench.CacheFile().DeleteFile();
        PipelineManager manager(*device, bench.shaderManager, bench.taskProcessor);
        manager.SetupCaching(bench.CacheFile());
        auto const start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bench.Request(manager, 0));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_FirstPipelineCreation)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
