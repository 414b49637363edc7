/*
 * Checks LookAndFeel mostly by painting JUCE components into images and comparing single pixels,
 * and otherwise by asking it directly for colours and tab widths. A LookAndFeel makes itself
 * JUCE's default when constructed, so the components under test are painted by it without being
 * told to. It is declared before those components and so outlives them. The expected layer colours
 * are read from the shared UITheme instance, which ties the tests to layer numbers and not to
 * fixed colours.
 */
#include "kesh-gui/LookAndFeel.h"

#include "kesh-gui/UITheme.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kesh {
namespace {

// Reads the theme on each call. The index goes straight into layerColors, so it must lie within
// that array.
juce::Colour Layer(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}

// The tests only paint the bar and never open a menu, so empty popups are enough. Two short names
// leave the right end of a 300-pixel bar free of text.
class TwoMenus : public juce::MenuBarModel {
public:
    juce::StringArray getMenuBarNames() override { return {"File", "View"}; }
    juce::PopupMenu getMenuForIndex(int, juce::String const&) override { return {}; }
    void menuItemSelected(int, int) override {}
};

// Pixels of the image that are clearly lighter than the background, in the upper and the
// lower half.
std::pair<int, int> CountLightPixels(juce::Image const& image, juce::Rectangle<int> area, float brightnessOver) {
    int upper = 0;
    int lower = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y) {
        for (int x = area.getX(); x < area.getRight(); ++x) {
            // The centre row counts as lower: in an area 400 high that starts at 0, rows 0 to 199
            // are upper and 200 to 399 lower.
            if (image.getPixelAt(x, y).getBrightness() > brightnessOver)
                ++(y < area.getCentreY() ? upper : lower);
        }
    }
    return {upper, lower};
}

TEST(LookAndFeelTest, BecomesTheDefaultWhileItLives) {
    {
        // The inner block ends this object's life before the last check, which needs the state
        // after its destructor has run.
        LookAndFeel lookAndFeel;
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), &lookAndFeel);
        EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::backgroundColourId), Layer(6));
        EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::highlightedBackgroundColourId), Layer(9));
        EXPECT_TRUE(lookAndFeel.findColour(juce::ComboBox::outlineColourId).isTransparent());
        EXPECT_EQ(lookAndFeel.getCurrentColourScheme().getUIColour(
                      juce::LookAndFeel_V4::ColourScheme::widgetBackground),
                  Layer(9));
    }
    // The object is gone, so its address proves nothing; the cast asks whether the default is
    // still of this type.
    EXPECT_EQ(dynamic_cast<LookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
}

TEST(LookAndFeelTest, MenuBarHasTheLayerBackgroundAndABlackBottomRow) {
    LookAndFeel lookAndFeel;
    TwoMenus model;
    // The bar refers to the model until it is destroyed, so the model is declared first.
    juce::MenuBarComponent menuBar(&model);
    menuBar.setBounds(0, 0, 300, 24);
    juce::Image const image = test::Snapshot(menuBar);
    // The left end, the middle and the right end of the last row, 23 of 24, must all be black, so
    // the line has to span the full width.
    for (int x : {0, 150, 299})
        EXPECT_TRUE(test::PixelIs(image, x, 23, juce::Colours::black));
    // Column 299 lies past both menu names, so the plain background shows there.
    EXPECT_TRUE(test::PixelIs(image, 299, 5, Layer(5)));
}

TEST(LookAndFeelTest, FrontTabTakesLayer5AndTheOthersLayer2) {
    LookAndFeel lookAndFeel;
    juce::TabbedButtonBar bar(juce::TabbedButtonBar::TabsAtTop);
    // The tabs' own colour is transparent, so the layer colours expected below can't come from it.
    // Index -1 appends the tab.
    bar.addTab("Timeline", juce::Colours::transparentBlack, -1);
    bar.addTab("Hot path", juce::Colours::transparentBlack, -1);
    bar.setBounds(0, 0, 600, 24);
    bar.setCurrentTabIndex(0);
    juce::Image const image = test::Snapshot(bar);

    // Button bounds are relative to the bar, and the snapshot is of the bar, so they serve
    // directly as image coordinates.
    juce::Rectangle<int> const front = bar.getTabButton(0)->getBounds();
    juce::Rectangle<int> const other = bar.getTabButton(1)->getBounds();
    EXPECT_TRUE(test::PixelIs(image, front.getX() + 3, 16, Layer(5)));
    EXPECT_TRUE(test::PixelIs(image, other.getX() + 3, 16, Layer(2)));
    // Only the top corners are round: the bottom-left pixel inside the fill has the colour.
    EXPECT_TRUE(test::PixelIs(image, front.getX() + 1, 23, Layer(5)));
}

TEST(LookAndFeelTest, TabBestWidthIsTheTextOver0822Plus100AndAtLeastTwiceTheDepth) {
    LookAndFeel lookAndFeel;
    juce::TabbedButtonBar bar(juce::TabbedButtonBar::TabsAtTop);
    struct Case {
        char const* text;
        int depth;
    };
    // The text's width rules; a deep tab takes twice its depth; a long text is never capped.
    Case const cases[] = {{"Timeline", 24}, {"Timeline", 10}, {"Hot", 150}, {"A rather long name for a tab", 24}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        bar.clearTabs();
        // The bar was just cleared, so this tab is index 0 whichever case is running.
        bar.addTab(c.text, juce::Colours::transparentBlack, -1);
        float const textWidth = juce::Font(c.depth * 0.8f).getStringWidthFloat(c.text);
        // The division is truncated before 100 is added: a text 60.3 wide rounds up to 61, 61 /
        // 0.822 gives 74, and the tab is 174 wide. As the sum is at least 100, twice the depth can
        // only win for depths above 50; at depth 150 the floor is 300.
        int const expected = std::max(static_cast<int>(std::ceil(textWidth) / 0.822) + 100, 2 * c.depth);
        EXPECT_EQ(lookAndFeel.getTabButtonBestWidth(*bar.getTabButton(0), c.depth), expected);
    }
    // The bar still holds the last case's tab, the long name. JUCE's stock look and feel caps the
    // width at eight times the depth, and this one must exceed that.
    EXPECT_GT(lookAndFeel.getTabButtonBestWidth(*bar.getTabButton(0), 24), 8 * 24);
}

TEST(LookAndFeelTest, SideTabsReadUpwardsOnTheLeftAndDownwardsOnTheRight) {
    LookAndFeel lookAndFeel;
    for (auto orientation : {juce::TabbedButtonBar::TabsAtLeft, juce::TabbedButtonBar::TabsAtRight}) {
        SCOPED_TRACE(orientation);
        juce::TabbedButtonBar bar(orientation);
        // All the ink at the start of the text: the half where the text starts is the inkier.
        bar.addTab("MMMM . . . .", juce::Colours::transparentBlack, -1);
        bar.setBounds(0, 0, 30, 400);
        bar.setCurrentTabIndex(0);
        juce::Image const image = test::Snapshot(bar);
        // The 0.6 threshold has to lie between the brightness of the tab's fill and that of its
        // text, so a theme change that lightens the fill can upset the count.
        auto const [upper, lower] = CountLightPixels(image, bar.getTabButton(0)->getBounds(), 0.6f);
        // Makes sure there is enough ink for the ratio to mean something; counts of 4 and 1 would
        // satisfy the ratio alone.
        EXPECT_GT(upper + lower, 20);
        // Text that reads upwards starts at the bottom, so on the left the wide letters fall in
        // the lower half. With 20 light pixels above, more than 60 are needed below.
        if (orientation == juce::TabbedButtonBar::TabsAtLeft)
            EXPECT_GT(lower, 3 * upper);
        else
            EXPECT_GT(upper, 3 * lower);
    }
}

TEST(LookAndFeelTest, OnlySortedTableColumnsDrawAnArrow) {
    LookAndFeel lookAndFeel;
    juce::TableHeaderComponent header;
    struct Case {
        int flags;
        bool arrow;
    };
    Case const cases[] = {{0, false},
                          {juce::TableHeaderComponent::sortedForwards, true},
                          {juce::TableHeaderComponent::sortedBackwards, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.flags);
        juce::Image image(juce::Image::ARGB, 100, 20, true);
        {
            juce::Graphics g(image);
            g.fillAll(juce::Colours::white);
            // The column is drawn directly, without being added to the header. Its empty name and
            // the two false mouse flags leave the sort flags as the only difference between the
            // cases.
            lookAndFeel.drawTableHeaderColumn(g, header, juce::String(), 1, 100, 20, false, false, c.flags);
        }
        // The arrow fills the middle of the 10-pixel strip at the right of the text area.
        juce::Colour const middle = image.getPixelAt(91, 10);
        // Only a change from white is asked for, so neither the arrow's colour nor its direction
        // is checked here.
        EXPECT_EQ(middle != juce::Colours::white, c.arrow) << middle.toDisplayString(true);
    }
}

// Each kind of control shows the keyboard focus with a ring along its edge, and only while it
// has the focus.
TEST(LookAndFeelTest, FocusedControlsShowARing) {
    LookAndFeel lookAndFeel;
    juce::Component window;
    juce::TextButton button("Save");
    juce::ToggleButton toggle("Archive");
    juce::TextEditor editor;
    // Hides the editor's own focus outline, so the ring found below can't be that outline.
    editor.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    juce::ComboBox box;
    box.addItem("1 s", 1);
    juce::Component* const controls[] = {&button, &toggle, &editor, &box};
    int y = 0;
    for (juce::Component* control : controls) {
        control->setBounds(0, y, 120, 24);
        window.addAndMakeVisible(control);
        // Rows start at 0, 30, 60 and 90, which leaves 6 pixels between controls; y ends at 120,
        // the window's height.
        y += 30;
    }
    window.setSize(120, y);
    // JUCE gives the keyboard focus only to components that are showing, so the window must be on
    // the desktop and visible before any control asks for it.
    window.addToDesktop(0);
    window.setVisible(true);
    juce::Colour const ring = Layer(9).brighter(0.4f);
    for (juce::Component* control : controls) {
        SCOPED_TRACE(control == &button ? "button" : control == &toggle ? "toggle" : control == &editor ? "editor" : "combo box");
        // Taken before this control asks for the focus, as the picture without a ring.
        juce::Image const before = test::Snapshot(*control);
        control->grabKeyboardFocus();
        // The argument true also accepts focus held by a child component. Without any focus the
        // pixel checks would mean nothing, so the test stops here.
        ASSERT_TRUE(control->hasKeyboardFocus(true));
        juce::Image const focused = test::Snapshot(*control);
        // The middles of the left, right, top and bottom edges of a 120 by 24 control, away from
        // the corners.
        for (juce::Point<int> const edge : {juce::Point<int>{0, 12}, juce::Point<int>{119, 12}, juce::Point<int>{60, 0},
                                            juce::Point<int>{60, 23}}) {
            EXPECT_TRUE(test::PixelIs(focused, edge.x, edge.y, ring)) << edge.toString();
            EXPECT_NE(before.getPixelAt(edge.x, edge.y), ring) << edge.toString();
        }
    }
}

// Names in scripts the window's font lacks draw their own glyphs from the installed fonts: two
// different names of one script differ, where the font's empty boxes would look the same.
TEST(LookAndFeelTest, NamesInOtherScriptsDrawTheirOwnGlyphs) {
    // Typefaces made before the look and feel are made again through it.
    juce::Image warmUp(juce::Image::RGB, 8, 8, true);
    juce::Graphics(warmUp).drawText("x", warmUp.getBounds(), juce::Justification::centred, false);
    LookAndFeel lookAndFeel;
    struct Names {
        char const* script;
        char const* first;
        char const* second;
    };
    // Both names of a script have the same number of code points, for example 4 and 4 for CJK, so
    // rows of identical empty boxes would give equal pictures. The literals are decoded with
    // fromUTF8, so the compiler must store them as UTF-8.
    Names const scripts[] = {
        {"CJK", "\u6E32\u67D3\u7EBF\u7A0B", "\u4E3B\u7EBF\u7A0B\u5FAA"},
        {"Arabic", "\u0639\u0631\u0636", "\u0645\u0644\u0641"},
        {"Devanagari", "\u0915\u093E\u0930\u094D\u092F", "\u0917\u0923\u0928\u093E\u0913"},
        {"Thai", "\u0E40\u0E18\u0E23\u0E14", "\u0E07\u0E32\u0E19\u0E2B"},
    };
    auto const draw = [](char const* name) {
        // The cleared RGB image starts black, so each pixel that isn't black belongs to the white
        // text.
        juce::Image image(juce::Image::RGB, 160, 32, true);
        juce::Graphics g(image);
        g.setColour(juce::Colours::white);
        g.setFont(20.0f);
        g.drawText(juce::String::fromUTF8(name), image.getBounds(), juce::Justification::centredLeft, false);
        return image;
    };
    for (Names const& names : scripts) {
        SCOPED_TRACE(names.script);
        juce::Image const first = draw(names.first);
        juce::Image const second = draw(names.second);
        int drawn = 0;
        int differing = 0;
        for (int y = 0; y < first.getHeight(); ++y) {
            for (int x = 0; x < first.getWidth(); ++x) {
                drawn += first.getPixelAt(x, y) != juce::Colours::black;
                differing += first.getPixelAt(x, y) != second.getPixelAt(x, y);
            }
        }
        // Both counts are needed: a blank first image beside a drawn second one would pass the
        // difference check alone.
        EXPECT_GT(drawn, 30);
        EXPECT_GT(differing, 30);
    }
}

}  // namespace
}  // namespace kesh
