/*
 * Checks how UITheme finds, tints, keeps and releases the SVG drawables named in a theme file. The
 * first test writes its own icons and theme into a temporary folder, looks keys up, and judges the
 * result by the colour of a painted pixel and by comparing pointers. The theme hands out plain
 * pointers that the tests don't delete. The last test turns to the shipped theme file and checks
 * that the expected keys, sizes, font and layer colours are present.
 */
#include "kesh-gui/UITheme.h"

#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/GuiTest.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <string>

namespace kesh {
namespace {

// The rectangle covers the whole 8 by 8 view box, so a single pixel is enough to tell the fill.
std::string Svg(char const* fill) {
    return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8" viewBox="0 0 8 8">)") +
           R"(<rect x="0" y="0" width="8" height="8" fill=")" + fill + R"("/></svg>)";
}

void Write(File const& file, std::string const& text) {
    file.ReplaceContents(text.data(), text.size());
}

// The drawable's colour in the middle of an 8-by-8 image.
juce::Colour CentreColour(juce::Drawable const& drawable) {
    // Starts out transparent, so a drawable that paints nothing can't be mistaken for white or a
    // tint.
    juce::Image image(juce::Image::ARGB, 8, 8, true);
    juce::Graphics g(image);
    drawable.drawWithin(g, {0.0f, 0.0f, 8.0f, 8.0f}, juce::RectanglePlacement::stretchToFit, 1.0f);
    return image.getPixelAt(4, 4);
}

TEST(UIThemeDrawablesTest, LoadsIconsAndKeepsOneTintedCopyPerColour) {
    test::TemporaryFolder folder;
    Write(folder.Child("Icons/white.svg"), Svg("#ffffff"));
    Write(folder.Child("Icons/grey.svg"), Svg("#808080"));
    Write(folder.Child("Icons/notes.svg"), "not an image");
    // The icon paths are relative to the folder of the theme file. The entries cover a replaced
    // key, a later entry whose file is missing, a file that isn't SVG, an empty key and an element
    // without a value.
    Write(folder.Child("UITheme.xml"), R"(<Theme>
        <Drawable key="destroy" value="Icons/grey.svg"/>
        <Drawable key="destroy" value="Icons/white.svg"/>
        <Drawable key="pause" value="Icons/white.svg"/>
        <Drawable key="pause" value="Icons/missing.svg"/>
        <Drawable key="notes" value="Icons/notes.svg"/>
        <Drawable key="" value="Icons/white.svg"/>
        <Drawable key="nameless"/>
    </Theme>)");
    UITheme theme(folder.Child("UITheme.xml"));

    // The later element of a key wins when its file loads; a missing or non-SVG file is skipped.
    juce::Drawable* destroy = theme.FindDrawable("destroy");
    ASSERT_NE(destroy, nullptr);
    // White and not grey shows that the second "destroy" element replaced the first.
    EXPECT_EQ(CentreColour(*destroy), juce::Colours::white);
    // The later "pause" element names a missing file, so the earlier one has to survive.
    EXPECT_NE(theme.FindDrawable("pause"), nullptr);
    EXPECT_EQ(theme.FindDrawable("notes"), nullptr);
    EXPECT_EQ(theme.FindDrawable("nameless"), nullptr);
    EXPECT_EQ(theme.FindDrawable(""), nullptr);
    EXPECT_EQ(theme.FindDrawable(nullptr), nullptr);
    EXPECT_EQ(theme.FindDrawable("play"), nullptr);

    // One copy per key and colour, white replaced; the original stays white.
    juce::Colour const red(0xFFFF0000);
    juce::Drawable* tinted = theme.FindDrawableColorized("destroy", red);
    ASSERT_NE(tinted, nullptr);
    EXPECT_NE(tinted, destroy);
    // The same pointer for the same key and colour shows that the tinted copy is kept and not made
    // anew.
    EXPECT_EQ(theme.FindDrawableColorized("destroy", red), tinted);
    EXPECT_EQ(CentreColour(*tinted), red);
    // Guards against tinting the shared original in place, which would recolour it for every other
    // user of the key.
    EXPECT_EQ(CentreColour(*destroy), juce::Colours::white);
    juce::Drawable* green = theme.FindDrawableColorized("destroy", juce::Colour(0xFF00FF00));
    EXPECT_NE(green, tinted);
    EXPECT_EQ(theme.FindDrawableColorized("play", red), nullptr);

    // Released (at the program's end, before JUCE's leak check), a later lookup loads them again.
    theme.ReleaseDrawables();
    juce::Drawable* reloaded = theme.FindDrawable("destroy");
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(CentreColour(*reloaded), juce::Colours::white);
    juce::Drawable* retinted = theme.FindDrawableColorized("destroy", red);
    ASSERT_NE(retinted, nullptr);
    EXPECT_EQ(CentreColour(*retinted), red);
}

TEST(UIThemeDrawablesTest, NoThemeFileHasNoIcons) {
    test::TemporaryFolder folder;
    UITheme theme(folder.Child("UITheme.xml"));
    EXPECT_EQ(theme.FindDrawable("play"), nullptr);
    EXPECT_EQ(theme.FindDrawableColorized("destroy", juce::Colours::red), nullptr);
}

TEST(UIThemeDrawablesTest, ShippedThemeHoldsEveryKeyTheViewerAsksFor) {
    // KESH_GUI_RESOURCES is joined to the file name as adjacent string literals, so it must be a
    // literal that ends with a path separator.
    UITheme theme(File(KESH_GUI_RESOURCES "UITheme.xml"));
    for (char const* key : {"selectWidget", "panWidget", "zoomWidget", "measureWidget", "flowsOff", "flowsOn",
                            "markersOff", "markersOn", "pause", "play", "zoom", "connected", "disconnected", "icon",
                            "pushMetric", "destroy"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(theme.FindDrawable(key), nullptr);
    }
    for (char const* id : {"activityHeight", "activityLabelMargin", "timebarHeight", "minMetricHeight",
                           "toolbarHeight", "tabBarHeight", "selectionPanelHeight", "markerTooltipMargin"}) {
        SCOPED_TRACE(id);
        // Sizes below 1 are not registered, so -1 can only be the fallback and marks a missing ID.
        EXPECT_NE(theme.PointSizeOr(id, -1), -1);
    }
    EXPECT_STRNE(theme.FontFaceOr("activity", ""), "");
    // The top byte is alpha: 0xFF2A2A2A >> 24 is 0xFF. A layer absent from the file stays 0 and
    // fails here.
    for (uint32_t layer : theme.layerColors)
        EXPECT_EQ(layer >> 24, 0xFFu);

    // The copy beside the test program is the one the theme's instance reads.
    EXPECT_NE(UITheme::Instance().FindDrawable("icon"), nullptr);
}

}  // namespace
}  // namespace kesh
