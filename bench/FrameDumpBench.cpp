// The frame-graph dump on lavapipe: a frame of 10 passes into a 256 x 256 output, executed
// with default debug settings (what every frame pays for the dump's hooks) and with a full
// dump (each pass's output read back into a TIFF file, the drawing converted to SVG by
// Graphviz's dot and linked to the images). Run it with VK_DRIVER_FILES pointing at
// lavapipe's driver file; dot must be on the search path for the full dump.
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
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include "BenchFrameManagers.h"
#include "BenchScratchFolder.h"
#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr uint32_t kSize = 256;
constexpr ImageFormat kFormat{ImageDimension::Image2D, kSize, kSize, 0, vk::Format::eR8G8B8A8Unorm, 1, false};
constexpr uint32_t kPasses = 10;
constexpr int kFramesInFlight = 3;

// Renders into the output without drawing: the first pass clears it, the others load it.
class OutputPass : public RenderPass {
public:
    OutputPass(FrameGraphImage const& frameOutput, bool clearOutput) : output(frameOutput), clear(clearOutput) {}
    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(output, clear ? std::optional<vk::ClearValue>(vk::ClearColorValue()) : std::nullopt,
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx&, Blackboard&) const override {}
    char const* GetName() const override { return "output pass"; }

private:
    FrameGraphImage const& output;
    bool clear;
};

struct BenchFrames {
    BenchFrames() : device(*bench::GetBenchDevice()), managers(device) {
        for (int i = 0; i < kFramesInFlight; ++i) {
            frames.push_back(std::make_unique<Frame>(managers.Get(), device, managers.taskProcessor));
            outputs.push_back(std::make_unique<VulkanImage>(device, kFormat, vk::SampleCountFlagBits::e1));
            outputs.back()->CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eColorAttachment |
                                                        vk::ImageUsageFlagBits::eTransferSrc |
                                                        vk::ImageUsageFlagBits::eTransferDst);
            outputs.back()->CreateImageViews();
        }
        for (uint32_t i = 0; i < kPasses; ++i)
            passes.push_back(std::make_unique<OutputPass>(output, i == 0));
    }
    ~BenchFrames() {
        for (auto& frame : frames)
            frame->WaitAndRecycle();
        frames.clear();
        outputs.clear();
    }

    // Takes up the next frame, adds the passes, asks for a full dump when `dump` is set and
    // compiles.
    bool Prepare(bool dump) {
        Frame& frame = *frames[next];
        frame.WaitAndRecycle();
        managers.groundsKeeper.RecycleGarbage();
        FrameGraph& graph = frame.GetFrameGraph();
        output = graph.RegisterExternalOutput(*outputs[next], nullptr, vk::ImageLayout::eUndefined,
                                              *device.physicalDevice->graphicsQueueFamily, 1.0f);
        for (auto& pass : passes)
            graph.AddPass(*pass);
        if (dump) {
            FrameGraphDebugSettings settings = graph.GetDebugSettings();
            settings.graphDumpFile = File(String(folder.path + "graph.svg"));
            settings.imageDumpFolder = File(String(folder.path));
            graph.SetDebugSettings(settings);
        }
        return graph.Compile();
    }
    bool Execute() {
        bool const executed = frames[next]->GetFrameGraph().Execute();
        next = (next + 1) % kFramesInFlight;
        return executed;
    }

    VulkanLogicalDevice const& device;
    bench::ScratchFolder folder;
    bench::FrameManagers managers;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<std::unique_ptr<VulkanImage>> outputs;
    std::vector<std::unique_ptr<OutputPass>> passes;
    FrameGraphImage output;
    size_t next = 0;
};

// Execute alone is timed; the frame's recycling, its passes and Compile are not. With
// argument 0 the settings are the defaults; with 1 the frame is dumped whole.
void BM_ExecuteTenPasses(benchmark::State& state) {
    if (bench::GetBenchDeviceOrSkip(state) == nullptr)
        return;
    bool const dump = state.range(0) != 0;
    BenchFrames frames;
    for (int warmUp = 0; warmUp < 2 * kFramesInFlight; ++warmUp) {
        frames.Prepare(dump);
        frames.Execute();
    }
    for (auto _ : state) {
        state.PauseTiming();
        bool const compiled = frames.Prepare(dump);
        state.ResumeTiming();
        if (!compiled || !frames.Execute()) {
            state.SkipWithError("the frame failed");
            break;
        }
    }
}
BENCHMARK(BM_ExecuteTenPasses)->ArgName("dump")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
