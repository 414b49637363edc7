// The chart renderers on lavapipe at 1,280 x 800, the recording thread's CPU time per frame:
// flame graphs of 8 rows over one million completed activities in 60 one-second buckets,
// bars and labels (all 60 s visible, and one second of them); 4 counter graphs with 10,000
// values each in view; the time bar; a flame chart of a 10,000-node hot path. The million-bar
// frame also reports its wall time to the device's idle (the GPU's share on lavapipe). Run it
// with VK_DRIVER_FILES pointing at lavapipe's driver file, inside the private network
// namespace. The timeline view's whole frame over the same session with 10,000 flows and 100
// markers (also from a snapshot of an hour with four dense counters), the same view with a
// million markers in view, and the hot-path view with 8 rows of 10,000-node trees, report
// their 95th percentile too. Zooming a trace of 1,500,000 activities with the wheel reports
// each notch's wall time from the input to its frame done.
#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"
#include "viewer/data/HotPath.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/VulkanServiceLocator.h"
#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/views/FlameChart.h"
#include "viewer/views/FlameGraph.h"
#include "viewer/views/LinearCounterGraph.h"
#include "viewer/views/Timebar.h"
#include "viewer/views/ViewHotPath.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/ViewTimeline.h"

#include "BenchCacheFolder.h"
#include "BenchEventSink.h"
#include "BenchGraphicsEngine.h"
#include "HeapAllocations.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <cstdio>
#include <vector>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace kesh {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 800;
constexpr int kChannels = 8;
constexpr int kRowHeight = 96;

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Of every thread of the process, lavapipe's included.
double ProcessSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

VulkanDeviceRequirements Int64Device() {
    VulkanDeviceRequirements requirements;
    vk::PhysicalDeviceFeatures2 features;
    features.features.shaderInt64 = VK_TRUE;
    requirements.RequireFeatures(features);
    return requirements;
}

// The engine with the tool programs, the views' programs and a font manager, and the
// sessions the benchmarks draw.
struct ChartScene {
    ChartScene() {
        Logger::Instance().SetEnabledMask(static_cast<uint8_t>(LogLevel::Error));
        if (shared.engine == nullptr)
            return;
        engine = shared.engine.get();
        engine->GetShaderManager()->AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
        engine->GetShaderManager()->AddShaderBin(std::make_unique<ShaderBinDirectory>(File(KESH_VIEW_SHADERS_FOLDER)));
        fonts = std::make_unique<FontManager>(*engine->GetTransferManager());
        VulkanServiceLocator<FontManager>::Instance().Set(engine->GetLogicalDevice(), fonts.get());
        BuildSession();
        uint8_t const fade[5] = {46, 162, 255, 162, 46};
        ImageFormat const format{ImageDimension::Image2D, 1, 5, 0, vk::Format::eR8Unorm, 0, false};
        TransferManager& transfers = *engine->GetTransferManager();
        lineFade = transfers.FinishTransfer(transfers.UploadImage(fade, sizeof(fade), format));
    }
    ~ChartScene() {
        if (engine != nullptr) {
            engine->GetLogicalDevice()->WaitIdle();
            VulkanServiceLocator<FontManager>::Instance().Set(engine->GetLogicalDevice(), nullptr);
        }
    }

    // 8 channels of 125,000 activities over 60 s: groups of a named activity holding four
    // recurring ones; 4 counters of 600,000 values (10,000 a second); a 10,000-node hot path
    // of 100 names each holding 99 others.
    void BuildSession() {
        store = ProfilerData::Create(cache.Store());
        if (store == nullptr)
            return;
        store->uploadBudget = Time::Max();
        for (uint32_t id = 0; id < 16; ++id)
            store->AddRecurringActivity(id, "Recurring " + std::to_string(id), 0);
        uint64_t next = 1;
        constexpr int64_t kGroup = 60 * kSecond / 25'000;
        for (uint16_t channel = 1; channel <= kChannels; ++channel) {
            store->AddActivityChannel(channel, "Thread " + std::to_string(channel), 0);
            for (int64_t group = 0; group < 25'000; ++group) {
                int64_t const start = group * kGroup + 1'000;
                uint64_t const parent = next++;
                store->ActivityStarted(channel, parent, Time(start), group % 2 == 0 ? "Update" : "Render", 0);
                for (int64_t child = 0; child < 4; ++child) {
                    uint64_t const id = next++;
                    int64_t const childStart = start + 10'000 + child * (kGroup / 5);
                    store->ActivityStarted(channel, id, Time(childStart), static_cast<uint32_t>((group + child) % 16));
                    store->ActivityStopped(channel, id, Time(childStart + kGroup / 6));
                }
                store->ActivityStopped(channel, parent, Time(start + kGroup - 2'000));
            }
        }
        for (uint16_t counter = 1; counter <= 4; ++counter) {
            store->AddCounter(counter, "Counter " + std::to_string(counter), 0);
            for (int64_t i = 0; i < 600'000; ++i)
                store->AddCounterValue(counter, Time(i * 100'000 + counter), static_cast<float>((i * counter) % 977));
        }
        // Four more counters of 10,000 values over the 60 s, for the timeline's frame.
        for (uint16_t counter = 5; counter <= 8; ++counter) {
            store->AddCounter(counter, "Sparse " + std::to_string(counter), 0);
            for (int64_t i = 0; i < 10'000; ++i)
                store->AddCounterValue(counter, Time(i * 6'000'000 + counter), static_cast<float>((i * counter) % 977));
        }
        // 10,000 flows between neighbouring channels and 100 markers across the 60 s.
        for (int64_t i = 0; i < 10'000; ++i) {
            int64_t const start = i * (60 * kSecond / 10'000) + 5'000;
            auto const from = static_cast<uint16_t>(1 + i % kChannels);
            auto const to = static_cast<uint16_t>(1 + (i + 1) % kChannels);
            DataBucket* const bucket = store->FindOrCreateBucket({Time(start), Time(start + 1'000'000)});
            if (FlowValue* const row = bucket != nullptr ? bucket->flows.Append() : nullptr)
                *row = {start, from, 0, 0, start + 1'000'000, to, 1, 0};
        }
        for (int64_t i = 0; i < 100; ++i) {
            int64_t const at = i * (60 * kSecond / 100) + 7'000;
            DataBucket* const bucket = store->FindOrCreateBucket({Time(at), Time(at + 1)});
            if (MarkerValue* const marker = bucket != nullptr ? bucket->markers.Append() : nullptr) {
                *marker = MarkerValue{at - bucket->timespan.start.GetNanos(), {}};
                std::snprintf(marker->text, sizeof(marker->text), "Marker %d", static_cast<int>(i));
            }
        }
        // The hot path's own channel, outside the flame graphs' time.
        store->AddActivityChannel(20, "Tree", 0);
        int64_t t = 61 * kSecond;
        for (int parentName = 0; parentName < 100; ++parentName) {
            uint64_t const parent = next++;
            store->ActivityStarted(20, parent, Time(t), "Parent " + std::to_string(parentName), 0);
            for (int childName = 0; childName < 99; ++childName) {
                uint64_t const id = next++;
                store->ActivityStarted(20, id, Time(t + 1 + childName * 10), "Child " + std::to_string(childName), 0);
                store->ActivityStopped(20, id, Time(t + 6 + childName * 10));
            }
            store->ActivityStopped(20, parent, Time(t + 1'000));
            t += 1'000 + parentName;
        }

        DataVisibilityFilter filter;
        filter.timespan = {Time(0), Time(62 * kSecond)};
        for (uint16_t channel = 1; channel <= kChannels; ++channel)
            filter.activityChannels.push_back(channel);
        filter.activityChannels.push_back(20);
        filter.counters.assign({1, 2, 3, 4, 5, 6, 7, 8});
        filter.showMarkers = true;
        state.reader = store->CreateReadProxy(*engine->GetTransferManager(), filter);
        uint16_t const tree[] = {20};
        hotPath = HotPath::Build({Time(61 * kSecond), Time(62 * kSecond)}, state.reader, tree);

        CopyOnWrite(state.hotPath).hotPath = hotPath;
        CopyOnWrite(state.session).timelineSizePt = {kWidth, kHeight};

        // An hour of four dense counters (1,000 values a second each) over the same first
        // minute, and a snapshot of the whole hour, as one taken zoomed out holds.
        for (uint16_t counter = 9; counter <= 12; ++counter) {
            store->AddCounter(counter, "Dense " + std::to_string(counter), 0);
            for (int64_t i = 0; i < 3'600'000; ++i)
                store->AddCounterValue(counter, Time(i * 1'000'000 + counter), static_cast<float>((i * counter) % 977));
        }
        DataVisibilityFilter hour = filter;
        hour.timespan = {Time(0), Time(3'600 * kSecond)};
        hour.counters.assign({9, 10, 11, 12});
        hourReader = store->CreateReadProxy(*engine->GetTransferManager(), hour);
    }

    void Show(int64_t start, int64_t span) {
        state.frameInfo = FrameInfo{{Time(start), Time(start + span)}, 1.0f};
        CopyOnWrite(state.timeline).span = Time(span);
    }

    bench::BenchGraphicsEngine shared{kWidth, kHeight, Int64Device()};
    bench::CacheFolder cache;
    GraphicsEngine* engine = nullptr;
    std::unique_ptr<FontManager> fonts;
    std::unique_ptr<ProfilerData> store;
    std::shared_ptr<HotPath> hotPath;
    ImageHandle lineFade;
    AppState state;
    ProfilerDataReader hourReader;
};

ChartScene* GetSceneOrSkip(benchmark::State& state) {
    static ChartScene scene;
    if (scene.engine == nullptr || scene.store == nullptr) {
        state.SkipWithError("no engine or store: is VK_DRIVER_FILES set to lavapipe's driver file?");
        return nullptr;
    }
    return &scene;
}

// One pass clearing the output and calling `draw`, whose recording-thread CPU time it adds.
class ChartPass : public RenderPass {
public:
    ChartPass(FrameGraphImage target, std::function<void(PassProcessorGfx&)> const& function, double& seconds)
        : output(target), draw(function), time(seconds) {}
    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(output, vk::ClearValue(vk::ClearColorValue(std::array<float, 4>{0, 0, 0, 1})),
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx& pass, Blackboard&) const override {
        double const start = ThreadSeconds();
        draw(pass);
        time += ThreadSeconds() - start;
    }
    char const* GetName() const override { return "chart pass"; }

private:
    FrameGraphImage output;
    std::function<void(PassProcessorGfx&)> const& draw;
    double& time;
};

class ChartStrategy : public RenderStrategy {
public:
    ChartStrategy(std::function<void(PassProcessorGfx&)> function, double& seconds)
        : draw(std::move(function)), time(seconds) {}
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        if (setup != nullptr && setup->count > 0)
            builder.frameGraph.AddPass(std::make_unique<ChartPass>(setup->outputs[0].image, draw, time));
    }

private:
    std::function<void(PassProcessorGfx&)> draw;
    double& time;
};

// Renders frames of `draw`, reporting the recording CPU time per frame; with `waitIdle`, also
// the frame's wall time up to the device's idle.
void RunFrames(benchmark::State& state, ChartScene& scene, std::function<void(PassProcessorGfx&)> draw,
               bool waitIdle) {
    double seconds = 0;
    ChartStrategy strategy(std::move(draw), seconds);
    for (int i = 0; i < 3; ++i)
        scene.engine->RenderFrame(strategy);
    scene.engine->GetLogicalDevice()->WaitIdle();
    double wall = 0;
    std::vector<double> frames;
    for (auto _ : state) {
        seconds = 0;
        auto const begin = std::chrono::steady_clock::now();
        if (!scene.engine->RenderFrame(strategy)) {
            state.SkipWithError("a frame was not rendered");
            break;
        }
        if (waitIdle)
            scene.engine->GetLogicalDevice()->WaitIdle();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        frames.push_back(seconds);
    }
    scene.engine->GetLogicalDevice()->WaitIdle();
    if (!frames.empty()) {
        std::sort(frames.begin(), frames.end());
        state.counters["p95 ms"] = frames[std::min(frames.size() - 1, frames.size() * 95 / 100)] * 1e3;
    }
    if (waitIdle && state.iterations() > 0)
        state.counters["frame to idle ms"] = wall / static_cast<double>(state.iterations()) * 1e3;
}

// Eight flame-graph rows, bars then labels. Argument: the visible seconds (60: every bucket).
void BM_FlameGraphs(benchmark::State& state) {
    ChartScene* scene = GetSceneOrSkip(state);
    if (scene == nullptr)
        return;
    int64_t const seconds = state.range(0);
    scene->Show(seconds == 60 ? 0 : 20 * kSecond, seconds * kSecond);
    RunFrames(state, *scene, [scene](PassProcessorGfx& pass) {
        for (uint16_t channel = 1; channel <= kChannels; ++channel) {
            int32_t const top = 24 + (channel - 1) * kRowHeight;
            ScopedViewport const row(pass, {0, top, kWidth, top + kRowHeight});
            FlameGraph const graph(channel);
            graph.RenderActivities(pass, scene->state);
            graph.RenderLabels(pass, scene->state);
        }
    }, true);
}
BENCHMARK(BM_FlameGraphs)->ArgName("visible s")->Arg(60)->Arg(1)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// Four counter graphs with 10,000 values each in one visible second, and a cursor readout.
void BM_CounterGraphs(benchmark::State& state) {
    ChartScene* scene = GetSceneOrSkip(state);
    if (scene == nullptr)
        return;
    scene->Show(20 * kSecond, kSecond);
    RunFrames(state, *scene, [scene](PassProcessorGfx& pass) {
        for (uint16_t counter = 1; counter <= 4; ++counter) {
            int32_t const top = 24 + (counter - 1) * 144;
            ScopedViewport const row(pass, {0, top, kWidth, top + 144});
            LinearCounterGraph graph(scene->state);
            graph.counters.push_back({counter, {1.0f, 0.5f, 0.25f}});
            graph.cursor = Time(20 * kSecond + kSecond / 2);
            graph.Render(pass, scene->state, scene->lineFade);
        }
    }, false);
}
BENCHMARK(BM_CounterGraphs)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_Timebar(benchmark::State& state) {
    ChartScene* scene = GetSceneOrSkip(state);
    if (scene == nullptr)
        return;
    scene->Show(20 * kSecond + 123'456'789, kSecond);
    RunFrames(state, *scene, [scene](PassProcessorGfx& pass) {
        Timebar(Rectangle<int>{0, 0, kWidth, 24}).Render(pass, scene->state);
    }, false);
}
BENCHMARK(BM_Timebar)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// The 10,000-node tree, bars and labels, over its whole window.
void BM_FlameChart(benchmark::State& state) {
    ChartScene* scene = GetSceneOrSkip(state);
    if (scene == nullptr)
        return;
    std::optional<uint64_t> const root = scene->hotPath->GetRoot(20);
    if (!root.has_value()) {
        state.SkipWithError("no hot path");
        return;
    }
    HotPath::Node const& rootNode = scene->hotPath->nodes[*root];
    state.SetLabel(std::to_string(scene->hotPath->GetTotalNumChildren(rootNode)) + " nodes");
    scene->Show(0, kSecond);
    int64_t total = 0;
    for (uint64_t child : rootNode.children)
        total += scene->hotPath->nodes[child].time;
    RunFrames(state, *scene, [scene, &rootNode, total](PassProcessorGfx& pass) {
        ScopedViewport const row(pass, {0, 100, kWidth, 400});
        FlameChart const chart(&rootNode, 0, total);
        chart.RenderActivities(pass, scene->state);
        chart.RenderLabels(pass, scene->state);
    }, false);
}
BENCHMARK(BM_FlameChart)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

// The timeline view's whole frame, all 60 s visible: 8 activity rows (1,000,000 activities), 4
// counter rows of 10,000 values, the time bar, 10,000 flows and 100 markers. Reports the heap allocations the
// flows make per frame. Argument 1: the same minute shown from the snapshot of an hour with
// four dense counters in the counter rows (60,000 values each in view, 3,600,000 stored).
void BM_TimelineFrame(benchmark::State& state) {
    bool const afterAnHour = state.range(0) == 1;
    ChartScene* scene = GetSceneOrSkip(state);
    if (scene == nullptr)
        return;
    bench::DroppingSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(*scene->engine, sink);
    if (view == nullptr) {
        state.SkipWithError("no timeline view");
        return;
    }
    AppState frameState = scene->state;
    frameState.session = std::make_shared<SessionState>();
    for (uint16_t channel = 1; channel <= kChannels; ++channel) {
        MetricState& row = CopyOnWrite(frameState.session->metrics).metrics.emplace_back(MetricID(channel), MetricState::Type::ActivityChannel);
        row.channel = channel;
        row.heightPt = 72;
    }
    if (afterAnHour)
        frameState.reader = scene->hourReader;
    uint16_t const firstCounter = afterAnHour ? 9 : 5;
    for (uint16_t counter = firstCounter; counter < firstCounter + 4; ++counter) {
        MetricState& row = CopyOnWrite(frameState.session->metrics).metrics.emplace_back(MetricID(100 + counter), MetricState::Type::Counters);
        row.counters = {counter};
        row.heightPt = 40;
    }
    frameState.frameInfo = FrameInfo{{Time(0), Time(60 * kSecond)}, 1.0f};
    CopyOnWrite(frameState.timeline).span = Time(60 * kSecond);
    CopyOnWrite(frameState.timeline).fixedEnd = Time(60 * kSecond);
    // The flows are drawn after Render, on their own, to count their allocations.
    CopyOnWrite(frameState.timeline).showFlows = false;
    view->SetOutputSize(kWidth, kHeight);
    view->SetAppState(frameState);
    // Per frame, warm-up frames first: the first one loads the program and makes its pipeline.
    std::vector<uint64_t> flowAllocations;
    RunFrames(state, *scene, [&](PassProcessorGfx& pass) {
        view->Render(pass);
        uint64_t const before = bench::GetHeapAllocationCount();
        view->DrawFlows(pass);
        flowAllocations.push_back(bench::GetHeapAllocationCount() - before);
    }, true);
    state.counters["flows"] = static_cast<double>(view->GetFlowCount());
    auto const measured = std::min<size_t>(flowAllocations.size(), static_cast<size_t>(state.iterations()));
    if (measured > 0) {
        auto const first = flowAllocations.end() - static_cast<ptrdiff_t>(measured);
        uint64_t total = 0;
        for (auto frame = first; frame != flowAllocations.end(); ++frame)
            total += *frame;
        state.counters["flow allocations per frame"] = static_cast<double>(total) / static_cast<double>(measured);
        state.counters["flow allocations first frame"] = static_cast<double>(flowAllocations.front());
    }
}
BENCHMARK(BM_TimelineFrame)->ArgName("after an hour")->Arg(0)->Arg(1)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// A store of its own with a million markers and nothing else: in one second, stored in time
// order as a live program sends them (1), or over 100 s, each second's 10,000 stored backwards
// (100).
struct MarkerScene {
    explicit MarkerScene(int64_t seconds) {
        store = ProfilerData::Create(cache.Store());
        if (store == nullptr)
            return;
        store->uploadBudget = Time::Max();
        int64_t const perSecond = kMarkers / seconds;
        for (int64_t second = 0; second < seconds; ++second) {
            DataBucket* const bucket = store->FindOrCreateBucket({Time(second * kSecond), Time(second * kSecond)});
            if (bucket == nullptr)
                return;
            for (int64_t i = 0; i < perSecond; ++i) {
                int64_t const n = seconds == 1 ? i : perSecond - 1 - i;
                bucket->AddMarker(Time(second * kSecond + n * (kSecond / perSecond)), "Batch");
            }
        }
        store->NoteTime(Time(0));
        store->NoteTime(Time(seconds * kSecond));
    }

    static constexpr int64_t kMarkers = 1'000'000;
    bench::CacheFolder cache;
    std::unique_ptr<ProfilerData> store;
};

// The timeline view's whole frame with a million markers in view and the pointer on the time
// bar over them, and no rows: the markers' share of a frame. Argument: the seconds they
// spread over. Also the snapshot builds, the first of which orders the markers.
void BM_TimelineMarkersFrame(benchmark::State& state) {
    ChartScene* scene = GetSceneOrSkip(state);
    if (scene == nullptr)
        return;
    int64_t const seconds = state.range(0);
    MarkerScene markers(seconds);
    if (markers.store == nullptr) {
        state.SkipWithError("no store");
        return;
    }
    bench::DroppingSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(*scene->engine, sink);
    if (view == nullptr) {
        state.SkipWithError("no timeline view");
        return;
    }
    DataVisibilityFilter filter;
    filter.timespan = {Time(0), Time(seconds * kSecond)};
    filter.showMarkers = true;
    AppState frameState;
    auto const built = std::chrono::steady_clock::now();
    frameState.reader = markers.store->CreateReadProxy(*scene->engine->GetTransferManager(), filter);
    auto const rebuilt = std::chrono::steady_clock::now();
    frameState.reader = markers.store->CreateReadProxy(*scene->engine->GetTransferManager(), filter);
    state.counters["first build ms"] = std::chrono::duration<double>(rebuilt - built).count() * 1e3;
    state.counters["next build ms"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - rebuilt).count() * 1e3;
    frameState.frameInfo = FrameInfo{{Time(0), Time(seconds * kSecond)}, 1.0f};
    CopyOnWrite(frameState.timeline).span = Time(seconds * kSecond);
    CopyOnWrite(frameState.timeline).fixedEnd = Time(seconds * kSecond);
    view->SetOutputSize(kWidth, kHeight);
    view->SetAppState(frameState);
    InputState pointer;
    pointer.position = {640, 10, 0};
    pointer.pointerInside = true;
    view->MouseMove({0, 0, 0}, pointer);
    RunFrames(state, *scene, [&](PassProcessorGfx& pass) { view->Render(pass); }, true);
}
BENCHMARK(BM_TimelineMarkersFrame)->ArgName("seconds")->Arg(1)->Arg(100)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// A store of its own holding a large imported trace: 8 threads of nested activities over 60 s,
// 1,500,000 in all (each 3.2 ms a frame of three steps of two jobs each, lengths varying), and
// a counter of 60,000 values.
struct BigTraceScene {
    BigTraceScene() {
        store = ProfilerData::Create(cache.Store());
        if (store == nullptr)
            return;
        store->uploadBudget = Time::Max();
        char const* const frames[] = {"Frame", "Tick"};
        char const* const steps[] = {"Update", "Physics", "Render"};
        std::string jobs[10];
        for (size_t i = 0; i < std::size(jobs); ++i)
            jobs[i] = "Job " + std::to_string(i);
        uint64_t next = 1;
        uint32_t noise = 12345;
        auto const vary = [&noise](int64_t range) {
            noise = noise * 1103515245u + 12345u;
            return static_cast<int64_t>((noise >> 8) % static_cast<uint32_t>(range));
        };
        auto const open = [&](uint16_t channel, int64_t at, std::string const& name) {
            uint64_t const id = next++;
            store->ActivityStarted(channel, id, Time(at), name, 0);
            return id;
        };
        for (uint16_t channel = 1; channel <= kChannels; ++channel) {
            store->AddActivityChannel(channel, "Thread " + std::to_string(channel), 0);
            for (int64_t frame = 0; frame < kFrames; ++frame) {
                int64_t const g = frame * kFramePeriod + 20'000;
                uint64_t const parent = open(channel, g, frames[frame % 2]);
                for (int64_t step = 0; step < 3; ++step) {
                    int64_t const s0 = g + 30'000 + step * 1'000'000;
                    int64_t const length = 300'000 + vary(600'000);
                    uint64_t const child = open(channel, s0, steps[step]);
                    for (int64_t job = 0; job < 2; ++job) {
                        int64_t const j0 = s0 + 10'000 + job * (length / 2);
                        uint64_t const id = open(channel, j0, jobs[(frame + step * 2 + job) % 10]);
                        store->ActivityStopped(channel, id, Time(j0 + 20'000 + vary(length / 2 - 40'000)));
                    }
                    store->ActivityStopped(channel, child, Time(s0 + length));
                }
                store->ActivityStopped(channel, parent, Time(g + 2'600'000 + vary(500'000)));
            }
        }
        store->AddCounter(1, "Memory", 0);
        for (int64_t i = 0; i < 60'000; ++i)
            store->AddCounterValue(1, Time(i * 1'000'000 + 500), static_cast<float>(1'000 + (i * 37) % 4'000));
        store->NoteTime(Time(0));
        store->NoteTime(Time(kFrames * kFramePeriod));
    }

    static constexpr int64_t kFramePeriod = 3'200'000;
    static constexpr int64_t kFrames = 18'750;
    bench::CacheFolder cache;
    std::unique_ptr<ProfilerData> store;
};

// Keeps the actions the view posts, for the benchmark to apply as the application would.
class KeepingSink : public EventSink {
public:
    void EventProduced(std::unique_ptr<UIEvent>) override {}
    void ActionProduced(std::unique_ptr<Action> action) override { actions.push_back(std::move(action)); }

    std::vector<std::unique_ptr<Action>> actions;
};

// Zooming the big trace with the wheel, each notch from the input to its frame done: the view
// turns the wheel notch into its zoom action, the action changes the state, a snapshot of the
// new span is built from the store as the data source builds it, and the timeline view (8
// activity rows and the counter row) draws its frame, waited for to the device's idle. From the
// whole 60 s in 50 notches to under a millisecond, then 60 notches out again; one iteration a
// notch. Reports the mean and 95th percentile of the notches' wall times, the snapshot's and
// the frame's shares, the processor time of recording the view's draws, and the processor
// time of the whole process (lavapipe's threads too) per notch, which a loaded machine
// stretches less than the wall time.
void BM_TimelineZoomBigTrace(benchmark::State& state) {
    ChartScene* scene = GetSceneOrSkip(state);
    if (scene == nullptr)
        return;
    static BigTraceScene trace;
    if (trace.store == nullptr) {
        state.SkipWithError("no store");
        return;
    }
    KeepingSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(*scene->engine, sink);
    if (view == nullptr) {
        state.SkipWithError("no timeline view");
        return;
    }
    int64_t const whole = BigTraceScene::kFrames * BigTraceScene::kFramePeriod;
    AppState frameState;
    frameState.session = std::make_shared<SessionState>();
    CopyOnWrite(frameState.session).widgetMode = WidgetMode::Select;
    DataVisibilityFilter filter;
    for (uint16_t channel = 1; channel <= kChannels; ++channel) {
        MetricState& row = CopyOnWrite(CopyOnWrite(frameState.session).metrics)
                               .metrics.emplace_back(MetricID(channel), MetricState::Type::ActivityChannel);
        row.channel = channel;
        row.heightPt = 72;
        filter.activityChannels.push_back(channel);
    }
    MetricState& counterRow = CopyOnWrite(CopyOnWrite(frameState.session).metrics)
                                  .metrics.emplace_back(MetricID(100), MetricState::Type::Counters);
    counterRow.counters = {1};
    counterRow.heightPt = 96;
    filter.counters = {1};
    CopyOnWrite(frameState.timeline).span = Time(whole);
    CopyOnWrite(frameState.timeline).fixedEnd = Time(whole);
    double snapshotSeconds = 0;
    auto const show = [&] {
        Time const end = *frameState.timeline->fixedEnd;
        Time const span = frameState.timeline->span;
        filter.timespan = {end - span, end};
        auto const begin = std::chrono::steady_clock::now();
        frameState.reader = trace.store->CreateReadProxy(*scene->engine->GetTransferManager(), filter);
        snapshotSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        frameState.frameInfo = FrameInfo{filter.timespan, 1.0f};
        view->SetOutputSize(kWidth, kHeight);
        view->SetAppState(frameState);
    };
    double frameSeconds = 0;
    ChartStrategy strategy([&](PassProcessorGfx& pass) { view->Render(pass); }, frameSeconds);
    show();
    for (int i = 0; i < 3; ++i)
        scene->engine->RenderFrame(strategy);
    scene->engine->GetLogicalDevice()->WaitIdle();
    frameSeconds = 0;

    InputState pointer;
    pointer.position = {kWidth * 0.37f, 300, 0};
    pointer.pointerInside = true;
    std::vector<double> notches;
    std::vector<double> processTimes;
    double snapshots = 0;
    double frames = 0;
    int64_t narrowest = whole;
    for (auto _ : state) {
        float const wheel = notches.size() < 50 ? 1.0f : -1.0f;
        double const processBegin = ProcessSeconds();
        auto const begin = std::chrono::steady_clock::now();
        view->MouseMove({0, 0, wheel}, pointer);
        for (std::unique_ptr<Action> const& action : sink.actions)
            action->Do(frameState);
        bool const zoomed = !sink.actions.empty();
        sink.actions.clear();
        snapshotSeconds = 0;
        show();
        auto const drawn = std::chrono::steady_clock::now();
        bool const rendered = scene->engine->RenderFrame(strategy);
        scene->engine->GetLogicalDevice()->WaitIdle();
        auto const done = std::chrono::steady_clock::now();
        if (!zoomed || !rendered) {
            state.SkipWithError(zoomed ? "a frame was not rendered" : "the wheel made no zoom");
            break;
        }
        double const seconds = std::chrono::duration<double>(done - begin).count();
        state.SetIterationTime(seconds);
        notches.push_back(seconds);
        processTimes.push_back(ProcessSeconds() - processBegin);
        snapshots += snapshotSeconds;
        frames += std::chrono::duration<double>(done - drawn).count();
        narrowest = std::min(narrowest, frameState.timeline->span.GetNanos());
    }
    scene->engine->GetLogicalDevice()->WaitIdle();
    if (notches.empty())
        return;
    auto const count = static_cast<double>(notches.size());
    state.counters["snapshot ms"] = snapshots / count * 1e3;
    state.counters["frame ms"] = frames / count * 1e3;
    state.counters["recording cpu ms"] = frameSeconds / count * 1e3;
    state.counters["mean ms"] = std::accumulate(notches.begin(), notches.end(), 0.0) / count * 1e3;
    std::sort(notches.begin(), notches.end());
    state.counters["p95 ms"] = notches[std::min(notches.size() - 1, notches.size() * 95 / 100)] * 1e3;
    state.counters["max ms"] = notches.back() * 1e3;
    state.counters["narrowest ms"] = static_cast<double>(narrowest) * 1e-6;
    state.counters["process cpu ms"] = std::accumulate(processTimes.begin(), processTimes.end(), 0.0) / count * 1e3;
    std::sort(processTimes.begin(), processTimes.end());
    state.counters["process cpu p95 ms"] =
        processTimes[std::min(processTimes.size() - 1, processTimes.size() * 95 / 100)] * 1e3;
}
BENCHMARK(BM_TimelineZoomBigTrace)->UseManualTime()->Iterations(110)->Unit(benchmark::kMillisecond);

// The hot-path view: 8 rows, each the 10,000-node tree, bars and labels, and the selector.
void BM_HotPathFrame(benchmark::State& state) {
    ChartScene* scene = GetSceneOrSkip(state);
    if (scene == nullptr)
        return;
    bench::DroppingSink sink;
    ViewHotPath view(sink);
    AppState frameState = scene->state;
    frameState.session = std::make_shared<SessionState>();
    // The same tree in every row: the hot path maps each row's channel to its root.
    std::shared_ptr<HotPath> const tree = scene->hotPath;
    std::optional<uint64_t> const root = tree->GetRoot(20);
    if (!root.has_value()) {
        state.SkipWithError("no hot path");
        return;
    }
    for (uint16_t channel = 1; channel <= kChannels; ++channel)
        tree->roots[channel] = *root;
    for (uint16_t channel = 1; channel <= kChannels; ++channel) {
        MetricState& row = CopyOnWrite(frameState.session->metrics).metrics.emplace_back(MetricID(channel), MetricState::Type::ActivityChannel);
        row.channel = channel;
        row.heightPt = 96;
    }
    int64_t total = 0;
    for (uint64_t child : tree->nodes[*root].children)
        total += tree->nodes[child].time;
    CopyOnWrite(frameState.hotPath).viewEnd = Time(total);
    CopyOnWrite(frameState.timeline).fixedEnd = tree->span.end;
    CopyOnWrite(frameState.timeline).span = tree->span.end - tree->span.start;
    frameState.frameInfo = FrameInfo{tree->span, 1.0f};
    view.SetOutputSize(kWidth, kHeight);
    view.SetAppState(frameState);
    RunFrames(state, *scene, [&](PassProcessorGfx& pass) { view.Render(pass); }, false);
    for (uint16_t channel = 1; channel <= kChannels; ++channel)
        tree->roots.erase(channel);
}
BENCHMARK(BM_HotPathFrame)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
