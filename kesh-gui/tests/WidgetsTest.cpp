/*
 * Exercises the small GUI widgets: folder header, drop target, line spacer, property row and tab
 * bar. Mostly the tests call the widgets' handlers directly, with no window or real mouse, then
 * check public state, child bounds and pixels of a snapshot. Only the simulated click on a tab
 * needs the message loop to run. Sizes are chosen small and fixed so that the expected pixel
 * positions can be worked out by hand.
 */
#include "kesh-gui/ComponentFileDropTarget.h"
#include "kesh-gui/ComponentFolderHeader.h"
#include "kesh-gui/ComponentLineSpacer.h"
#include "kesh-gui/ComponentProperty.h"
#include "kesh-gui/TabbedButtonBar.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesh {
namespace {

// The press and the release share one position and one time, so the event looks like a single
// still click. Only the last argument tells the widget that the mouse was dragged in between.
juce::MouseEvent MouseUpOn(juce::Component& component, juce::ModifierKeys modifiers, bool dragged) {
    juce::Point<float> const position(5.0f, 5.0f);
    juce::Time const now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, modifiers,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &component, &component,
                            now, position, now, 1, dragged);
}

TEST(WidgetsTest, OnlyAPlainClickTogglesAFolderHeader) {
    ComponentFolderHeader header;
    header.setBounds(0, 0, 200, 24);
    int toggles = 0;
    header.onToggle = [&] { ++toggles; };

    struct Case {
        char const* what;
        juce::ModifierKeys modifiers;
        bool dragged;
        bool toggles;
    };
    // One header serves all the cases and keeps its state, so each case is compared with the state
    // just before it. The plain click comes last and is the only one that should change anything.
    Case const cases[] = {
        {"right button", juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier), false, false},
        {"control held", juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier),
         false, false},
        {"dragged", juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), true, false},
        {"plain click", juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        bool const before = header.collapsed;
        int const togglesBefore = toggles;
        header.mouseUp(MouseUpOn(header, c.modifiers, c.dragged));
        EXPECT_EQ(header.collapsed != before, c.toggles);
        // The callback is checked apart from the flag: a click must do both, and a rejected one
        // neither.
        EXPECT_EQ(toggles - togglesBefore, c.toggles ? 1 : 0);
    }
}

TEST(WidgetsTest, FolderHeaderDrawsItsArrowInTheSquareAtTheRightEnd) {
    ComponentFolderHeader header;
    header.backgroundColor = juce::Colours::black;
    header.setBounds(0, 0, 200, 24);
    // The square's side is the header's height, so the label gets 200 - 24 = 176 pixels.
    EXPECT_EQ(header.label.getBounds(), juce::Rectangle<int>(0, 0, 176, 24));

    // Open: the up arrow's tip at (0.5h, 0.4h) of the square; collapsed: the down arrow's.
    juce::Image open = test::Snapshot(header);
    // Column 188 is the centre of the square. The tip lies at 0.4 * 24 = 9.6, so row 10 is the
    // first full row below it; the tolerance of 8 allows for smoothed edges.
    EXPECT_TRUE(test::PixelIs(open, 176 + 12, 10, header.idleColor, 8));
    EXPECT_TRUE(test::PixelIs(open, 176 + 12, 15, juce::Colours::black));
    EXPECT_TRUE(test::PixelIs(open, 160, 10, juce::Colours::black));  // beside the label's text
    // Set directly, without a click; the next snapshot has to follow the field.
    header.collapsed = true;
    juce::Image collapsed = test::Snapshot(header);
    // The arrow is now the other way up: its colour is found at row 14, while row 8 shows the
    // background.
    EXPECT_TRUE(test::PixelIs(collapsed, 176 + 12, 14, header.idleColor, 8));
    EXPECT_TRUE(test::PixelIs(collapsed, 176 + 12, 8, juce::Colours::black));
}

// Wants trace files only.
class TraceDropTarget : public ComponentFileDropTarget {
public:
    TraceDropTarget() : ComponentFileDropTarget(juce::Colours::green, juce::Colours::red, 3) {}
    // Only the first name decides. For an empty list JUCE's StringArray returns an empty string,
    // which gives false.
    bool WantsFiles(juce::StringArray const& files) override { return files[0].endsWith(".vtr"); }
};

TEST(WidgetsTest, DropTargetOutlinesItselfWhileFilesAreOverIt) {
    TraceDropTarget target;
    target.setBounds(0, 0, 40, 30);
    struct Case {
        char const* file;
        juce::Colour outline;
    };
    for (Case const& c : {Case{"notes.txt", juce::Colours::red}, Case{"session.vtr", juce::Colours::green}}) {
        SCOPED_TRACE(c.file);
        target.fileDragEnter(juce::StringArray(c.file), 5, 5);
        juce::Image over = test::Snapshot(target);
        // The first and last pixels of the 40 by 30 target show that the outline reaches opposite
        // corners.
        EXPECT_TRUE(test::PixelIs(over, 0, 0, c.outline));
        EXPECT_TRUE(test::PixelIs(over, 39, 29, c.outline));
        // With a thickness of 3 the outline covers columns 0 to 2, so column 2 has its colour and
        // column 3 is still clear.
        EXPECT_TRUE(test::PixelIs(over, 2, 15, c.outline));
        EXPECT_TRUE(test::PixelIs(over, 3, 15, juce::Colours::transparentBlack));

        target.fileDragExit(juce::StringArray(c.file));
        EXPECT_EQ(target.dropState, 0);
        EXPECT_TRUE(test::PixelIs(test::Snapshot(target), 0, 0, juce::Colours::transparentBlack));
    }
    // A drop arrives here without a fileDragExit, so filesDropped has to reset the state by itself
    // or the outline would stay.
    target.fileDragEnter(juce::StringArray("session.vtr"), 5, 5);
    target.filesDropped(juce::StringArray("session.vtr"), 5, 5);
    EXPECT_EQ(target.dropState, 0);
}

TEST(WidgetsTest, LineSpacerDrawsOnePixelThroughTheMiddle) {
    ComponentLineSpacer vertical(ComponentLineSpacer::Orientation::Vertical);
    vertical.lineColor = juce::Colours::white;
    vertical.setBounds(0, 0, 1, 10);
    EXPECT_TRUE(test::PixelIs(test::Snapshot(vertical), 0, 5, juce::Colours::white));

    ComponentLineSpacer horizontal(ComponentLineSpacer::Orientation::Horizontal);
    horizontal.lineColor = juce::Colours::white;
    horizontal.setBounds(0, 0, 8, 5);
    juce::Image const image = test::Snapshot(horizontal);
    // In a height of 5 the middle row is 2; row 1 must stay clear, which shows that the line is
    // one pixel thick on that side.
    EXPECT_TRUE(test::PixelIs(image, 4, 2, juce::Colours::white));
    EXPECT_TRUE(test::PixelIs(image, 4, 1, juce::Colours::transparentBlack));

    // No width: nothing is drawn.
    juce::Image blank(juce::Image::ARGB, 4, 4, true);
    // Painted by hand into a separate image, since a component without width has no pixels to look
    // at. Row 2 is the middle of the height 4, where a line would appear.
    horizontal.setBounds(0, 0, 0, 4);
    juce::Graphics g(blank);
    horizontal.paint(g);
    EXPECT_TRUE(test::PixelIs(blank, 0, 2, juce::Colours::transparentBlack));
}

TEST(WidgetsTest, PropertyRowGivesTheLabelItsWidthThenTheGapThenTheEditor) {
    ComponentProperty text("Name", String("value"));
    // The type of the value picks the editor: a string gives a text field, a bool a check box and
    // a file a file chooser. The assertion stops the test before std::get, which throws if the
    // variant holds another type.
    ASSERT_NE(std::get_if<juce::TextEditor>(&text.editor), nullptr);
    EXPECT_EQ(std::get<juce::TextEditor>(text.editor).getText(), "value");
    EXPECT_EQ(text.getHeight(), 24);

    // 60 wide: the label takes all of it, the gap shrinks to 0 and the editor gets nothing.
    text.setSize(60, 24);
    EXPECT_EQ(text.label.getBounds(), juce::Rectangle<int>(0, 0, 60, 24));
    // The editor starts at 60, where the label ends, with a width of 0 and not a negative one.
    EXPECT_EQ(std::get<juce::TextEditor>(text.editor).getBounds(), juce::Rectangle<int>(60, 0, 0, 24));

    // A check box sits 3 pixels further left than a text field.
    ComponentProperty flag("Enabled", true);
    ASSERT_NE(std::get_if<juce::ToggleButton>(&flag.editor), nullptr);
    EXPECT_TRUE(std::get<juce::ToggleButton>(flag.editor).getToggleState());
    flag.setSize(60, 24);
    // At this width a text field starts at 60, so the check box starts at 60 - 3 = 57.
    EXPECT_EQ(std::get<juce::ToggleButton>(flag.editor).getX(), 57);

    ComponentProperty folder("Traces", juce::File("/tmp"));
    auto const* chooser = std::get_if<juce::FilenameComponent>(&folder.editor);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->getCurrentFile(), juce::File("/tmp"));
}

class TabCounter : public TabbedButtonBarObserver {
public:
    // Asks the bar for its index during the call, so the new tab must already be current when
    // observers are told.
    void CurrentTabChanged(TabbedButtonBar& bar) override { indices.push_back(bar.getCurrentTabIndex()); }
    std::vector<int> indices;
};

TEST(WidgetsTest, TabBarTellsObserversOncePerChangeOfTheCurrentTab) {
    TabbedButtonBar bar(juce::TabbedButtonBar::TabsAtTop);
    bar.addTab("Timeline", juce::Colours::grey, -1);
    bar.addTab("Hot path", juce::Colours::grey, -1);
    bar.addTab("Statistics", juce::Colours::grey, -1);
    bar.setBounds(0, 0, 600, 24);
    TabCounter counter;
    bar.AddObserver(&counter);
    // Drops whatever was reported up to now, so only the changes below are counted.
    counter.indices.clear();

    bar.setCurrentTabIndex(1, true);
    // The false asks JUCE for no change message, yet the observers must still be told: index 2 is
    // expected in the list.
    bar.setCurrentTabIndex(2, false);
    bar.setCurrentTabIndex(2, true);  // already current: nobody hears of it
    EXPECT_EQ(counter.indices, (std::vector<int>{1, 2}));

    // A click on a tab tells them the same way.
    bar.getTabButton(0)->triggerClick();
    EXPECT_TRUE(test::PumpUntil([&] { return counter.indices.size() == 3; }));
    EXPECT_EQ(counter.indices, (std::vector<int>{1, 2, 0}));
}

}  // namespace
}  // namespace kesh
