// What the application puts into the frames of a session: the real views, the real statistics
// overlay and a real state controller over a real store, rendered on lavapipe into one
// offscreen output. Only the data source is the test's, so that it can say when a file is read.
#include "viewer/app/FrameBuilder.h"

#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataServer.h"
#include "viewer/data/tests/DataStoreTestSupport.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/state/StateController.h"
#include "viewer/views/EngineStatsOverlay.h"
#include "viewer/views/Input/InputEvent.h"
#include "viewer/views/ViewHotPath.h"
#include "viewer/views/ViewLoadProgress.h"
#include "viewer/views/ViewTimeline.h"
#include "viewer/views/WidgetViewPass.h"
#include "viewer/views/tests/ChartHarness.h"

#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"

#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;
using SourceState = ProfilerDataServer::State;

constexpr uint16_t kOutputWidth = 320;
constexpr uint16_t kOutputHeight = 200;

// A data source whose state the test sets; its snapshots stay empty, each numbered as the
// test says.
class SwitchableSource final : public ProfilerDataServer {
public:
    void SetVisibilityFilter(DataVisibilityFilter const&) override {}
    ProfilerDataReader GetDataReader() const override {
        ProfilerDataReader reader;
        reader.build = build.load();
        return reader;
    }
    State GetState() const override { return state.load(); }

    std::atomic<State> state{State::Connected};
    std::atomic<uint64_t> build{0};
};

// Counts the state controller's publications.
class QuietUpdater : public ObserverAppState {
public:
    void AppStatePublished() override { published.fetch_add(1); }

    std::atomic<uint64_t> published{0};
};

// Builds each frame as the application does and keeps the names of the passes it added.
class SessionStrategy : public RenderStrategy {
public:
    explicit SessionStrategy(std::function<FrameSources()> makeSources) : sources(std::move(makeSources)) {}

    // Every frame without a tracker.
    bool IsFrameNeeded() override { return tracker == nullptr || tracker->IsFrameNeeded(sources()); }

    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        output = blackboard.Get<OutputSetup>()->outputs[0].id;
        BuildSessionFrame(builder, blackboard, sources());
        passes.clear();
        for (auto const& pass : builder.frameGraph.GetPasses())
            passes.emplace_back(pass->name.Get());
        dumpTarget = builder.frameGraph.GetDebugSettings().graphDumpFile;
    }

    std::function<FrameSources()> sources;
    FrameChangeTracker* tracker = nullptr;
    GfxOutputID output;
    std::vector<std::string> passes;
    std::optional<File> dumpTarget;
};

// A move of the pointer over the drawing area, to (x, y).
std::unique_ptr<InputEvent> PointerAt(float x, float y) {
    auto event = std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::X, 1.0f);
    event->state.position = {x, y, 0};
    event->state.pointerInside = true;
    return event;
}

class FrameBuilderTest : public test::DataStoreTest {
protected:
    static void SetUpTestSuite() { harness = new test::ChartHarness(kOutputWidth, kOutputHeight); }
    static void TearDownTestSuite() {
        delete harness;
        harness = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(harness->IsReady());
        store = ProfilerData::Create(temporary.Child("Cache/"));
        ASSERT_TRUE(store);
        timelineView = ViewTimeline::Create(harness->GetEngine(), sink);
        ASSERT_TRUE(timelineView);
        overlay = std::make_unique<EngineStatsOverlay>(harness->GetEngine(), harness->GetFonts(), Vector4f{0, 0, 0, 0}, 11);
        controller = std::make_unique<StateController>(*store, source, updater, String("Session"));
        controller->Start();
        // Learns the output's identity from a frame without a view output.
        Render();
        outputID = strategy.output;
    }
    void TearDown() override {
        if (controller != nullptr)
            controller->Stop(Thread::kWaitForever);
        harness->GetEngine().GetLogicalDevice()->WaitIdle();
    }

    FrameSources Sources() {
        return FrameSources{
            .renderMailbox = &controller->GetRenderMailbox(),
            .timelineView = *timelineView,
            .hotPathView = hotPathView,
            .loadProgressView = loadProgressView,
            .viewPass = viewPass,
            .inputQueue = inputQueue,
            .statsOverlay = *overlay,
            .dumpGraphRequested = dumpGraphRequested,
            .showStats = showStats,
            .displayScale = displayScale,
        };
    }

    bool Render() { return harness->GetEngine().RenderFrame(strategy); }

    // Renders while the state controller publishes three more states; true when a frame was
    // rendered meanwhile.
    bool RendersDuringThreePublications() {
        uint64_t const until = updater.published.load() + 3;
        bool rendered = false;
        for (auto limit = std::chrono::steady_clock::now() + 20s;
             updater.published.load() < until && std::chrono::steady_clock::now() < limit;) {
            rendered = Render() || rendered;
            std::this_thread::sleep_for(2ms);
        }
        return rendered;
    }
    // Renders until three publications pass without a frame; false when they never do.
    bool Settles() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (!RendersDuringThreePublications())
                return true;
        }
        return false;
    }

    // Renders frames until the view that the frames fill holds a state that satisfies `condition`.
    bool RenderUntil(VView const& view, std::function<bool(AppState const&)> const& condition) {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            Render();
            if (condition(view.GetAppState()))
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The state controller applies the area's size; frames from then on show the view.
    void SetAreaSize(int32_t width, int32_t height) {
        controller->QueueAction(std::make_unique<SetTimelineSize>(SizePt{width, height}));
    }

    test::RGBAImage ReadBack() const {
        VulkanLogicalDevice const& device = *harness->GetEngine().GetLogicalDevice();
        device.WaitIdle();
        test::RGBAImage image;
        GfxOutputOffscreen* output = test::FindOffscreenOutput(*harness->GetEngine().GetOutputManager(), outputID);
        if (output == nullptr)
            return image;
        image.width = kOutputWidth;
        image.height = kOutputHeight;
        image.texels = test::ReadImage(device, output->GetImage(0), vk::ImageLayout::eTransferSrcOptimal);
        return image;
    }

    static test::ChartHarness* harness;

    test::RecordingEventSink sink;
    std::unique_ptr<ProfilerData> store;
    SwitchableSource source;
    QuietUpdater updater;
    std::unique_ptr<StateController> controller;
    std::unique_ptr<ViewTimeline> timelineView;
    ViewHotPath hotPathView{sink};
    ViewLoadProgress loadProgressView{sink};
    WidgetViewPass viewPass;
    InputEventQueue inputQueue;
    std::unique_ptr<EngineStatsOverlay> overlay;
    std::atomic<bool> dumpGraphRequested{false};
    bool showStats = false;
    float displayScale = 1.0f;
    SessionStrategy strategy{[this] { return Sources(); }};
    GfxOutputID outputID;
};

test::ChartHarness* FrameBuilderTest::harness = nullptr;

TEST_F(FrameBuilderTest, NothingBeforeTheOutputIsKnownThenOnlyAClearWhileTheAreaHasNoSize) {
    inputQueue.Push(PointerAt(40, 50));
    showStats = true;
    dumpGraphRequested = true;

    // 1. No output announced: no pass, not even the overlay; input and the dump request wait.
    Render();
    EXPECT_TRUE(strategy.passes.empty());
    EXPECT_FALSE(inputQueue.IsEmpty());
    EXPECT_FALSE(timelineView->GetAppState().frameInfo.has_value());

    // 2. The output, and an area of no size (the host has not reported one yet), then of no
    // height: the clear pass alone, in the timeline's clear colour.
    viewPass.SetOutput(outputID);
    timelineView->SetClearColor({1.0f, 0.0f, 0.0f, 0.5f});
    Render();
    EXPECT_EQ(strategy.passes, std::vector<std::string>{"Clear Pass"});
    EXPECT_EQ(ReadBack().At(5, 5), (test::RGBAImage::Pixel{255, 0, 0, 255}));
    SetAreaSize(kOutputWidth, 0);
    for (int frame = 0; frame < 5; ++frame) {
        std::this_thread::sleep_for(20ms);
        Render();
        EXPECT_EQ(strategy.passes, std::vector<std::string>{"Clear Pass"});
    }
    EXPECT_FALSE(inputQueue.IsEmpty());
    EXPECT_FALSE(strategy.dumpTarget.has_value());
    EXPECT_TRUE(dumpGraphRequested);
    EXPECT_FALSE(timelineView->GetAppState().frameInfo.has_value());
    dumpGraphRequested = false;

    // 3. A size: the timeline view with its input, then the overlay on top.
    SetAreaSize(kOutputWidth, kOutputHeight);
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.session->timelineSizePt.height > 0; }));
    EXPECT_EQ(strategy.passes, (std::vector<std::string>{"Unnamed Render Pass", "Engine Stats Overlay"}));
    EXPECT_TRUE(inputQueue.IsEmpty());
    EXPECT_EQ(timelineView->GetPointerPosition(), (Vector2f{40, 50}));
    EXPECT_EQ(timelineView->GetOutputWidth(), kOutputWidth);

    // 4. A retired output: no pass again.
    viewPass.SetOutput(GfxOutputID{});
    Render();
    EXPECT_TRUE(strategy.passes.empty());
}

TEST_F(FrameBuilderTest, TheVisibleWindowFollowsTheDataClockUnlessTheEndIsFixed) {
    viewPass.SetOutput(outputID);
    SetAreaSize(kOutputWidth, kOutputHeight);
    displayScale = 2.0f;

    // Live: the window ends at the frame's time on the data clock, ten seconds long.
    Time const before = Time::Now();
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.session->timelineSizePt.height > 0; }));
    Time const after = Time::Now();
    AppState const& live = timelineView->GetAppState();
    ASSERT_TRUE(live.frameInfo.has_value());
    EXPECT_GE(live.frameInfo->visibleSpan.end, before + live.clockOffset);
    EXPECT_LE(live.frameInfo->visibleSpan.end, after + live.clockOffset);
    EXPECT_EQ(live.frameInfo->visibleSpan.end - live.frameInfo->visibleSpan.start, live.timeline->span);
    EXPECT_EQ(live.frameInfo->displayScale, 2.0f);

    // Paused: it stays where the end was fixed, frame after frame.
    controller->QueueAction(std::make_unique<TogglePause>());
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.timeline->fixedEnd.has_value(); }));
    Time const fixedEnd = *timelineView->GetAppState().timeline->fixedEnd;
    for (int frame = 0; frame < 3; ++frame) {
        std::this_thread::sleep_for(5ms);
        Render();
        ASSERT_TRUE(timelineView->GetAppState().frameInfo.has_value());
        EXPECT_EQ(timelineView->GetAppState().frameInfo->visibleSpan,
                  (Timespan{fixedEnd - timelineView->GetAppState().timeline->span, fixedEnd}));
    }

    // Resumed: it follows the clock again.
    controller->QueueAction(std::make_unique<TogglePause>());
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return !state.timeline->fixedEnd.has_value(); }));
    EXPECT_GT(timelineView->GetAppState().frameInfo->visibleSpan.end, fixedEnd);
}

TEST_F(FrameBuilderTest, WhileAFileIsReadTheLoadProgressShowsAndInputWaitsForTheView) {
    source.state = SourceState::FileReading;
    viewPass.SetOutput(outputID);
    SetAreaSize(kOutputWidth, kOutputHeight);
    ASSERT_TRUE(RenderUntil(loadProgressView, [](AppState const& state) {
        return state.session->timelineSizePt.height > 0 && state.dataServer->state == SourceState::FileReading;
    }));
    inputQueue.Push(PointerAt(30, 20));
    Render();
    EXPECT_EQ(strategy.passes, std::vector<std::string>{"Unnamed Render Pass"});
    EXPECT_EQ(loadProgressView.GetOutputWidth(), kOutputWidth);
    EXPECT_TRUE(loadProgressView.GetAppState().frameInfo.has_value());
    EXPECT_FALSE(inputQueue.IsEmpty());
    EXPECT_EQ(timelineView->GetPointerPosition(), std::nullopt);

    // Loaded: the input reaches the timeline in the first frame of the view.
    source.state = SourceState::FileLoaded;
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.dataServer->state == SourceState::FileLoaded; }));
    EXPECT_TRUE(inputQueue.IsEmpty());
    EXPECT_EQ(timelineView->GetPointerPosition(), (Vector2f{30, 20}));
}

TEST_F(FrameBuilderTest, TheHotPathViewTakesTheOutputAndTheInputFromTheNextFrameOn) {
    viewPass.SetOutput(outputID);
    SetAreaSize(kOutputWidth, kOutputHeight);
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.session->timelineSizePt.height > 0; }));
    EXPECT_EQ(hotPathView.GetOutputWidth(), 0u);

    controller->QueueAction(std::make_unique<ActionChangeView>(ActiveView::HotPath));
    ASSERT_TRUE(RenderUntil(hotPathView, [](AppState const& state) { return state.session->activeView == ActiveView::HotPath; }));
    EXPECT_EQ(hotPathView.GetOutputWidth(), kOutputWidth);
    EXPECT_TRUE(hotPathView.GetAppState().frameInfo.has_value());
    inputQueue.Push(PointerAt(60, 70));
    Render();
    EXPECT_TRUE(inputQueue.IsEmpty());
    EXPECT_EQ(timelineView->GetPointerPosition(), std::nullopt);
    EXPECT_EQ(strategy.passes, std::vector<std::string>{"Unnamed Render Pass"});
}

// Frames of a session that stands still are not rendered; each kind of change renders
// at once, and the frames stop again after it.
TEST_F(FrameBuilderTest, FramesAreRenderedOnlyWhenSomethingCanChange) {
    FrameChangeTracker tracker;
    strategy.tracker = &tracker;
    viewPass.SetOutput(outputID);
    SetAreaSize(kOutputWidth, kOutputHeight);

    // 0. A live window follows the clock: every frame. Paused, it stands still.
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.session->timelineSizePt.height > 0; }));
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_TRUE(Render());
    controller->QueueAction(std::make_unique<TogglePause>());
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.timeline->fixedEnd.has_value(); }));
    ASSERT_TRUE(Settles());

    // 1. A state change (the area resized), new data (a new snapshot), the display scale.
    SetAreaSize(kOutputWidth, kOutputHeight / 2);
    EXPECT_TRUE(RenderUntil(*timelineView, [](AppState const& state) {
        return state.session->timelineSizePt.height == kOutputHeight / 2;
    }));
    EXPECT_TRUE(Settles());
    source.build = 7;
    EXPECT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.reader.build == 7; }));
    EXPECT_TRUE(Settles());
    displayScale = 2.0f;
    EXPECT_TRUE(Render());
    EXPECT_EQ(timelineView->GetAppState().frameInfo->displayScale, 2.0f);
    EXPECT_FALSE(Render());

    // 2. Input: one frame, which takes it.
    inputQueue.Push(PointerAt(12, 34));
    EXPECT_TRUE(Render());
    EXPECT_TRUE(inputQueue.IsEmpty());
    EXPECT_EQ(timelineView->GetPointerPosition(), (Vector2f{12, 34}));
    EXPECT_FALSE(Render());

    // 3. What only the engine hears of (an output resized or shown again, shaders reloaded).
    harness->GetEngine().RequestFrame();
    EXPECT_TRUE(Render());
    EXPECT_FALSE(Render());

    // 4. The statistics overlay changes every frame; switched off, one more frame clears it.
    showStats = true;
    EXPECT_TRUE(Render());
    EXPECT_TRUE(Render());
    showStats = false;
    EXPECT_TRUE(Render());
    EXPECT_FALSE(Render());

    // 5. The load progress turns while a file is read.
    source.state = SourceState::FileReading;
    EXPECT_TRUE(RenderUntil(loadProgressView, [](AppState const& state) {
        return state.dataServer->state == SourceState::FileReading;
    }));
    EXPECT_TRUE(Render());
    EXPECT_TRUE(Render());
    source.state = SourceState::FileLoaded;
    EXPECT_TRUE(RenderUntil(*timelineView, [](AppState const& state) {
        return state.dataServer->state == SourceState::FileLoaded;
    }));
    EXPECT_TRUE(Settles());

    // 6. A session closed: the tracker lets go, and the next frame is rendered.
    tracker.Reset();
    EXPECT_TRUE(tracker.IsFrameNeeded(Sources()));
}

TEST_F(FrameBuilderTest, ADumpRequestWritesThatFramesGraphOnce) {
    test::TemporaryFolder caches;
    test::ScopedEnvironment cacheHome("XDG_CACHE_HOME", caches.GetFolder().GetPath().GetStdString().c_str());
    File const target = GetGraphDumpFile();
    EXPECT_EQ(target.GetPath(), ProductInfo::GetCurrent().GetTempFolder().GetChildFile("GraphDump/graph.svg").GetPath());
    viewPass.SetOutput(outputID);
    SetAreaSize(kOutputWidth, kOutputHeight);
    ASSERT_TRUE(RenderUntil(*timelineView, [](AppState const& state) { return state.session->timelineSizePt.height > 0; }));

    dumpGraphRequested = true;
    Render();
    EXPECT_FALSE(dumpGraphRequested);
    ASSERT_TRUE(strategy.dumpTarget.has_value());
    EXPECT_EQ(strategy.dumpTarget->GetPath(), target.GetPath());
    ASSERT_TRUE(target.Exists());
    std::optional<std::vector<uint8_t>> const drawing = target.ReadAsBinary();
    ASSERT_TRUE(drawing.has_value());
    EXPECT_NE(std::string(drawing->begin(), drawing->end()).find("<svg"), std::string::npos);

    ASSERT_TRUE(target.DeleteFile());
    Render();
    EXPECT_FALSE(strategy.dumpTarget.has_value());
    EXPECT_FALSE(target.Exists());
}

}  // namespace
}  // namespace kesh
