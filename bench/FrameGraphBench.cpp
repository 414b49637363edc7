// Building and compiling a frame's graph of 10, 100 and 1,000 passes, as a chain (each pass
// samples the one before) and as a fan (every pass feeds the last, which samples them all),
// and the heap allocations of a 10-pass frame reused over and over. This program counts
// every heap allocation (HeapAllocations.cpp replaces the global operator new), so it is a
// program of its own. Run it with VK_DRIVER_FILES pointing at lavapipe's driver file.
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include "BenchFrameManagers.h"
#include "BenchVulkanDevice.h"
#include "HeapAllocations.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

constexpr ImageFormat kFormat{ImageDimension::Image2D, 256, 256, 0, vk::Format::eR8G8B8A8Unorm, 1, false};

enum class Shape { Chain, Fan };

// The images the passes of one graph write, by pass, filled while the passes are added.
struct GraphImages {
    FrameGraphImage output;
    std::vector<FrameGraphImage> written;
};

class BenchPass : public RenderPass {
public:
    BenchPass(Shape graphShape, size_t passIndex, size_t passCount, GraphImages& graphImages)
        : shape(graphShape), index(passIndex), count(passCount), images(graphImages) {}

    void Build(PassBuilderGfx& builder, Blackboard&) override {
        using Stage = vk::PipelineStageFlagBits2;
        bool const last = index + 1 == count;
        if (shape == Shape::Chain && index > 0)
            builder.UseInput(images.written[index - 1], Stage::eFragmentShader, vk::ImageLayout::eShaderReadOnlyOptimal);
        if (shape == Shape::Fan && last) {
            for (size_t i = 0; i + 1 < count; ++i)
                builder.UseInput(images.written[i], Stage::eFragmentShader, vk::ImageLayout::eShaderReadOnlyOptimal);
        }
        if (last) {
            builder.UseOutput(images.output, std::nullopt, Stage::eColorAttachmentOutput,
                              vk::ImageLayout::eColorAttachmentOptimal);
            return;
        }
        images.written[index] = builder.CreateOutput(kFormat, vk::ClearColorValue(), Stage::eColorAttachmentOutput,
                                                     vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx&, Blackboard&) const override {}
    char const* GetName() const override { return "bench pass"; }

private:
    Shape shape;
    size_t index;
    size_t count;
    GraphImages& images;
};

// One frame on lavapipe with the managers the engine gives it, and an external output image.
struct BenchFrame {
    BenchFrame() : device(*bench::GetBenchDevice()), managers(device) {
        frame = std::make_unique<Frame>(managers.Get(), device, managers.taskProcessor);
        outputImage = std::make_unique<VulkanImage>(device, kFormat, vk::SampleCountFlagBits::e1);
    }
    ~BenchFrame() {
        Recycle();
        frame.reset();
    }

    // Signals the fence Compile made, as the frame's last submission would, and recycles.
    void Recycle() {
        if (VulkanFence const* fence = frame->GetFrameGraph().GetOutputFence()) {
            VulkanQueueFamily const& family = *device.queueFamilies[*device.physicalDevice->graphicsQueueFamily];
            (void)family.queues.front()->queue.submit(0, nullptr, fence->GetHandle(), device.GetDispatcher());
        }
        frame->WaitAndRecycle();
    }

    // Registers the output and adds the passes; true when the graph compiles.
    bool BuildAndCompile(std::vector<std::unique_ptr<BenchPass>>& passes, GraphImages& images) {
        FrameGraph& graph = frame->GetFrameGraph();
        images.output = graph.RegisterExternalOutput(*outputImage, nullptr, vk::ImageLayout::ePresentSrcKHR,
                                                     *device.physicalDevice->graphicsQueueFamily, 1.0f);
        for (std::unique_ptr<BenchPass>& pass : passes)
            graph.AddPass(*pass);
        return graph.Compile();
    }

    VulkanLogicalDevice const& device;
    bench::FrameManagers managers;
    std::unique_ptr<Frame> frame;
    std::unique_ptr<VulkanImage> outputImage;
};

std::vector<std::unique_ptr<BenchPass>> MakePasses(Shape shape, size_t count, GraphImages& images) {
    images.written.assign(count, {});
    std::vector<std::unique_ptr<BenchPass>> passes;
    for (size_t i = 0; i < count; ++i)
        passes.push_back(std::make_unique<BenchPass>(shape, i, count, images));
    return passes;
}

// Registering the output, adding the passes and compiling; the recycling between frames (and
// the stand-in submission that signals the frame's fence) is not timed. Every pass reaches
// the output, so none is culled.
void BM_BuildAndCompile(benchmark::State& state) {
    if (bench::GetBenchDeviceOrSkip(state) == nullptr)
        return;
    Shape const shape = state.range(0) == 0 ? Shape::Chain : Shape::Fan;
    size_t const count = static_cast<size_t>(state.range(1));
    BenchFrame frame;
    GraphImages images;
    std::vector<std::unique_ptr<BenchPass>> passes = MakePasses(shape, count, images);
    for (auto _ : state) {
        if (!frame.BuildAndCompile(passes, images)) {
            state.SkipWithError("the graph did not compile");
            break;
        }
        state.PauseTiming();
        if (frame.frame->GetFrameGraph().GetPasses().size() != count)
            state.SkipWithError("passes were culled");
        frame.Recycle();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_BuildAndCompile)
    ->ArgNames({"fan", "passes"})
    ->ArgsProduct({{0, 1}, {10, 100, 1000}})
    ->Unit(benchmark::kMicrosecond);

// A whole frame cycle of a 10-pass chain reused over frames: recycling (with the stand-in
// submission), registering, adding, compiling. After a few warm-up frames no heap
// allocation is expected; "allocs/frame" counts those of every thread.
void BM_ReusedFrameAllocations(benchmark::State& state) {
    if (bench::GetBenchDeviceOrSkip(state) == nullptr)
        return;
    BenchFrame frame;
    GraphImages images;
    std::vector<std::unique_ptr<BenchPass>> passes = MakePasses(Shape::Chain, 10, images);
    for (int warmUp = 0; warmUp < 4; ++warmUp) {
        frame.BuildAndCompile(passes, images);
        frame.Recycle();
    }
    uint64_t const allocationsBefore = bench::GetHeapAllocationCount();
    for (auto _ : state) {
        frame.BuildAndCompile(passes, images);
        frame.Recycle();
    }
    state.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(bench::GetHeapAllocationCount() - allocationsBefore) / state.iterations());
}
BENCHMARK(BM_ReusedFrameAllocations)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
