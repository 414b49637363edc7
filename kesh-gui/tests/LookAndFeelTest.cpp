#include "kesh-gui/LookAndFeel.h"

#include "kesh-gui/UITheme.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kesh {
namespace {

juce::Colour Layer(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}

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
            if (image.getPixelAt(x, y).getBrightness() > brightnessOver)
                ++(y < area.getCentreY() ? upper : lower);
        }
    }
    return {upper, lower};
}

TEST(LookAndFeelTest, BecomesTheDefaultWhileItLives) {
    {
        LookAndFeel lookAndFeel;
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), &lookAndFeel);
        EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::backgroundColourId), Layer(6));
        EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::highlightedBackgroundColourId), Layer(9));
        EXPECT_TRUE(lookAndFeel.findColour(juce::ComboBox::outlineColourId).isTransparent());
        EXPECT_EQ(lookAndFeel.getCurrentColourScheme().getUIColour(
                      juce::LookAndFeel_V4::ColourScheme::widgetBackground),
                  Layer(9));
    }
    EXPECT_EQ(dynamic_cast<LookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
}

TEST(LookAndFeelTest, MenuBarHasTheLayerBackgroundAndABlackBottomRow) {
    LookAndFeel lookAndFeel;
    TwoMenus model;
    juce::MenuBarComponent menuBar(&model);
    menuBar.setBounds(0, 0, 300, 24);
    juce::Image const image = test::Snapshot(menuBar);
    for (int x : {0, 150, 299})
        EXPECT_TRUE(test::PixelIs(image, x, 23, juce::Colours::black));
    EXPECT_TRUE(test::PixelIs(image, 299, 5, Layer(5)));
}

TEST(LookAndFeelTest, FrontTabTakesLayer5AndTheOthersLayer2) {
    LookAndFeel lookAndFeel;
    juce::TabbedButtonBar bar(juce::TabbedButtonBar::TabsAtTop);
    bar.addTab("Timeline", juce::Colours::transparentBlack, -1);
    bar.addTab("Hot path", juce::Colours::transparentBlack, -1);
    bar.setBounds(0, 0, 600, 24);
    bar.setCurrentTabIndex(0);
    juce::Image const image = test::Snapshot(bar);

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
        bar.addTab(c.text, juce::Colours::transparentBlack, -1);
        float const textWidth = juce::Font(c.depth * 0.8f).getStringWidthFloat(c.text);
        int const expected = std::max(static_cast<int>(std::ceil(textWidth) / 0.822) + 100, 2 * c.depth);
        EXPECT_EQ(lookAndFeel.getTabButtonBestWidth(*bar.getTabButton(0), c.depth), expected);
    }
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
        auto const [upper, lower] = CountLightPixels(image, bar.getTabButton(0)->getBounds(), 0.6f);
        EXPECT_GT(upper + lower, 20);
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
            lookAndFeel.drawTableHeaderColumn(g, header, juce::String(), 1, 100, 20, false, false, c.flags);
        }
        // The arrow fills the middle of the 10-pixel strip at the right of the text area.
        juce::Colour const middle = image.getPixelAt(91, 10);
        EXPECT_EQ(middle != juce::Colours::white, c.arrow) << middle.toDisplayString(true);
    }
}

}  // namespace
}  // namespace kesh
