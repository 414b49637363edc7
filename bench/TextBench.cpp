// GPU text on lavapipe: rebuilding a glyph atlas of printable ASCII (11 px bitmap, 32 px
// distance field), upload included; asking the font manager for a font it has loaded, with heap
// allocations; drawing a 20-character label with the render tools after warm-up (the
// recording thread's CPU time per label, and the vertex buffers made); and scanning the
// system's fonts. This program counts every heap allocation (HeapAllocations.cpp). Run it with
// VK_DRIVER_FILES pointing at lavapipe's driver file, inside the private network namespace.
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/GlyphMap.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/StoredFonts.h"
#include "viewer/draw/VulkanServiceLocator.h"

#include "BenchGraphicsEngine.h"
#include "HeapAllocations.h"
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <vector>

namespace kesh {
namespace {

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The shared engine with the tool programs and a font manager set for its device, or null
// after marking the benchmark as skipped.
struct TextEngine {
    GraphicsEngine* engine = nullptr;
    std::unique_ptr<FontManager> fonts;
};

TextEngine* GetTextEngineOrSkip(benchmark::State& state) {
    static TextEngine shared = [&state] {
        Logger::Instance().SetEnabledMask(static_cast<uint8_t>(LogLevel::Error));
        TextEngine text;
        text.engine = bench::GetSharedEngineOrSkip(state);
        if (text.engine == nullptr)
            return text;
        text.engine->GetShaderManager()->AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
        text.fonts = std::make_unique<FontManager>(*text.engine->GetTransferManager());
        VulkanServiceLocator<FontManager>::Instance().Set(text.engine->GetLogicalDevice(), text.fonts.get());
        return text;
    }();
    if (shared.engine == nullptr) {
        state.SkipWithError("no engine: is VK_DRIVER_FILES set to lavapipe's driver file?");
        return nullptr;
    }
    return &shared;
}

std::vector<Codepoint> PrintableAscii() {
    std::vector<Codepoint> codepoints;
    for (Codepoint c = 32; c < 127; ++c)
        codepoints.push_back(c);
    return codepoints;
}

// A new atlas of the 95 glyphs each time; only the rebuild (packing and upload) is timed.
void BM_RebuildAtlas(benchmark::State& state) {
    TextEngine* text = GetTextEngineOrSkip(state);
    if (text == nullptr)
        return;
    bool const distanceField = state.range(0) != 0;
    ArrayProxy<uint8_t const> const noto = GetNotoSansRegular();
    auto const provider = GlyphProvider::Create(noto.data(), noto.size(), 0, distanceField ? 32 : 11,
                                                distanceField ? GlyphRasterMode::Sdf : GlyphRasterMode::Bitmap,
                                                distanceField ? std::optional<unsigned>(8) : std::nullopt);
    std::vector<Codepoint> const ascii = PrintableAscii();
    for (auto _ : state) {
        state.PauseTiming();
        GlyphMap map(*provider, *text->engine->GetTransferManager());
        map.AddGlyphs(ascii);
        state.ResumeTiming();
        if (!map.RebuildAtlas()) {
            state.SkipWithError("the atlas was not built");
            break;
        }
        state.PauseTiming();
        Vector2T<uint32_t> const size = map.GetAtlasSize();
        state.SetLabel(std::to_string(size.x) + " x " + std::to_string(size.y) +
                       (distanceField ? " texels, 32 px SDF" : " texels, 11 px bitmap"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RebuildAtlas)->ArgName("sdf")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The upload alone of an atlas of the distance-field size, for comparison.
void BM_UploadAtlasImage(benchmark::State& state) {
    TextEngine* text = GetTextEngineOrSkip(state);
    if (text == nullptr)
        return;
    TransferManager& transfers = *text->engine->GetTransferManager();
    std::vector<uint8_t> const texels(512 * 256, 7);
    ImageFormat const format{ImageDimension::Image2D, 512, 256, 0, vk::Format::eR8Unorm, 0, false};
    for (auto _ : state)
        benchmark::DoNotOptimize(transfers.FinishTransfer(transfers.UploadImage(texels.data(), texels.size(), format)));
}
BENCHMARK(BM_UploadAtlasImage)->Unit(benchmark::kMillisecond);

// What every renderer does every frame: ask for its font again.
void BM_LoadFontLoaded(benchmark::State& state) {
    TextEngine* text = GetTextEngineOrSkip(state);
    if (text == nullptr)
        return;
    FontSource const noto = GetNotoSansRegular();
    text->fonts->LoadFont(noto, 0, 11, GlyphRasterMode::Bitmap, std::nullopt);
    uint64_t const before = bench::GetHeapAllocationCount();
    for (auto _ : state)
        benchmark::DoNotOptimize(text->fonts->LoadFont(noto, 0, 11, GlyphRasterMode::Bitmap, std::nullopt));
    state.counters["allocs/op"] = static_cast<double>(bench::GetHeapAllocationCount() - before) /
                                  static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadFontLoaded);

// Draws the label `labels` times with fresh render tools each time, as views do, and adds the
// recording thread's CPU time.
class LabelPass : public RenderPass {
public:
    LabelPass(FrameGraphImage target, int labelCount, double& seconds)
        : output(target), labels(labelCount), time(seconds) {}
    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(output, vk::ClearValue(vk::ClearColorValue(std::array<float, 4>{0, 0, 0, 1})),
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx& pass, Blackboard&) const override {
        double const start = ThreadSeconds();
        for (int i = 0; i < labels; ++i) {
            RenderTools tools(pass);
            tools.DrawText("Frame time: 16.67 ms", 20.0f + static_cast<float>(i % 50) * 20.0f, 300, 0,
                           TextAnchor::BaselineLeft, TextAlignment::Left);
        }
        time += ThreadSeconds() - start;
    }
    char const* GetName() const override { return "label pass"; }

private:
    FrameGraphImage output;
    int labels;
    double& time;
};

class LabelStrategy : public RenderStrategy {
public:
    explicit LabelStrategy(double& seconds) : time(seconds) {}
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        if (setup != nullptr && setup->count > 0)
            builder.frameGraph.AddPass(std::make_unique<LabelPass>(setup->outputs[0].image, kLabels, time));
    }
    static constexpr int kLabels = 100;

private:
    double& time;
};

// Each iteration is one frame of 100 labels; the time reported is per label.
void BM_DrawText20Characters(benchmark::State& state) {
    TextEngine* text = GetTextEngineOrSkip(state);
    if (text == nullptr)
        return;
    double seconds = 0;
    LabelStrategy strategy(seconds);
    for (int i = 0; i < 3; ++i)
        text->engine->RenderFrame(strategy);
    BufferManager const& buffers = *text->engine->GetBufferManager();
    BufferManager::Stats const before = buffers.GetStats();
    for (auto _ : state) {
        seconds = 0;
        if (!text->engine->RenderFrame(strategy)) {
            state.SkipWithError("a frame was not rendered");
            break;
        }
        state.SetIterationTime(seconds / LabelStrategy::kLabels);
    }
    text->engine->GetLogicalDevice()->WaitIdle();
    BufferManager::Stats const after = buffers.GetStats();
    state.counters["vertex buffers made"] =
        static_cast<double>(after.vertex.hotCount + after.vertex.coldCount) -
        static_cast<double>(before.vertex.hotCount + before.vertex.coldCount);
}
BENCHMARK(BM_DrawText20Characters)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_EnumerateSystemFonts(benchmark::State& state) {
    TextEngine* text = GetTextEngineOrSkip(state);
    if (text == nullptr)
        return;
    for (auto _ : state)
        text->fonts->EnumerateSystemFonts();
    state.SetLabel(std::to_string(text->fonts->GetSystemFaces().size()) + " faces");
}
BENCHMARK(BM_EnumerateSystemFonts)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
