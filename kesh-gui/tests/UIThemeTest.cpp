/*
 * Checks how UITheme turns XML text into colours, layer colours, fonts and point sizes, and what
 * it falls back to when a file, element or attribute is missing or invalid. Most tests construct a
 * theme of their own from a temporary file and read its public fields or ask a lookup that takes
 * the caller's default. Where log messages matter, the capture is set up before the theme, because
 * loading happens in the constructor. The last test changes the process-wide instance and clears
 * its sizes again at the end.
 */
#include "kesh-gui/UITheme.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kesh {
namespace {

// A theme file in a folder of its own.
class ThemeFile {
public:
    explicit ThemeFile(std::string const& text) {
        file = folder.Child("UITheme.xml");
        file.ReplaceContents(text.data(), text.size());
    }
    // Held as a member, and not as a local of the constructor, so that the folder lasts as long as
    // the test uses the file.
    test::TemporaryFolder folder;
    File file;
};

TEST(UIThemeTest, MissingFileKeepsEveryDefaultAndWarns) {
    test::LogCapture log;
    test::TemporaryFolder folder;
    UITheme const theme(folder.Child("UITheme.xml"));

    EXPECT_TRUE(std::any_of(log.texts.begin(), log.texts.end(),
                            [](std::string const& text) { return text == "Failed loading UITheme from file."; }));
    EXPECT_EQ(theme.PointSizeOr("timebarHeight", 24), 24);
    EXPECT_STREQ(theme.FontFaceOr("activity", "Arial"), "Arial");
    EXPECT_EQ(theme.FontSizeOr("activity", 12), 12);
    EXPECT_EQ(theme.primaryColor, 0xFFFFFF00u);
    EXPECT_EQ(theme.fileDeclineColor, 0xFFFF0000u);
    EXPECT_EQ(theme.fileDropBorder, 10);
    // Unlike the named colours, layers have no default of their own and stay fully transparent.
    for (uint32_t layer : theme.layerColors)
        EXPECT_EQ(layer, 0u);
}

TEST(UIThemeTest, EmptyDocumentWarnsToo) {
    // A comment alone leaves the document without a root element, which is reported with the same
    // message as a missing file.
    ThemeFile const themeFile("<!-- no element -->");
    test::LogCapture log;
    UITheme const theme(themeFile.file);
    EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), "Failed loading UITheme from file."), log.texts.end());
}

TEST(UIThemeTest, ReadsRootColoursAndLayers) {
    // The root's name doesn't matter.
    ThemeFile const themeFile(R"(<AnyName primaryColor="ff102030" errorColor="80ff0000" goodColor="red"
                                       warningColor="nonsense"
                                       fileDropBorder="0x4">
        <Layer0 color="ff2a2a2a"/>
        <Layer3/>
        <Layer5 color="80FF0000"/>
        <Layer5 color="ff00ff00"/>
        <Layer10 color="ffffffff"/>
    </AnyName>)");
    test::LogCapture log;
    UITheme const theme(themeFile.file);

    // Unreadable colour text such as "nonsense" is accepted silently; it yields a value and no
    // warning.
    EXPECT_TRUE(log.texts.empty());
    EXPECT_EQ(theme.primaryColor, 0xFF102030u);
    EXPECT_EQ(theme.errorColor, 0x80FF0000u);
    EXPECT_EQ(theme.goodColor, 0xFF000000u);       // no digit: 0, and short text is opaque
    EXPECT_EQ(theme.warningColor, 0u);             // ... long text keeps alpha 0
    EXPECT_EQ(theme.secondaryColor, 0xFF00FFFFu);  // absent: the default
    // The number is read with its hexadecimal prefix, so "0x4" gives 4 and not 0.
    EXPECT_EQ(theme.fileDropBorder, 4);
    EXPECT_EQ(theme.layerColors[0], 0xFF2A2A2Au);
    EXPECT_EQ(theme.layerColors[3], 0xFF000000u);  // no "color": opaque black
    // This is the reverse of fonts and point sizes, where the later duplicate replaces the
    // earlier.
    EXPECT_EQ(theme.layerColors[5], 0x80FF0000u);  // the first element of the name counts
    EXPECT_EQ(theme.layerColors[4], 0u);           // absent: transparent
    // The Layer10 element must not end up in the slot of layer 9.
    EXPECT_EQ(theme.layerColors[9], 0u);
}

TEST(UIThemeTest, FontsAndPointSizesSkipInvalidEntriesAndTakeTheLaterDuplicate) {
    ThemeFile const themeFile(R"(<Theme>
        <Font ID="activity" faceName="DejaVu Sans" fontSize="5"/>
        <Font ID="label" faceName="DejaVu Sans" fontSize="6"/>
        <Font ID="title" faceName="DejaVu Serif"/>
        <Font ID="" faceName="Nameless" fontSize="20"/>
        <Font ID="label" faceName="DejaVu Sans Mono" fontSize="9"/>
        <PointSize ID="timebarHeight" value="0"/>
        <PointSize ID="activityHeight" value="20"/>
        <PointSize ID="activityHeight" value="30"/>
        <PointSize value="7"/>
    </Theme>)");
    UITheme const theme(themeFile.file);

    // A font size of 5 invalidates the whole entry, so the face falls back too, although the file
    // names a usable one.
    EXPECT_STREQ(theme.FontFaceOr("activity", "Arial"), "Arial");
    EXPECT_EQ(theme.FontSizeOr("activity", 12), 12);
    EXPECT_STREQ(theme.FontFaceOr("label", "Arial"), "DejaVu Sans Mono");
    EXPECT_EQ(theme.FontSizeOr("label", 12), 9);
    // The entry is registered without a fontSize and gets 12, so the caller's 8 isn't used: that
    // default is for IDs that are not registered.
    EXPECT_EQ(theme.FontSizeOr("title", 8), 12);  // the size's own default
    EXPECT_STREQ(theme.FontFaceOr("", "Arial"), "Arial");
    EXPECT_STREQ(theme.FontFaceOr(nullptr, "Arial"), "Arial");

    // A value of 0 is not registered, so the caller gets 24 back.
    EXPECT_EQ(theme.PointSizeOr("timebarHeight", 24), 24);
    EXPECT_EQ(theme.PointSizeOr("activityHeight", 24), 30);
    // The PointSize element without an ID is dropped when read from a file. Sizes passed to
    // SetPointSizes differ: there an empty ID is kept.
    EXPECT_EQ(theme.PointSizeOr(nullptr, 5), 5);
}

TEST(UIThemeTest, PointSizesSetByTestsFallBackToTheCallersDefault) {
    UITheme& theme = UITheme::Instance();
    EXPECT_EQ(&theme, &UITheme::Instance());
    EXPECT_EQ(theme.PointSizeOr("timebarHeight", 24), 24);

    // A later entry of one ID wins; sizes below 1 are not registered; a null ID is the empty one.
    theme.SetPointSizes({{"timebarHeight", 30}, {"timebarHeight", 31}, {"activityHeight", 0}, {"", 7}});
    EXPECT_EQ(theme.PointSizeOr("timebarHeight", 24), 31);
    EXPECT_EQ(theme.PointSizeOr("activityHeight", 24), 24);
    // IDs are case-sensitive, so the capital T makes this an unknown one.
    EXPECT_EQ(theme.PointSizeOr("TimebarHeight", 24), 24);
    EXPECT_EQ(theme.PointSizeOr(nullptr, 5), 7);

    // Each call replaces the whole set, so an empty list clears it. Without this, tests that run
    // later in the same process would still see 31.
    theme.SetPointSizes({});
    EXPECT_EQ(theme.PointSizeOr("timebarHeight", 24), 24);
}

}  // namespace
}  // namespace kesh
