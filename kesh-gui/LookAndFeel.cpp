/*
 * Paints menus, tabs, table headers and focus rings with the theme's layer colours, and wraps the
 * typefaces JUCE asks for so that missing characters fall back to other fonts. JUCE calls the draw
 * methods while painting; most paint everything themselves, while those for buttons, text fields
 * and combo boxes let the V4 base draw first and add the ring on top. Construction sets the
 * colours before installing the object as the default and clearing the typeface cache; destruction
 * uninstalls it before clearing the cache again. The typefaces handed out share one FallbackFaces.
 */
#include "kesh-gui/LookAndFeel.h"

#include "kesh-gui/FallbackTypeface.h"
#include "kesh-gui/UITheme.h"

#include <algorithm>
#include <cmath>

namespace kesh {
namespace {

// The index is not checked. The layers used here go up to 9, so the theme must hold at least ten.
juce::Colour Layer(UITheme const& theme, size_t index) {
    return juce::Colour(theme.layerColors[index]);
}

// Leaves the graphics colour black, so callers draw it after everything else.
void DrawBottomLine(juce::Graphics& g, int width, int height) {
    if (width < 1)
        return;
    g.setColour(juce::Colours::black);
    g.fillRect(0, height - 1, width, 1);
}

}  // namespace

LookAndFeel::LookAndFeel() : theme(UITheme::Instance()), fallbackFaces(std::make_shared<FallbackFaces>()) {
    // Only the scheme's entry changes: the colours the base already took from the dark scheme stay.
    getCurrentColourScheme().setUIColour(ColourScheme::widgetBackground, Layer(theme, 9));
    setColour(juce::PopupMenu::backgroundColourId, Layer(theme, 6));
    setColour(juce::PopupMenu::highlightedBackgroundColourId, Layer(theme, 9));
    // A default Colour is fully transparent, which makes the outlines vanish.
    setColour(juce::ComboBox::outlineColourId, juce::Colour());
    setColour(juce::TabbedButtonBar::tabOutlineColourId, juce::Colour());
    // Alert windows are JUCE's own: Linux has no native ones to use.
    juce::LookAndFeel::setDefaultLookAndFeel(this);
    // Typefaces that JUCE made before are made again, through getTypefaceForFont.
    juce::Typeface::clearTypefaceCache();
}

LookAndFeel::~LookAndFeel() {
    // Uninstalled before the cache is cleared, so that typefaces made afterwards no longer come
    // through this object. Clearing also lets go of the cached fallback typefaces, each of which
    // keeps the shared faces alive.
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
    juce::Typeface::clearTypefaceCache();
}

void LookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int, int) {
    g.fillAll(findColour(juce::PopupMenu::backgroundColourId));
}

void LookAndFeel::drawMenuBarBackground(juce::Graphics& g, int width, int height, bool, juce::MenuBarComponent&) {
    g.fillAll(Layer(theme, 5));
    DrawBottomLine(g, width, height);
}

juce::Font LookAndFeel::getMenuBarFont(juce::MenuBarComponent& menuBar, int, juce::String const&) {
    return juce::Font(static_cast<float>(menuBar.getHeight()) * 0.6f);
}

void LookAndFeel::drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex,
                                  juce::String const& itemText, bool isMouseOverItem, bool isMenuOpen, bool,
                                  juce::MenuBarComponent& menuBar) {
    juce::Colour textColour = menuBar.findColour(juce::TextButton::textColourOffId);
    // Disabled wins over hovered or open: the item gets no highlight and its text half the alpha,
    // rounded, so 255 becomes 128.
    if (!menuBar.isEnabled()) {
        textColour = textColour.withAlpha(static_cast<juce::uint8>(std::lround(textColour.getAlpha() / 2.0)));
    } else if (isMouseOverItem || isMenuOpen) {
        g.fillAll(Layer(theme, 7));
        textColour = menuBar.findColour(juce::TextButton::textColourOnId);
    }
    g.setColour(textColour);
    g.setFont(getMenuBarFont(menuBar, itemIndex, itemText));
    g.drawFittedText(itemText, 0, 0, width, height, juce::Justification::centred, 1);
    // The highlight fills the item's whole area, covering the line drawn with the bar's
    // background, so the line is drawn again here.
    DrawBottomLine(g, width, height);
}

int LookAndFeel::getTabButtonBestWidth(juce::TabBarButton& button, int tabDepth) {
    juce::Font const font = getTabButtonFont(button, static_cast<float>(tabDepth));
    auto const textWidth = static_cast<int>(std::ceil(font.getStringWidthFloat(button.getButtonText())));
    // A text 82 wide gives 82 / 0.822 = 99.7, cut to 99, plus 100 = 199. As this is at least 100,
    // the minimum of twice the depth matters only for depths above 50.
    int best = static_cast<int>(textWidth / 0.822) + 100;
    // On a vertical bar the tab's length runs downwards, so the extra component adds its height
    // instead of its width.
    if (juce::Component const* extra = button.getExtraComponent())
        best += button.getTabbedButtonBar().isVertical() ? extra->getHeight() : extra->getWidth();
    return std::max(best, 2 * tabDepth);
}

void LookAndFeel::drawTabButton(juce::TabBarButton& button, juce::Graphics& g, bool isMouseOver, bool isMouseDown) {
    juce::Rectangle<int> const area = button.getActiveArea();
    juce::TabbedButtonBar::Orientation const orientation = button.getTabbedButtonBar().getOrientation();
    bool const front = button.getToggleState();

    juce::Colour background = Layer(theme, front ? 5 : 2);
    if (!button.isEnabled()) {
        background = background.withMultipliedAlpha(0.3f);
    } else if (isMouseOver || isMouseDown) {
        // Shrinks each channel's distance to 255 by 1.2: 100 becomes 255 - 155 / 1.2 = 125, and
        // 255 stays as it is. The alpha is passed on unchanged.
        auto const brighten = [](juce::uint8 c) { return static_cast<juce::uint8>(255 - (255 - c) / 1.2); };
        background = juce::Colour(brighten(background.getRed()), brighten(background.getGreen()),
                                  brighten(background.getBlue()), background.getAlpha());
    }

    // A rounded rectangle whose bottom half is filled square again: only the top corners are round.
    int const width = std::max(area.getWidth(), 2) - 2;
    int const height = std::max(area.getHeight(), 0);
    g.setColour(background);
    g.fillRoundedRectangle(static_cast<float>(area.getX() + 1), static_cast<float>(area.getY()),
                           static_cast<float>(width), static_cast<float>(height), height / 4.0f);
    // Subtracting the half, rather than adding it to the top, makes the square part end at the
    // bottom edge for odd heights too: with 31 it starts 16 down and is 15 high.
    g.fillRect(area.getX() + 1, area.getY() + height - height / 2, width, height / 2);

    // The text is laid out as if the tab were horizontal, `length` along the tab and `depth`
    // across it, and then turned into place; so a vertical bar swaps the two sides.
    juce::Rectangle<float> const textArea = button.getTextArea().toFloat();
    float length = textArea.getWidth();
    float depth = textArea.getHeight();
    if (button.getTabbedButtonBar().isVertical())
        std::swap(length, depth);

    juce::AttributedString text;
    text.setJustification(juce::Justification::centred);
    text.append(button.getButtonText().trim(), getTabButtonFont(button, depth),
                juce::Colour(front ? theme.primaryColor : theme.secondaryColor));
    juce::TextLayout layout;
    layout.createLayout(text, length);

    juce::AffineTransform transform;
    switch (orientation) {
    case juce::TabbedButtonBar::TabsAtTop:
    case juce::TabbedButtonBar::TabsAtBottom:
        transform = transform.translated(textArea.getX(), textArea.getY());
        break;
    case juce::TabbedButtonBar::TabsAtLeft:
        // Turned a quarter anticlockwise about the origin, the text runs upwards, so its start is
        // moved to the bottom left corner of the text area.
        transform = transform.rotated(-juce::MathConstants<float>::halfPi).translated(textArea.getX(), textArea.getBottom());
        break;
    case juce::TabbedButtonBar::TabsAtRight:
        // Turned a quarter clockwise, the text runs downwards and its depth extends to the left,
        // so its start is moved to the top right corner.
        transform = transform.rotated(juce::MathConstants<float>::halfPi).translated(textArea.getRight(), textArea.getY());
        break;
    default:
        jassertfalse;
        break;
    }
    // The transform applies to whatever is drawn on `g` from here on, so the background has to be
    // painted before it.
    g.addTransform(transform);
    layout.draw(g, {0.0f, 0.0f, length, depth});
}

juce::Font LookAndFeel::getTabButtonFont(juce::TabBarButton& button, float height) {
    juce::Font font(height * 0.8f);
    font.setUnderline(button.hasKeyboardFocus(false));
    return font;
}

void LookAndFeel::drawTableHeaderColumn(juce::Graphics& g, juce::TableHeaderComponent& header,
                                        juce::String const& columnName, int, int width, int height,
                                        bool isMouseOver, bool isMouseDown, int columnFlags) {
    juce::Colour const highlight = header.findColour(juce::TableHeaderComponent::highlightColourId);
    if (isMouseDown)
        g.fillAll(highlight);
    else if (isMouseOver)
        g.fillAll(highlight.withMultipliedAlpha(0.625f));

    juce::Rectangle<int> area(4, 0, std::max(width - 8, 0), height);
    int const sorted = juce::TableHeaderComponent::sortedForwards | juce::TableHeaderComponent::sortedBackwards;
    if ((columnFlags & sorted) != 0) {
        bool const forwards = (columnFlags & juce::TableHeaderComponent::sortedForwards) != 0;
        juce::Path arrow;
        // y grows downwards, so the negative tip of a forwards sort points up and the positive one
        // of a backwards sort points down.
        arrow.addTriangle(0.0f, 0.0f, 0.5f, forwards ? -0.8f : 0.8f, 1.0f, 0.0f);
        juce::Rectangle<float> const strip =
            area.removeFromRight(std::min(area.getWidth(), height / 2)).reduced(2).toFloat();
        g.setColour(juce::Colour(0x99000000));
        g.fillPath(arrow, arrow.getTransformToScaleToFit(strip, true));
    }
    g.setColour(header.findColour(juce::TableHeaderComponent::textColourId));
    g.setFont(juce::Font(static_cast<float>(height) * 0.5f, juce::Font::bold));
    g.drawFittedText(columnName, area, tableHeaderJustification, 1);
}

juce::Typeface::Ptr LookAndFeel::getTypefaceForFont(juce::Font const& font) {
    juce::Typeface::Ptr primary = LookAndFeel_V4::getTypefaceForFont(font);
    // Null is passed on as it is, since FallbackTypeface reads the primary's name on construction.
    if (primary == nullptr)
        return primary;
    return new FallbackTypeface(std::move(primary), fallbackFaces);
}

// Being static, it reads the theme from its instance instead of the member. The rectangle is drawn
// inwards, so the ring stays within the control's bounds.
void LookAndFeel::DrawFocusRing(juce::Graphics& g, juce::Rectangle<int> area) {
    g.setColour(juce::Colour(UITheme::Instance().layerColors[9]).brighter(0.4f));
    g.drawRect(area, 2);
}

void LookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, juce::Colour const& backgroundColour,
                                       bool isMouseOverButton, bool isButtonDown) {
    // The base goes first here and in the overrides below; drawn earlier, the ring would be
    // painted over.
    LookAndFeel_V4::drawButtonBackground(g, button, backgroundColour, isMouseOverButton, isButtonDown);
    if (button.hasKeyboardFocus(false))
        DrawFocusRing(g, button.getLocalBounds());
}

void LookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool isMouseOverButton,
                                   bool isButtonDown) {
    LookAndFeel_V4::drawToggleButton(g, button, isMouseOverButton, isButtonDown);
    if (button.hasKeyboardFocus(false))
        DrawFocusRing(g, button.getLocalBounds());
}

void LookAndFeel::drawDrawableButton(juce::Graphics& g, juce::DrawableButton& button, bool isMouseOverButton,
                                     bool isButtonDown) {
    LookAndFeel_V4::drawDrawableButton(g, button, isMouseOverButton, isButtonDown);
    if (button.hasKeyboardFocus(false))
        DrawFocusRing(g, button.getLocalBounds());
}

void LookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) {
    LookAndFeel_V4::drawTextEditorOutline(g, width, height, editor);
    // Only a field that can be typed into shows the ring. Passing true counts focus held by a
    // child as well.
    if (editor.isEnabled() && !editor.isReadOnly() && editor.hasKeyboardFocus(true))
        DrawFocusRing(g, {0, 0, width, height});
}

void LookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                               int buttonW, int buttonH, juce::ComboBox& box) {
    LookAndFeel_V4::drawComboBox(g, width, height, isButtonDown, buttonX, buttonY, buttonW, buttonH, box);
    // The focus may be in a child, such as the text field of an editable box, so children count
    // here too.
    if (box.hasKeyboardFocus(true))
        DrawFocusRing(g, {0, 0, width, height});
}

}  // namespace kesh
