#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

class UITheme;

// The viewer's one look and feel, over JUCE's dark V4 scheme with the theme's colours: flat
// popup menus, a menu bar with a black bottom line, flat tabs with rounded top corners,
// and table header columns with a justification of their own. It makes itself the default
// look and feel when constructed, and stops being it when destroyed. Main thread.
class LookAndFeel : public juce::LookAndFeel_V4 {
public:
    LookAndFeel();
    ~LookAndFeel() override;

    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
    void drawMenuBarBackground(juce::Graphics& g, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent& menuBar) override;
    juce::Font getMenuBarFont(juce::MenuBarComponent& menuBar, int itemIndex, juce::String const& itemText) override;
    void drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex, juce::String const& itemText,
                         bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                         juce::MenuBarComponent& menuBar) override;
    // The text's width over 0.822, plus 100 and any extra component, and never below twice
    // the depth; no upper limit.
    int getTabButtonBestWidth(juce::TabBarButton& button, int tabDepth) override;
    void drawTabButton(juce::TabBarButton& button, juce::Graphics& g, bool isMouseOver, bool isMouseDown) override;
    // 0.8 of the height, underlined while the tab has the keyboard focus.
    juce::Font getTabButtonFont(juce::TabBarButton& button, float height) override;
    void drawTableHeaderColumn(juce::Graphics& g, juce::TableHeaderComponent& header, juce::String const& columnName,
                               int columnId, int width, int height, bool isMouseOver, bool isMouseDown,
                               int columnFlags) override;

    juce::Justification tableHeaderJustification{juce::Justification::centredLeft};

private:
    UITheme& theme;
};

}  // namespace kesh
