// Executing a frame's graph on lavapipe: the CPU time of FrameGraph::Execute (without the
// wait for the frame's fence) for 1, 10 and 100 passes of one streamed draw each into a
// 256 x 256 output; recording one draw of 100,000 streamed triangles through
// BindVertexBuffer and DrawIndexed; and, for frames cycling through three frames in flight
// after warm-up, the device memory allocations, images and heap allocations each frame makes.
// This program counts every heap allocation (HeapAllocations.cpp), so it is a program of its
// own. Run it with VK_DRIVER_FILES pointing at lavapipe's driver file.
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include "BenchFrameManagers.h"
#include "BenchScratchFolder.h"
#include "BenchVulkanDevice.h"
#include "HeapAllocations.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr uint32_t kSize = 256;
constexpr ImageFormat kFormat{ImageDimension::Image2D, kSize, kSize, 0, vk::Format::eR8G8B8A8Unorm, 1, false};
constexpr int kFramesInFlight = 3;

// A folder with one flat-coloured program, removed at the end.
struct ShaderFolder : bench::ScratchFolder {
    ShaderFolder() {
        Write("flat.vert", "#version 450\nlayout(location = 0) in vec2 position;\n"
                           "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n");
        Write("flat.frag", "#version 450\nlayout(location = 0) out vec4 color;\n"
                           "void main() { color = vec4(1.0, 0.0, 0.0, 1.0); }\n");
        Write("ShaderPrograms.xml",
              R"(<ShaderPrograms><Program id="flat"><Module id="flat.vert"/><Module id="flat.frag"/></Program></ShaderPrograms>)");
    }
};

// One pass drawing `triangles` streamed triangles into the output; the first pass clears it.
// With `timing`, the bind and draw calls alone are added to it.
class DrawPass : public RenderPass {
public:
    DrawPass(FrameGraphImage const& frameOutput, bool clearOutput, ProgramHandle const& flatProgram,
             uint32_t triangleCount, double* bindAndDrawSeconds = nullptr)
        : output(frameOutput), clear(clearOutput), program(flatProgram), triangles(triangleCount),
          timing(bindAndDrawSeconds) {
        stream.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT2, 8});
        stream.vertexFormat.stride = 8;
    }

    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(output, clear ? std::optional<vk::ClearValue>(vk::ClearColorValue()) : std::nullopt,
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx& processor, Blackboard&) const override {
        if (!processor.SetupPipeline(program, SpecializationConstants(), stream, RenderState()))
            return;
        TransientAllocator& allocator = processor.GetTransientAllocator();
        uint64_t const vertexCount = 3ull * triangles;
        StreamedVertices vertices = allocator.AllocateVertexRegion(vertexCount * 2 * sizeof(float));
        StreamedIndices indices = allocator.AllocateIndexRegion(vertexCount * sizeof(uint32_t));
        if (vertices.IsEmpty() || indices.IsEmpty())
            return;
        auto* positions = static_cast<float*>(vertices.mappedData);
        auto* order = static_cast<uint32_t*>(indices.mappedData);
        for (uint64_t i = 0; i < vertexCount; ++i) {
            float const corner = static_cast<float>(i % 3);
            positions[2 * i] = corner == 1.0f ? -0.9f : -1.0f;
            positions[2 * i + 1] = corner == 2.0f ? -0.9f : -1.0f;
            order[i] = static_cast<uint32_t>(i);
        }
        auto const start = std::chrono::steady_clock::now();
        processor.BindVertexBuffer(vertices);
        processor.BindIndexBuffer(indices, vk::IndexType::eUint32);
        processor.DrawIndexed(vertexCount, 0, 0, 1, 0);
        if (timing != nullptr)
            *timing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    char const* GetName() const override { return "draw pass"; }

private:
    FrameGraphImage const& output;
    bool clear;
    ProgramHandle const& program;
    uint32_t triangles;
    double* timing;
    VertexStreamFormat stream;
};

// Three frames on lavapipe with the managers the engine gives them, an output image per
// frame and the flat program.
struct BenchFrames {
    BenchFrames() : device(*bench::GetBenchDevice()), managers(device) {
        managers.shaderManager.AddShaderBin(std::make_unique<ShaderBinDirectory>(File(String(shaders.path))));
        program = managers.shaderManager.LoadProgram(ProgramID("flat"));
        for (int i = 0; i < kFramesInFlight; ++i) {
            frames.push_back(std::make_unique<Frame>(managers.Get(), device, managers.taskProcessor));
            outputs.push_back(std::make_unique<VulkanImage>(device, kFormat, vk::SampleCountFlagBits::e1));
            outputs.back()->CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eColorAttachment |
                                                        vk::ImageUsageFlagBits::eTransferDst);
            outputs.back()->CreateImageViews();
        }
    }
    ~BenchFrames() {
        for (auto& frame : frames)
            frame->WaitAndRecycle();
        frames.clear();
        outputs.clear();
    }

    // Takes up the next frame: waits for and recycles its previous work, lets the managers
    // recycle, and adds `passCount` passes of `triangles` triangles each; true when it
    // compiled.
    bool Prepare(uint32_t passCount, uint32_t triangles, double* timing = nullptr) {
        Frame& frame = *frames[next];
        frame.WaitAndRecycle();
        managers.groundsKeeper.RecycleGarbage();
        FrameGraph& graph = frame.GetFrameGraph();
        output = graph.RegisterExternalOutput(*outputs[next], nullptr, vk::ImageLayout::eUndefined,
                                              *device.physicalDevice->graphicsQueueFamily, 1.0f);
        passes.resize(passCount);
        for (uint32_t i = 0; i < passCount; ++i) {
            if (passes[i] == nullptr)
                passes[i] = std::make_unique<DrawPass>(output, i == 0, program, triangles, timing);
            graph.AddPass(*passes[i]);
        }
        return graph.Compile();
    }
    bool Execute() {
        bool const executed = frames[next]->GetFrameGraph().Execute();
        next = (next + 1) % kFramesInFlight;
        return executed;
    }

    VulkanLogicalDevice const& device;
    ShaderFolder shaders;
    bench::FrameManagers managers;
    ProgramHandle program;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<std::unique_ptr<VulkanImage>> outputs;
    std::vector<std::unique_ptr<DrawPass>> passes;
    FrameGraphImage output;
    size_t next = 0;
};

// Execute alone is timed; taking the frame up (with the wait for its fence three frames
// later), adding the passes and compiling are not.
void BM_Execute(benchmark::State& state) {
    if (bench::GetBenchDeviceOrSkip(state) == nullptr)
        return;
    auto const passCount = static_cast<uint32_t>(state.range(0));
    BenchFrames frames;
    for (int warmUp = 0; warmUp < 2 * kFramesInFlight; ++warmUp) {
        frames.Prepare(passCount, 1);
        frames.Execute();
    }
    for (auto _ : state) {
        state.PauseTiming();
        bool const compiled = frames.Prepare(passCount, 1);
        state.ResumeTiming();
        if (!compiled || !frames.Execute()) {
            state.SkipWithError("the frame failed");
            break;
        }
    }
    state.counters["us/pass"] = benchmark::Counter(static_cast<double>(state.iterations() * passCount),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * passCount);
}
BENCHMARK(BM_Execute)->ArgName("passes")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The bind and draw calls of one 100,000-triangle streamed draw, timed inside the pass. The
// iterations are fixed: each also renders the triangles, far longer than the calls it times,
// so filling the usual half second of timed calls would take many minutes.
void BM_DrawStreamedTriangles(benchmark::State& state) {
    if (bench::GetBenchDeviceOrSkip(state) == nullptr)
        return;
    double seconds = 0.0;
    BenchFrames frames;
    for (auto _ : state) {
        seconds = 0.0;
        if (!frames.Prepare(1, 100'000, &seconds) || !frames.Execute()) {
            state.SkipWithError("the frame failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_DrawStreamedTriangles)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// Whole frames of 10 passes through three frames in flight after warm-up: the device memory
// allocations and the images (hot and cold) that appear per frame, and the heap allocations.
void BM_SteadyFrameAllocations(benchmark::State& state) {
    if (bench::GetBenchDeviceOrSkip(state) == nullptr)
        return;
    BenchFrames frames;
    for (int warmUp = 0; warmUp < 4 * kFramesInFlight; ++warmUp) {
        frames.Prepare(10, 1);
        frames.Execute();
    }
    VulkanMemoryAllocator const& allocator = *frames.device.allocator;
    auto const memoryBefore = allocator.CalculateStatistics().total.allocationCount;
    ImageManager::Stats const imagesBefore = frames.managers.imageManager->GetStats();
    uint64_t const heapBefore = bench::GetHeapAllocationCount();
    for (auto _ : state) {
        frames.Prepare(10, 1);
        frames.Execute();
    }
    double const iterations = static_cast<double>(state.iterations());
    ImageManager::Stats const imagesAfter = frames.managers.imageManager->GetStats();
    state.counters["memory allocs/frame"] = benchmark::Counter(
        (static_cast<double>(allocator.CalculateStatistics().total.allocationCount) - static_cast<double>(memoryBefore)) /
        iterations);
    state.counters["new images/frame"] = benchmark::Counter(
        (static_cast<double>(imagesAfter.numHotImages + imagesAfter.numColdImages) -
         static_cast<double>(imagesBefore.numHotImages + imagesBefore.numColdImages)) /
        iterations);
    state.counters["heap allocs/frame"] =
        benchmark::Counter(static_cast<double>(bench::GetHeapAllocationCount() - heapBefore) / iterations);
}
BENCHMARK(BM_SteadyFrameAllocations)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
