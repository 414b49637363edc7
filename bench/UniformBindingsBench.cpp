// PassProcessor::BindUniforms on lavapipe with the common bindings of a draw: one image
// through a combined image sampler and one streamed uniform region. Each frame's pass sets up
// the program once and binds 100 times; the binds alone are timed, and the time reported is
// per call, with the heap allocations per call (a replaced operator new, HeapAllocations.cpp,
// so this is a program of its own). Run it with VK_DRIVER_FILES pointing at lavapipe's driver
// file.
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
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
#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr uint32_t kSize = 64;
constexpr ImageFormat kFormat{ImageDimension::Image2D, kSize, kSize, 0, vk::Format::eR8G8B8A8Unorm, 1, false};
constexpr int kBindsPerFrame = 100;

// A folder with a program that samples an image tinted by a uniform block, removed at the end.
struct ShaderFolder : bench::ScratchFolder {
    ShaderFolder() {
        Write("tinted.vert", "#version 450\nlayout(location = 0) in vec2 position;\n"
                             "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n");
        Write("tinted.frag", "#version 450\n"
                             "layout(set = 0, binding = 0) uniform sampler2D image;\n"
                             "layout(set = 0, binding = 1) uniform Tint { vec4 tint; };\n"
                             "layout(location = 0) out vec4 color;\n"
                             "void main() { color = texture(image, vec2(0.5)) * tint; }\n");
        Write("ShaderPrograms.xml",
              R"(<ShaderPrograms><Program id="tinted"><Module id="tinted.vert"/><Module id="tinted.frag"/></Program></ShaderPrograms>)");
    }
};

// What one frame's binds measured.
struct BindTiming {
    double seconds = 0.0;
    uint64_t heapAllocations = 0;
    bool failed = false;
};

// Sets up the program, then binds the image and one fresh uniform region 100 times.
class BindPass : public RenderPass {
public:
    BindPass(FrameGraphImage const& frameOutput, ProgramHandle const& tintedProgram, ImageHandle const& sampledImage,
             BindTiming& result)
        : output(frameOutput), program(tintedProgram), image(sampledImage), timing(result) {
        stream.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT2, 8});
        stream.vertexFormat.stride = 8;
    }

    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(output, vk::ClearColorValue(), vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                          vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx& processor, Blackboard&) const override {
        if (!processor.SetupPipeline(program, SpecializationConstants(), stream, RenderState())) {
            timing.failed = true;
            return;
        }
        TransientAllocator& allocator = processor.GetTransientAllocator();
        UniformBindings bindings;
        bindings.SetBinding(0, 0, image, SamplerState());
        for (int i = 0; i < kBindsPerFrame; ++i) {
            // As a draw would: a region of its own, filled, then bound.
            StreamedUniforms tint = allocator.AllocateUniformRegion(4 * sizeof(float));
            bindings.SetBinding(0, 1, tint);
            uint64_t const heapBefore = bench::GetHeapAllocationCount();
            auto const start = std::chrono::steady_clock::now();
            bool const bound = processor.BindUniforms(bindings);
            timing.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            timing.heapAllocations += bench::GetHeapAllocationCount() - heapBefore;
            timing.failed |= !bound;
        }
    }
    char const* GetName() const override { return "bind pass"; }

private:
    FrameGraphImage const& output;
    ProgramHandle const& program;
    ImageHandle const& image;
    BindTiming& timing;
    VertexStreamFormat stream;
};

void BM_BindImageAndStreamedRegion(benchmark::State& state) {
    VulkanLogicalDevice const* benchDevice = bench::GetBenchDeviceOrSkip(state);
    if (benchDevice == nullptr)
        return;
    VulkanLogicalDevice const& device = *benchDevice;
    ShaderFolder shaders;
    bench::FrameManagers managers(device);
    managers.shaderManager.AddShaderBin(std::make_unique<ShaderBinDirectory>(File(String(shaders.path))));
    ProgramHandle const program = managers.shaderManager.LoadProgram(ProgramID("tinted"));
    ImageHandle const image = managers.imageManager->CreateImage(kFormat);
    {
        Frame frame(managers.Get(), device, managers.taskProcessor);
        VulkanImage target(device, kFormat, vk::SampleCountFlagBits::e1);
        target.CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eColorAttachment);
        target.CreateImageViews();
        FrameGraphImage output;
        BindTiming timing;
        BindPass pass(output, program, image, timing);
        auto renderFrame = [&] {
            frame.WaitAndRecycle();
            managers.groundsKeeper.RecycleGarbage();
            FrameGraph& graph = frame.GetFrameGraph();
            output = graph.RegisterExternalOutput(target, nullptr, vk::ImageLayout::eUndefined,
                                                  *device.physicalDevice->graphicsQueueFamily, 1.0f);
            graph.AddPass(pass);
            return graph.Compile() && graph.Execute();
        };
        // The first frame makes the pipeline and the descriptor pools.
        renderFrame();
        uint64_t calls = 0;
        uint64_t heapAllocations = 0;
        for (auto _ : state) {
            timing = BindTiming();
            if (!renderFrame() || timing.failed) {
                state.SkipWithError("the frame or a bind failed");
                break;
            }
            state.SetIterationTime(timing.seconds / kBindsPerFrame);
            calls += kBindsPerFrame;
            heapAllocations += timing.heapAllocations;
        }
        state.counters["heap allocs/call"] =
            benchmark::Counter(static_cast<double>(heapAllocations) / static_cast<double>(calls > 0 ? calls : 1));
        frame.WaitAndRecycle();
    }
}
// Fixed frames: each renders far longer than the binds it times.
BENCHMARK(BM_BindImageAndStreamedRegion)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
