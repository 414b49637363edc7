#include "viewer/views/ActivityChannels.h"
#include "viewer/views/FlameChart.h"
#include "viewer/views/LabelText.h"
#include "viewer/views/LinearCounterGraph.h"
#include "viewer/views/Timebar.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "viewer/state/tests/StateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::kMilli;
using test::kSecond;

TEST(TimebarTest, ScaleFollowsTheZoomBetweenOneMicrosecondAndHundredSeconds) {
    struct Case {
        int64_t span;
        int64_t major;
        float points;
        float fifth;
        float tenth;
        int64_t step;
    };
    Case const cases[] = {
        {kSecond, kSecond, 1000, 1, 1, 100 * kMilli},
        {50 * kMilli, 10 * kMilli, 200, 0, 0, 10 * kMilli},
        {30 * kMilli, 10 * kMilli, 333, 0.33f, 0, 2 * kMilli},
        {1, 1'000, 1'000'000, 1, 1, 100},                                   // never below 1 us
        {1'000'000 * kSecond, 100 * kSecond, 0, 0, 0, 100 * kSecond},       // never beyond 100 s
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.span);
        Timebar::Scale const scale = Timebar::ChooseScale(c.span, 1000.0f);
        EXPECT_EQ(scale.major, c.major);
        EXPECT_NEAR(scale.majorPoints, c.points, 1.0f);  // truncated from single precision
        EXPECT_NEAR(scale.fifthAlpha, c.fifth, 0.001f);
        EXPECT_NEAR(scale.tenthAlpha, c.tenth, 0.001f);
        EXPECT_EQ(scale.step, c.step);
    }
    // Nothing to divide: no ticks.
    EXPECT_EQ(Timebar::ChooseScale(0, 1000.0f).step, 0);
    EXPECT_EQ(Timebar::ChooseScale(kSecond, 0.0f).step, 0);
}

TEST(TimebarTest, TicksRunRightToLeftFromBeyondTheEnd) {
    std::vector<Timebar::Tick> ticks;
    // One second across 1,000 pixels: ten ticks 100 pixels apart and one just right of the bar.
    Timebar::BuildTicks(Timebar::ChooseScale(kSecond, 1000.0f), 11'550 * kMilli, 12'550 * kMilli, 1000, ticks);
    ASSERT_EQ(ticks.size(), 11u);
    EXPECT_EQ(ticks.front().time, 12'600 * kMilli);
    EXPECT_EQ(ticks.front().x, 1050);
    for (size_t i = 1; i < ticks.size(); ++i) {
        SCOPED_TRACE(i);
        // Single precision and truncation: a pixel off at most.
        EXPECT_NEAR(ticks[i].x, 1050 - 100 * static_cast<int32_t>(i), 1);
        EXPECT_EQ(ticks[i].alpha, 1.0f);
    }
    EXPECT_EQ(ticks[3].time, 12'300 * kMilli);
    EXPECT_EQ(ticks[3].label, String("12.3 S"));

    // 30 ms: fifths of 10 ms, the ones between the major ticks faint.
    Timebar::BuildTicks(Timebar::ChooseScale(30 * kMilli, 1000.0f), 0, 30 * kMilli, 1000, ticks);
    ASSERT_EQ(ticks.size(), 16u);  // 32 ms down to 2 ms
    for (Timebar::Tick const& tick : ticks) {
        SCOPED_TRACE(tick.time);
        EXPECT_NEAR(tick.alpha, tick.time % (10 * kMilli) == 0 ? 1.0f : 0.33f, 0.001f);
        EXPECT_EQ(tick.label.GetStdString().substr(tick.label.GetNumBytes() - 3), " mS");
    }

    // A span the scale doesn't fit can't ask for more ticks than pixels.
    Timebar::BuildTicks(Timebar::ChooseScale(1'000, 1000.0f), 0, 1000 * kSecond, 1000, ticks);
    EXPECT_EQ(ticks.size(), 1002u);
    Timebar::BuildTicks(Timebar::ChooseScale(kSecond, 1000.0f), 5, 5, 1000, ticks);
    EXPECT_TRUE(ticks.empty());
}

TEST(TimebarTest, LabelsTakeTheUnitOfTheStep) {
    struct Case {
        int64_t t;
        int64_t step;
        char const* label;
    };
    Case const cases[] = {
        {1'234'500 * kMilli, 100 * kMilli, "234.5 S"},  // seconds wrap every 1,000 s
        {5'123'000'000, kMilli, "123.0 mS"},
        {5'123'456'700, 10'000, "456.7 uS"},
        {-2'500 * kMilli, 500 * kMilli, "-2.5 S"},
        {99'999, 99'999, "100.0 uS"},
        {100'000, 100'000, "0.1 mS"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Timebar::FormatLabel(c.t, c.step), String(c.label));
    }
}

TEST(FormatCounterValueTest, DecimalsFollowTheMagnitudeAndThousandsAreGrouped) {
    float const infinity = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        char const* text;
    };
    Case const cases[] = {
        {999.99f, "1000.0"},
        {1000.0f, "1,000.0"},
        {-1234.5f, "-1,234.5"},
        {0.5f, "0.500"},
        {12.3f, "12.30"},
        {0.05f, "0.0500"},
        {5.0f, "5.000"},
        {0.0f, "0.000"},
        {1234567.8f, "1,234,567.8"},
        {-123456.7f, "-123,456.7"},
        {100.0f, "100.0"},
        {infinity, "inf"},
        {-infinity, "-inf"},
        {1e38f, "99,999,996,802,856,924,650,656,260,769,173,209,088.0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatCounterValue(c.value), String(c.text));
    }
    String const nan = FormatCounterValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan.GetStdString().find_first_of("0123456789"), std::string::npos) << nan.GetStdString();
}

TEST(CounterRangeTest, BoundsRoundToQuartersOfTheDecade) {
    struct Case {
        float lo;
        float hi;
        float rangeLo;
        float rangeHi;
    };
    Case const cases[] = {
        {3, 47, 0, 50},
        {0.001f, 0.9f, 0, 1},
        {0, 0, -1, 1},
        {-5, -3, -5, -2.5f},
        {-0.5f, 0.5f, -1, 1},
        {-0.5f, 0, -1, 0},
        {120, 130, 0, 250},
        {-30, 47, -50, 50},
        {0, 0.25f, 0, 1},
        // Bounds that round to one value are widened as zeros are.
        {10, 10, 9, 11},
        {5, 5, 4, 6},
        {-10, -10, -11, -9},
        {1e20f, 1e20f, 7.5e19f, 1.25e20f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
        LinearCounterGraph::Range const range = LinearCounterGraph::RoundRange(c.lo, c.hi);
        EXPECT_EQ(range.lo, c.rangeLo);
        EXPECT_EQ(range.hi, c.rangeHi);
        EXPECT_TRUE(range.HasValue());
    }
    // No value at all, and values beyond the float range's decades: no range.
    EXPECT_FALSE(LinearCounterGraph::RoundRange(FLT_MAX, -FLT_MAX).HasValue());
    EXPECT_FALSE(LinearCounterGraph::RoundRange(2e38f, 3e38f).HasValue());
}

TEST(CounterLineTest, StripVerticesFollowTheTable) {
    using V = LinearCounterGraph::StripVertex;
    auto const check = [](std::vector<Vector2f> const& points, std::vector<V> const& expected) {
        std::vector<V> strip(2 * points.size());
        LinearCounterGraph::BuildStrip(ArrayProxy<Vector2f const>(points.data(), points.size()), strip.data());
        ASSERT_EQ(strip.size(), expected.size());
        for (size_t i = 0; i < strip.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "point " << i / 2 << (i % 2 == 0 ? " A" : " B"));
            EXPECT_EQ(strip[i].x, expected[i].x);
            EXPECT_EQ(strip[i].y, expected[i].y);
            EXPECT_EQ(strip[i].v, expected[i].v);
        }
    };
    // Flat first, prev = y with next < y, prev > y, prev = y with next >= y, prev < y, last.
    check({{0, 10}, {5, 10}, {5, 5}, {10, 5}, {10, 20}, {15, 20}},
          {{-1.5f, 8.5f, 0}, {-1.5f, 11.5f, 1},
           {3.5f, 8.5f, 0}, {6.5f, 11.5f, 1},
           {3.5f, 3.5f, 0}, {6.5f, 6.5f, 1},
           {11.5f, 3.5f, 0}, {8.5f, 6.5f, 1},
           {11.5f, 18.5f, 0}, {8.5f, 21.5f, 1},
           {16.5f, 18.5f, 0}, {16.5f, 21.5f, 1}});
    // A rising and a falling first point.
    check({{0, 10}, {1, 5}}, {{-1.5f, 11.5f, 0}, {1.5f, 11.5f, 1}, {2.5f, 3.5f, 0}, {2.5f, 6.5f, 1}});
    check({{0, 10}, {1, 20}}, {{1.5f, 8.5f, 0}, {-1.5f, 8.5f, 1}, {2.5f, 18.5f, 0}, {2.5f, 21.5f, 1}});
}

class CounterPointsTest : public test::StateTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store->AddCounter(1, "Frames", 0x0000FF));
        ASSERT_TRUE(store->AddCounter(2, "Zero", 0x00FF00));
    }
    void Frame(int64_t start, int64_t end) { state.frameInfo = FrameInfo{{Time(start), Time(end)}, 1.0f}; }
};

TEST_F(CounterPointsTest, StepsHoldEachValueUntilTheNextAndToTheEndOfTheData) {
    // 10 from before the span, 20 at its middle, 30 twice on one pixel column; data ends at 0.9 s.
    ASSERT_TRUE(store->AddCounterValue(1, Time(100 * kMilli), 10.0f));
    ASSERT_TRUE(store->AddCounterValue(1, Time(500 * kMilli), 20.0f));
    ASSERT_TRUE(store->AddCounterValue(1, Time(700 * kMilli), 40.0f));
    ASSERT_TRUE(store->AddCounterValue(1, Time(700 * kMilli + 10), 30.0f));
    ASSERT_TRUE(store->AddCounterValue(2, Time(900 * kMilli), 0.0f));
    Snapshot(200 * kMilli, kSecond, {}, {1, 2});
    Frame(200 * kMilli, kSecond);

    LinearCounterGraph graph(state);
    graph.counters.push_back({1, {1, 0, 0}});
    EXPECT_EQ(graph.startTime, Time(200 * kMilli));
    LinearCounterGraph::Range const range = graph.ComputeRange();
    EXPECT_EQ(range.lo, 0.0f);
    EXPECT_EQ(range.hi, 50.0f);

    // 800 pixels over 0.8 s, 103 high: y(v) = 101.5 - v / 50 * 100. The 30 on the 40's pixel
    // column takes its place; the last value holds to the data's last time, 0.9 s.
    LinearCounterGraph::PointList points;
    graph.BuildPoints(graph.counters[0], range, 800.0f, 103.0f, points);
    std::vector<Vector2f> const expected = {{0, 81.5f},   {300, 81.5f}, {300, 61.5f},
                                            {500, 61.5f}, {500, 41.5f}, {700, 41.5f}};
    ASSERT_EQ(points.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(points[i].x, expected[i].x, 0.001f);
        EXPECT_NEAR(points[i].y, expected[i].y, 0.001f);
    }

    // Only zeros: the range is -1..1 and the line runs along the middle.
    LinearCounterGraph zeros(state);
    zeros.counters.push_back({2, {0, 1, 0}});
    LinearCounterGraph::Range const zeroRange = zeros.ComputeRange();
    EXPECT_EQ(zeroRange.lo, -1.0f);
    EXPECT_EQ(zeroRange.hi, 1.0f);
    zeros.BuildPoints(zeros.counters[0], zeroRange, 800.0f, 103.0f, points);
    ASSERT_EQ(points.size(), 1u);  // a single value at the end of the data: nothing to extend
    EXPECT_EQ(points[0].y, 51.5f);

    // No counter, or none with a value: no range.
    LinearCounterGraph empty(state);
    EXPECT_FALSE(empty.ComputeRange().HasValue());
}

// The range takes the value in force at the start time, one set exactly there included, and the
// values after it up to the visible end, which, as the line, it leaves out.
TEST_F(CounterPointsTest, RangeTakesTheValueAtTheStartTimeAndNotOneAtTheEnd) {
    struct Case {
        char const* name;
        std::vector<std::pair<int64_t, float>> values;  // (ms, value)
        float lo;
        float hi;
    };
    std::vector<Case> const cases = {
        {"set once at the start", {{100, 8.0f}}, 7.5f, 10.0f},
        {"at the start, then lower", {{50, 1000.0f}, {100, 40.0f}, {300, 3.0f}}, 0.0f, 50.0f},
        {"negative", {{100, -1234.5f}, {200, -0.5f}, {300, -7.0f}}, -2500.0f, 0.0f},
        {"two values", {{100, 1.0f}, {104, 10.0f}}, 0.0f, 10.0f},
        {"one at the visible end", {{100, 2.0f}, {900, 500.0f}}, 0.0f, 2.5f},
    };
    uint16_t id = 10;
    for (Case const& c : cases) {
        ASSERT_TRUE(store->AddCounter(id, c.name, 0xFF0000));
        for (auto const& [ms, value] : c.values)
            ASSERT_TRUE(store->AddCounterValue(id, Time(ms * kMilli), value));
        ++id;
    }
    ASSERT_TRUE(store->AddCounterValue(1, Time(950 * kMilli), 0.0f));  // the data goes on past the view
    Snapshot(0, kSecond, {}, {1, 10, 11, 12, 13, 14});
    Frame(100 * kMilli, 900 * kMilli);
    id = 10;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LinearCounterGraph graph(state);
        graph.counters.push_back({id++, {1, 0, 0}});
        LinearCounterGraph::Range const range = graph.ComputeRange();
        EXPECT_EQ(range.lo, c.lo);
        EXPECT_EQ(range.hi, c.hi);
        // The line starts on the value set at the start time.
        LinearCounterGraph::PointList points;
        graph.BuildPoints(graph.counters[0], range, 800.0f, 103.0f, points);
        ASSERT_GE(points.size(), 2u);
        float const first = c.values[0].first == 100 ? c.values[0].second : c.values[1].second;
        EXPECT_EQ(points[0].x, 0.0f);
        EXPECT_NEAR(points[0].y, 101.5f - (first - range.lo) / (range.hi - range.lo) * 100.0f, 0.001f);
    }
}

TEST_F(CounterPointsTest, DenseCounterStepsToTheExtremesAndLastOfEachPixelColumn) {
    // 100 values a pixel column over 100 columns, all 5 but for a 9 and then a 1 in column 50
    // (x in 49.5 .. 50.5), and a column of four values after a gap.
    for (int64_t t = 0; t < 100'000; t += 10) {
        if (t >= 70'000 && t < 80'000 && t != 75'000 && t != 75'200 && t != 75'300 && t != 75'400)
            continue;
        float const value = t == 49'800 ? 9.0f : t == 50'100 ? 1.0f : t == 75'300 ? 3.0f : 5.0f;
        ASSERT_TRUE(store->AddCounterValue(1, Time(t), value));
    }
    Snapshot(0, kSecond, {}, {1});
    Frame(0, 100'000);
    LinearCounterGraph graph(state);
    graph.counters.push_back({1, {1, 0, 0}});
    LinearCounterGraph::Range const range = graph.ComputeRange();
    ASSERT_EQ(range.hi, 10.0f);
    auto const y = [](float v) { return 101.5f - v / 10.0f * 100.0f; };

    LinearCounterGraph::PointList points;
    graph.BuildPoints(graph.counters[0], range, 100.0f, 103.0f, points);
    EXPECT_LE(points.size(), 2u + 8u * 100u);
    auto const find = [&](float x) {
        return std::find_if(points.begin(), points.end(), [&](Vector2f p) { return std::fabs(p.x - x) < 0.001f; });
    };
    // Column 50: to the 9 before the centre, to the 1 on it, to the last 5 after it.
    auto step = find(49.875f);
    ASSERT_GE(points.end() - step, 6);
    std::vector<Vector2f> const column = {{49.875f, y(5)}, {49.875f, y(9)}, {50, y(9)},
                                          {50, y(1)},      {50.125f, y(1)}, {50.125f, y(5)}};
    for (size_t i = 0; i < column.size(); ++i, ++step) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(step->x, column[i].x, 0.001f);
        EXPECT_NEAR(step->y, column[i].y, 0.001f);
    }
    // The column of a few values steps to each at its own time.
    step = find(75.0f);
    ASSERT_GE(points.end() - step, 8);
    std::vector<Vector2f> const few = {{75, y(5)},    {75, y(5)},    {75.2f, y(5)}, {75.2f, y(5)},
                                       {75.3f, y(5)}, {75.3f, y(3)}, {75.4f, y(3)}, {75.4f, y(5)}};
    for (size_t i = 0; i < few.size(); ++i, ++step) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(step->x, few[i].x, 0.001f);
        EXPECT_NEAR(step->y, few[i].y, 0.001f);
    }
    // Every value stepped to when the reduction is off.
    graph.reduceDenseValues = false;
    graph.BuildPoints(graph.counters[0], range, 100.0f, 103.0f, points);
    EXPECT_GT(points.size(), 2u * 8'000u);
}

TEST(ActivityUniformsTest, BlockIsLaidOutByteForByte) {
    auto const read = [](ActivityUniformBlock const& block, size_t offset, auto value) {
        std::memcpy(&value, block.data() + offset, sizeof(value));
        return value;
    };
    PassRect const viewport{0, 100, 1280, 148};
    ActivityUniformBlock const plain = BuildActivityUniforms(viewport, 5 * kSecond, 1'280'000, 24, std::nullopt);
    EXPECT_EQ(read(plain, 16, int64_t{}), 5 * kSecond);
    EXPECT_EQ(read(plain, 24, int64_t{}), 1'280'000);
    EXPECT_EQ(read(plain, 32, int64_t{}), 1'000);
    EXPECT_EQ(read(plain, 40, float{}), 1.0f / 1280.0f);
    EXPECT_EQ(read(plain, 44, float{}), 2.0f / 1280.0f);
    EXPECT_EQ(read(plain, 48, float{}), -1.0f);
    EXPECT_EQ(read(plain, 52, float{}), 1.0f);
    EXPECT_EQ(read(plain, 56, uint32_t{}), 0u);
    for (size_t offset : {0u, 4u, 8u, 12u, 60u, 64u})
        EXPECT_EQ(read(plain, offset, uint32_t{}), 0u) << offset;

    // The box in view pixels lands in the row's normalised coordinates.
    ActivityUniformBlock const boxed =
        BuildActivityUniforms(viewport, 0, 1'280'000, 24, Rectangle<float>{320, 100, 960, 148});
    EXPECT_EQ(read(boxed, 0, float{}), -0.5f);
    EXPECT_EQ(read(boxed, 4, float{}), -1.0f);
    EXPECT_EQ(read(boxed, 8, float{}), 0.5f);
    EXPECT_EQ(read(boxed, 12, float{}), 1.0f);
    EXPECT_EQ(read(boxed, 56, uint32_t{}), 1u);
    EXPECT_EQ(read(boxed, 60, float{}), -1.0f);
    EXPECT_EQ(read(boxed, 64, float{}), 1.0f - 2.0f / 48.0f);

    // Nothing divides by a zero width or height.
    ActivityUniformBlock const empty = BuildActivityUniforms(PassRect{}, 0, 1000, 24, Rectangle<float>{0, 0, 1, 1});
    EXPECT_EQ(read(empty, 32, int64_t{}), 0);
    EXPECT_EQ(read(empty, 44, float{}), 0.0f);
    EXPECT_EQ(read(empty, 48, float{}), 0.0f);
}

TEST(ActivityLabelsTest, ShortestLabelledActivityHoldsTheWidestCharacterAndMargins) {
    // 20-pixel characters, margins of 6, 1,000 pixels over 1 ms: 32 us.
    EXPECT_EQ(ShortestLabelled(20.0f, 6, 1000.0f, kMilli), 32'000);
    EXPECT_EQ(ShortestLabelled(20.0f, 6, 0.0f, kMilli), std::numeric_limits<int64_t>::max());
}

TEST(LabelTextTest, NamesAreCutBetweenCodePoints) {
    struct Case {
        char const* name;
        size_t codepoints;
        size_t kept;
        char const* label;
    };
    Case const cases[] = {
        {"abcdefghijklmnop", 16, 10, "abcdefg."},
        {"abcdefghijklmnop", 16, 16, "abcdefghijklmnop"},
        {"abc", 3, 1, "a."},
        {"abc", 3, 0, "."},
        {"", 0, 0, ""},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\xA5xyz", 6, 4, "\xC3\xA4."},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\xA5xyz", 6, 5, "\xC3\xA4\xE2\x82\xAC."},
        // Stray, truncated and overlong sequences are one code point per byte.
        {"\xFF\xC3x\xC0\xAF\xE2\x82", 7, 4, "\xFF."},
    };
    std::string label;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        LabelText text;
        text.Decode(c.name);
        EXPECT_EQ(text.codepoints.size(), c.codepoints);
        text.Cut(c.name, c.kept, label);
        EXPECT_EQ(label, c.label);
    }
    LabelText text;
    text.Decode("\xFF\xC3x\xC0\xAF\xE2\x82");
    EXPECT_EQ(std::vector<char32_t>(text.codepoints.begin(), text.codepoints.end()),
              (std::vector<char32_t>{0xFFFD, 0xFFFD, U'x', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
}

class FlameChartWalkTest : public test::StateTest {};

TEST_F(FlameChartWalkTest, WalkIsDepthFirstWithChildrenFromTheirParentsLeftEdge) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    // A holds C (holding D) and B; E stands alone. Children come largest first.
    uint64_t const a = Start(1, 0, "A");
    Activity(1, 10, 40, "B");
    uint64_t const c = Start(1, 50, "C");
    Activity(1, 60, 70, "D");
    Stop(1, c, 90);
    Stop(1, a, 100);
    Activity(1, 200, 250, "E");
    Snapshot(0, kSecond, {1});
    uint16_t const channels[] = {1};
    std::shared_ptr<HotPath> const hotPath = HotPath::Build({Time(0), Time(kSecond)}, state.reader, channels);
    ASSERT_NE(hotPath, nullptr);
    std::optional<uint64_t> const root = hotPath->GetRoot(1);
    ASSERT_TRUE(root.has_value());
    HotPath::Node const& rootNode = hotPath->nodes[*root];

    struct Seen {
        std::string name;
        int64_t offset;
        int64_t duration;
        uint32_t depth;
    };
    std::vector<Seen> seen;
    FlameChart::WalkTree(*hotPath, rootNode, [&](FlameChart::Placed const& placed) {
        seen.push_back({std::string(hotPath->GetName(*placed.node)), placed.offset, placed.duration, placed.depth});
    });
    std::vector<std::tuple<std::string, int64_t, int64_t, uint32_t>> got;
    for (Seen const& s : seen)
        got.emplace_back(s.name, s.offset, s.duration, s.depth);
    std::vector<std::tuple<std::string, int64_t, int64_t, uint32_t>> const expected = {
        {"A", 0, 100, 0}, {"C", 0, 40, 1}, {"D", 0, 10, 2}, {"B", 40, 30, 1}, {"E", 100, 50, 0}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(hotPath->GetTotalNumChildren(rootNode), expected.size());
}

}  // namespace
}  // namespace kesh
