/*
 * Checks which hot-path node a click at a time and a height picks, and what the pick then holds.
 * The fixture records activities, takes a snapshot, builds the hot path from it and lays out the
 * rows, in that order. The tests run the action on that state and compare its return value and the
 * stored pick, with the entries turned into short texts.
 */
#include "viewer/state/ActionHotPathSelect.h"
#include "viewer/state/tests/StateTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::test {
namespace {

// Channel 1 over [0, 1 s]: other [100, 300] and frame [300, 400] with a [300, 310],
// b [310, 360] (x [310, 311], y [311, 341]) and c [360, 380] (ms). Its tree, largest first:
//   level 0: other [0, 200], frame [200, 300]
//   level 1: b [200, 250], c [250, 270], a [270, 280]
//   level 2: y [200, 230], x [230, 231]
// Channel 2: full [0, 10] whose children p [0, 4] and q [4, 10] cover it.
// Rows: a counters row of 100 points, channel 1's row of 144 (content [100, 244)), and
// channel 2's row of 144 ([244, 388)); channel 3 has a row but is not in the hot path.
class ActionHotPathSelectTest : public StateTest {
protected:
    void SetUp() override {
        int64_t const ms = kMilli;
        ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
        ASSERT_TRUE(store->AddActivityChannel(2, "Worker", 0));
        // Each parent starts before its children and stops after them, so frame, then b, then x
        // and y give channel 1 its three levels.
        Activity(1, 100 * ms, 300 * ms, "other");
        uint64_t const frame = Start(1, 300 * ms, "frame");
        Activity(1, 300 * ms, 310 * ms, "a");
        uint64_t const b = Start(1, 310 * ms, "b");
        Activity(1, 310 * ms, 311 * ms, "x");
        Activity(1, 311 * ms, 341 * ms, "y");
        Stop(1, b, 360 * ms);
        Activity(1, 360 * ms, 380 * ms, "c");
        Stop(1, frame, 400 * ms);
        uint64_t const full = Start(2, 0, "full");
        Activity(2, 0, 4 * ms, "p");
        Activity(2, 4 * ms, 10 * ms, "q");
        Stop(2, full, 10 * ms);
        Snapshot(0, kSecond, {1, 2});
        std::vector<uint16_t> const channels = {1, 2};
        // The span is exactly one second, so a fraction of the root in per mille equals the
        // duration in ms: frame's 100 ms read as 100.
        state.hotPath->hotPath = HotPath::Build({Time(0), Time(kSecond)}, state.reader, {channels.data(), channels.size()});
        ASSERT_NE(state.hotPath->hotPath, nullptr);

        // The rows stack in the order they are added, so their bottoms lie at 100, 244, 388 and
        // 532; the cases' heights depend on this.
        AddRow(MetricState::Type::Counters, 0, 100);
        AddRow(MetricState::Type::ActivityChannel, 1, 144);
        AddRow(MetricState::Type::ActivityChannel, 2, 144);
        AddRow(MetricState::Type::ActivityChannel, 3, 144);
    }

    // Each entry as "name fractionOfRoot fractionInChildren", fractions in per mille.
    static std::vector<std::string> Describe(auto const& entries) {
        std::vector<std::string> texts;
        for (HotPathSelectionEntry const& entry : entries) {
            // Adding 0.5 rounds to the nearest number; without it a float just below 0.62 would
            // print as 619.
            texts.push_back(std::string(entry.name.GetView()) + " " +
                            std::to_string(static_cast<int>(entry.fractionOfRoot * 1000.0f + 0.5f)) + " " +
                            std::to_string(static_cast<int>(entry.fractionInChildren * 1000.0f + 0.5f)));
        }
        return texts;
    }
};

TEST_F(ActionHotPathSelectTest, PicksTheNodeUnderThePoint) {
    int64_t const ms = kMilli;
    using Texts = std::vector<std::string>;
    struct Case {
        char const* what;
        int64_t time;
        int32_t y;
        bool result;
        Texts stack;
        Texts children;
    };
    // A level is 24 points high, counted up from the row's bottom. Height 220 is 24 above channel
    // 1's bottom at 244, so level 1; 250 ms is the border of b and c there, and the left one, b,
    // wins. Its children y and x fill 31 of its 50 ms, hence 620. The stack runs from the picked
    // node outwards.
    Case const cases[] = {
        {"level 0, 1 point above the row's bottom", 250 * ms, 243, true, {"frame 100 800"}, {"b 50 0", "c 20 0", "a 10 0"}},
        {"level 0, on the border: the left sibling", 200 * ms, 243, true, {"other 200 0"}, {}},
        {"level 1, 24 points above the bottom", 250 * ms, 220, true, {"b 50 620", "frame 100 800"}, {"y 30 0", "x 1 0"}},
        {"level 2", 230 * ms + 500'000, 196, true, {"x 1 0", "b 50 620", "frame 100 800"}, {}},
        {"left of the root picks the first child", -5 * ms, 243, true, {"other 200 0"}, {}},
        {"right of every child", 900 * ms, 243, true, {}, {}},
        {"above the deepest node", 205 * ms, 160, true, {}, {}},
        {"children covering their parent", 5 * ms, 387, true, {"full 10 1000"}, {"q 6 0", "p 4 0"}},
        {"a counters row", 250 * ms, 50, false, {}, {}},
        {"the time bar", 250 * ms, -10, false, {}, {}},
        {"a row's top edge", 250 * ms, 100, false, {}, {}},
        {"a row's bottom edge", 250 * ms, 244, false, {}, {}},
        {"a channel not in the hot path", 250 * ms, 500, false, {}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one state, so a case that expects empty lists also shows that an earlier
        // pick is cleared. This copy holds on to the selection from before the action, for the
        // check at the loop's end that the action replaced it.
        AppState const published = state;
        EXPECT_EQ(ActionHotPathSelect(c.time, c.y).Do(state), c.result);
        HotPathSelectionState const& pick = *state.hotPathSelection;
        EXPECT_EQ(Describe(pick.stack), c.stack);
        EXPECT_EQ(Describe(pick.children), c.children);
        // The point is kept even when nothing was hit, as StateController looks the same point up
        // again when a new tree arrives.
        EXPECT_EQ(pick.selectTime, c.time);
        EXPECT_EQ(pick.selectY, c.y);
        EXPECT_NE(state.hotPathSelection, published.hotPathSelection);
    }
}

TEST_F(ActionHotPathSelectTest, WithoutAHotPathThePreviousPickIsGone) {
    ASSERT_TRUE(ActionHotPathSelect(250 * kMilli, 243).Do(state));
    ASSERT_FALSE(state.hotPathSelection->stack.empty());
    state.hotPath->hotPath.reset();
    // The action reports failure but still empties the lists, which CollectHotPath relies on when
    // no tree could be made.
    EXPECT_FALSE(ActionHotPathSelect(250 * kMilli, 243).Do(state));
    EXPECT_TRUE(state.hotPathSelection->stack.empty());
    EXPECT_TRUE(state.hotPathSelection->children.empty());
}

}  // namespace
}  // namespace kesh::test
