/*
 * Fills two list boxes, one of activity channels and one of counters, and turns clicks in them
 * into actions on the event sink. SetCounters and SetActivityChannels hand a list to its model,
 * which copies the entries, resizes its list box to hold every row and has it refresh. From then
 * on the list box calls the model back to paint rows, to supply their push buttons and to describe
 * a drag. The push button and the double click both go through the same add function, a template
 * argument of the model, while a drag only carries IDs as text for the drop target.
 */
#include "viewer/ui/AvailableMetricsList.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/EventSink.h"
#include "viewer/state/MetricActions.h"

#include <algorithm>
#include <utility>

namespace kesh {
namespace {

constexpr int kRowHeight = 22;

juce::Colour Layer(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}

using MakeAddAction = std::unique_ptr<Action> (*)(uint16_t id);

// Given to the channels model as a template argument, so the signature must stay that of
// MakeAddAction.
std::unique_ptr<Action> AddChannel(uint16_t channel) {
    // Metric 0: a new row.
    return std::make_unique<AddActivityChannelMetric>(channel);
}

std::unique_ptr<Action> AddCounter(uint16_t counter) {
    // No minimum height, and a new counters row.
    return std::make_unique<AddCountersMetric>(counter, 0, MetricID());
}

// A row's push button, which adds the row's metric; the model paints the name beside it.
class Row : public juce::Component, public juce::Button::Listener {
public:
    Row(EventSink& eventSink, MakeAddAction makeAddAction) : sink(eventSink), makeAdd(makeAddAction) {
        UITheme& theme = UITheme::Instance();
        button.setEdgeIndent(5);
        button.setColour(juce::DrawableButton::backgroundOnColourId, juce::Colours::transparentBlack);
        button.setImages(theme.FindDrawableColorized("pushMetric", juce::Colour(theme.buttonIdleColor)),
                         theme.FindDrawableColorized("pushMetric", juce::Colour(theme.primaryColor)));
        button.addListener(this);
        addAndMakeVisible(button);
        // The row itself lets clicks through and only its button takes them. Otherwise the row
        // would cover the list box's own handling, and selecting, double-clicking and dragging
        // would stop working.
        setInterceptsMouseClicks(false, true);
    }
    ~Row() override { button.removeListener(this); }

    // A square at the left edge, as wide as the row is high. paintListBoxItem starts the name at
    // that same offset, so the two must change together.
    void resized() override { button.setBounds(0, 0, getHeight(), getHeight()); }
    void buttonClicked(juce::Button*) override { sink.ActionProduced(makeAdd(id)); }

    EventSink& sink;
    MakeAddAction makeAdd;
    // A placeholder until refreshComponentForRow sets the entry's ID, which it does before the
    // list box gets the row.
    uint16_t id = 0xFFFF;
    juce::DrawableButton button{juce::String(), juce::DrawableButton::ImageFitted};
};

}  // namespace

juce::ScaledImage MetricListBox::createSnapshotOfRows(juce::SparseSet<int> const& rows, int& x, int& y) {
    // The part of the list box that its enclosing components leave in view.
    juce::Rectangle<int> shown = getLocalBounds();
    // Goes up to the topmost component, converting each parent's bounds to this component's
    // coordinates, so whatever clips the list on the way narrows the area.
    for (juce::Component* parent = getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
        shown = shown.getIntersection(getLocalArea(parent, parent->getLocalBounds()));
    juce::SparseSet<int> inView;
    for (int i = 0; i < rows.getNumRanges(); ++i) {
        juce::Range<int> const range = rows.getRange(i);
        // Ranges exclude their end, hence the + 1 on the last visible row. With 22-pixel rows and
        // pixels 220 to 439 in view, the visible rows are 10 to 19, so a selection of 5 to 29
        // becomes the range 10 to 20. Where no row lies at the bottom position the answer is -1,
        // the range ends at 0 and nothing is added.
        int const first = std::max(range.getStart(), getRowContainingPosition(0, shown.getY()));
        int const last = std::min(range.getEnd(), getRowContainingPosition(0, shown.getBottom() - 1) + 1);
        if (first < last)
            inView.addRange({first, last});
    }
    return juce::ListBox::createSnapshotOfRows(inView, x, y);
}

// Both models: a copy of the listed entries, rows with a push button and the name painted
// in the entry's colour, the add action on a left double click, and the selected IDs as the
// description of a drag.
template <typename List, MakeAddAction makeAdd>
class MetricsListBoxModel : public juce::ListBoxModel {
public:
    using Entry = typename List::Entry;

    MetricsListBoxModel(EventSink& eventSink, juce::ListBox& box) : sink(eventSink), listBox(&box) {}

    void Set(List const& list, int width) {
        // An equal list returns here, so repeated updates with the same entries cost a comparison
        // and no layout.
        if (entries == list.entries)
            return;
        // The entries are replaced before the box is resized or updated, since both make it ask
        // this model for its rows.
        entries = list.entries;
        // The box is as high as all its rows together, 100 entries giving 2200 pixels at a row
        // height of 22, so the scrolling is left to the enclosing viewport.
        listBox->setSize(width, listBox->getRowHeight() * static_cast<int>(entries.size()));
        listBox->updateContent();
    }

    int getNumRows() override { return static_cast<int>(entries.size()); }

    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override {
        // A list box may ask for rows past the end to fill its area, so the index is checked
        // before it is used.
        if (row < 0 || row >= getNumRows())
            return;
        if (selected)
            g.fillAll(Layer(6));
        Entry const& entry = entries[static_cast<size_t>(row)];
        g.setColour(entry.colour);
        g.setFont(0.7f * static_cast<float>(height));
        g.drawText(entry.name, height, 0, width - height, height, juce::Justification::centredLeft, true);
        // The last row gets no separator line below it.
        if (row + 1 < getNumRows()) {
            g.setColour(Layer(6));
            g.fillRect(0, height - 1, width, 1);
        }
    }

    // The list box passes ownership of the existing component in and takes ownership of the
    // returned one. It must therefore be either returned or deleted here, never dropped.
    juce::Component* refreshComponentForRow(int row, bool, juce::Component* existing) override {
        if (row < 0 || row >= getNumRows()) {
            delete existing;
            return nullptr;
        }
        // A null pointer also casts to null, and deleting null does nothing, so a first request
        // and a component of another type take the same path.
        auto* rowComponent = dynamic_cast<Row*>(existing);
        if (rowComponent == nullptr) {
            delete existing;
            rowComponent = new Row(sink, makeAdd);
        }
        // Set on each refresh, because a reused component may have stood for another entry before.
        rowComponent->id = entries[static_cast<size_t>(row)].id;
        return rowComponent;
    }

    void listBoxItemDoubleClicked(int row, juce::MouseEvent const& event) override {
        if (row < 0 || row >= getNumRows() || !event.mods.isLeftButtonDown())
            return;
        sink.ActionProduced(makeAdd(entries[static_cast<size_t>(row)].id));
    }

    // "3,12,40": the selected rows' IDs, in ascending row order.
    juce::var getDragSourceDescription(juce::SparseSet<int> const& rows) override {
        juce::String description;
        for (int i = 0; i < rows.size(); ++i) {
            int const row = rows[i];
            if (row < 0 || row >= getNumRows())
                continue;
            // The comma depends on the text so far and not on the loop index, so a skipped row
            // leaves no stray comma.
            if (description.isNotEmpty())
                description << ",";
            description << static_cast<int>(entries[static_cast<size_t>(row)].id);
        }
        return description;
    }

private:
    EventSink& sink;
    juce::ListBox* listBox;
    // The model's own copy; a row number is an index into it.
    std::vector<Entry> entries;
};

class AvailableMetricsList::ActivityChannelsListBoxModel : public MetricsListBoxModel<ActivityChannelList, AddChannel> {
    using MetricsListBoxModel::MetricsListBoxModel;
};

class AvailableMetricsList::CountersListBoxModel : public MetricsListBoxModel<CounterList, AddCounter> {
    using MetricsListBoxModel::MetricsListBoxModel;
};

// Each model takes the address of its folder's list box, so each folder must stay declared before
// its model in the class.
AvailableMetricsList::AvailableMetricsList(EventSink& eventSink)
    : sink(eventSink),
      channelsModel(std::make_unique<ActivityChannelsListBoxModel>(sink, channelsFolder.content)),
      countersModel(std::make_unique<CountersListBoxModel>(sink, countersFolder.content)),
      viewport(juce::Colour(UITheme::Instance().secondaryColor)) {
    UITheme const& theme = UITheme::Instance();
    struct FolderSetup {
        ComponentFolder<MetricListBox>& folder;
        char const* title;
        char const* listName;
        juce::ListBoxModel* model;
    };
    for (FolderSetup const& setup : {FolderSetup{channelsFolder, "Activity Channels", DRAG_SOURCE_ACTIVITIES, channelsModel.get()},
                                     FolderSetup{countersFolder, "Counters", DRAG_SOURCE_COUNTERS, countersModel.get()}}) {
        ComponentFolderHeader& header = setup.folder.header;
        header.label.setText(juce::translate(setup.title), juce::dontSendNotification);
        header.backgroundColor = Layer(7);
        // An opaque component promises to cover all its pixels, so the flag follows the theme
        // colour and is off for a translucent one.
        header.setOpaque(header.backgroundColor.isOpaque());
        header.label.setColour(juce::Label::textColourId, juce::Colour(theme.primaryColor));
        header.idleColor = juce::Colour(theme.buttonIdleColor);
        header.hoverColor = juce::Colour(theme.primaryColor);
        juce::ListBox& listBox = setup.folder.content;
        // The name is how drop targets recognise the source of a drag; ComponentCountersArea
        // compares it with DRAG_SOURCE_COUNTERS.
        listBox.setName(setup.listName);
        listBox.setModel(setup.model);
        listBox.setColour(juce::ListBox::backgroundColourId, Layer(4));
        listBox.setMultipleSelectionEnabled(true);
        // Needed before the first Set, which multiplies the row height by the number of entries.
        listBox.setRowHeight(kRowHeight);
    }
    viewport.stack.addAndMakeVisible(channelsFolder);
    viewport.stack.addAndMakeVisible(countersFolder);
    addAndMakeVisible(viewport);
    setOpaque(true);
}

AvailableMetricsList::~AvailableMetricsList() {
    // The list boxes outlive their models: they must not call them once gone.
    channelsFolder.content.setModel(nullptr);
    countersFolder.content.setModel(nullptr);
}

// The width may still be zero before the first layout; resized passes the real one to the folders.
void AvailableMetricsList::SetCounters(CounterList const& list) {
    countersModel->Set(list, getWidth());
}

void AvailableMetricsList::SetActivityChannels(ActivityChannelList const& list) {
    channelsModel->Set(list, getWidth());
}

void AvailableMetricsList::resized() {
    viewport.setBounds(getLocalBounds());
    // Only the width follows the column. Each folder keeps its height, which may exceed the
    // column's because the viewport scrolls.
    for (ComponentFolder<MetricListBox>* folder : {&channelsFolder, &countersFolder})
        folder->setSize(getWidth(), folder->getHeight());
}

void AvailableMetricsList::paint(juce::Graphics& g) {
    g.fillAll(Layer(2));
}

}  // namespace kesh
