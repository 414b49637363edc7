#include "viewer/views/ActivityChannels.h"
#include "viewer/views/FlameChart.h"
#include "viewer/views/FlameGraph.h"
#include "viewer/views/LinearCounterGraph.h"
#include "viewer/views/Timebar.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gui/UITheme.h"
#include "viewer/draw/StoredFonts.h"
#include "viewer/state/tests/StateTestSupport.h"
#include "viewer/views/tests/ChartHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::kMilli;
using test::kSecond;
using test::RGBAImage;
using Pixel = RGBAImage::Pixel;

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 800;
// 1,000 ns per pixel across the output.
constexpr int64_t kV0 = kSecond;
constexpr int64_t kSpan = 1'280'000;
constexpr Pixel kClear{0, 0, 0, 255};

Pixel Opaque(uint8_t const (&colour)[3]) { return {colour[0], colour[1], colour[2], 255}; }

// Whether any pixel of the rectangle is darker than `level` in all three channels.
bool HasDarkPixel(RGBAImage const& image, int x0, int y0, int x1, int y1, uint8_t level) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            Pixel const p = image.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
            if (p[0] < level && p[1] < level && p[2] < level)
                return true;
        }
    }
    return false;
}

class ChartPixelsTest : public test::StateTest {
protected:
    static void SetUpTestSuite() { harness = new test::ChartHarness(kWidth, kHeight); }
    static void TearDownTestSuite() {
        delete harness;
        harness = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(harness->IsReady()); }

    // A snapshot uploaded through the engine's transfer manager, drawn over [v0, v0 + span).
    void Show(std::initializer_list<uint16_t> channels, std::initializer_list<uint16_t> counters = {},
              int64_t v0 = kV0, int64_t span = kSpan) {
        state.reader = store->CreateReadProxy(harness->GetTransferManager(),
                                              test::Filter(0, 100 * kSecond, channels, counters));
        state.frameInfo = FrameInfo{{Time(v0), Time(v0 + span)}, 1.0f};
    }

    std::optional<RGBAImage> Render(std::function<void(PassProcessorGfx&)> const& draw) {
        return harness->Render(draw, {0, 0, 0, 1});
    }

    // The colour bytes the store keeps for the first named activity of the channel.
    std::array<uint8_t, 3> NamedColour(uint16_t channel, int64_t start) {
        for (DataBucketReader const& bucket : state.reader.buckets) {
            for (ActivityValue const& row : bucket.GetActivityData(channel).activities) {
                if (row.start == start)
                    return {row.colour[0], row.colour[1], row.colour[2]};
            }
        }
        ADD_FAILURE() << "no activity at " << start;
        return {};
    }

    static test::ChartHarness* harness;
};

test::ChartHarness* ChartPixelsTest::harness = nullptr;

Pixel ToPixel(std::array<uint8_t, 3> const& c) { return {c[0], c[1], c[2], 255}; }

TEST_F(ChartPixelsTest, FlameGraphBarsFillTheirSpanInTheirLevelsBand) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddActivityChannel(2, "Other", 0));
    ASSERT_TRUE(store->AddActivityChannel(3, "Recurring", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "Known", 0x00FF00));
    // Level 0 over 25 % .. 75 %, level 1 inside it, an open one from 1,000 px; the data
    // ends at 1,200 px.
    uint64_t const outer = Start(1, kV0 + 320'000, "Outer");
    Activity(1, kV0 + 400'000, kV0 + 600'000, "Inner");
    Stop(1, outer, kV0 + 960'000);
    Start(1, kV0 + 1'000'000, "Running");
    Activity(2, kV0 + 1'100'000, kV0 + 1'200'000, "Last");
    // A recurring ID without a row gets no bar; its neighbour with a row does.
    Recurring(3, kV0 + 100'000, kV0 + 200'000, 7);
    Recurring(3, kV0 + 300'000, kV0 + 400'000, 0);
    Show({1, 2, 3});
    Pixel const outerColour = ToPixel(NamedColour(1, kV0 + 320'000));
    Pixel const innerColour = ToPixel(NamedColour(1, kV0 + 400'000));
    ASSERT_NE(outerColour, innerColour);
    auto const open = state.reader.openActivities.find(1);
    ASSERT_NE(open, state.reader.openActivities.end());
    ASSERT_EQ(open->second.size(), 1u);
    Pixel const runningColour{open->second[0].colour[0], open->second[0].colour[1], open->second[0].colour[2], 255};
    ASSERT_GE(state.reader.liveRecurringActivities.size(), 1u);
    Pixel const known = Opaque(state.reader.liveRecurringActivities[0].colour);

    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        {
            ScopedViewport const row(pass, {0, 400, kWidth, 448});
            FlameGraph graph(1);
            graph.RenderActivities(pass, state);
        }
        ScopedViewport const row(pass, {0, 500, kWidth, 548});
        FlameGraph(3).RenderActivities(pass, state);
    });
    ASSERT_TRUE(image);
    // Level 0: the row's bottom 24 pixels, exactly from x 320 to 959.
    EXPECT_EQ(image->At(319, 440), kClear);
    EXPECT_EQ(image->At(320, 440), outerColour);
    EXPECT_EQ(image->At(959, 440), outerColour);
    EXPECT_EQ(image->At(960, 440), kClear);
    EXPECT_EQ(image->At(700, 447), outerColour);
    EXPECT_EQ(image->At(700, 424), outerColour);
    EXPECT_EQ(image->At(700, 423), kClear);
    EXPECT_EQ(image->At(700, 448), kClear);
    // Level 1: the band above.
    EXPECT_EQ(image->At(500, 423), innerColour);
    EXPECT_EQ(image->At(500, 400), innerColour);
    EXPECT_EQ(image->At(500, 424), outerColour);
    EXPECT_EQ(image->At(500, 399), kClear);
    // The running activity reaches the last time of the data.
    EXPECT_EQ(image->At(1000, 440), runningColour);
    EXPECT_EQ(image->At(1199, 440), runningColour);
    EXPECT_EQ(image->At(1200, 440), kClear);
    // Recurring: no bar for the unknown ID.
    EXPECT_EQ(image->At(150, 540), kClear);
    EXPECT_EQ(image->At(350, 540), known);
}

// A bucket uploaded in parts: a part whose recurring IDs all have rows is drawn whole, a part
// with an ID without a row leaves out just that bar, a part of named rows only is drawn, and
// a bar whose ID gets its row after the bar went up is drawn from then on.
TEST_F(ChartPixelsTest, RecurringBarsWithoutARowAreLeftOutOfEachPart) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "Known", 0x00FF00));
    store->uploadKeepRows = 2;
    // Bars 50 px wide every 100 px from x 100 on, one part of two bars each, with the IDs
    // given (none for a named bar): 1 has no row until later, 9 never has one.
    constexpr std::optional<uint32_t> kNamed;
    std::optional<uint32_t> const parts[][2] = {{0, 0}, {1, 0}, {9, 0}, {kNamed, kNamed}};
    int64_t at = kV0 + 100'000;
    for (auto const& part : parts) {
        for (std::optional<uint32_t> const id : part) {
            if (id.has_value())
                Recurring(1, at, at + 50'000, *id);
            else
                Activity(1, at, at + 50'000, "Named");
            at += 100'000;
        }
        Show({1});
    }
    size_t chunks = 0;
    state.reader.buckets.back().GetActivityData(1).ForEachVertexChunk([&](auto const&) { ++chunks; });
    ASSERT_EQ(chunks, std::size(parts));
    Pixel const known = Opaque(state.reader.liveRecurringActivities[0].colour);
    Pixel const named = ToPixel(NamedColour(1, kV0 + 700'000));
    // A grey ground, as a bar of colour 0 would not stand out on black.
    auto const draw = [&] {
        return harness->Render([&](PassProcessorGfx& pass) {
            ScopedViewport const row(pass, {0, 400, kWidth, 448});
            FlameGraph(1).RenderActivities(pass, state);
        }, {0.5f, 0.5f, 0.5f, 1});
    };
    std::optional<RGBAImage> const image = draw();
    ASSERT_TRUE(image);
    Pixel const ground = image->At(50, 440);
    struct Case {
        uint32_t x;
        std::optional<Pixel> colour;  // none for the ground
    };
    Case const cases[] = {{125, known}, {225, known}, {325, {}}, {425, known},
                          {525, {}},    {625, known}, {725, named}, {825, named}};
    for (Case const& c : cases)
        EXPECT_EQ(image->At(c.x, 440), c.colour.value_or(ground)) << c.x;

    // ID 1 gets its row: the next snapshot takes no new upload, and the bar is drawn.
    ASSERT_TRUE(store->AddRecurringActivity(1, "Late", 0xFF0000));
    Show({1});
    chunks = 0;
    state.reader.buckets.back().GetActivityData(1).ForEachVertexChunk([&](auto const&) { ++chunks; });
    EXPECT_EQ(chunks, std::size(parts));
    std::optional<RGBAImage> const later = draw();
    ASSERT_TRUE(later);
    EXPECT_NE(later->At(325, 440), ground);
    EXPECT_EQ(later->At(525, 440), ground);
    EXPECT_EQ(later->At(425, 440), known);
}

TEST_F(ChartPixelsTest, BarsOutsideTheSelectionBoxAreDimmed) {
    // A row at 400 .. 448 px: level 0 at 424 .. 447, level 1 at 400 .. 423. The box spans
    // x 50 .. 400 and y 430 .. 448, reaching into level 0's band only.
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    uint64_t const inBox = Start(1, kV0 + 100'000, "In");
    Activity(1, kV0 + 150'000, kV0 + 250'000, "Above");
    Stop(1, inBox, kV0 + 300'000);
    Activity(1, kV0 + 600'000, kV0 + 800'000, "Later");
    Show({1});
    auto const draw = [&](PassProcessorGfx& pass) {
        ScopedViewport const row(pass, {0, 400, kWidth, 448});
        FlameGraph(1).RenderActivities(pass, state);
    };
    std::optional<RGBAImage> const plain = Render(draw);
    ASSERT_TRUE(plain);

    int32_t const timebar = UITheme::Instance().PointSizeOr("timebarHeight", 24);
    TimelineSelectionState& selection = CopyOnWrite(state.timelineSelection);
    selection.FindOrCreateActivity("In");
    selection.start = Time(kV0 + 50'000);
    selection.end = Time(kV0 + 400'000);
    selection.topPt = 430 - timebar;
    selection.bottomPt = 448 - timebar;
    std::optional<RGBAImage> const selected = Render(draw);
    ASSERT_TRUE(selected);

    auto const halved = [](Pixel const& p) {
        return Pixel{static_cast<uint8_t>((p[0] + 1) / 2), static_cast<uint8_t>((p[1] + 1) / 2),
                     static_cast<uint8_t>((p[2] + 1) / 2), 255};
    };
    auto const near = [](Pixel const& a, Pixel const& b) {
        for (size_t i = 0; i < 3; ++i) {
            if (std::abs(int(a[i]) - int(b[i])) > 1)
                return false;
        }
        return true;
    };
    // In the box in time and band: as it was. Above the band, or later than the box: dimmed.
    EXPECT_EQ(selected->At(120, 440), plain->At(120, 440));
    EXPECT_TRUE(near(selected->At(200, 410), halved(plain->At(200, 410))));
    EXPECT_TRUE(near(selected->At(700, 440), halved(plain->At(700, 440))));
    EXPECT_EQ(selected->At(500, 440), kClear);
}

// The vertices of the draws recorded while a DrawCounter lives, through the engine's
// dispatcher.
uint64_t drawnVertices = 0;
PFN_vkCmdDraw realCmdDraw = nullptr;
void CountCmdDraw(VkCommandBuffer buffer, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex,
                  uint32_t firstInstance) {
    drawnVertices += uint64_t{vertexCount} * instanceCount;
    realCmdDraw(buffer, vertexCount, instanceCount, firstVertex, firstInstance);
}
class DrawCounter {
public:
    explicit DrawCounter(GraphicsEngine& engine) : hook(Entry(engine), &CountCmdDraw) {}

private:
    static PFN_vkCmdDraw& Entry(GraphicsEngine& engine) {
        drawnVertices = 0;
        realCmdDraw = engine.GetInstance()->dispatcher.vkCmdDraw;
        return engine.GetInstance()->dispatcher.vkCmdDraw;
    }

    test::ScopedDispatchEntry<PFN_vkCmdDraw> hook;
};

// The reference drawing of a channel's completed activities: every record an instance of its
// own, in the order the snapshot holds them, in one draw, as the bars were always drawn; bars
// outside the selection box dimmed. At a scale of 1.
void DrawEveryRecord(PassProcessorGfx& pass, AppState const& state, uint16_t channel) {
    ProfilerDataReader const& reader = state.reader;
    std::vector<ActivityInstance> instances;
    auto const add = [&](int64_t start, int64_t duration, uint8_t const (&colour)[3], uint8_t level) {
        auto const startBits = static_cast<uint64_t>(start);
        auto const durationBits = static_cast<uint64_t>(duration);
        instances.push_back({static_cast<uint32_t>(startBits >> 32), static_cast<uint32_t>(startBits),
                             static_cast<uint32_t>(durationBits >> 32), static_cast<uint32_t>(durationBits),
                             {colour[0], colour[1], colour[2]}, level, 0});
    };
    for (DataBucketReader const& bucket : reader.buckets) {
        DataBucketReader::ActivityData const data = bucket.GetActivityData(channel);
        for (RecurringActivityValue const& row : data.recurringActivities) {
            if (row.recurringID < reader.liveRecurringActivities.size())
                add(row.start, row.duration, reader.liveRecurringActivities[row.recurringID].colour, row.level);
        }
        for (ActivityValue const& row : data.activities)
            add(row.start, row.duration, row.colour, row.level);
    }
    Timespan const visible = state.frameInfo->visibleSpan;
    PassRect const viewport = pass.GetViewport();
    ActivityUniformBlock const block =
        BuildActivityUniforms(viewport, visible.start.GetNanos(), (visible.end - visible.start).GetNanos(), 24,
                              state.BuildTimelineSelectionBoxPt(viewport.x1 - viewport.x0));
    StreamedVertices const region =
        pass.GetTransientAllocator().AllocateVertexRegion(instances.size() * sizeof(ActivityInstance));
    ASSERT_FALSE(region.IsEmpty());
    std::memcpy(region.mappedData, instances.data(), instances.size() * sizeof(ActivityInstance));
    ASSERT_TRUE(SetupActivityPipeline(pass));
    ASSERT_TRUE(BindActivityUniforms(pass, block));
    ASSERT_TRUE(pass.BindVertexBuffer(region));
    pass.Draw(6, instances.size());
}

// A bar is drawn as the pixels it covers: where every bar is wider than a pixel the picture is
// the reference drawing's to the pixel; where bars are narrower, the pixels covered are the
// reference's, each in the colour of one of the bars (dimmed where the reference's is), and
// the draws grow with the pixel columns covered, not with the bars in them.
TEST_F(ChartPixelsTest, FlameGraphBarsCostTheirPixelColumnsNotTheirNumber) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Dense", 0));
    ASSERT_TRUE(store->AddActivityChannel(2, "Sparse", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "Tick", 0x20C0A0));
    // Groups of four bars on three levels, 10 us apart, in the first 400 us of each of 200
    // milliseconds (channel 1: 40 a millisecond, 32,000 bars; channel 2: 5, 4,000 bars): a
    // named parent of 8.3 us, a named child of 2.6 us holding a recurring one of 1.7 us, and a
    // second named child of 3.7 us. Names take turns, so neighbours differ in colour; the last
    // group of every millisecond has the same names.
    char const* const names[] = {"Update", "Render", "Physics", "Audio", "Input"};
    for (uint16_t const channel : {uint16_t{1}, uint16_t{2}}) {
        int const groups = channel == 1 ? 40 : 5;
        for (int64_t ms = 0; ms < 200; ++ms) {
            for (int j = 0; j < groups; ++j) {
                int64_t const g = kV0 + ms * 1'000'000 + j * (400'000 / groups);
                int const k = static_cast<int>(ms) * groups + j;
                uint64_t const parent = Start(channel, g, names[k % 5]);
                uint64_t const child = Start(channel, g + 1'100, names[(k + 1) % 5]);
                Recurring(channel, g + 1'500, g + 3'200, 0);
                Stop(channel, child, g + 3'700);
                Activity(channel, g + 4'200, g + 7'900, names[(k + 2) % 5]);
                Stop(channel, parent, g + 8'300);
            }
        }
    }
    Show({1, 2});
    std::set<Pixel> colours{Opaque(state.reader.liveRecurringActivities[0].colour)};
    for (DataBucketReader const& bucket : state.reader.buckets) {
        for (ActivityValue const& row : bucket.GetActivityData(1).activities)
            colours.insert(Opaque(row.colour));
    }
    ASSERT_EQ(colours.size(), 6u);

    // The flame graph's row at 400 .. 471, the reference's at 500 .. 571: three levels each.
    auto const draw = [&](uint16_t channel, uint64_t& vertices) {
        return harness->Render([&](PassProcessorGfx& pass) {
            {
                ScopedViewport const row(pass, {0, 400, kWidth, 472});
                DrawCounter const counter(harness->GetEngine());
                FlameGraph(channel).RenderActivities(pass, state);
                vertices = drawnVertices;
            }
            ScopedViewport const row(pass, {0, 500, kWidth, 572});
            DrawEveryRecord(pass, state, channel);
        });
    };
    struct Case {
        char const* name;
        int64_t span;
        bool samePixels;  // else the same pixels covered
        bool boxed = false;
    };
    // 1 us a pixel: the bars are 1.7 .. 8.3 pixels wide. 2 us: the recurring ones are 0.85
    // pixels wide. 1 ms: every bar is narrower than a pixel, and each channel's groups cover
    // columns 0 .. 199; with a selection box over both rows from x 50.3 to 120.6.
    Case const cases[] = {{"every bar wider than a pixel", kSpan, true},
                          {"some bars narrower", 2 * kSpan, false},
                          {"every bar narrower, a selection box", 1'000 * kSpan, false, true},
                          {"every bar narrower", 1'000 * kSpan, false}};
    int32_t const timebar = UITheme::Instance().PointSizeOr("timebarHeight", 24);
    uint64_t vertices[2] = {};
    for (Case const& c : cases) {
        TimelineSelectionState& selection = CopyOnWrite(state.timelineSelection);
        selection.activities.clear();
        if (c.boxed) {
            selection.FindOrCreateActivity("Update");
            selection.start = Time(kV0 + 50'300'000);
            selection.end = Time(kV0 + 120'600'000);
            selection.topPt = 400 - timebar;
            selection.bottomPt = 572 - timebar;
        }
        for (uint16_t const channel : {uint16_t{1}, uint16_t{2}}) {
            SCOPED_TRACE(std::string(c.name) + ", channel " + std::to_string(channel));
            Show({1, 2}, {}, kV0, c.span);
            std::optional<RGBAImage> const image = draw(channel, vertices[channel - 1]);
            ASSERT_TRUE(image);
            int covered = 0;
            int dimmed = 0;
            for (uint32_t y = 0; y < 72; ++y) {
                for (uint32_t x = 0; x < kWidth; ++x) {
                    Pixel const drawn = image->At(x, 400 + y);
                    Pixel const reference = image->At(x, 500 + y);
                    covered += drawn != kClear ? 1 : 0;
                    if (c.samePixels) {
                        ASSERT_EQ(drawn, reference) << x << ", " << y;
                        continue;
                    }
                    ASSERT_EQ(drawn != kClear, reference != kClear) << x << ", " << y;
                    if (drawn != kClear && !c.boxed) {
                        ASSERT_EQ(colours.count(drawn), 1u) << x << ", " << y;
                    }
                    if (c.boxed) {
                        ASSERT_EQ(colours.count(drawn), colours.count(reference)) << x << ", " << y;
                    }
                    dimmed += drawn != kClear && colours.count(drawn) == 0 ? 1 : 0;
                }
            }
            EXPECT_GT(covered, 0);
            EXPECT_EQ(dimmed > 0, c.boxed);
        }
    }
    // At 1 ms a pixel: both channels draw their 200 columns of three levels alike, though one
    // holds eight times the bars of the other; at most a bar a level and column.
    EXPECT_EQ(vertices[0], vertices[1]);
    EXPECT_LE(vertices[0], 6u * 3u * 200u);
}

TEST_F(ChartPixelsTest, OpenActivityStartingAfterTheLastTimeHasNoLength) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    Start(1, kV0 + 640'000, "Running");
    Show({1});
    auto const open = state.reader.openActivities.find(1);
    ASSERT_NE(open, state.reader.openActivities.end());
    Pixel const colour{open->second[0].colour[0], open->second[0].colour[1], open->second[0].colour[2], 255};
    // A snapshot whose last time lies before the start: the bar has no length, and shows as
    // the one pixel every bar gets, never as a bar running backwards or wrapping around.
    state.reader.timeBounds.end = Time(kV0 + 100'000);
    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        ScopedViewport const row(pass, {0, 400, kWidth, 448});
        FlameGraph(1).RenderActivities(pass, state);
    });
    ASSERT_TRUE(image);
    EXPECT_EQ(image->At(640, 440), colour);
    EXPECT_EQ(image->At(639, 440), kClear);
    EXPECT_EQ(image->At(641, 440), kClear);
    EXPECT_EQ(image->At(100, 440), kClear);
}

TEST_F(ChartPixelsTest, FlameGraphLabelsActivitiesFromTheShortestThatHoldsACharacter) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    FontManager::LoadedFont const* font = nullptr;
    ASSERT_TRUE(Render([&](PassProcessorGfx& pass) { font = LoadActivityLabelFont(pass, 1.0f).font; }));
    ASSERT_NE(font, nullptr);
    int64_t const shortest =
        ShortestLabelled(static_cast<float>(font->provider->GetFontMetrics().maxAdvance), 6, kWidth, kSpan);
    ASSERT_GT(shortest, 0);
    // Light bars, so that the black names show: one exactly the shortest, one 1 ns less, and
    // one starting before the span and ending after it.
    auto const named = [&](int64_t start, int64_t stop, char const* name) {
        uint64_t const id = nextActivity++;
        ASSERT_TRUE(store->ActivityStarted(1, id, Time(start), name, 0xE0E0E0));
        Stop(1, id, stop);
    };
    named(kV0 + 100'000, kV0 + 100'000 + shortest, "i");
    named(kV0 + 400'000, kV0 + 400'000 + shortest - 1, "i");
    Show({1});
    int const px = static_cast<int>(shortest / 1'000);

    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        ScopedViewport const row(pass, {0, 400, kWidth, 448});
        FlameGraph graph(1);
        graph.RenderActivities(pass, state);
        graph.RenderLabels(pass, state);
    });
    ASSERT_TRUE(image);
    EXPECT_TRUE(HasDarkPixel(*image, 100, 424, 100 + px, 448, 96));
    EXPECT_FALSE(HasDarkPixel(*image, 400, 424, 400 + px - 1, 448, 96));

    // Name offsets at or past the end of the string table: no label.
    state.reader.stringsSize = 0;
    std::optional<RGBAImage> const unnamed = Render([&](PassProcessorGfx& pass) {
        ScopedViewport const row(pass, {0, 400, kWidth, 448});
        FlameGraph graph(1);
        graph.RenderActivities(pass, state);
        graph.RenderLabels(pass, state);
    });
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(HasDarkPixel(*unnamed, 100, 424, 100 + px, 448, 96));
}

// A 107-second activity at a few microseconds of view: its width in pixels and the place of
// its centre pass what a 32-bit integer holds. The label shows on the bar's visible part, also
// when the bar's centre lies billions of pixels away.
TEST_F(ChartPixelsTest, LabelOfAnActivityFarWiderThanTheViewStaysInRange) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    uint64_t const id = nextActivity++;
    int64_t const start = kV0;
    int64_t const stop = kV0 + 107 * kSecond;
    ASSERT_TRUE(store->ActivityStarted(1, id, Time(start), "Long", 0xE0E0E0));
    Stop(1, id, stop);
    int64_t const centre = start + (stop - start) / 2;
    struct Case {
        char const* name;
        int64_t v0;
        int64_t span;
        bool labelled;
    };
    // 50 us across 1,280 pixels: the bar is 2.7e9 pixels wide. 10 us from a second past its
    // start: its centre lies 6.8e9 pixels to the right.
    Case const cases[] = {{"centre in view", centre - 25'000, 50'000, true},
                          {"centre far right", start + kSecond, 10'000, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Show({1}, {}, c.v0, c.span);
        std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
            ScopedViewport const row(pass, {0, 400, kWidth, 448});
            FlameGraph graph(1);
            graph.RenderActivities(pass, state);
            graph.RenderLabels(pass, state);
        });
        ASSERT_TRUE(image);
        EXPECT_EQ(image->At(10, 440), ToPixel(NamedColour(1, start)));
        EXPECT_EQ(HasDarkPixel(*image, 600, 424, 680, 448, 96), c.labelled);
    }
}

// Activities that began before the view, closed or still open, are named in their visible part.
TEST_F(ChartPixelsTest, ActivitiesBegunBeforeTheViewOrStillOpenAreLabelledWhereTheyShow) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    // Open from 2 ms before the view to the last time, 1 ms into it (x 0 .. 1000, level 0);
    // inside it, one from 0.9 ms before the view to x 300 (level 1): both centres lie left of it.
    ASSERT_TRUE(store->ActivityStarted(1, nextActivity++, Time(kV0 - 2'000'000), "Running", 0xE0E0E0));
    uint64_t const inner = nextActivity++;
    ASSERT_TRUE(store->ActivityStarted(1, inner, Time(kV0 - 900'000), "Inner", 0xE0E0E0));
    Stop(1, inner, kV0 + 300'000);
    store->NoteTime(Time(kV0 + 1'000'000));
    Show({1});

    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        ScopedViewport const row(pass, {0, 400, kWidth, 448});
        FlameGraph graph(1);
        graph.RenderActivities(pass, state);
        graph.RenderLabels(pass, state);
    });
    ASSERT_TRUE(image);
    // The bars, and a name at the middle of each visible part.
    EXPECT_NE(image->At(900, 440), kClear);
    EXPECT_NE(image->At(250, 410), kClear);
    EXPECT_TRUE(HasDarkPixel(*image, 440, 424, 560, 448, 96));
    EXPECT_TRUE(HasDarkPixel(*image, 100, 400, 200, 424, 96));
    EXPECT_FALSE(HasDarkPixel(*image, 600, 424, 990, 448, 96));
}

TEST_F(ChartPixelsTest, LabelsAreCutBetweenCodePointsWithAFullStop) {
    FontManager::LoadedFont const* font = nullptr;
    ASSERT_TRUE(Render([&](PassProcessorGfx& pass) { font = LoadActivityLabelFont(pass, 1.0f).font; }));
    ASSERT_NE(font, nullptr);
    auto const advance = [&](char32_t c) {
        font->glyphMap->AddGlyphs(ArrayProxy<Codepoint const>(&c, 1));
        Glyph const* glyph = font->glyphMap->FindGlyph(*font->provider->FindIndex(c));
        return glyph != nullptr ? glyph->advance : 0;
    };
    std::string label;
    std::string const name = "abcdefghijklmnop";
    int32_t tenth = 0;
    for (char const c : name.substr(0, 10))
        tenth += advance(static_cast<char32_t>(c));
    FitLabel(name, tenth, *font, label);
    EXPECT_EQ(label, "abcdefg.");
    FitLabel(name, tenth + advance(U'k') - 1, *font, label);
    EXPECT_EQ(label, "abcdefg.");
    FitLabel(name, 100'000, *font, label);
    EXPECT_EQ(label, name);
    FitLabel("", 100'000, *font, label);
    EXPECT_EQ(label, "");

    // Two-byte code points: four fit, one is kept before the full stop.
    std::string const umlauts = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC";
    int32_t const four = advance(U'\u00E4') * 2 + advance(U'\u00F6') + advance(U'\u00FC');
    FitLabel(umlauts, four, *font, label);
    EXPECT_EQ(label, "\xC3\xA4.");
    // Fewer than three kept: the full stop is appended; a stray byte is one code point.
    FitLabel("\xC3\xA4\xC3\xB6\xC3\xBC", advance(U'\u00E4'), *font, label);
    EXPECT_EQ(label, "\xC3\xA4.");
    FitLabel("\xFFxyz", 1, *font, label);
    EXPECT_EQ(label, ".");
}

TEST_F(ChartPixelsTest, CounterLineStepsAcrossAndUpBrightestOnItsCentre) {
    ASSERT_TRUE(store->AddCounter(1, "Steps", 0x0000FF));
    ASSERT_TRUE(store->AddCounter(2, "End", 0x00FF00));
    ASSERT_TRUE(store->AddCounter(3, "Empty", 0xFF0000));
    ASSERT_TRUE(store->AddCounterValue(1, Time(kV0 + 100'000), 10.0f));
    ASSERT_TRUE(store->AddCounterValue(1, Time(kV0 + 640'000), 20.0f));
    ASSERT_TRUE(store->AddCounterValue(2, Time(kV0 + 1'200'000), 1.0f));
    Show({}, {1, 2, 3});

    ImageHandle const lineFade = LinearCounterGraph::UploadLineFade(harness->GetTransferManager());
    ASSERT_TRUE(lineFade.IsValid());

    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        {
            ScopedViewport const row(pass, {0, 200, kWidth, 300});
            LinearCounterGraph graph(state);
            graph.counters.push_back({1, {1, 0, 0}});
            graph.cursor = Time(kV0 + 800'000);
            graph.Render(pass, state, lineFade);
        }
        ScopedViewport const row(pass, {0, 600, kWidth, 700});
        LinearCounterGraph graph(state);
        graph.counters.push_back({3, {0, 1, 0}});
        graph.Render(pass, state, lineFade);
    });
    ASSERT_TRUE(image);
    // Range 0..25 in 100 rows: y(10) = 98.5 - 10 / 25 * 97 = 59.7, y(20) = 20.9; the pushed
    // transform samples pixel centres, so the band's centre lies half a pixel lower.
    auto const brightestRow = [&](uint32_t x, uint32_t y0, uint32_t y1) {
        uint32_t best = y0;
        for (uint32_t y = y0; y < y1; ++y)
            best = image->At(x, y)[0] > image->At(x, best)[0] ? y : best;
        return best;
    };
    auto const brightestColumn = [&](uint32_t y, uint32_t x0, uint32_t x1) {
        uint32_t best = x0;
        for (uint32_t x = x0; x < x1; ++x)
            best = image->At(x, y)[0] > image->At(best, y)[0] ? x : best;
        return best;
    };
    // Horizontal at 10, from its time to the step.
    EXPECT_EQ(brightestRow(300, 250, 270), 260u);
    EXPECT_GT(image->At(300, 260)[0], 200);
    EXPECT_LT(image->At(300, 259)[0], image->At(300, 260)[0]);
    EXPECT_LT(image->At(300, 261)[0], image->At(300, 260)[0]);
    EXPECT_EQ(image->At(300, 257), kClear);
    EXPECT_EQ(image->At(300, 263), kClear);
    EXPECT_EQ(image->At(90, 259), kClear);
    // Vertical at the step, then horizontal at 20 to the end of the data.
    EXPECT_EQ(brightestColumn(240, 630, 650), 640u);
    EXPECT_LT(image->At(639, 240)[0], image->At(640, 240)[0]);
    EXPECT_EQ(brightestRow(1000, 210, 230), 221u);
    EXPECT_GT(image->At(1190, 221)[0], 200);
    EXPECT_EQ(image->At(1205, 221), kClear);
    // The readout: a disc in the counter's colour on the line at the cursor, the cursor line
    // through the row, and the value text right of the disc.
    Pixel const disc = image->At(797, 221);
    EXPECT_EQ(disc[0], 255);
    EXPECT_EQ(disc[1], 0);
    EXPECT_NE(image->At(800, 205), kClear);
    EXPECT_NE(image->At(800, 290), kClear);
    EXPECT_NE(image->At(812, 221), kClear);
    // No value: the row's centre shows the text and nothing else of the graph.
    bool text = false;
    for (uint32_t x = 560; x < 720 && !text; ++x)
        text = image->At(x, 650) != kClear;
    EXPECT_TRUE(text);
    EXPECT_EQ(image->At(5, 605), kClear);
}

TEST_F(ChartPixelsTest, CounterWhoseValuesGiveNoSpreadStillDrawsItsLine) {
    // Two values, the first on the visible start (which the range counts, as the line starts
    // from it), and a counter whose values are all equal.
    ASSERT_TRUE(store->AddCounter(1, "Two", 0x0000FF));
    ASSERT_TRUE(store->AddCounter(2, "Equal", 0x0000FF));
    ASSERT_TRUE(store->AddCounterValue(1, Time(kV0), 1.0f));
    ASSERT_TRUE(store->AddCounterValue(1, Time(kV0 + 400'000), 10.0f));
    ASSERT_TRUE(store->AddCounterValue(2, Time(kV0 + 100'000), 5.0f));
    ASSERT_TRUE(store->AddCounterValue(2, Time(kV0 + 300'000), 5.0f));
    ASSERT_TRUE(store->AddCounterValue(2, Time(kV0 + 600'000), 5.0f));
    Show({}, {1, 2});

    ImageHandle const lineFade = LinearCounterGraph::UploadLineFade(harness->GetTransferManager());
    ASSERT_TRUE(lineFade.IsValid());
    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        for (uint16_t counter : {1, 2}) {
            int32_t const top = counter == 1 ? 200 : 500;
            ScopedViewport const row(pass, {0, top, kWidth, top + 100});
            LinearCounterGraph graph(state);
            graph.counters.push_back({counter, {1, 0, 0}});
            graph.Render(pass, state, lineFade);
        }
    });
    ASSERT_TRUE(image);
    auto const lit = [&](uint32_t x, uint32_t y0, uint32_t y1) {
        for (uint32_t y = y0; y < y1; ++y) {
            if (image->At(x, y)[0] > 200)
                return true;
        }
        return false;
    };
    // The first value's level near the bottom of the row (the range is 0 to 10), the rise to
    // 10 at its time across the row; the equal values run along the middle from the first to
    // the last.
    EXPECT_TRUE(lit(250, 285, 296));
    EXPECT_FALSE(lit(250, 205, 280));
    EXPECT_TRUE(lit(400, 230, 270));
    for (uint32_t x : {150u, 350u, 590u})
        EXPECT_TRUE(lit(x, 545, 555)) << x;
    EXPECT_FALSE(lit(350, 500, 540));
    EXPECT_FALSE(lit(350, 560, 600));
    // Both rows keep their bound labels at the top and bottom left.
    for (uint32_t y : {205u, 295u, 505u, 595u}) {
        bool label = false;
        for (uint32_t x = 0; x < 40 && !label; ++x)
            label = image->At(x, y) != kClear;
        EXPECT_TRUE(label) << y;
    }
}

TEST_F(ChartPixelsTest, TimebarTicksStandOnTheBottomEdge) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    Show({1}, {}, 11'550 * kMilli, kSecond);
    CopyOnWrite(state.timeline).span = Time(kSecond);
    CopyOnWrite(state.session).timelineSizePt = {1000, 800};
    uint32_t const primary = UITheme::Instance().primaryColor;
    Pixel const tick{static_cast<uint8_t>(primary >> 16), static_cast<uint8_t>(primary >> 8),
                     static_cast<uint8_t>(primary), 255};

    std::optional<RGBAImage> const image =
        Render([&](PassProcessorGfx& pass) { Timebar(Rectangle<int>{0, 0, 1000, 40}).Render(pass, state); });
    ASSERT_TRUE(image);
    // Ticks every 100 ms, at 50, 150, ... 950 pixels (or a pixel left of that, truncated from
    // single precision); 28 pixels high from the bottom edge.
    for (uint32_t at = 50; at < 1000; at += 100) {
        SCOPED_TRACE(at);
        uint32_t const x = image->At(at, 39) == tick ? at : at - 1;
        EXPECT_EQ(image->At(x, 39), tick);
        EXPECT_EQ(image->At(x, 12), tick);
        EXPECT_EQ(image->At(x, 11), kClear);
        EXPECT_EQ(image->At(x + 1, 39), kClear);
        EXPECT_EQ(image->At(x - 1, 39), kClear);
    }
    // Labels end left of their ticks.
    EXPECT_TRUE(std::any_of(image->texels.begin(), image->texels.begin() + 40 * kWidth * 4, [](uint8_t v) { return v != 0 && v != 255; }));
}

// A tick 10 pixels from the left edge would have its label cut there, showing the end of its
// text as another time: the label is left out, the tick stays, and the next label shows whole.
TEST_F(ChartPixelsTest, TimebarLeavesOutALabelThatTheLeftEdgeWouldCut) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    Show({1}, {}, 11'590 * kMilli, kSecond);
    CopyOnWrite(state.timeline).span = Time(kSecond);
    CopyOnWrite(state.session).timelineSizePt = {1000, 800};
    std::optional<RGBAImage> const image =
        Render([&](PassProcessorGfx& pass) { Timebar(Rectangle<int>{0, 0, 1000, 40}).Render(pass, state); });
    ASSERT_TRUE(image);
    auto const drawnIn = [&](uint32_t x0, uint32_t x1) {
        uint32_t count = 0;
        for (uint32_t y = 0; y < 40; ++y) {
            for (uint32_t x = x0; x < x1; ++x)
                count += image->At(x, y) != kClear;
        }
        return count;
    };
    // The tick of 11.6 s at 10 (or 9) pixels, the label of 11.7 s left of its tick at 110.
    EXPECT_GT(drawnIn(9, 11), 0u);
    EXPECT_EQ(drawnIn(0, 9), 0u);
    EXPECT_GT(drawnIn(60, 105), 0u);
}

TEST_F(ChartPixelsTest, FlameChartDrawsTheTreeFromTheBottomRow) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    uint64_t const a = nextActivity++;
    ASSERT_TRUE(store->ActivityStarted(1, a, Time(0), "A", 0x0000C0));
    uint64_t const c = nextActivity++;
    ASSERT_TRUE(store->ActivityStarted(1, c, Time(50), "C", 0x00C000));
    Stop(1, c, 90);
    Stop(1, a, 100);
    uint64_t const e = nextActivity++;
    ASSERT_TRUE(store->ActivityStarted(1, e, Time(200), "E", 0xC00000));
    Stop(1, e, 250);
    state.reader = store->CreateReadProxy(harness->GetTransferManager(), test::Filter(0, kSecond, {1}));
    state.frameInfo = FrameInfo{{Time(0), Time(kSecond)}, 1.0f};
    uint16_t const channels[] = {1};
    std::shared_ptr<HotPath> const hotPath = HotPath::Build({Time(0), Time(kSecond)}, state.reader, channels);
    CopyOnWrite(state.hotPath).hotPath = hotPath;
    HotPath::Node const& root = hotPath->nodes[*hotPath->GetRoot(1)];
    ASSERT_EQ(root.children.size(), 2u);
    HotPath::Node const& nodeA = hotPath->nodes[root.children[0]];
    HotPath::Node const& nodeE = hotPath->nodes[root.children[1]];
    HotPath::Node const& nodeC = hotPath->nodes[nodeA.children[0]];
    HotPath::Node leaf;  // a root without children

    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        {
            ScopedViewport const row(pass, {0, 600, kWidth, 648});
            FlameChart const chart(&root, 0, 150);
            chart.RenderActivities(pass, state);
            chart.RenderLabels(pass, state);
        }
        ScopedViewport const row(pass, {0, 700, kWidth, 748});
        FlameChart const empty(&leaf, 0, 150);
        empty.RenderActivities(pass, state);
        empty.RenderLabels(pass, state);
    });
    ASSERT_TRUE(image);
    // A over 0..100 of 150 ns (853 px), E after it; C over A's first 40 ns, one row up.
    EXPECT_EQ(image->At(840, 646), Opaque(nodeA.colour));
    EXPECT_EQ(image->At(860, 646), Opaque(nodeE.colour));
    EXPECT_EQ(image->At(300, 610), Opaque(nodeC.colour));
    EXPECT_EQ(image->At(400, 610), kClear);
    EXPECT_EQ(image->At(860, 610), kClear);
    // Names in black on the wide bars; none with name indices past the string table.
    EXPECT_TRUE(HasDarkPixel(*image, 400, 624, 500, 648, 64));
    hotPath->stringsSize = 0;
    std::optional<RGBAImage> const unnamed = Render([&](PassProcessorGfx& pass) {
        ScopedViewport const row(pass, {0, 600, kWidth, 648});
        FlameChart const chart(&root, 0, 150);
        chart.RenderActivities(pass, state);
        chart.RenderLabels(pass, state);
    });
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(HasDarkPixel(*unnamed, 400, 624, 500, 648, 64));
    // The childless root draws nothing.
    for (uint32_t x = 0; x < kWidth; x += 7)
        ASSERT_EQ(image->At(x, 720), kClear) << x;
}

TEST_F(ChartPixelsTest, DenseCounterReducedByPixelColumnLightsTheSamePixels) {
    // 40 values a pixel column: noise over the first half, a slow wave, then a level.
    ASSERT_TRUE(store->AddCounter(1, "Dense", 0x0000FF));
    uint32_t noise = 12345;
    for (int64_t i = 0; i < 40 * kWidth; ++i) {
        float value = 50.0f;
        if (i < 20 * kWidth) {
            noise = noise * 1103515245u + 12345u;
            value = static_cast<float>((noise >> 16) % 1000) / 10.0f;
        } else if (i < 36 * kWidth) {
            value = 50.0f + 40.0f * std::sin(static_cast<float>(i) * 0.0005f);
        }
        ASSERT_TRUE(store->AddCounterValue(1, Time(kV0 + i * 25 + 10), value));
    }
    Show({}, {1});
    ImageHandle const lineFade = LinearCounterGraph::UploadLineFade(harness->GetTransferManager());
    ASSERT_TRUE(lineFade.IsValid());

    constexpr uint32_t kTop[2] = {100, 450};
    constexpr uint32_t kRow = 300;
    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        for (int reduced = 0; reduced < 2; ++reduced) {
            ScopedViewport const row(pass, {0, static_cast<int32_t>(kTop[reduced]), kWidth,
                                            static_cast<int32_t>(kTop[reduced] + kRow)});
            LinearCounterGraph graph(state);
            graph.counters.push_back({1, {1, 0, 0}});
            graph.reduceDenseValues = reduced == 1;
            graph.Render(pass, state, lineFade);
        }
    });
    ASSERT_TRUE(image);
    // The same pixels lit, each column as bright at its brightest, and the fade of the few
    // pixels at the ends of a column's run, where a dense line's extremes fall at their own
    // sub-pixel times, close on average.
    int lit = 0;
    int64_t difference = 0;
    for (uint32_t x = 0; x < kWidth; ++x) {
        int brightestAll = 0, brightestFour = 0;
        for (uint32_t y = 0; y < kRow; ++y) {
            int const all = image->At(x, kTop[0] + y)[0];
            int const four = image->At(x, kTop[1] + y)[0];
            ASSERT_EQ(all != 0, four != 0) << x << ", " << y;
            lit += all != 0;
            difference += std::abs(all - four);
            brightestAll = std::max(brightestAll, all);
            brightestFour = std::max(brightestFour, four);
        }
        EXPECT_NEAR(brightestAll, brightestFour, 48) << x;
    }
    ASSERT_GT(lit, 100'000);
    EXPECT_LT(static_cast<double>(difference) / lit, 12.0);
    // The level at the end is drawn alike to the pixel.
    for (uint32_t y = 0; y < kRow; ++y) {
        for (uint32_t x = 1160; x < 1270; ++x)
            ASSERT_EQ(image->At(x, kTop[0] + y), image->At(x, kTop[1] + y)) << x << ", " << y;
    }
}

TEST_F(ChartPixelsTest, EmptySpansAndRowsDrawNothing) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddCounter(1, "Value", 0x0000FF));
    ASSERT_TRUE(store->AddCounterValue(1, Time(kV0 + 100), 10.0f));
    Activity(1, kV0, kV0 + 1'000, "Bar");
    Start(1, kV0 + 500, "Running");
    Show({1}, {1}, kV0, 0);
    CopyOnWrite(state.timeline).span = Time(0);
    CopyOnWrite(state.session).timelineSizePt = {1000, 800};
    uint16_t const channels[] = {1};
    std::shared_ptr<HotPath> const hotPath = HotPath::Build({Time(0), Time(kSecond)}, state.reader, channels);
    CopyOnWrite(state.hotPath).hotPath = hotPath;
    HotPath::Node const& root = hotPath->nodes[*hotPath->GetRoot(1)];

    std::optional<RGBAImage> const image = Render([&](PassProcessorGfx& pass) {
        // A zero visible span, a zero chart window, and a row without width.
        FlameGraph(1).RenderActivities(pass, state);
        FlameGraph(1).RenderLabels(pass, state);
        LinearCounterGraph graph(state);
        graph.counters.push_back({1, {1, 0, 0}});
        graph.cursor = Time(kV0);
        graph.Render(pass, state, ImageHandle());
        Timebar(Rectangle<int>{0, 0, kWidth, 40}).Render(pass, state);
        FlameChart(&root, 100, 100).RenderActivities(pass, state);
        FlameChart(&root, 100, 100).RenderLabels(pass, state);
        state.frameInfo = FrameInfo{{Time(kV0), Time(kV0 + kSpan)}, 1.0f};
        ScopedViewport const empty(pass, {10, 10, 10, 60});
        FlameGraph(1).RenderActivities(pass, state);
        FlameGraph(1).RenderLabels(pass, state);
        FlameChart(&root, 0, kSpan).RenderActivities(pass, state);
        FlameChart(&root, 0, kSpan).RenderLabels(pass, state);
        graph.Render(pass, state, ImageHandle());
    });
    ASSERT_TRUE(image);
    for (uint32_t y = 0; y < kHeight; y += 3) {
        for (uint32_t x = 0; x < kWidth; x += 3)
            ASSERT_EQ(image->At(x, y), kClear) << x << ", " << y;
    }
}

}  // namespace
}  // namespace kesh
