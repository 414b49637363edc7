/*
 * Checks how the activity table of a timeline selection finds, orders and links its rows. Most
 * tests build a table with Selection, sort it in place with SortSelection and compare the
 * resulting name order through Names. The first test exercises CompareNatural by itself, and the
 * last two cover row lookup and the flow set of a single row. Where rows tie, the tests sort the
 * tied names first, so that they do not depend on the order of equal rows.
 */
#include "viewer/state/NaturalOrder.h"
#include "viewer/state/TimelineSelectionState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kesh::test {
namespace {

using SortOrder = TimelineSelectionState::SortOrder;

// Totals for one activity; the averages that the sort uses come from dividing wall and self by
// occurrences.
struct Row {
    char const* name;
    int64_t wall;
    int64_t self;
    uint64_t occurrences;
};

// Rows keep the order given here until a sort. Names must differ, since a repeated name would find
// the earlier row and overwrite its totals.
TimelineSelectionState Selection(std::vector<Row> const& rows) {
    TimelineSelectionState selection;
    for (Row const& row : rows) {
        TimelineSelectionState::Activity& activity = selection.FindOrCreateActivity(row.name);
        activity.totalWallTime = row.wall;
        activity.totalSelfTime = row.self;
        activity.occurrences = row.occurrences;
    }
    return selection;
}

std::vector<std::string> Names(TimelineSelectionState const& selection) {
    std::vector<std::string> names;
    for (TimelineSelectionState::Activity const& activity : selection.activities)
        names.push_back(activity.name);
    return names;
}

TEST(TimelineSelectionStateTest, NaturalOrderComparesNumbersByValueAndIgnoresCase) {
    struct Case {
        char const* a;
        char const* b;
        int expected;
    };
    // The expected value is the exact result, not just its sign. In "a9b" against "a10a" the
    // numbers 9 and 10 decide before the later letters are reached, and "x02" equals "x2" because
    // leading zeros do not change a value.
    Case const cases[] = {
        {"x2", "x10", -1},
        {"x10", "x2", 1},
        {"X2", "x10", -1},
        {"frame", "FRAME", 0},
        {"Frame", "frame2", -1},
        {"a9b", "a10a", -1},
        {"x02", "x2", 0},
        {"file_b", "fileA", -1},  // other characters before letters and digits
        {"a1", "ab", -1},         // digits before letters
        {"a  b", "a b", 0},       // a run of white space is one space
        {"", "a", -1},
        {"", "", 0},
        {"x99999999999999999999999", "x100000000000000000000000", -1},  // beyond 64 bits
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},  // "été" and "ÉTÉ"
        {"\xC3\xA9t\xC3\xA9", "zebra", 1},
        {"\xFF\xFE", "\xFF", 1},  // bytes that are no UTF-8
        {"\xE2\x82", "a", 1},     // a sequence cut short
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
        EXPECT_EQ(CompareNatural(c.a, c.b), c.expected);
        // Swapping the arguments must flip the sign and keep 0 as 0; a sort needs this symmetry to
        // give a consistent order.
        EXPECT_EQ(CompareNatural(c.b, c.a), -c.expected);
    }
}

TEST(TimelineSelectionStateTest, SortsSixWays) {
    std::vector<Row> const rows = {
        {"draw10", 100, 10, 10},  // averages 10 and 1
        {"Draw2", 300, 60, 3},    // 100 and 20
        {"idle", 200, 200, 1},    // 200 and 200
        {"draw1", 50, 40, 25},    // 2 and 1
    };
    struct Case {
        SortOrder order;
        bool forwards;
        std::vector<std::string> expected;
    };
    // Forwards means A to Z for names but largest first for numbers: wall totals 300, 200, 100, 50
    // give Draw2, idle, draw10, draw1. The expected list of the last case is not compared
    // directly, because two of its rows tie.
    Case const cases[] = {
        {SortOrder::Name, true, {"draw1", "Draw2", "draw10", "idle"}},
        {SortOrder::Name, false, {"idle", "draw10", "Draw2", "draw1"}},
        {SortOrder::TotalWallTime, true, {"Draw2", "idle", "draw10", "draw1"}},
        {SortOrder::TotalWallTime, false, {"draw1", "draw10", "idle", "Draw2"}},
        {SortOrder::TotalSelfTime, true, {"idle", "Draw2", "draw1", "draw10"}},
        {SortOrder::Occurrences, true, {"draw1", "draw10", "Draw2", "idle"}},
        {SortOrder::Occurrences, false, {"idle", "Draw2", "draw10", "draw1"}},
        {SortOrder::AverageWallTime, true, {"idle", "Draw2", "draw10", "draw1"}},
        {SortOrder::AverageSelfTime, false, {"draw10", "draw1", "Draw2", "idle"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(c.order) << (c.forwards ? " forwards" : " backwards"));
        TimelineSelectionState selection = Selection(rows);
        selection.SortSelection(c.order, c.forwards);
        if (c.order == SortOrder::AverageSelfTime) {
            // draw10 and draw1 both average 1: either may come first.
            std::vector<std::string> names = Names(selection);
            // The self average of draw1 is 40 / 25 = 1.6, truncated to 1, the same as 10 / 10 for
            // draw10. Sorting these two names by bytes puts "draw1" first whichever way the tie
            // fell.
            std::sort(names.begin(), names.begin() + 2);
            EXPECT_EQ(names, (std::vector<std::string>{"draw1", "draw10", "Draw2", "idle"}));
        } else {
            EXPECT_EQ(Names(selection), c.expected);
        }
    }
}

TEST(TimelineSelectionStateTest, AveragesAreTruncatedFloatQuotients) {
    // 10 / 3 sorts as 3, equal to an exact 3; 7 / 2 sorts as 3 as well.
    TimelineSelectionState selection = Selection({{"a", 10, 10, 3}, {"b", 4, 4, 1}, {"c", 3, 3, 1}, {"d", 7, 7, 2}});
    // The averages are 3, 4, 3 and 3 for a, b, c and d, so b alone has a fixed place.
    selection.SortSelection(SortOrder::AverageWallTime, true);
    std::vector<std::string> names = Names(selection);
    EXPECT_EQ(names.front(), "b");
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "d"}));

    // A row without occurrences, and a total near the 64-bit limit, sort without fault.
    selection = Selection({{"none", 10, 10, 0}, {"huge", INT64_MAX, INT64_MIN, 1}, {"one", 1, 1, 1}});
    // INT64_MAX has no exact floating-point value and rounds up to 2^63, one past the 64-bit
    // range, yet its row must still come first. The row with zero occurrences must rank below an
    // average of 1.
    selection.SortSelection(SortOrder::AverageWallTime, true);
    EXPECT_EQ(Names(selection), (std::vector<std::string>{"huge", "one", "none"}));
    // With INT64_MIN as its self total, "huge" moves to the end, which places the row without
    // occurrences between 1 and the lowest value.
    selection.SortSelection(SortOrder::AverageSelfTime, true);
    EXPECT_EQ(Names(selection), (std::vector<std::string>{"one", "none", "huge"}));
}

TEST(TimelineSelectionStateTest, OrdersOutsideTheSixAndEmptyTablesChangeNothing) {
    TimelineSelectionState selection = Selection({{"b", 1, 1, 1}, {"a", 2, 2, 2}});
    // The values 6 and -1 lie just past either end of the six orders. A forwards sort by name,
    // total or occurrences would put "a" first, so "b" staying in front shows that nothing moved.
    selection.SortSelection(static_cast<SortOrder>(6), true);
    selection.SortSelection(static_cast<SortOrder>(-1), false);
    EXPECT_EQ(Names(selection), (std::vector<std::string>{"b", "a"}));
    TimelineSelectionState empty;
    empty.SortSelection(SortOrder::Name, true);
    EXPECT_TRUE(empty.activities.empty());
}

// All numbers are equal, so names alone decide. One order can be the exact reverse of the other
// because no two of these names compare equal, even with case ignored.
TEST(TimelineSelectionStateTest, NonAsciiNamesSortConsistentlyBothWays) {
    std::vector<Row> const rows = {{"\xC3\xA9t\xC3\xA9", 1, 1, 1},  {"Zone", 1, 1, 1}, {"\xCE\xB1lpha", 1, 1, 1},
                                   {"etage", 1, 1, 1}, {"\xD0\xB4\xD0\xB0", 1, 1, 1}, {"\xC3\x89tage9", 1, 1, 1},
                                   {"_x", 1, 1, 1},    {"9", 1, 1, 1}};
    TimelineSelectionState forwards = Selection(rows);
    forwards.SortSelection(SortOrder::Name, true);
    TimelineSelectionState backwards = Selection(rows);
    backwards.SortSelection(SortOrder::Name, false);
    std::vector<std::string> reversed = Names(backwards);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(Names(forwards), reversed);
    // The underscore comes before digits, and digits before letters of any script.
    EXPECT_EQ(Names(forwards).front(), "_x");
    EXPECT_EQ(Names(forwards)[1], "9");
}

TEST(TimelineSelectionStateTest, RowsAreFoundByTheirExactBytes) {
    TimelineSelectionState selection;
    TimelineSelectionState::Activity& first = selection.FindOrCreateActivity("Update");
    first.occurrences = 4;
    // The same address shows that a second lookup returns the existing row instead of adding one.
    EXPECT_EQ(&selection.FindOrCreateActivity("Update"), &selection.activities[0]);
    // Case matters for lookup, unlike for sorting: "update" gets a fresh row with zero
    // occurrences.
    EXPECT_EQ(selection.FindOrCreateActivity("update").occurrences, 0u);
    // The view is 8 bytes long with a zero byte in the middle; a lookup that stopped there would
    // find "Update" instead.
    EXPECT_EQ(selection.FindOrCreateActivity(std::string_view("Update\0x", 8)).name.size(), 8u);
    EXPECT_EQ(selection.FindOrCreateActivity("").name, "");
    // Four rows: "Update", "update", the name with the zero byte, and the empty name.
    EXPECT_EQ(selection.activities.size(), 4u);
    EXPECT_EQ(selection.activities[0].occurrences, 4u);
}

TEST(TimelineSelectionStateTest, FlowSetsStayOrderedWithoutDuplicates) {
    TimelineSelectionState::Activity row;
    FlowID const global{0, INT64_MAX, 3};
    FlowID const second{0, 1'000'000'000, 3};
    FlowID const later{1'000'000'000, 2'000'000'000, 0};
    // The latest flow goes in first, so the sorted result below comes from AddFlow and not from
    // the order of the calls.
    EXPECT_TRUE(row.AddFlow(later));
    EXPECT_TRUE(row.AddFlow(global));
    EXPECT_TRUE(row.AddFlow(second));
    // A flow already in the set is refused with false and the size stays 3.
    EXPECT_FALSE(row.AddFlow(global));
    ASSERT_EQ(row.flows.size(), 3u);
    // The same row number in "Global/" and in the first second names two flows.
    EXPECT_TRUE(std::is_sorted(row.flows.begin(), row.flows.end()));
    EXPECT_TRUE(row.HasFlow(second) && row.HasFlow(global) && row.HasFlow(later));
    // It differs from `second` in the last field alone, so every field counts in the comparison.
    EXPECT_FALSE(row.HasFlow(FlowID{0, 1'000'000'000, 4}));
}

}  // namespace
}  // namespace kesh::test
