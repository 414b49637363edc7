#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kesh {

class FallbackFaces;
class UITheme;

// The viewer's one look and feel, over JUCE's dark V4 scheme with the theme's colours: flat
// popup menus, a menu bar with a black bottom line, flat tabs with rounded top corners,
// and table header columns with a justification of their own; buttons, toggles, text fields
// and combo boxes show the keyboard focus with a ring. Its fonts draw the characters they
// lack from the installed fonts that cover them (FallbackTypeface). It makes itself the default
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

    // JUCE's typeface of the font, behind a FallbackTypeface.
    juce::Typeface::Ptr getTypefaceForFont(juce::Font const& font) override;

    // The base's drawing, then the focus ring while the control has the keyboard focus.
    void drawButtonBackground(juce::Graphics& g, juce::Button& button, juce::Colour const& backgroundColour,
                              bool isMouseOverButton, bool isButtonDown) override;
    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool isMouseOverButton,
                          bool isButtonDown) override;
    void drawDrawableButton(juce::Graphics& g, juce::DrawableButton& button, bool isMouseOverButton,
                            bool isButtonDown) override;
    void drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;

    // The keyboard focus ring inside `area`: two pixels of the selection layer (Layer9), for
    // controls the look and feel doesn't draw.
    static void DrawFocusRing(juce::Graphics& g, juce::Rectangle<int> area);

    juce::Justification tableHeaderJustification{juce::Justification::centredLeft};

private:
    UITheme& theme;
    std::shared_ptr<FallbackFaces> fallbackFaces;
};

}  // namespace kesh
