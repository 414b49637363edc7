// The GPU views' plumbing: the input queue from the main thread to a view, the statistics
// overlay's share of a frame, the processor time of the render thread's loop with one
// unchanged view, and how long the main thread waits for the graphics lock while frames
// are rendered. On lavapipe; set VK_DRIVER_FILES to its driver file.
#include "BenchGraphicsEngine.h"

#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/VulkanServiceLocator.h"
#include "viewer/state/EventSink.h"
#include "viewer/views/ClearPass.h"
#include "viewer/views/EngineStatsOverlay.h"
#include "viewer/views/Host/RenderThread.h"
#include "viewer/views/Input/InputEvent.h"
#include "viewer/views/Input/InputEventDispatcher.h"
#include "viewer/views/Input/Mouse.h"
#include "viewer/views/ViewLoadProgress.h"
#include "viewer/views/WidgetView.h"
#include "viewer/views/WidgetViewPass.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace kesh {
namespace {

class CountingWidget : public Widget {
public:
    using Widget::Widget;
    void MouseMove(Vector3f const& delta, InputState const&) override { moved += delta.x; }
    float moved = 0;
};

// The main thread posts 10,000 moves as the JUCE bridge does (state applied and copied into
// each event); the render thread's side drains them into a view with one widget.
void BM_InputEventsPostAndDrain(benchmark::State& state) {
    constexpr int kEvents = 10'000;
    InputEventQueue queue;
    Mouse mouse(queue);
    InputState mouseState;
    WidgetView view;
    auto& widget = static_cast<CountingWidget&>(view.AddWidget(std::make_unique<CountingWidget>(view)));
    InputEventDispatcher dispatcher(view);
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) {
            auto event = std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::X, 1.0f);
            event->Accept(mouseState);
            event->state = mouseState;
            mouse.PostEvent(std::move(event));
        }
        dispatcher.DrainQueue(queue);
    }
    benchmark::DoNotOptimize(widget.moved);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_InputEventsPostAndDrain)->Unit(benchmark::kMicrosecond);

class NullSink : public EventSink {
public:
    void EventProduced(std::unique_ptr<UIEvent>) override {}
    void ActionProduced(std::unique_ptr<Action>) override {}
};

// An engine with one 1280 x 800 offscreen output, the drawing kit's programs and a font
// manager, for the whole run.
struct ViewsBenchEngine {
    ViewsBenchEngine() : bench(1280, 800) {
        if (bench.engine == nullptr)
            return;
        bench.engine->GetShaderManager()->AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
        fonts = std::make_unique<FontManager>(*bench.engine->GetTransferManager());
        VulkanServiceLocator<FontManager>::Instance().Set(bench.engine->GetLogicalDevice(), fonts.get());
    }
    ~ViewsBenchEngine() {
        if (bench.engine == nullptr)
            return;
        bench.engine->GetLogicalDevice()->WaitIdle();
        VulkanServiceLocator<FontManager>::Instance().Set(bench.engine->GetLogicalDevice(), nullptr);
    }

    bench::BenchGraphicsEngine bench;
    std::unique_ptr<FontManager> fonts;
};

ViewsBenchEngine* GetEngineOrSkip(benchmark::State& state) {
    static ViewsBenchEngine shared;
    if (shared.bench.engine == nullptr) {
        state.SkipWithError("no engine: is VK_DRIVER_FILES set to lavapipe's driver file?");
        return nullptr;
    }
    return &shared;
}

// The load-progress view in the first output, and the overlay over it when switched on.
class ProgressStrategy : public RenderStrategy {
public:
    ProgressStrategy(GraphicsEngine& engine, FontManager& fonts)
        : view(sink), overlay(engine, fonts, Vector4f{0, 0, 0, 0}, 11) {
        AppState state;
        state.dataServer->detailedState = "Read 42 % of the trace";
        view.SetAppState(state);
    }

    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        if (setup == nullptr || setup->count == 0)
            return;
        pass.SetOutput(setup->outputs[0].id);
        if (!pass.AddToGraph(builder, blackboard, view))
            builder.frameGraph.AddPass(std::make_unique<ClearPass>(uint64_t{0}, std::array<float, 4>{0, 0, 0, 1}));
        if (withOverlay)
            overlay.AddToGraph(builder.frameGraph);
    }

    NullSink sink;
    ViewLoadProgress view;
    WidgetViewPass pass;
    EngineStatsOverlay overlay;
    bool withOverlay = false;
};

// One frame of the load-progress view, without (0) and with (1) the overlay: the overlay's
// processor time is the difference.
void BM_FrameWithOverlay(benchmark::State& state) {
    ViewsBenchEngine* shared = GetEngineOrSkip(state);
    if (shared == nullptr)
        return;
    GraphicsEngine& engine = *shared->bench.engine;
    ProgressStrategy strategy(engine, *shared->fonts);
    strategy.withOverlay = state.range(0) != 0;
    for (int i = 0; i < 5; ++i)
        engine.RenderFrame(strategy);
    for (auto _ : state) {
        if (!engine.RenderFrame(strategy))
            state.SkipWithError("no frame rendered");
    }
    engine.GetLogicalDevice()->WaitIdle();
}
BENCHMARK(BM_FrameWithOverlay)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

double ProcessSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time of every thread of the process over two seconds of the render thread
// drawing an unchanged load-progress view, capped at 60 frames a second (1) and flat out (0),
// in per cent of one core.
void BM_RenderThreadLoad(benchmark::State& state) {
    ViewsBenchEngine* shared = GetEngineOrSkip(state);
    if (shared == nullptr)
        return;
    GraphicsEngine& engine = *shared->bench.engine;
    ProgressStrategy strategy(engine, *shared->fonts);
    RenderThread::Pacing pacing;
    if (state.range(0) == 0)
        pacing.shortestFrameInterval = std::chrono::microseconds(0);
    for (auto _ : state) {
        RenderThread thread(engine, strategy, pacing);
        thread.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t const frames = thread.GetRenderedFrames();
        double const cpu = ProcessSeconds();
        auto const wall = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double const usedCpu = ProcessSeconds() - cpu;
        double const usedWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        state.counters["cpu_percent_of_core"] = 100.0 * usedCpu / usedWall;
        state.counters["frames_per_second"] = static_cast<double>(thread.GetRenderedFrames() - frames) / usedWall;
        thread.Stop();
    }
    engine.GetLogicalDevice()->WaitIdle();
}
BENCHMARK(BM_RenderThreadLoad)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// How long the main thread waits for the write side of the graphics lock, taken every 7 ms
// as a window moves, while the render thread draws the view at 60 frames a second.
void BM_GraphicsLockWait(benchmark::State& state) {
    ViewsBenchEngine* shared = GetEngineOrSkip(state);
    if (shared == nullptr)
        return;
    GraphicsEngine& engine = *shared->bench.engine;
    ProgressStrategy strategy(engine, *shared->fonts);
    for (auto _ : state) {
        RenderThread thread(engine, strategy);
        thread.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> waits;
        for (int i = 0; i < 300; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            auto const before = std::chrono::steady_clock::now();
            thread.LockGraphics();
            waits.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
            thread.UnlockGraphics();
        }
        thread.Stop();
        std::sort(waits.begin(), waits.end());
        state.counters["wait_p50_us"] = waits[waits.size() / 2];
        state.counters["wait_p95_us"] = waits[waits.size() * 95 / 100];
        state.counters["wait_max_us"] = waits.back();
    }
    engine.GetLogicalDevice()->WaitIdle();
}
BENCHMARK(BM_GraphicsLockWait)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
