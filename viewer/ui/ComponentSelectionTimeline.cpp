/*
 * Shows the activities of the timeline selection as a sortable table with time bars. StateChanged
 * compares the state's selection object with the one last shown and, when they differ, builds a
 * Model from it. The Model sorts its own copy of the rows and fixes the time unit and column
 * maxima once, and the table then calls back into it for row counts, painting and sorting. The
 * table holds only a raw pointer to the Model, so it must be pointed elsewhere before a Model is
 * destroyed.
 */
#include "viewer/ui/ComponentSelectionTimeline.h"

#include "viewer/ui/SelectionTableStyle.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kesh {
namespace {

using SortOrder = TimelineSelectionState::SortOrder;
using Activity = TimelineSelectionState::Activity;

// These ids start at 1 because JUCE uses 0 for "no column". Their order must match kOrders in
// sortOrderChanged; the order on screen is set separately by the addColumn calls in the
// constructor.
enum Column : int {
    Name = 1,
    TotalWall = 2,
    AverageWall = 3,
    TotalSelf = 4,
    AverageSelf = 5,
    Occurrences = 6,
};

enum class Unit : int { Seconds = 0, Milliseconds = 1, Microseconds = 2 };

juce::Colour Layer(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}

// A total over the occurrences, in single precision, truncated to whole nanoseconds; 0 for
// a row without occurrences.
int64_t Average(int64_t total, uint64_t occurrences) {
    // A row without occurrences would otherwise divide by zero, and the infinite or NaN result has
    // no defined conversion to an integer.
    if (occurrences == 0)
        return 0;
    // A total of 10 over 3 occurrences gives 3. Above 2^24 (16,777,216) a float can't hold every
    // integer, so long totals are rounded before the division.
    return static_cast<int64_t>(static_cast<float>(total) / static_cast<float>(occurrences));
}

}  // namespace

// A copy of the selection's rows, sorted as the header asks, with the unit and the number
// of decimals of every time text and the largest value of each time column, chosen once.
class ComponentSelectionTimeline::Model : public juce::TableListBoxModel {
public:
    // One pass finds the bar maxima and the largest average self time. That last one has its own
    // variable starting at the lowest value, since the maxima start at 1 and would hide a largest
    // average of 0.
    explicit Model(TimelineSelectionState const& shown) : selection(shown) {
        int64_t largestAverageSelf = std::numeric_limits<int64_t>::min();
        for (Activity const& row : selection.activities) {
            int64_t const averageWall = Average(row.totalWallTime, row.occurrences);
            int64_t const averageSelf = Average(row.totalSelfTime, row.occurrences);
            maxTotalWall = std::max(maxTotalWall, row.totalWallTime);
            maxAverageWall = std::max(maxAverageWall, averageWall);
            maxTotalSelf = std::max(maxTotalSelf, row.totalSelfTime);
            maxAverageSelf = std::max(maxAverageSelf, averageSelf);
            largestAverageSelf = std::max(largestAverageSelf, averageSelf);
        }
        // The average self time alone picks the unit for all four time columns, so values can be
        // compared across them. 99,999 ns still reads in microseconds, 100,000 ns becomes 0.1 mS
        // and 100,000,000 ns becomes 0.1 S.
        unit = largestAverageSelf < 100'000        ? Unit::Microseconds
               : largestAverageSelf < 100'000'000 ? Unit::Milliseconds
                                                   : Unit::Seconds;
        // Two decimals where the largest value has a single digit before the point.
        juce::String const largest = TimeText(largestAverageSelf);
        // TimeText has just run with the chosen unit and the initial single decimal, so both must
        // be set before this. 5,000 ns gives "5.0 uS", with the point at index 1, and switches to
        // "5.00 uS"; 42,000 ns stays "42.0 uS".
        if (largest.indexOfChar('.') == 1)
            decimals = 2;
    }

    int getNumRows() override { return static_cast<int>(selection.activities.size()); }

    void paintRowBackground(juce::Graphics& g, int row, int width, int height, bool selected) override {
        PaintSelectionRowBackground(g, row, width, height, selected);
    }

    void paintCell(juce::Graphics& g, int row, int columnId, int width, int height, bool) override {
        // JUCE can ask for rows past the end of the list, so the row is checked before it is used
        // as an index.
        if (row < 0 || row >= getNumRows())
            return;
        Activity const& activity = selection.activities[static_cast<size_t>(row)];
        switch (columnId) {
        case Name:
            g.setColour(juce::Colours::white);
            g.drawText(CellText(row, Name), 4, 2, width - 8, height - 4, juce::Justification::centredLeft, true);
            break;
        case TotalWall:
            DrawTime(g, activity.totalWallTime, maxTotalWall, width, height);
            break;
        case AverageWall:
            DrawTime(g, Average(activity.totalWallTime, activity.occurrences), maxAverageWall, width, height);
            break;
        case TotalSelf:
            DrawTime(g, activity.totalSelfTime, maxTotalSelf, width, height);
            break;
        case AverageSelf:
            DrawTime(g, Average(activity.totalSelfTime, activity.occurrences), maxAverageSelf, width, height);
            break;
        case Occurrences:
            g.setColour(juce::Colours::white);
            g.drawText(CellText(row, Occurrences), 4, 2, width - 8, height - 2,
                       juce::Justification::centredLeft, true);
            break;
        default:
            break;
        }
    }

    // The text a cell shows; empty outside the table.
    juce::String CellText(int row, int columnId) const {
        if (row < 0 || row >= static_cast<int>(selection.activities.size()))
            return {};
        Activity const& activity = selection.activities[static_cast<size_t>(row)];
        switch (columnId) {
        case Name:
            // The explicit length means the name needs no terminating zero.
            return juce::String::fromUTF8(activity.name.data(), static_cast<int>(activity.name.size()));
        case TotalWall:
            return TimeText(activity.totalWallTime);
        case AverageWall:
            return TimeText(Average(activity.totalWallTime, activity.occurrences));
        case TotalSelf:
            return TimeText(activity.totalSelfTime);
        case AverageSelf:
            return TimeText(Average(activity.totalSelfTime, activity.occurrences));
        case Occurrences:
            return juce::String(activity.occurrences);
        default:
            return {};
        }
    }

    // Called by the table when the user changes the sort, and directly by StateChanged for a new
    // model. Only the model's copy is reordered; the shared selection keeps its order.
    void sortOrderChanged(int columnId, bool forwards) override {
        static constexpr SortOrder kOrders[] = {SortOrder::Name,          SortOrder::TotalWallTime,
                                                SortOrder::AverageWallTime, SortOrder::TotalSelfTime,
                                                SortOrder::AverageSelfTime, SortOrder::Occurrences};
        if (columnId < Name || columnId > Occurrences)
            return;
        // Ids start at 1 and the array at 0: AverageWall is 3 and takes kOrders[2]. The range
        // check above also drops id 0, which stands for no sort column.
        selection.SortSelection(kOrders[columnId - 1], forwards);
    }

    // "42.0 uS": the time in the model's unit and decimals.
    juce::String TimeText(int64_t nanos) const {
        float const value = static_cast<float>(nanos);
        switch (unit) {
        case Unit::Microseconds:
            return juce::String(static_cast<double>(value * 0.001f), decimals) + " uS";
        case Unit::Milliseconds:
            return juce::String(static_cast<double>(value * 1e-6f), decimals) + " mS";
        case Unit::Seconds:
            break;
        }
        return juce::String(static_cast<double>(value * 1e-9f), decimals) + " S";
    }

private:
    // The bar's length is the value's share of its column's maximum: 30 of 120 in a cell 200 wide
    // fills 50 pixels. The text is drawn last so that it stays readable over the bar.
    void DrawTime(juce::Graphics& g, int64_t value, int64_t max, int width, int height) const {
        float const fraction = static_cast<float>(value) / static_cast<float>(max);
        int const barWidth = static_cast<int>(std::floor(static_cast<float>(width) * fraction));
        if (barWidth > 0) {
            g.setColour(Layer(7));
            g.fillRect(0, 0, barWidth, height - 1);
        }
        g.setColour(juce::Colours::white);
        g.drawText(TimeText(value), 4, 2, width - 8, height - 2, juce::Justification::centredRight, true);
    }

    TimelineSelectionState selection;
    Unit unit = Unit::Microseconds;
    int decimals = 1;
    // The maxima start at 1, not 0, so a column holding only zeros doesn't make DrawTime divide by
    // zero.
    int64_t maxTotalWall = 1;
    int64_t maxAverageWall = 1;
    int64_t maxTotalSelf = 1;
    int64_t maxAverageSelf = 1;
};

juce::String ComponentSelectionTimeline::GetCellText(int row, int columnId) const {
    return model != nullptr ? model->CellText(row, columnId) : juce::String();
}

// Starting from a fresh empty object, which no state shares, makes the first selection in the
// timeline view count as new.
ComponentSelectionTimeline::ComponentSelectionTimeline()
    : shownSelection(std::make_shared<TimelineSelectionState>()) {
    juce::TableHeaderComponent& header = table.getHeader();
    // The numbers are the initial width, the minimum width and -1 for no maximum.
    header.addColumn("Name", Name, 400, 30, -1);
    header.addColumn("Total Self Time", TotalSelf, 125, 30, -1);
    header.addColumn("Average Self Time", AverageSelf, 150, 30, -1);
    header.addColumn("Occurrences", Occurrences, 120, 30, -1);
    header.addColumn("Total Wall Time", TotalWall, 140, 30, -1);
    header.addColumn("Average Wall Time", AverageWall, 160, 30, -1);
    StyleSelectionTable(table);
    addAndMakeVisible(table);
    setOpaque(true);
}

// Members are destroyed in reverse order, the model before the table, so the table must let go of
// the model first.
ComponentSelectionTimeline::~ComponentSelectionTimeline() {
    RemoveModel();
}

// Detaching comes before the reset; the other way round the table would briefly hold a dangling
// pointer.
void ComponentSelectionTimeline::RemoveModel() {
    table.setModel(nullptr);
    model.reset();
}

// Leaving the timeline view also forgets the shown selection, so returning to it with the same
// object builds the table again.
void ComponentSelectionTimeline::StateChanged(AppState const& state) {
    if (state.session->activeView != ActiveView::Timeline) {
        RemoveModel();
        shownSelection = std::make_shared<TimelineSelectionState>();
        return;
    }
    // This compares the pointers, not the rows: a selection changed in place would go unnoticed,
    // so a new one has to arrive as a new object.
    if (state.timelineSelection == shownSelection)
        return;
    shownSelection = state.timelineSelection;
    if (shownSelection->activities.empty()) {
        RemoveModel();
    } else {
        auto newModel = std::make_unique<Model>(*shownSelection);
        // The table switches to the new model while the old one is still alive; the assignment
        // below then destroys the old one.
        table.setModel(newModel.get());
        model = std::move(newModel);
        juce::TableHeaderComponent const& header = table.getHeader();
        // The new model holds the rows in the state's order, while the header keeps its sort from
        // before. The header reports only changes, so its current sort is applied by hand.
        if (int const sorted = header.getSortColumnId(); sorted != 0)
            model->sortOrderChanged(sorted, header.isSortedForwards());
    }
    table.repaint();
}

// The fresh object differs from whatever the state holds, which is what lets the same selection
// show again.
void ComponentSelectionTimeline::ResetUI() {
    RemoveModel();
    shownSelection = std::make_shared<TimelineSelectionState>();
}

void ComponentSelectionTimeline::resized() {
    // One pixel stays free at the top and one at the right for the lines drawn in paint: a 400 by
    // 200 panel gives a 399 by 199 table.
    table.setBounds(0, 1, std::max(getWidth() - 1, 0), std::max(getHeight() - 1, 0));
}

void ComponentSelectionTimeline::paint(juce::Graphics& g) {
    // The component is opaque, so JUCE paints nothing behind it and the whole area has to be
    // filled here.
    g.fillAll(Layer(2));
    g.setColour(Layer(6));
    if (getWidth() > 0)
        g.fillRect(0, 0, getWidth(), 1);
    if (getHeight() >= 1)
        g.fillRect(getWidth() - 1, 0, 1, getHeight());
}

}  // namespace kesh
