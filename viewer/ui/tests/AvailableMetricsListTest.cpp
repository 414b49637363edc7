#include "viewer/ui/AvailableMetricsList.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/MetricActions.h"

#include "tests/support/GuiTest.h"
#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh {
namespace {

// The profiler view's part: the drag container, and the sink the list posts to.
class ListWindow : public juce::Component, public juce::DragAndDropContainer, public test::RecordingEventSink {
public:
    ListWindow() {
        addAndMakeVisible(list);
        setSize(300, 600);
    }
    void resized() override { list.setBounds(getLocalBounds()); }

    AvailableMetricsList list{*this};
};

CounterList Counters(int count) {
    CounterList list;
    for (int i = 0; i < count; ++i)
        list.Insert({static_cast<uint16_t>(10 + i), "Counter " + juce::String(i), juce::Colour(0xFF00FF00)});
    return list;
}

juce::MouseEvent DoubleClick(juce::Component& component, juce::ModifierKeys::Flags button) {
    juce::Time const now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, juce::ModifierKeys(button),
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &component, &component,
                            now, {}, now, 2, false);
}

// Pixels of a row painted by the model that are mostly red (the text of a red entry).
int RedPixels(juce::ListBox& listBox, int row) {
    juce::Image image(juce::Image::ARGB, 200, 22, true);
    {
        juce::Graphics g(image);
        listBox.getModel()->paintListBoxItem(row, g, 200, 22, false);
    }
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y) {
        for (int x = 0; x < image.getWidth(); ++x) {
            juce::Colour const pixel = image.getPixelAt(x, y);
            count += pixel.getRed() > 150 && pixel.getGreen() < 80 ? 1 : 0;
        }
    }
    return count;
}

TEST(AvailableMetricsListTest, FoldersFollowTheirListsAndCollapse) {
    ListWindow window;
    auto& channels = window.list.GetChannelsFolder();
    auto& counters = window.list.GetCountersFolder();
    EXPECT_EQ(channels.content.getName(), "ActivitiesList");
    EXPECT_EQ(counters.content.getName(), "Counters");

    // 1. An empty session: two folders of a header each, with empty list boxes.
    window.list.SetCounters({});
    window.list.SetActivityChannels({});
    EXPECT_EQ(channels.getHeight(), 42);
    EXPECT_EQ(counters.getHeight(), 42);
    EXPECT_EQ(counters.content.getHeight(), 0);
    EXPECT_EQ(counters.getY(), 42);

    // 2. Five counters: 5 rows of 22 points below the header; the rows between them have a
    // line along their bottom, over the list's background.
    window.list.SetCounters(Counters(5));
    EXPECT_EQ(counters.content.getHeight(), 110);
    EXPECT_EQ(counters.getHeight(), 152);
    juce::Image const image = test::Snapshot(window);
    int const right = counters.getWidth() - 3;
    EXPECT_TRUE(test::PixelIs(image, right, 42 + 42 + 10, LayerColour(4)));
    EXPECT_TRUE(test::PixelIs(image, right, 42 + 42 + 21, LayerColour(6)));
    EXPECT_TRUE(test::PixelIs(image, right, 42 + 42 + 4 * 22 + 21, LayerColour(4)));

    // 3. Collapsed, only the header is left; opened again, the rows come back.
    counters.header.collapsed = true;
    counters.header.onToggle();
    EXPECT_EQ(counters.getHeight(), 42);
    EXPECT_FALSE(counters.content.isVisible());
    counters.header.collapsed = false;
    counters.header.onToggle();
    EXPECT_EQ(counters.getHeight(), 152);
}

TEST(AvailableMetricsListTest, AnEqualListLeavesTheListBoxAloneAndAChangedColourUpdatesIt) {
    ListWindow window;
    juce::ListBox& listBox = window.list.GetCountersFolder().content;
    CounterList list = Counters(5);
    window.list.SetCounters(list);

    // A list box the list would size again, were it touched.
    listBox.setSize(listBox.getWidth(), 5);
    window.list.SetCounters(Counters(5));
    EXPECT_EQ(listBox.getHeight(), 5);
    EXPECT_EQ(RedPixels(listBox, 2), 0);

    list.entries[2].colour = juce::Colour(0xFFFF0000);
    window.list.SetCounters(list);
    EXPECT_EQ(listBox.getHeight(), 110);
    EXPECT_GT(RedPixels(listBox, 2), 0);
    EXPECT_EQ(RedPixels(listBox, 1), 0);
}

TEST(AvailableMetricsListTest, PushButtonAndLeftDoubleClickAddTheRowsMetric) {
    ListWindow window;
    ActivityChannelList channels;
    for (uint16_t id : {7, 3, 12})
        channels.Insert({id, "Channel " + juce::String(id), juce::Colour(0xFFFFFFFF)});
    window.list.SetActivityChannels(channels);
    window.list.SetCounters(Counters(2));
    juce::ListBox& channelBox = window.list.GetChannelsFolder().content;
    juce::ListBox& counterBox = window.list.GetCountersFolder().content;

    // 1. The push button of row 1 ("Channel 7"), a left double click on row 2 ("Channel 12"),
    // and a right double click that adds nothing.
    auto* button = dynamic_cast<juce::DrawableButton*>(channelBox.getComponentForRowNumber(1)->getChildComponent(0));
    ASSERT_NE(button, nullptr);
    button->triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return !window.GetActions().empty(); }));
    channelBox.getModel()->listBoxItemDoubleClicked(2, DoubleClick(channelBox, juce::ModifierKeys::leftButtonModifier));
    channelBox.getModel()->listBoxItemDoubleClicked(0, DoubleClick(channelBox, juce::ModifierKeys::rightButtonModifier));
    auto const added = window.ActionsOfType<AddActivityChannelMetric>();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]->channel, 7);
    EXPECT_EQ(added[1]->channel, 12);
    EXPECT_FALSE(added[0]->metricID.IsValid());

    // 2. The counters post a new counters row of no minimum height.
    counterBox.getModel()->listBoxItemDoubleClicked(1, DoubleClick(counterBox, juce::ModifierKeys::leftButtonModifier));
    auto const counters = window.ActionsOfType<AddCountersMetric>();
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0]->counter, 11);
    EXPECT_EQ(counters[0]->heightPt, 0);
    EXPECT_FALSE(counters[0]->metricID.IsValid());
    EXPECT_EQ(window.GetActions().size(), 3u);
}

TEST(AvailableMetricsListTest, DraggedRowsDescribeTheirIDsInRowOrder) {
    ListWindow window;
    ActivityChannelList channels;
    for (uint16_t id : {40, 3, 12, 7, 25})
        channels.Insert({id, "Channel " + juce::String(id), juce::Colour(0xFFFFFFFF)});
    window.list.SetActivityChannels(channels);
    // In natural order: 3, 7, 12, 25, 40.
    juce::ListBox& listBox = window.list.GetChannelsFolder().content;
    listBox.selectRow(4);
    listBox.selectRow(1, false, false);
    listBox.selectRow(2, false, false);
    EXPECT_EQ(listBox.getModel()->getDragSourceDescription(listBox.getSelectedRows()).toString(), "7,12,40");
}

// A drag of thousands of selected rows carries the image of those the column shows, not of
// rows hundreds of thousands of pixels tall.
TEST(AvailableMetricsListTest, DragImageHoldsOnlyTheRowsInView) {
    ListWindow window;
    ActivityChannelList channels;
    for (int id = 0; id < 5000; ++id)
        channels.Insert({static_cast<uint16_t>(id), "Thread " + juce::String(id), juce::Colour(0xFFFFFFFF)});
    window.list.SetActivityChannels(channels);
    juce::ListBox& listBox = window.list.GetChannelsFolder().content;
    ASSERT_EQ(listBox.getHeight(), 5000 * 22);
    listBox.selectRangeOfRows(0, 4999);
    int x = 0;
    int y = 0;
    juce::ScaledImage const image = listBox.createSnapshotOfRows(listBox.getSelectedRows(), x, y);
    // The column is 600 points high, the folder header 42 of them.
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_GT(image.getImage().getHeight(), 0);
    EXPECT_LE(image.getImage().getHeight(), juce::roundToInt(600 * image.getScale()));
}

}  // namespace
}  // namespace kesh
