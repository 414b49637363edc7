/*
 * Drives the hot-path and timeline selection panels with hand-built application states and checks
 * what they show. The helpers put a freshly allocated selection into an AppState, the test hands
 * that state to a panel's StateChanged, and the result is read back as cell texts, table models or
 * pixels of a snapshot. A panel shows its selection only while the session's active view is its
 * own, so the states start from InView. A null table model is how these tests recognise an emptied
 * panel.
 */
#include "viewer/ui/ComponentSelectionHotPath.h"
#include "viewer/ui/WindowStyle.h"
#include "viewer/ui/ComponentSelectionTimeline.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

// The view lives in the session, which is written through CopyOnWrite, so changing it in one state
// leaves other states that were copied earlier as they were.
AppState InView(ActiveView view) {
    AppState state;
    CopyOnWrite(state.session).activeView = view;
    return state;
}

// The stack runs from the picked node up to the root, as the two-entry case below shows. An entry
// holds a name, its share of the total and the part of its own time spent in its children. A new
// selection object is made on each call, so a panel that compares pointers sees a change even when
// the contents are equal.
void SelectHotPath(AppState& state, std::initializer_list<HotPathSelectionEntry> stack,
                   std::initializer_list<HotPathSelectionEntry> children) {
    auto selection = std::make_shared<HotPathSelectionState>();
    selection->stack.assign(stack.begin(), stack.end());
    selection->children.assign(children.begin(), children.end());
    state.hotPathSelection = std::move(selection);
}

// The pixel one point inside the top-left corner of a table's cell, in the panel.
juce::Point<int> CellCorner(juce::TableListBox& table, int columnId, int row) {
    // With true, getCellPosition answers relative to the table's own corner, so the table's
    // position is added to reach panel coordinates, the ones a snapshot of the panel uses.
    return table.getPosition() + table.getCellPosition(columnId, row, true).getTopLeft() + juce::Point<int>(1, 1);
}

// getRight() lies one past the last pixel, so taking 2 off lands on the last pixel but one: a cell
// covering x 100 to 149 has getRight() 150 and gives 148. A bar that reaches this point fills the
// cell's width.
juce::Point<int> CellRightEdge(juce::TableListBox& table, int columnId, int row) {
    juce::Rectangle<int> const cell = table.getCellPosition(columnId, row, true);
    return table.getPosition() + juce::Point<int>(cell.getRight() - 2, cell.getY() + 1);
}

TEST(SelectionHotPathTest, SharesOfTheStackAndOfTheParent) {
    ComponentSelectionHotPath panel;
    panel.setSize(1000, 300);
    AppState state = InView(ActiveView::HotPath);

    // 1. The root picked: one stack row at 100 %; each child's share of the parent is its
    // share of the total.
    SelectHotPath(state, {{"root", 1.0f, 0.75f}}, {{"a", 0.5f, 0.0f}, {"b", 0.125f, 0.0f}});
    // Column 4 is what column 3 leaves over: 1 - 0.75 gives 25.00%. The children are divided by
    // the picked node's share, here 1.0, so 0.5 and 0.125 come out unchanged.
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetStackTable().getNumRows(), 1);
    EXPECT_EQ(panel.GetStackCellText(0, 1), "root");
    EXPECT_EQ(panel.GetStackCellText(0, 2), "100.00%");
    EXPECT_EQ(panel.GetStackCellText(0, 3), "75.00%");
    EXPECT_EQ(panel.GetStackCellText(0, 4), "25.00%");
    EXPECT_EQ(panel.GetChildrenCellText(0, 6), "50.00%");
    EXPECT_EQ(panel.GetChildrenCellText(1, 6), "12.50%");

    // 2. A node whose time is all in its children: a full bar from the right, and no share
    // or bar of its own. Its children are shares of the node's time, not of the total.
    SelectHotPath(state, {{"leaf's parent", 0.5f, 1.0f}, {"root", 1.0f, 0.5f}}, {{"c", 0.25f, 0.0f}});
    // The picked node is the first stack entry, with 0.5 of the total, so the child's 0.25 becomes
    // 0.25 / 0.5 = 50.00%. Dividing by the root's 1.0 instead would give 25.00%.
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetStackCellText(0, 3), "100.00%");
    EXPECT_EQ(panel.GetStackCellText(0, 4), "0.00%");
    EXPECT_EQ(panel.GetChildrenCellText(0, 6), "50.00%");
    juce::Image image = test::Snapshot(panel);
    juce::Colour const childrenBar = LayerColour(7).overlaidWith(juce::Colours::darkgreen.darker(0.4f));
    auto const corner3 = CellCorner(panel.GetStackTable(), 3, 0);
    auto const corner4 = CellCorner(panel.GetStackTable(), 4, 0);
    // The bar in column 3 grows from the right, so the cell's left corner is the last place it
    // reaches, and its colour there proves a full bar. In column 4 the same corner must show the
    // plain row colour.
    EXPECT_TRUE(test::PixelIs(image, corner3.x, corner3.y, childrenBar, 1));
    EXPECT_TRUE(test::PixelIs(image, corner4.x, corner4.y, LayerColour(2)));

    // 3. A picked node of no time: its children get 0.00 % of it and no bar, never NaN.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN stands for the node's children share, 0 / 0. The child's share of its parent is 0 /
    // 0 as well, so both columns need their own guard before formatting and drawing.
    SelectHotPath(state, {{"idle", 0.0f, nan}}, {{"d", 0.0f, 0.0f}});
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetChildrenCellText(0, 6), "0.00%");
    EXPECT_EQ(panel.GetStackCellText(0, 3), "0.00%");
    image = test::Snapshot(panel);
    auto const corner6 = CellCorner(panel.GetChildrenTable(), 6, 0);
    EXPECT_TRUE(test::PixelIs(image, corner6.x, corner6.y, LayerColour(2)));
}

// At a width of 1000 the tables share 995 pixels, 597 to 398 or three fifths to two fifths. The
// other five are one at each side and three between the tables: 1 + 597 + 3 + 398 + 1. The name
// column takes what the scroll bar and the fixed columns leave.
TEST(SelectionHotPathTest, LayoutSplitsTheWidthAndWidensTheNamesOnce) {
    ComponentSelectionHotPath panel;
    panel.setSize(1000, 300);
    juce::TableListBox& stack = panel.GetStackTable();
    juce::TableListBox& children = panel.GetChildrenTable();
    EXPECT_EQ(stack.getBounds(), juce::Rectangle<int>(1, 29, 597, 271));
    EXPECT_EQ(children.getBounds(), juce::Rectangle<int>(601, 29, 398, 271));
    int const scrollBar = panel.getLookAndFeel().getDefaultScrollbarWidth();
    EXPECT_EQ(stack.getHeader().getColumnWidth(1), 597 - scrollBar - 300);
    EXPECT_EQ(children.getHeader().getColumnWidth(5), 398 - scrollBar - 100);

    // Later layouts leave the columns as the user made them.
    panel.setSize(1400, 300);
    // The stack table itself has grown with the panel, but the name column still has the width
    // worked out from the first layout's 597.
    EXPECT_EQ(stack.getHeader().getColumnWidth(1), 597 - scrollBar - 300);

    juce::Image const image = test::Snapshot(panel);
    EXPECT_TRUE(test::PixelIs(image, 5, 0, LayerColour(6)));
    EXPECT_TRUE(test::PixelIs(image, 1399, 100, LayerColour(6)));
    // The stack table starts at x 1, so its width plus 1 is the first pixel after it, and plus 2
    // is the middle of the three-pixel gap.
    EXPECT_TRUE(test::PixelIs(image, stack.getWidth() + 2, 100, LayerColour(6)));
    EXPECT_TRUE(test::PixelIs(image, 3, 3, LayerColour(7)));
}

TEST(SelectionHotPathTest, TablesShowTheSelectionOnlyInTheHotPath) {
    ComponentSelectionHotPath panel;
    panel.setSize(1000, 300);
    AppState state = InView(ActiveView::HotPath);
    SelectHotPath(state, {{"node", 0.5f, 0.5f}}, {});
    panel.StateChanged(state);
    juce::TableListBoxModel* const shown = panel.GetStackTable().getModel();
    ASSERT_NE(shown, nullptr);
    // Selecting a row now gives the check in step 2 its meaning: the count of selected rows must
    // fall from one to zero.
    panel.GetStackTable().selectRow(0);

    // 1. The same selection object again changes nothing.
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetStackTable().getModel(), shown);

    // 2. The timeline view empties both tables; back in the hot path, the unchanged
    // selection shows again, with no row selected.
    AppState timeline = state;
    // Both states hold the same selection pointer and differ only in the view. Coming back to the
    // hot path must therefore refill the tables although the selection has not changed since it
    // was last shown.
    CopyOnWrite(timeline.session).activeView = ActiveView::Timeline;
    panel.StateChanged(timeline);
    EXPECT_EQ(panel.GetStackTable().getModel(), nullptr);
    EXPECT_EQ(panel.GetChildrenTable().getModel(), nullptr);
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetStackCellText(0, 1), "node");
    EXPECT_EQ(panel.GetStackTable().getNumSelectedRows(), 0);

    // 3. A pick of nothing empties them; so does ResetUI.
    SelectHotPath(state, {}, {});
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetStackTable().getModel(), nullptr);
    SelectHotPath(state, {{"node", 0.5f, 0.5f}}, {});
    panel.StateChanged(state);
    // ResetUI is called with a filled panel and no new state, so it has to empty the tables by
    // itself.
    panel.ResetUI();
    EXPECT_EQ(panel.GetStackTable().getModel(), nullptr);
}

// Times are in nanoseconds: 84'000 over 2 occurrences is shown as an average of 42.0 uS.
struct Row {
    char const* name;
    int64_t totalWall;
    int64_t totalSelf;
    uint64_t occurrences;
};

// The activities keep the order of the rows given, which is the order an unsorted table shows and
// the one the row indices in the tests count on.
void SelectTimeline(AppState& state, std::initializer_list<Row> rows) {
    auto selection = std::make_shared<TimelineSelectionState>();
    for (Row const& row : rows) {
        TimelineSelectionState::Activity& activity = selection->FindOrCreateActivity(row.name);
        activity.totalWallTime = row.totalWall;
        activity.totalSelfTime = row.totalSelf;
        activity.occurrences = row.occurrences;
    }
    state.timelineSelection = std::move(selection);
}

// The values are the table's column ids, which double as JUCE's sort ids. They start at 1 because
// JUCE does not allow 0 as a column id.
enum Column { Name = 1, TotalWall = 2, AverageWall = 3, TotalSelf = 4, AverageSelf = 5, Occurrences = 6 };

TEST(SelectionTimelineTest, TimesTakeTheUnitAndDecimalsOfTheLargestAverageSelfTime) {
    struct Case {
        char const* what;
        std::initializer_list<Row> rows;
        int row;
        int column;
        char const* text;
    };
    // The arrays behind the initializer lists live as long as this array, because they are bound
    // while it is initialised as an aggregate. In the first data set the averages are 42'000 and
    // 500 ns; the larger picks microseconds with one decimal, so b's 500 ns reads 0.5 uS. An
    // average of 250 ms already counts in seconds, while 50 ms stays in milliseconds and turns a 3
    // s total into 3000.0 mS.
    Case const cases[] = {
        {"42 us", {{"a", 84'000, 84'000, 2}, {"b", 1'000, 500, 1}}, 0, AverageSelf, "42.0 uS"},
        {"one decimal everywhere", {{"a", 84'000, 84'000, 2}, {"b", 1'000, 500, 1}}, 1, TotalSelf, "0.5 uS"},
        {"4.2 us", {{"a", 4'200, 4'200, 1}, {"b", 10'000, 3'000, 1}}, 0, AverageSelf, "4.20 uS"},
        {"two decimals everywhere", {{"a", 4'200, 4'200, 1}, {"b", 10'000, 3'000, 1}}, 1, TotalWall, "10.00 uS"},
        {"250 ms", {{"a", 250'000'000, 250'000'000, 1}}, 0, AverageSelf, "0.25 S"},
        {"seconds for totals too", {{"a", 3'000'000'000, 250'000'000, 1}}, 0, TotalWall, "3.00 S"},
        {"totals beyond the unit", {{"a", 3'000'000'000, 50'000'000, 1}}, 0, TotalWall, "3000.0 mS"},
        {"occurrences", {{"a", 10, 10, 7}}, 0, Occurrences, "7"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ComponentSelectionTimeline panel;
        AppState state = InView(ActiveView::Timeline);
        SelectTimeline(state, c.rows);
        panel.StateChanged(state);
        EXPECT_EQ(panel.GetCellText(c.row, c.column), c.text);
    }
}

// The largest total self time is 40, so "large" fills its cell and "small" gets 10 / 40, a
// quarter. The quarter bar is checked at both ends: coloured at the left, bare at the right.
TEST(SelectionTimelineTest, BarsScaleToTheLargestOfTheirColumn) {
    ComponentSelectionTimeline panel;
    panel.setSize(1200, 200);
    AppState state = InView(ActiveView::Timeline);
    SelectTimeline(state, {{"small", 100, 10, 1}, {"large", 100, 40, 1}});
    panel.StateChanged(state);
    juce::Image const image = test::Snapshot(panel);
    juce::TableListBox& table = panel.GetTable();
    auto const fullEnd = CellRightEdge(table, TotalSelf, 1);
    auto const quarterEnd = CellRightEdge(table, TotalSelf, 0);
    EXPECT_TRUE(test::PixelIs(image, fullEnd.x, fullEnd.y, LayerColour(7)));
    EXPECT_TRUE(test::PixelIs(image, quarterEnd.x, quarterEnd.y, LayerColour(2)));
    auto const quarterStart = CellCorner(table, TotalSelf, 0);
    EXPECT_TRUE(test::PixelIs(image, quarterStart.x, quarterStart.y, LayerColour(7)));
}

TEST(SelectionTimelineTest, TheHeadersSortCarriesOverToTheNextSelection) {
    ComponentSelectionTimeline panel;
    panel.setSize(1200, 200);
    AppState state = InView(ActiveView::Timeline);
    SelectTimeline(state, {{"few", 30, 30, 3}, {"many", 10, 10, 10}, {"once", 5, 5, 1}});
    panel.StateChanged(state);
    auto const names = [&] {
        std::vector<std::string> shown;
        for (int row = 0; row < panel.GetTable().getNumRows(); ++row)
            shown.push_back(panel.GetCellText(row, Name).toStdString());
        return shown;
    };
    // No column is sorted at first: the selection's own order.
    EXPECT_EQ(names(), (std::vector<std::string>{"few", "many", "once"}));

    // 1. "Occurrences" clicked: the most frequent first; clicked again: the least.
    juce::TableHeaderComponent& header = panel.GetTable().getHeader();
    // Sorting forwards means most frequent first here: 10, 3, 1. The header reports a changed sort
    // column asynchronously, so the order is awaited with PumpUntil.
    header.setSortColumnId(Occurrences, true);
    ASSERT_TRUE(test::PumpUntil([&] { return names().front() == "many"; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"many", "few", "once"}));
    header.setSortColumnId(Occurrences, false);
    ASSERT_TRUE(test::PumpUntil([&] { return names().front() == "once"; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"once", "few", "many"}));

    // 2. A new selection arrives sorted the same way.
    SelectTimeline(state, {{"b", 1, 1, 5}, {"c", 1, 1, 2}, {"a", 1, 1, 9}});
    // The last click left the order at least frequent first, so 5, 2, 9 is shown as 2, 5, 9. No
    // message loop runs in between: StateChanged must sort before it returns.
    panel.StateChanged(state);
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "b", "a"}));

    // 3. An empty selection empties the table, and so does the hot-path view.
    SelectTimeline(state, {});
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetTable().getNumRows(), 0);
    SelectTimeline(state, {{"a", 1, 1, 1}});
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetTable().getNumRows(), 1);
    // The selection stays in the state and only the view changes, so it is the view that takes the
    // model away.
    CopyOnWrite(state.session).activeView = ActiveView::HotPath;
    panel.StateChanged(state);
    EXPECT_EQ(panel.GetTable().getModel(), nullptr);
}

}  // namespace
}  // namespace kesh
