/*
 * Shows a hot path selection as two tables side by side, the stack on the left and the children on
 * the right. StateChanged takes the selection from the application state and builds a model for
 * each table from it; the tables then ask these models for row counts and cell drawing. The tables
 * hold plain pointers to models owned by the component, so a model must be detached or replaced in
 * its table before it is destroyed. shownSelection remembers what is on display and lets unchanged
 * states return early.
 */
#include "viewer/ui/ComponentSelectionHotPath.h"

#include "viewer/ui/SelectionTableStyle.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"

#include <algorithm>
#include <cmath>

namespace kesh {
namespace {

constexpr int kTitleHeight = 28;
// Visible, resizable and draggable: the columns don't sort.
constexpr int kColumnFlags = juce::TableHeaderComponent::visible | juce::TableHeaderComponent::resizable |
                             juce::TableHeaderComponent::draggable;

// The IDs start at 1 because JUCE doesn't allow 0 as a column ID. They are distinct across both
// tables, and each model answers an ID of the other table with empty text.
enum Column : int {
    StackName = 1,
    OfTotal = 2,
    ByChildren = 3,
    BySelf = 4,
    ChildName = 5,
    OfParent = 6,
};

juce::Colour Layer(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}

// A share as drawn: a time of 0 somewhere in the tree gives no share rather than a NaN.
float Share(float value) {
    // Catches 0/0, which is NaN, as well as a division of a positive time by 0, which is infinite.
    // Finite values pass unchanged and are not limited to 0 to 1.
    return std::isfinite(value) ? value : 0.0f;
}

// Two decimals after scaling: a share of 0.25 reads "25.00%".
juce::String PercentText(float share) {
    return juce::String(static_cast<double>(share) * 100.0, 2) + "%";
}

juce::String NameText(HotPathSelectionEntry const& entry) {
    // The length is given in bytes, as fromUTF8 expects, not in characters.
    return juce::String::fromUTF8(entry.name.GetCString(), static_cast<int>(entry.name.GetNumBytes()));
}

void DrawName(juce::Graphics& g, juce::String const& name, int width, int height) {
    g.setColour(juce::Colours::white);
    g.drawText(name, 4, 2, width - 8, height - 4, juce::Justification::centredLeft, true);
}

// A bar of the share's part of the width, from the left edge or anchored at the right one,
// and the share's text over it.
void DrawShare(juce::Graphics& g, float share, juce::Colour barColour, bool fromRight, int width, int height) {
    // Rounded down to whole pixels: in a cell 100 wide, 0.25 gives 25 pixels, starting at x 75
    // when anchored right, and 0.005 gives no bar at all. The text is drawn in either case.
    int const barWidth = static_cast<int>(std::floor(share * static_cast<float>(width)));
    if (barWidth > 0) {
        g.setColour(barColour);
        g.fillRect(fromRight ? width - barWidth : 0, 0, barWidth, height - 1);
    }
    g.setColour(juce::Colours::white);
    g.drawText(PercentText(share), 4, 2, width - 8, height - 2, juce::Justification::centredRight, true);
}

// Both models copy the selection they show.
class SelectionModelBase : public juce::TableListBoxModel {
public:
    explicit SelectionModelBase(HotPathSelectionState const& shown) : selection(shown) {}

    void paintRowBackground(juce::Graphics& g, int row, int width, int height, bool selected) override {
        PaintSelectionRowBackground(g, row, width, height, selected);
    }

    // The text a cell shows; empty outside the table.
    virtual juce::String CellText(int row, int columnId) const = 0;

protected:
    HotPathSelectionState selection;
};

}  // namespace

class ComponentSelectionHotPath::StackModel : public SelectionModelBase {
public:
    using SelectionModelBase::SelectionModelBase;

    int getNumRows() override { return static_cast<int>(selection.stack.size()); }

    juce::String CellText(int row, int columnId) const override {
        // Negative rows must be caught before the cast to size_t, which would turn -1 into a huge
        // index.
        if (row < 0 || row >= static_cast<int>(selection.stack.size()))
            return {};
        HotPathSelectionEntry const& entry = selection.stack[static_cast<size_t>(row)];
        float const inChildren = Share(entry.fractionInChildren);
        switch (columnId) {
        case StackName:
            return NameText(entry);
        case OfTotal:
            return PercentText(Share(entry.fractionOfRoot));
        case ByChildren:
            return PercentText(inChildren);
        case BySelf:
            // The two shares add up to 1, so 0.75 in children shows as "75.00%" and "25.00%" by
            // self. A share that was not finite has become 0, and the entry then reads as 100%
            // self.
            return PercentText(1.0f - inChildren);
        default:
            return {};
        }
    }

    void paintCell(juce::Graphics& g, int row, int columnId, int width, int height, bool) override {
        if (row < 0 || row >= getNumRows())
            return;
        HotPathSelectionEntry const& entry = selection.stack[static_cast<size_t>(row)];
        float const inChildren = Share(entry.fractionInChildren);
        switch (columnId) {
        case StackName:
            DrawName(g, NameText(entry), width, height);
            break;
        case OfTotal:
            DrawShare(g, Share(entry.fractionOfRoot), Layer(7), false, width, height);
            break;
        case ByChildren:
            // This bar is anchored right and the By Self bar left, so in the default column order
            // they meet at the shared border. With 0.75 and columns 100 wide, this one covers x 25
            // to 100 and its neighbour 0 to 25. The tint strengthens with the share, green here
            // and red for self.
            DrawShare(g, inChildren,
                      Layer(7).overlaidWith(juce::Colours::darkgreen.darker(0.4f).withAlpha(inChildren)), true,
                      width, height);
            break;
        case BySelf:
            DrawShare(g, 1.0f - inChildren, Layer(7).overlaidWith(juce::Colours::red.withAlpha(1.0f - inChildren)),
                      false, width, height);
            break;
        default:
            break;
        }
    }
};

class ComponentSelectionHotPath::ChildrenModel : public SelectionModelBase {
public:
    using SelectionModelBase::SelectionModelBase;

    int getNumRows() override { return static_cast<int>(selection.children.size()); }

    juce::String CellText(int row, int columnId) const override {
        if (row < 0 || row >= static_cast<int>(selection.children.size()))
            return {};
        HotPathSelectionEntry const& entry = selection.children[static_cast<size_t>(row)];
        switch (columnId) {
        case ChildName:
            return NameText(entry);
        case OfParent:
            return PercentText(ShareOfParent(entry));
        default:
            return {};
        }
    }

    void paintCell(juce::Graphics& g, int row, int columnId, int width, int height, bool) override {
        if (row < 0 || row >= getNumRows())
            return;
        HotPathSelectionEntry const& entry = selection.children[static_cast<size_t>(row)];
        switch (columnId) {
        case ChildName:
            DrawName(g, NameText(entry), width, height);
            break;
        case OfParent:
            DrawShare(g, ShareOfParent(entry), Layer(7), false, width, height);
            break;
        default:
            break;
        }
    }

private:
    // The share of the picked node's time; a node without time gives its children none.
    float ShareOfParent(HotPathSelectionEntry const& entry) const {
        // Both fractions are relative to the root, so dividing them gives the share of the parent:
        // 0.1 under a front entry of 0.5 yields 0.2, shown as "20.00%". An empty stack counts as a
        // parent without time.
        float const parent = selection.stack.empty() ? 0.0f : Share(selection.stack.front().fractionOfRoot);
        return parent > 0.0f ? Share(entry.fractionOfRoot / parent) : 0.0f;
    }
};

juce::String ComponentSelectionHotPath::GetStackCellText(int row, int columnId) const {
    // There are no models before the first selection arrives or after RemoveModels, and the text
    // is then empty.
    return stackModel != nullptr ? stackModel->CellText(row, columnId) : juce::String();
}

juce::String ComponentSelectionHotPath::GetChildrenCellText(int row, int columnId) const {
    return childrenModel != nullptr ? childrenModel->CellText(row, columnId) : juce::String();
}

ComponentSelectionHotPath::ComponentSelectionHotPath()
    : shownSelection(std::make_shared<HotPathSelectionState>()) {
    juce::TableHeaderComponent& stackHeader = stackTable.getHeader();
    // 600 is only the starting width, which the first layout replaces; 30 is the minimum and -1
    // means no maximum. The percentage columns keep their 100, which resized counts on.
    stackHeader.addColumn("Name", StackName, 600, 30, -1, kColumnFlags);
    stackHeader.addColumn("% Of Total", OfTotal, 100, 30, -1, kColumnFlags);
    stackHeader.addColumn("% By Children", ByChildren, 100, 30, -1, kColumnFlags);
    stackHeader.addColumn("% By Self", BySelf, 100, 30, -1, kColumnFlags);
    juce::TableHeaderComponent& childrenHeader = childrenTable.getHeader();
    childrenHeader.addColumn("Name", ChildName, 600, 30, -1, kColumnFlags);
    childrenHeader.addColumn("% Of Parent", OfParent, 100, 30, -1, kColumnFlags);
    for (juce::TableListBox* table : {&stackTable, &childrenTable}) {
        StyleSelectionTable(*table);
        addAndMakeVisible(*table);
    }
    // JUCE doesn't paint what lies behind an opaque component, so paint has to cover the whole
    // area, which it does first with fillAll.
    setOpaque(true);
}

ComponentSelectionHotPath::~ComponentSelectionHotPath() {
    RemoveModels();
}

void ComponentSelectionHotPath::RemoveModels() {
    // Both tables let go of their models before these are deleted; the other way round they would
    // be left with dangling pointers.
    stackTable.setModel(nullptr);
    childrenTable.setModel(nullptr);
    stackModel.reset();
    childrenModel.reset();
}

void ComponentSelectionHotPath::StateChanged(AppState const& state) {
    // Besides clearing the tables, this replaces shownSelection with a fresh object. When the user
    // comes back to the hot path view, even the same selection then compares as different and is
    // shown again.
    if (state.session->activeView != ActiveView::HotPath) {
        RemoveModels();
        shownSelection = std::make_shared<HotPathSelectionState>();
        return;
    }
    // Compares addresses, not contents. A changed selection must arrive as a new object, since one
    // altered in place would go unnoticed. It must not be null either, as it is dereferenced
    // below.
    if (state.hotPathSelection == shownSelection)
        return;
    shownSelection = state.hotPathSelection;
    if (shownSelection->stack.empty() && shownSelection->children.empty()) {
        RemoveModels();
    } else {
        // The new models stay in locals until the tables point to them. The assignments further
        // down then delete the old models, which by that time are no longer in use.
        auto newStack = std::make_unique<StackModel>(*shownSelection);
        auto newChildren = std::make_unique<ChildrenModel>(*shownSelection);
        stackTable.setModel(newStack.get());
        childrenTable.setModel(newChildren.get());
        stackModel = std::move(newStack);
        childrenModel = std::move(newChildren);
        // Selected rows are kept by index and would otherwise mark unrelated entries of the new
        // selection.
        stackTable.deselectAllRows();
        childrenTable.deselectAllRows();
    }
    stackTable.repaint();
    childrenTable.repaint();
}

void ComponentSelectionHotPath::ResetUI() {
    RemoveModels();
    // As when leaving the view, a fresh object makes the next StateChanged fill the tables again,
    // even from the selection shown before.
    shownSelection = std::make_shared<HotPathSelectionState>();
}

void ComponentSelectionHotPath::resized() {
    int const h = std::max(getHeight() - 1, 0);
    int const w = std::max(getWidth() - 1, 0);
    int const t = std::min(h, kTitleHeight);
    // Gives the left side half the width plus 100. At 1001 by 501, w is 1000 and d 600: the stack
    // table spans x 1 to 599 and the children table 602 to 1000, leaving the last column for the
    // border. For w of 200 or less, d equals w and the children table has no width.
    int const d = std::min(w, (w - 400) / 2 + 300);
    stackTable.setBounds(1, 1 + t, std::max(d - 2, 0), h - t);
    int const g = std::min(w - d, 2);
    childrenTable.setBounds(d + g, 1 + t, w - d - g, h - t);
    // Done once, so that widths the user drags later survive a resize. The Name columns take what
    // the scroll bar and the columns of 100 leave: at table widths of 598 and 398 with a scroll
    // bar of 8, both become 290 wide.
    if (firstLayout) {
        firstLayout = false;
        int const scrollBar = getLookAndFeel().getDefaultScrollbarWidth();
        stackTable.getHeader().setColumnWidth(StackName, stackTable.getWidth() - scrollBar - 300);
        childrenTable.getHeader().setColumnWidth(ChildName, childrenTable.getWidth() - scrollBar - 100);
    }
}

void ComponentSelectionHotPath::paint(juce::Graphics& g) {
    int const width = getWidth();
    int const height = getHeight();
    g.fillAll(Layer(2));
    g.setColour(Layer(6));
    if (width > 0)
        g.fillRect(0, 0, width, 1);
    if (height > 0) {
        g.fillRect(width - 1, 0, 1, height);
        // The divider falls in the gap between the tables: with a stack table 598 wide it is drawn
        // at x 600, between 599 and 602.
        g.fillRect(stackTable.getWidth() + 2, 0, 1, height);
    }
    g.setColour(Layer(7));
    // The title strips take their x and width from the tables, so they follow the last layout.
    // They fill y 1 to 29, where resized lets the tables begin.
    for (juce::TableListBox const* table : {&stackTable, &childrenTable})
        g.fillRect(table->getX(), 1, table->getWidth(), kTitleHeight);
    g.setColour(juce::Colour(UITheme::Instance().primaryColor));
    g.drawText(juce::translate("Stack"), stackTable.getX(), 1, stackTable.getWidth(), kTitleHeight,
               juce::Justification::centred, true);
    g.drawText(juce::translate("Children"), childrenTable.getX(), 1, childrenTable.getWidth(), kTitleHeight,
               juce::Justification::centred, true);
}

}  // namespace kesh
