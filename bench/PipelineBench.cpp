// The renderer's per-frame and start-up costs on lavapipe: one descriptor set from the
// per-thread pools (every pass of every frame asks for its sets), and one graphics pipeline
// made by the factory through the pipeline cache (every pipeline the views use, at start-up
// or on first use). Run it with VK_DRIVER_FILES pointing at lavapipe's driver file.
#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Pipelines/PerThreadDescriptorPoolPool.h"
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineFactory.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipelineCache.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanShaderModule.h"
#include "kesh-gfx/kesh-vkll/Shaders/GLSLCompiler.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using namespace kesh;
using Stage = vk::ShaderStageFlagBits;

// The timeline's bars: one instance per bar, coloured, in a view given by push constants.
constexpr char const* kVertexShader = R"(#version 450
layout(push_constant) uniform Push { vec2 scale; vec2 offset; } push;
layout(location = 0) in vec4 rectangle;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 barColor;
void main() {
    vec2 corner = vec2(gl_VertexIndex & 1, (gl_VertexIndex >> 1) & 1);
    vec2 position = rectangle.xy + corner * rectangle.zw;
    barColor = color;
    gl_Position = vec4(position * push.scale + push.offset, 0.0, 1.0);
}
)";
// The blend state below expects colours already multiplied by alpha, which `premultiplied`
// produces: (1, 0.5, 0, 0.5) leaves as (0.5, 0.25, 0, 0.5). The default is false, so the pipeline
// has to set constant 0 itself.
constexpr char const* kFragmentShader = R"(#version 450
layout(constant_id = 0) const bool premultiplied = false;
layout(location = 0) in vec4 barColor;
layout(location = 0) out vec4 color;
void main() {
    color = premultiplied ? vec4(barColor.rgb * barColor.a, barColor.a) : barColor;
}
)";

using bench::GetBenchDevice;

// The transient allocator's pools: a frame's sets, each one combined image sampler and one
// uniform buffer, as a textured pass binds them.
void BM_CreateSetForThisThread(benchmark::State& state) {
    VulkanLogicalDevice* device = GetBenchDevice();
    if (device == nullptr)
        return state.SkipWithError("no Vulkan device: is VK_DRIVER_FILES set to lavapipe?");
    // These counts and the sizes requested in `info` describe the same set, so a binding added
    // here needs its descriptor counted there too.
    vk::DescriptorSetLayoutBinding const bindings[] = {
        {0, vk::DescriptorType::eCombinedImageSampler, 1, Stage::eFragment},
        {1, vk::DescriptorType::eUniformBuffer, 1, Stage::eVertex}};
    vk::DescriptorSetLayoutCreateInfo const layoutInfo({}, bindings);
    vk::DescriptorSetLayout layout;
    if (device->device.createDescriptorSetLayout(&layoutInfo, nullptr, &layout, device->GetDispatcher()) !=
        vk::Result::eSuccess)
        return state.SkipWithError("no descriptor set layout");

    VulkanDescriptorSet::Sizes poolSizes;
    poolSizes.sampler = 1024;
    poolSizes.combinedImageSampler = 1024;
    poolSizes.sampledImage = 2048;
    poolSizes.storageImage = 256;
    // The tightest limit for these sets: a frame of 64 asks for 64 uniform buffers and stays below
    // 256, while a frame of 1000 asks for more than this number. The "pools" counter shows how
    // many pools that took.
    poolSizes.uniformBuffer = 256;
    poolSizes.storageBuffer = 64;
    PerThreadDescriptorPoolPool pools(*device, poolSizes, false);
    VulkanDescriptorSet::CreateInfo info{layout, {}, {}};
    info.sizes.combinedImageSampler = 1;
    info.sizes.uniformBuffer = 1;

    // A frame of `setsPerFrame` sets, then the frame's reset, as the transient allocator does.
    int64_t const setsPerFrame = state.range(0);
    std::vector<std::unique_ptr<VulkanDescriptorSet>> sets;
    // A frame's sets are cleared before the next begins, so the vector stays within this capacity
    // and no reallocation lands in the timed part.
    sets.reserve(static_cast<size_t>(setsPerFrame));
    int64_t made = 0;
    for (auto _ : state) {
        sets.push_back(pools.CreateSetForThisThread(info));
        // With 64 sets per frame this holds on iterations 64, 128 and so on. The sets are dropped
        // before the pools they came from are reset, and both happen with the timer paused, so the
        // time is that of creating sets alone.
        if (++made % setsPerFrame == 0) {
            state.PauseTiming();
            sets.clear();
            pools.ResetAll();
            state.ResumeTiming();
        }
    }
    // One iteration makes one set, so the reported rate is sets per second.
    state.SetItemsProcessed(state.iterations());
    state.counters["pools"] = static_cast<double>(pools.GetPoolCountForThisThread());
    pools.DestroyPools();
    // The layout is a plain handle without an owner, so it is destroyed by hand, after the pools
    // whose sets were made with it.
    device->device.destroyDescriptorSetLayout(layout, nullptr, device->GetDispatcher());
}
BENCHMARK(BM_CreateSetForThisThread)->Arg(64)->Arg(1000);

// A bar pipeline of one or four samples, all steps of the pipeline manager, through a
// pipeline cache.
void BM_CreateForGraphics(benchmark::State& state) {
    VulkanLogicalDevice* device = GetBenchDevice();
    if (device == nullptr)
        return state.SkipWithError("no Vulkan device: is VK_DRIVER_FILES set to lavapipe?");
    GLSLCompiler compiler(Logger::Instance(), {1, 2, 0, ReleaseType::RELEASE}, {1, 5, 0, ReleaseType::RELEASE});
    GLSLCompiler::CompileResult const vertexWords = compiler.Compile(Stage::eVertex, kVertexShader);
    GLSLCompiler::CompileResult const fragmentWords = compiler.Compile(Stage::eFragment, kFragmentShader);
    std::unique_ptr<VulkanShaderModule> vertex = VulkanShaderModule::Create(*device, Stage::eVertex, vertexWords.spirv);
    std::unique_ptr<VulkanShaderModule> fragment =
        VulkanShaderModule::Create(*device, Stage::eFragment, fragmentWords.spirv);
    if (!vertex || !fragment)
        return state.SkipWithError("shaders don't compile");

    // Vulkan's sample count bits have the value of the count itself, so 1 and 4 convert directly
    // to `e1` and `e4`. An argument that isn't a power of two would name no single bit.
    auto const samples = static_cast<vk::SampleCountFlagBits>(state.range(0));
    RenderPassLayout layout;
    layout.numMultiSamples = samples;
    layout.colorAttachments.push_back(RenderPassLayout::DEFAULT_COLOR_ATTACHMENT);
    std::unique_ptr<VulkanRenderPass> pass = VulkanRenderPass::Create(*device, layout);
    std::filesystem::path const folder = std::filesystem::temp_directory_path() / "kesh-pipeline-bench";
    std::unique_ptr<VulkanPipelineCache> cache =
        VulkanPipelineCache::Create(*device, File(String((folder / "PipelineCache.bin").string().c_str())));
    if (!pass || !cache)
        return state.SkipWithError("no render pass or pipeline cache");

    SpecializationConstants constants;
    // Constant 0 is the fragment shader's `premultiplied`.
    constants.constants = {{0, true}};
    VertexStreamFormat bars;
    bars.isPerInstance = true;
    // Location 0 is the rectangle, four floats in 16 bytes; location 1 is the colour, four bytes
    // that the shader reads as values from 0 to 1. Together they give the stride of 20.
    bars.vertexFormat.attributes = {{0, VertexAttributeType::FLOAT4, 16}, {1, VertexAttributeType::UBYTE4_NORM, 4}};
    bars.vertexFormat.stride = 20;
    RenderState blended;
    // The strip's four vertices take their corners from the vertex index: 0 to 3 give (0,0),
    // (1,0), (0,1) and (1,1). The rectangle advances per instance, so it stays the same for all
    // four.
    blended.primitiveTopology = PrimitiveTopology::TRIANGLE_STRIP;
    blended.blendEnabled = true;
    // The source is added unscaled because the shader has already applied alpha; a factor of
    // source alpha would apply it twice and darken translucent bars.
    blended.sourceColorFactor = BlendFactor::ONE;
    blended.targetColorFactor = BlendFactor::OUR_ALPHA_INVERSE;
    // Two vec2 of 8 bytes each, `scale` and `offset`, read by the vertex stage only.
    vk::PushConstantRange const push(Stage::eVertex, 0, 16);

    for (auto _ : state) {
        // The factory is set up anew each time, so its setup is part of the measured cost. Every
        // iteration requests the same pipeline through one cache, so from the second on the driver
        // can reuse what the cache holds.
        PipelineFactory factory(*device);
        factory.SetSpecializationConstants(constants);
        factory.SetShader(Stage::eVertex, vertex->module);
        factory.SetShader(Stage::eFragment, fragment->module);
        factory.SetPushConstantRanges(push);
        factory.AddVertexStream(bars);
        factory.SetRenderState(blended, pass->colorAttachments.size());
        // Vulkan requires the pipeline's sample count to match that of the subpass's attachments,
        // so it is taken from the pass rather than set separately.
        factory.multisampleState.rasterizationSamples = pass->numMultiSamples;
        std::unique_ptr<VulkanPipeline> pipeline = factory.CreateForGraphics(*pass, cache.get());
        if (!pipeline)
            return state.SkipWithError("no pipeline");
        // Destroying the pipeline is kept out of the time, and doing it here means pipelines don't
        // pile up over the iterations.
        state.PauseTiming();
        pipeline.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    std::error_code ignored;
    // The overload with an error code doesn't throw when the removal fails, so a leftover folder
    // can't fail the benchmark.
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_CreateForGraphics)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
