#include "viewer/views/ViewHotPath.h"
#include "viewer/views/ViewTimeline.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "kesh-gui/UITheme.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/state/tests/StateTestSupport.h"
#include "viewer/views/tests/ChartHarness.h"

#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which replaces the C library's (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kesh {
namespace {

using test::kMilli;
using test::RGBAImage;

constexpr uint16_t kViewWidth = 1280;
constexpr uint16_t kViewHeight = 800;

// How many pixels of the rectangle differ from the pixel at (bx, by).
int CountUnlike(RGBAImage const& image, int x0, int y0, int x1, int y1, int bx, int by) {
    RGBAImage::Pixel const background = image.At(static_cast<uint32_t>(bx), static_cast<uint32_t>(by));
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x)
            count += image.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) != background ? 1 : 0;
    }
    return count;
}

class ViewsPixelsTest : public test::StateTest {
protected:
    static void SetUpTestSuite() { viewsHarness = new test::ChartHarness(kViewWidth, kViewHeight); }
    static void TearDownTestSuite() {
        delete viewsHarness;
        viewsHarness = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(viewsHarness->IsReady()); }

    std::optional<RGBAImage> Draw(VView& view) {
        view.SetOutputSize(kViewWidth, kViewHeight);
        view.SetAppState(state);
        return viewsHarness->Render([&](PassProcessorGfx& pass) { view.Render(pass); });
    }

    // Counter 4, "Frames", at 10 % and 60 % of a 1.28 ms window that starts at 1 s.
    void ShowFramesCounter() {
        constexpr int64_t kStart = test::kSecond;
        ASSERT_TRUE(store->AddCounter(4, "Frames", 0x00FF00));
        ASSERT_TRUE(store->AddCounterValue(4, Time(kStart + 128'000), 10.0f));
        ASSERT_TRUE(store->AddCounterValue(4, Time(kStart + 768'000), 30.0f));
        state.reader =
            store->CreateReadProxy(viewsHarness->GetTransferManager(), test::Filter(0, 10 * test::kSecond, {}, {4}));
        state.frameInfo = FrameInfo{{Time(kStart), Time(kStart + 1'280'000)}, 1.0f};
        CopyOnWrite(state.timeline).fixedEnd = Time(kStart + 1'280'000);
        CopyOnWrite(state.timeline).span = Time(1'280'000);
    }

    static test::ChartHarness* viewsHarness;
};

test::ChartHarness* ViewsPixelsTest::viewsHarness = nullptr;

TEST_F(ViewsPixelsTest, HotPathShowsLoadingThenUpdatingIndicators) {
    // A channel row (24 .. 224 px) over a counters row (224 .. 424 px); data 100 .. 900 ms.
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddCounter(2, "Frames", 0x0000FF));
    Activity(1, 100 * kMilli, 900 * kMilli, "Frame");
    ASSERT_TRUE(store->AddCounterValue(2, Time(500 * kMilli), 3.0f));
    state.reader = store->CreateReadProxy(viewsHarness->GetTransferManager(), test::Filter(0, 1'000 * kMilli, {1}, {2}));
    CopyOnWrite(state.timeline).fixedEnd = Time(900 * kMilli);
    CopyOnWrite(state.timeline).span = Time(800 * kMilli);
    CopyOnWrite(state.hotPath).viewEnd = Time(800 * kMilli);
    state.frameInfo = FrameInfo{{Time(100 * kMilli), Time(900 * kMilli)}, 1.0f};
    AddRow(MetricState::Type::ActivityChannel, 1, 200);
    AddRow(MetricState::Type::Counters, 0, 200).counters = {2};
    test::RecordingEventSink sink;
    ViewHotPath view(sink);

    // 1. No hot path yet: the channel row's spinner right of its centre with "Loading..."
    // ending where it begins; the counters row shows nothing in the same place.
    std::optional<RGBAImage> const loading = Draw(view);
    ASSERT_TRUE(loading);
    EXPECT_GT(CountUnlike(*loading, 648, 102, 692, 146, 20, 120), 20);
    EXPECT_GT(CountUnlike(*loading, 540, 110, 640, 140, 20, 120), 20);
    EXPECT_EQ(CountUnlike(*loading, 540, 302, 692, 346, 20, 320), 0);
    // The spinner turns: the next frame differs though nothing changed.
    EXPECT_TRUE(view.IsAnimating());

    // 2. A hot path of the analysed span: the chart, no indicator in the row's top right.
    uint16_t const channels[] = {1};
    CopyOnWrite(state.hotPath).hotPath = HotPath::Build({Time(100 * kMilli), Time(900 * kMilli)}, state.reader, channels);
    std::optional<RGBAImage> const current = Draw(view);
    ASSERT_TRUE(current);
    EXPECT_EQ(CountUnlike(*current, 640, 102, 692, 146, 20, 120), 0);
    EXPECT_EQ(CountUnlike(*current, 1180, 28, 1276, 50, 1000, 40), 0);
    EXPECT_FALSE(view.IsAnimating());

    // 3. Once the timeline's span differs from the hot path's: "Updating..." in the top right.
    CopyOnWrite(state.timeline).span = Time(700 * kMilli);
    std::optional<RGBAImage> const updating = Draw(view);
    ASSERT_TRUE(updating);
    EXPECT_GT(CountUnlike(*updating, 1254, 28, 1276, 50, 1000, 40), 10);
    EXPECT_GT(CountUnlike(*updating, 1180, 28, 1250, 50, 1000, 40), 10);
    EXPECT_TRUE(view.IsAnimating());
}

// How many pixels of the rectangle have exactly this colour.
int CountColour(RGBAImage const& image, int x0, int y0, int x1, int y1, RGBAImage::Pixel const& colour) {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x)
            count += image.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) == colour ? 1 : 0;
    }
    return count;
}

TEST_F(ViewsPixelsTest, TimelineDrawsRowsFlowsMarkersAndTooltips) {
    // 1,000 ns a pixel from 1 s; two channel rows of 48 points under the 24-point bar.
    constexpr int64_t kStart = test::kSecond;
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddActivityChannel(2, "Worker", 0));
    Activity(1, kStart + 100'000, kStart + 600'000, "A");
    Activity(2, kStart + 300'000, kStart + 900'000, "B");
    Flow(kStart + 500'000, 1, 0, kStart + 800'000, 2, 0);      // drawn
    Flow(kStart + 200'000, 1, 0, kStart + 400'000, 3, 0);      // channel 3 has no row
    Flow(kStart + 1'300'000, 1, 0, kStart + 1'400'000, 2, 0);  // right of the view
    DataBucket* const bucket = store->FindOrCreateBucket({Time(kStart), Time(kStart + 1)});
    ASSERT_NE(bucket, nullptr);
    for (int64_t const at : {int64_t(1'000'000), int64_t(1'005'000)}) {
        MarkerValue* const marker = bucket->markers.Append();
        ASSERT_NE(marker, nullptr);
        *marker = MarkerValue{at, {}};
        std::snprintf(marker->text, sizeof(marker->text), "%s", at == 1'000'000 ? "Load \xC3\xA9\xFF" : "Second");
    }
    store->NoteTime(Time(kStart + 1'400'000));
    state.reader = store->CreateReadProxy(viewsHarness->GetTransferManager(), test::Filter(0, 10 * test::kSecond, {1, 2}, {}, true));
    state.frameInfo = FrameInfo{{Time(kStart), Time(kStart + 1'280'000)}, 1.0f};
    CopyOnWrite(state.timeline).showFlows = true;
    AddRow(MetricState::Type::ActivityChannel, 1, 48);
    AddRow(MetricState::Type::ActivityChannel, 2, 48);
    test::RecordingEventSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    ASSERT_TRUE(view);

    // The pointer on the time bar at x 1000: both markers (x 1000 and 1005) lie in t(990) .. t(1010).
    InputState pointer;
    pointer.position = {1000, 10, 0};
    pointer.pointerInside = true;
    view->MouseMove({0, 0, 0}, pointer);
    std::optional<RGBAImage> const image = Draw(*view);
    ASSERT_TRUE(image);

    // 1. One flow, from the middle of channel 1's level 0 (y 60) to channel 2's (y 108).
    ASSERT_EQ(view->GetFlowCount(), 1u);
    FlowInstance const& flow = view->GetFlow(0);
    EXPECT_EQ(flow.startX, 500.0f);
    EXPECT_EQ(flow.startY, 60.0f);
    EXPECT_EQ(flow.dx, 300.0f);
    EXPECT_EQ(flow.dy, 48.0f);
    EXPECT_EQ(flow.intensity, 1.0f);
    uint32_t const primary = UITheme::Instance().primaryColor;
    auto const byte = [primary](int shift, float factor) {
        return static_cast<uint8_t>(static_cast<float>((primary >> shift) & 0xFF) * factor);
    };
    RGBAImage::Pixel const flowColour{byte(16, 0.8f), byte(8, 0.8f), byte(0, 0.8f), 255};
    RGBAImage::Pixel const primaryColour{byte(16, 1.0f), byte(8, 1.0f), byte(0, 1.0f), 255};
    EXPECT_GT(CountColour(*image, 520, 40, 780, 120, flowColour), 100);

    // 2. Bars in their rows: A on row 1's bottom level, B on row 2's.
    EXPECT_NE(image->At(300, 60), image->At(50, 60));
    EXPECT_NE(image->At(850, 108), image->At(950, 108));

    // 3. Marker lines below the bar and their triangles pointing onto the rows.
    EXPECT_EQ(image->At(1000, 400), primaryColour);
    EXPECT_EQ(image->At(1005, 400), primaryColour);
    EXPECT_EQ(image->At(1000, 20), primaryColour);

    // 4. Two tooltips stacked from y 44 below the bar, text in the primary colour.
    EXPECT_GT(CountColour(*image, 1010, 44, 1040, 64, primaryColour), 5);

    // 5. With the pointer below the bar: no tooltip; the rows scrolled by 24 points lie half
    // under the bar, which covers them.
    pointer.position = {1000, 300, 0};
    view->MouseMove({0, 0, 0}, pointer);
    CopyOnWrite(CopyOnWrite(state.session).metrics).scrollPt = 24;
    std::optional<RGBAImage> const scrolled = Draw(*view);
    ASSERT_TRUE(scrolled);
    EXPECT_EQ(CountColour(*scrolled, 1010, 44, 1040, 64, primaryColour), 0);
    EXPECT_NE(scrolled->At(300, 36), scrolled->At(50, 36));
    EXPECT_EQ(scrolled->At(300, 12), scrolled->At(50, 12));

    // 6. A selection holding the flow draws it brighter, the others dimmer.
    TimelineSelectionState::Activity selected;
    DataBucketReader const& flowBucket = state.reader.buckets.back();
    selected.AddFlow(FlowID{flowBucket.timespan.start.GetNanos(), flowBucket.timespan.end.GetNanos(), 0});
    CopyOnWrite(state.timelineSelection).activities.push_back(selected);
    ASSERT_TRUE(Draw(*view));
    ASSERT_EQ(view->GetFlowCount(), 1u);
    EXPECT_EQ(view->GetFlow(0).intensity, 1.3f);
    CopyOnWrite(state.timelineSelection).activities[0].flows.clear();
    ASSERT_TRUE(Draw(*view));
    EXPECT_EQ(view->GetFlow(0).intensity, 0.8f);
}

// A session just opened, the pointer never moved over the view: a marker at the view's left
// edge, where a pointer taken to be at (0, 0) would rest on it, shows no tooltip until the
// pointer comes onto the time bar.
TEST_F(ViewsPixelsTest, MarkerTooltipsWaitForThePointer) {
    constexpr int64_t kStart = test::kSecond;
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    DataBucket* const bucket = store->FindOrCreateBucket({Time(kStart), Time(kStart + 1)});
    ASSERT_NE(bucket, nullptr);
    MarkerValue* const marker = bucket->markers.Append();
    ASSERT_NE(marker, nullptr);
    *marker = MarkerValue{0, {}};
    std::snprintf(marker->text, sizeof(marker->text), "%s", "Opened");
    store->NoteTime(Time(kStart + 1'280'000));
    state.reader = store->CreateReadProxy(viewsHarness->GetTransferManager(), test::Filter(0, 10 * test::kSecond, {1}, {}, true));
    state.frameInfo = FrameInfo{{Time(kStart), Time(kStart + 1'280'000)}, 1.0f};
    AddRow(MetricState::Type::ActivityChannel, 1, 48);
    test::RecordingEventSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    ASSERT_TRUE(view);
    uint32_t const primary = UITheme::Instance().primaryColor;
    RGBAImage::Pixel const primaryColour{static_cast<uint8_t>(primary >> 16), static_cast<uint8_t>(primary >> 8),
                                         static_cast<uint8_t>(primary), 255};

    std::optional<RGBAImage> const opened = Draw(*view);
    ASSERT_TRUE(opened);
    EXPECT_EQ(view->GetPointerPosition(), std::nullopt);
    EXPECT_EQ(opened->At(0, 400), primaryColour);
    // Below the bar, right of the marker's line: the row's background only.
    EXPECT_EQ(CountUnlike(*opened, 4, 30, 80, 66, 200, 50), 0);

    InputState pointer;
    pointer.position = {2, 10, 0};
    pointer.pointerInside = true;
    view->MouseMove({0, 0, 0}, pointer);
    std::optional<RGBAImage> const pointed = Draw(*view);
    ASSERT_TRUE(pointed);
    EXPECT_GT(CountUnlike(*pointed, 4, 30, 80, 66, 200, 50), 20);
}

// A marker is drawn as the pixel column it falls in: a frame with thousands of markers in a
// few columns, or in every column over many seconds, draws what a frame with one marker a
// column draws, with the same draws and frame memory, and the tooltips of a crowded column
// end at the view's bottom.
TEST_F(ViewsPixelsTest, MarkersCostTheirPixelColumnsNotTheirNumber) {
    constexpr int64_t kStart = test::kSecond;
    DataBucket* const bucket = store->FindOrCreateBucket({Time(kStart), Time(kStart + 1)});
    ASSERT_NE(bucket, nullptr);
    // 1,000 ns a pixel from 1 s: column x holds the times x * 1,000 +- 400 ns.
    auto const addMarker = [&](int64_t column, int64_t offset) {
        ASSERT_TRUE(bucket->AddMarker(Time(kStart + column * 1'000 + offset), "Crowd"));
    };
    for (int64_t const column : {100, 101, 700})
        addMarker(column, 0);
    store->NoteTime(Time(kStart + 1'280'000));
    auto const snapshot = [&](int64_t start, int64_t end) {
        state.reader = store->CreateReadProxy(viewsHarness->GetTransferManager(), test::Filter(start, end, {}, {}, true));
        state.frameInfo = FrameInfo{{Time(start), Time(end)}, 1.0f};
    };
    snapshot(kStart, kStart + 1'280'000);
    test::RecordingEventSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    ASSERT_TRUE(view);

    // What a frame holds for its markers: the objects and pages held with them less those
    // held without them.
    struct Frame {
        std::optional<RGBAImage> image;
        TransientAllocator::HeldObjects markers;
    };
    auto const draw = [&] {
        Frame frame;
        TransientAllocator::HeldObjects without;
        CopyOnWrite(state.timeline).showMarkers = false;
        view->SetOutputSize(kViewWidth, kViewHeight);
        view->SetAppState(state);
        viewsHarness->Render([&](PassProcessorGfx& pass) {
            view->Render(pass);
            without = pass.GetTransientAllocator().GetHeldObjects();
        });
        CopyOnWrite(state.timeline).showMarkers = true;
        view->SetAppState(state);
        frame.image = viewsHarness->Render([&](PassProcessorGfx& pass) {
            view->Render(pass);
            TransientAllocator::HeldObjects const with = pass.GetTransientAllocator().GetHeldObjects();
            frame.markers = {with.pages - without.pages, 0, 0, 0, with.descriptorSets - without.descriptorSets};
        });
        return frame;
    };
    uint32_t const primary = UITheme::Instance().primaryColor;
    RGBAImage::Pixel const primaryColour{static_cast<uint8_t>(primary >> 16), static_cast<uint8_t>(primary >> 8),
                                         static_cast<uint8_t>(primary), 255};

    // 1. One marker in each of three columns.
    Frame const few = draw();
    ASSERT_TRUE(few.image);
    EXPECT_EQ(few.image->At(100, 400), primaryColour);
    EXPECT_EQ(few.image->At(101, 20), primaryColour);
    EXPECT_EQ(few.image->At(700, 400), primaryColour);
    EXPECT_NE(few.image->At(102, 400), primaryColour);

    // 2. Two thousand more in each of the same columns, stored out of time order: the same
    // picture, draws and memory.
    for (int64_t i = 0; i < 2'000; ++i) {
        for (int64_t const column : {700, 101, 100})
            addMarker(column, (i * 7919) % 801 - 400);
    }
    snapshot(kStart, kStart + 1'280'000);
    Frame const crowded = draw();
    ASSERT_TRUE(crowded.image);
    EXPECT_TRUE(crowded.image->texels == few.image->texels);
    EXPECT_EQ(crowded.markers.descriptorSets, few.markers.descriptorSets);
    EXPECT_EQ(crowded.markers.pages, few.markers.pages);

    // 3. Ten seconds of five markers in each 10 ms column, 5,000 in ten buckets, stored
    // backwards: columns 0 .. 999 drawn, those after them not; still the same cost.
    constexpr int64_t kLater = 10 * test::kSecond;
    for (int64_t i = 4'999; i >= 0; --i) {
        Time const at(kLater + (i / 5) * 10'000'000 + (i % 5 - 2) * 1'000'000);
        DataBucket* const later = store->FindOrCreateBucket({at, at});
        ASSERT_NE(later, nullptr);
        ASSERT_TRUE(later->AddMarker(at, "Tick"));
    }
    store->NoteTime(Time(kLater + 12'800'000'000));
    snapshot(kLater, kLater + 12'800'000'000);
    Frame const spread = draw();
    ASSERT_TRUE(spread.image);
    int drawn = 0;
    for (uint32_t x = 0; x < kViewWidth; ++x)
        drawn += spread.image->At(x, 400) == primaryColour ? 1 : 0;
    EXPECT_EQ(drawn, 1000);
    EXPECT_EQ(spread.image->At(999, 400), primaryColour);
    EXPECT_EQ(spread.markers.descriptorSets, few.markers.descriptorSets);
    EXPECT_EQ(spread.markers.pages, few.markers.pages);

    // 4. The pointer on the bar over the crowded columns 100 and 101: tooltips from below the
    // bar down to the view's bottom, not one for each of their 4,002 markers.
    snapshot(kStart, kStart + 1'280'000);
    Frame const quiet = draw();
    InputState pointer;
    pointer.position = {100, 10, 0};
    pointer.pointerInside = true;
    view->MouseMove({0, 0, 0}, pointer);
    Frame const pointed = draw();
    ASSERT_TRUE(pointed.image);
    // The texts' right halves, clear of the two marker lines.
    EXPECT_GT(CountUnlike(*pointed.image, 104, 44, 118, 64, 300, 54), 10);
    EXPECT_GT(CountUnlike(*pointed.image, 104, kViewHeight - 40, 118, kViewHeight, 300, kViewHeight - 20), 10);
    EXPECT_LT(pointed.markers.descriptorSets - quiet.markers.descriptorSets, kViewHeight / 10u);
}

// The bytes the process's heap holds: the sanitizer's count under AddressSanitizer, the C
// library's otherwise.
int64_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

TEST_F(ViewsPixelsTest, LiveTimelineFramesHoldNoMoreMemory) {
    // A live session as the user watches it: a channel of labelled bars, a counter row, flows
    // and a marker, the window moving on with every frame, so that every frame draws with
    // uniform values of its own. Once the first frames have made the programs, pipelines and
    // glyphs, a frame gives back all it took, in our code and in the driver: lavapipe compiles
    // a large shader again for each new uniform buffer when a branch tests a uniform, and keeps
    // every copy.
    constexpr int64_t kStart = test::kSecond;
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddCounter(2, "Frames", 0x00FF00));
    for (int64_t i = 0; i < 40; ++i) {
        int64_t const at = kStart + i * 50'000;
        Activity(1, at, at + 40'000, "Frame");
        Activity(1, at + 5'000, at + 30'000, "Update");
        ASSERT_TRUE(store->AddCounterValue(2, Time(at), static_cast<float>(i % 7)));
    }
    Flow(kStart + 100'000, 1, 0, kStart + 600'000, 1, 1);
    DataBucket* const bucket = store->FindOrCreateBucket({Time(kStart), Time(kStart + 1)});
    ASSERT_NE(bucket, nullptr);
    MarkerValue* const marker = bucket->markers.Append();
    ASSERT_NE(marker, nullptr);
    *marker = MarkerValue{kStart + 300'000, {}};
    std::snprintf(marker->text, sizeof(marker->text), "%s", "Loaded");
    store->NoteTime(Time(kStart + 2'000'000));
    CopyOnWrite(state.timeline).showFlows = true;
    AddRow(MetricState::Type::ActivityChannel, 1, 96);
    AddRow(MetricState::Type::Counters, 0, 96).counters = {2};
    test::RecordingEventSink sink;
    // Without the validation layer, which keeps a record of each frame's command buffers.
    test::ChartHarness harness(kViewWidth, kViewHeight, test::ChartHarness::Layers::None);
    ASSERT_TRUE(harness.IsReady());
    state.reader =
        store->CreateReadProxy(harness.GetTransferManager(), test::Filter(0, 10 * test::kSecond, {1}, {2}, true));
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(harness.GetEngine(), sink);
    ASSERT_TRUE(view);

    int64_t frame = 0;
    auto const drawFrames = [&](int count) {
        for (int i = 0; i < count; ++i, ++frame) {
            int64_t const end = kStart + 1'000'000 + frame * 10'000;
            state.frameInfo = FrameInfo{{Time(end - 1'000'000), Time(end)}, 1.0f};
            view->SetOutputSize(kViewWidth, kViewHeight);
            view->SetAppState(state);
            ASSERT_TRUE(harness.Render([&](PassProcessorGfx& pass) { view->Render(pass); }));
        }
    };
    drawFrames(8);
    int64_t const before = HeapBytesInUse();
    drawFrames(40);
    // Transient memory (the rasterizer's bins, staging) makes the figure vary by about 1 MB
    // from frame to frame; the recompiled shader kept 275 KB a frame, 11 MB over these frames.
    EXPECT_LT(HeapBytesInUse() - before, 40 * 64 * 1024) << "bytes kept by 40 frames";
}

TEST_F(ViewsPixelsTest, TimelineCounterReadoutOnlyInSelectMode) {
    // A counters row at 24 .. 224 px with values at 10 % and 60 % of the window.
    ASSERT_NO_FATAL_FAILURE(ShowFramesCounter());
    AddRow(MetricState::Type::Counters, 0, 200).counters = {4};
    test::RecordingEventSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    ASSERT_TRUE(view);
    InputState pointer;
    pointer.position = {400, 120, 0};
    pointer.pointerInside = true;
    view->MouseMove({0, 0, 0}, pointer);

    std::optional<RGBAImage> const select = Draw(*view);
    CopyOnWrite(state.session).widgetMode = WidgetMode::Pan;
    std::optional<RGBAImage> const pan = Draw(*view);
    ASSERT_TRUE(select && pan);
    // The readout (cursor line, disc and value) differs around the pointer's column only in
    // select mode; far from it both frames agree.
    int differing = 0;
    for (uint32_t y = 24; y < 224; ++y) {
        for (uint32_t x = 380; x < 460; ++x)
            differing += select->At(x, y) != pan->At(x, y) ? 1 : 0;
        EXPECT_EQ(select->At(1100, y), pan->At(1100, y)) << y;
    }
    EXPECT_GT(differing, 50);
}

// What the view shows of the data is not all there is: a source's lasting notice (a partial
// import) in the bottom left, and, while the snapshot leaves part of the visible data out,
// "Reading data..." in the top right below the time bar. Nothing else changes.
TEST_F(ViewsPixelsTest, TimelineSaysWhenItsDataIsPartialOrStillBeingRead) {
    ASSERT_NO_FATAL_FAILURE(ShowFramesCounter());
    AddRow(MetricState::Type::Counters, 0, 800).counters = {4};
    test::RecordingEventSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    ASSERT_TRUE(view);
    std::optional<RGBAImage> const plain = Draw(*view);
    ASSERT_TRUE(plain);

    struct Case {
        char const* what;
        char const* notice;
        bool incomplete;
    };
    Case const cases[] = {{"partial import", "Partial import: 50 of 100 events read - reading stopped", false},
                          {"still reading", "", true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        CopyOnWrite(state.dataServer).notice = String(c.notice);
        state.reader.incomplete = c.incomplete;
        std::optional<RGBAImage> const shown = Draw(*view);
        ASSERT_TRUE(shown);
        int bottomLeft = 0;
        int topRight = 0;
        int elsewhere = 0;
        for (uint32_t y = 24; y < kViewHeight; ++y) {
            for (uint32_t x = 0; x < kViewWidth; ++x) {
                int const differs = plain->At(x, y) != shown->At(x, y) ? 1 : 0;
                if (x < 640 && y >= kViewHeight - 40)
                    bottomLeft += differs;
                else if (x >= 1100 && y < 70)
                    topRight += differs;
                else
                    elsewhere += differs;
            }
        }
        EXPECT_EQ(bottomLeft > 500, *c.notice != 0);
        EXPECT_EQ(topRight > 100, c.incomplete);
        EXPECT_EQ(elsewhere, 0);
    }
}

// How many pixels of the two images differ.
int CountDiffering(RGBAImage const& a, RGBAImage const& b) {
    int count = 0;
    for (uint32_t y = 0; y < a.height; ++y) {
        for (uint32_t x = 0; x < a.width; ++x)
            count += a.At(x, y) != b.At(x, y) ? 1 : 0;
    }
    return count;
}

// The readout follows the pointer only over the view's visible area: it goes when the pointer
// leaves the view, and a row taller than the view has none for a pointer below the view's
// bottom, where the row is cut off.
TEST_F(ViewsPixelsTest, TimelineCounterReadoutOnlyWhileThePointerIsOverTheView) {
    ASSERT_NO_FATAL_FAILURE(ShowFramesCounter());
    // 24 .. 1024 px: past the view's bottom at 800.
    AddRow(MetricState::Type::Counters, 0, 1000).counters = {4};
    test::RecordingEventSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    ASSERT_TRUE(view);
    std::optional<RGBAImage> const untouched = Draw(*view);
    ASSERT_TRUE(untouched);

    auto const drawnWithPointer = [&](float x, float y, bool inside) {
        InputState pointer;
        pointer.position = {x, y, 0};
        pointer.pointerInside = inside;
        view->MouseMove({0, 0, 0}, pointer);
        return Draw(*view);
    };
    std::optional<RGBAImage> const over = drawnWithPointer(400, 120, true);
    ASSERT_TRUE(over);
    EXPECT_GT(CountDiffering(*over, *untouched), 50);
    struct Case {
        char const* what;
        float x;
        float y;
        bool inside;
    };
    for (Case const& c : {Case{"left the view", 400, 120, false}, Case{"below the view, in the row", 400, 900, true},
                          Case{"right of the view", 1400, 120, true}}) {
        std::optional<RGBAImage> const drawn = drawnWithPointer(c.x, c.y, c.inside);
        ASSERT_TRUE(drawn) << c.what;
        EXPECT_EQ(CountDiffering(*drawn, *untouched), 0) << c.what;
    }
}

// A live bucket is uploaded in parts as it grows: the timeline drawn from those parts is the
// one drawn from a single upload of the same rows, with recurring bars under the named ones
// they overlap and the recurring rows without an activity row left out, across the parts.
TEST_F(ViewsPixelsTest, TimelineOfABucketUploadedInPartsIsTheOneOfASingleUpload) {
    constexpr int64_t kStart = test::kSecond;
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "Tick", 0x2080FF));
    store->uploadKeepRows = 6;
    DataVisibilityFilter const shown = test::Filter(0, 10 * test::kSecond, {1});
    TransferManager& transferManager = viewsHarness->GetTransferManager();
    // 1,000 ns a pixel; every 20 px a named bar and a recurring one over its right third, at
    // level 0; every fifth recurring row names an activity without a row. Snapshots are built
    // as the rows come, as the live client builds them, some between a named bar and the
    // recurring one over it, which then lie in different parts.
    ProfilerDataReader grown;
    for (int64_t i = 0; i < 60; ++i) {
        int64_t const at = kStart + i * 20'000;
        Activity(1, at, at + 12'000, i % 2 == 0 ? "A" : "B");
        if (i % 7 == 6)
            grown = store->CreateReadProxy(transferManager, shown);
        Recurring(1, at + 8'000, at + 18'000, i % 5 == 4 ? 7 : 0);
    }
    grown = store->CreateReadProxy(transferManager, shown);
    size_t parts = 0;
    grown.buckets.back().GetActivityData(1).ForEachVertexChunk([&](auto const&) { ++parts; });
    EXPECT_GE(parts, 3u);

    state.frameInfo = FrameInfo{{Time(kStart), Time(kStart + 1'280'000)}, 1.0f};
    AddRow(MetricState::Type::ActivityChannel, 1, 48);
    test::RecordingEventSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    ASSERT_TRUE(view);
    state.reader = grown;
    std::optional<RGBAImage> const inParts = Draw(*view);

    // The channel hidden lets its parts go; shown again, it goes up in one.
    store->CreateReadProxy(transferManager, test::Filter(0, 10 * test::kSecond, {}));
    store->uploadKeepRows = ~uint64_t{0};
    state.reader = store->CreateReadProxy(transferManager, shown);
    parts = 0;
    state.reader.buckets.back().GetActivityData(1).ForEachVertexChunk([&](auto const&) { ++parts; });
    EXPECT_EQ(parts, 1u);
    std::optional<RGBAImage> const whole = Draw(*view);
    ASSERT_TRUE(inParts && whole);
    EXPECT_GT(CountUnlike(*whole, 0, 24, 1200, 72, 1250, 60), 10'000);
    EXPECT_EQ(CountDiffering(*inParts, *whole), 0);
}

TEST_F(ViewsPixelsTest, SelectionBoxIsDrawnOnlyWithAnArea) {
    // The select tool's box dragged from (200, 300) on a paused timeline without rows.
    CopyOnWrite(state.timeline).fixedEnd = Time(test::kSecond);
    CopyOnWrite(state.timeline).span = Time(test::kSecond);
    state.frameInfo = FrameInfo{{Time(0), Time(test::kSecond)}, 1.0f};
    test::RecordingEventSink sink;
    ViewTimeline view(sink);
    std::optional<RGBAImage> const plain = Draw(view);
    ASSERT_TRUE(plain);

    struct Case {
        char const* name;
        Vector3f end;
        bool drawn;
    };
    Case const cases[] = {{"no height", {500, 300, 0}, false},
                          {"no width", {200, 600, 0}, false},
                          {"a point", {200, 300, 0}, false},
                          {"an area", {500, 600, 0}, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        InputState pointer;
        pointer.position = {200, 300, 0};
        pointer.buttons[static_cast<size_t>(MouseKey::Left)] = true;
        view.MouseDown(MouseKey::Left, pointer);
        pointer.position = c.end;
        view.MouseMove({c.end.x - 200, c.end.y - 300, 0}, pointer);
        std::optional<RGBAImage> const dragging = Draw(view);
        view.MouseUp(MouseKey::Left, pointer);
        ASSERT_TRUE(dragging);
        if (!c.drawn) {
            EXPECT_EQ(CountDiffering(*plain, *dragging), 0);
            continue;
        }
        // Tinted inside, outlined on its edges, untouched outside.
        EXPECT_NE(dragging->At(350, 450), plain->At(350, 450));
        EXPECT_NE(dragging->At(350, 300), plain->At(350, 300));
        EXPECT_EQ(dragging->At(350, 200), plain->At(350, 200));
        EXPECT_EQ(dragging->At(700, 450), plain->At(700, 450));
    }
}

// Whether a captured line ends with `text` (after the location of its writer).
bool Logged(test::LogCapture const& log, std::string const& text) {
    return std::any_of(log.texts.begin(), log.texts.end(),
                       [&text](std::string const& line) { return line.ends_with(text); });
}

TEST_F(ViewsPixelsTest, TimelineCreationFailsWhenTheLineFadeCannotBeUploaded) {
    // The device runs out of memory: the line fade, uploaded first, fails and no view is made.
    // Views of earlier tests leave their line fade cold in the image manager and their staging
    // memory in the pool, and the upload would reuse them without asking the device: they
    // are freed first.
    viewsHarness->GetEngine().GetGroundsKeeper().ReclaimMemory();
    test::LogCapture log;
    test::RecordingEventSink sink;
    VulkanMemoryAllocator& allocator = *viewsHarness->GetEngine().GetLogicalDevice()->allocator;
    allocator.RefuseNextAllocations(8);
    std::unique_ptr<ViewTimeline> const refused = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    allocator.RefuseNextAllocations(0);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(Logged(log, ": Cannot create timeline view, failed loading line fade."));
    EXPECT_FALSE(Logged(log, ": Cannot create timeline view, failed loading flow vertices."));

    // With memory again, the view is made.
    EXPECT_NE(ViewTimeline::Create(viewsHarness->GetEngine(), sink), nullptr);
}

TEST_F(ViewsPixelsTest, FlowsWithoutFrameMemoryAreNotDrawn) {
    // More flows than a 1 MiB page of frame memory holds (24 bytes each): their instances need
    // a buffer of their own. When the device refuses it, the frame draws no flow; the next
    // frame draws them.
    constexpr int kFlows = 45'001;
    constexpr int64_t kStart = test::kSecond;
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddActivityChannel(2, "Worker", 0));
    for (int i = 0; i < kFlows; ++i)
        Flow(kStart + 500'000, 1, 0, kStart + 800'000, 2, 0);
    state.reader = store->CreateReadProxy(viewsHarness->GetTransferManager(), test::Filter(0, 10 * test::kSecond, {1, 2}, {}));
    state.frameInfo = FrameInfo{{Time(kStart), Time(kStart + 1'280'000)}, 1.0f};
    AddRow(MetricState::Type::ActivityChannel, 1, 48);
    AddRow(MetricState::Type::ActivityChannel, 2, 48);
    test::RecordingEventSink sink;
    std::unique_ptr<ViewTimeline> const view = ViewTimeline::Create(viewsHarness->GetEngine(), sink);
    ASSERT_TRUE(view);
    view->SetOutputSize(kViewWidth, kViewHeight);
    view->SetAppState(state);

    VulkanMemoryAllocator& allocator = *viewsHarness->GetEngine().GetLogicalDevice()->allocator;
    auto const drawFlows = [&](uint32_t refusals) {
        return viewsHarness->Render([&](PassProcessorGfx& pass) {
            // The buffer manager tries twice, once after reclaiming memory.
            allocator.RefuseNextAllocations(refusals);
            view->DrawFlows(pass);
            allocator.RefuseNextAllocations(0);
        });
    };
    std::optional<RGBAImage> const refused = drawFlows(2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(view->GetFlowCount(), static_cast<size_t>(kFlows));
    std::optional<RGBAImage> const drawn = drawFlows(0);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(view->GetFlowCount(), static_cast<size_t>(kFlows));

    RGBAImage::Pixel const black{0, 0, 0, 255};
    EXPECT_EQ(CountColour(*refused, 0, 0, kViewWidth, kViewHeight, black), kViewWidth * kViewHeight);
    EXPECT_GT(300 * 80 - CountColour(*drawn, 500, 40, 800, 120, black), 100);
}

}  // namespace
}  // namespace kesh
