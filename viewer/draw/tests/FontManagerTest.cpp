// The font manager on lavapipe's transfer manager: handles by description, spreads, system
// faces by family and style, and the per-device locator.
#include "viewer/draw/FontManager.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "viewer/draw/StoredFonts.h"
#include "viewer/draw/tests/DrawKitHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

namespace kesh {
namespace {

// Counts the captured lines that equal the text as a whole; a line that merely contains it doesn't
// count.
size_t CountText(test::LogCapture const& log, std::string const& text) {
    return static_cast<size_t>(std::count(log.texts.begin(), log.texts.end(), text));
}

// Each test gets its own harness. The fatal check in SetUp keeps a test body from running when the
// harness isn't ready.
class FontManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.IsReady()); }

    test::DrawKitHarness harness{16, 16};
};

TEST_F(FontManagerTest, EqualDescriptionsShareOneHandle) {
    FontManager fonts(harness.GetTransferManager());
    FontSource const noto = GetNotoSansRegular();
    FontHandle const first = fonts.LoadFont(noto, 0, 22, GlyphRasterMode::Bitmap, std::nullopt);
    FontHandle const second = fonts.LoadFont(noto, 0, 22, GlyphRasterMode::Bitmap, std::nullopt);
    // Only the pixel size differs from the first request, which is enough to make it another font.
    FontHandle const larger = fonts.LoadFont(noto, 0, 23, GlyphRasterMode::Bitmap, std::nullopt);
    ASSERT_TRUE(first.IsValid());
    EXPECT_EQ(second.GetID(), first.GetID());
    EXPECT_TRUE(larger.IsValid());
    EXPECT_NE(larger.GetID(), first.GetID());
    ASSERT_NE(fonts.FindLoadedFont(first.GetID()), nullptr);
    EXPECT_EQ(fonts.FindLoadedFont(first.GetID())->provider->GetPixelSize(), 22u);
    // An ID that no load has returned gives null instead of a font.
    EXPECT_EQ(fonts.FindLoadedFont(12345), nullptr);

    // A bitmap font ignores a spread, after one warning.
    test::LogCapture log;
    // The spread is dropped before fonts are compared, so this request equals the first one and
    // gets its handle.
    FontHandle const spread = fonts.LoadFont(noto, 0, 22, GlyphRasterMode::Bitmap, 8u);
    EXPECT_EQ(spread.GetID(), first.GetID());
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Bitmap rasterization doesn't support a spread value, ignoring provided value."}));
}

TEST_F(FontManagerTest, DistanceFieldSpreadIsRequiredAndClamped) {
    FontManager fonts(harness.GetTransferManager());
    FontSource const noto = GetNotoSansRegular();
    struct Case {
        std::optional<unsigned> spread;
        uint32_t loaded;  // 0: no font
        char const* line;
    };
    Case const cases[] = {
        {1u, 2, "SDF spread must be [2..32], clamping invalid value."},
        {40u, 32, "SDF spread must be [2..32], clamping invalid value."},
        {8u, 8, nullptr},
        {std::nullopt, 0, "Cannot load font, required SDF spread is not provided."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.loaded);
        test::LogCapture log;
        FontHandle const handle = fonts.LoadFont(noto, 0, 32, GlyphRasterMode::Sdf, c.spread);
        EXPECT_EQ(handle.IsValid(), c.loaded != 0);
        // The handle carries the clamped spread, not the requested one: 40 comes back as 32. A
        // refused request leaves 0.
        EXPECT_EQ(handle.spread, c.loaded);
        EXPECT_EQ(log.texts.size(), c.line != nullptr ? 1u : 0u);
        if (c.line != nullptr) {
            EXPECT_EQ(CountText(log, c.line), 1u);
        }
    }
    // Clamped to 2, spread 2 is then the same font.
    FontHandle const two = fonts.LoadFont(noto, 0, 32, GlyphRasterMode::Sdf, 2u);
    test::LogCapture quiet;
    // A spread of 1 is clamped to 2 before fonts are compared, so it finds the font just loaded
    // with 2.
    EXPECT_EQ(fonts.LoadFont(noto, 0, 32, GlyphRasterMode::Sdf, 1u).GetID(), two.GetID());

    test::LogCapture log;
    EXPECT_FALSE(fonts.LoadFont(File("/nonexistent/font.ttf"), 0, 12, GlyphRasterMode::Bitmap, std::nullopt).IsValid());
    // The glyph provider logs its own line about a file it can't open, so the manager's line is
    // counted instead of comparing the whole log.
    EXPECT_EQ(CountText(log, "Glyph provider creation failed, font cannot be created."), 1u);
}

// The system's fonts are found below the system, common and user folders; the user's font
// folder doesn't exist here.
TEST_F(FontManagerTest, SystemFacesByFamilyAndStyle) {
    test::TemporaryFolder home;
    // The variable and the log capture must both be in place before the manager is made, because
    // its constructor enumerates the system's fonts and logs the result.
    test::ScopedEnvironment data{"XDG_DATA_HOME", home.GetFolder().GetPath().GetStdString().c_str()};
    test::LogCapture log;
    FontManager fonts(harness.GetTransferManager());

    std::regex const done("Done enumerating fonts, we've found a total of ([0-9]+) faces in ([0-9]+) fonts\\.");
    auto const summary = std::find_if(log.texts.begin(), log.texts.end(),
                                      [&](std::string const& text) { return std::regex_match(text, done); });
    // Fatal, because the iterator is dereferenced below to read the two numbers out of the summary
    // line.
    ASSERT_NE(summary, log.texts.end());
    std::smatch numbers;
    std::regex_match(*summary, numbers, done);
    EXPECT_GT(std::stoul(numbers[1]), 0u);
    // The logged total must agree with the list the manager keeps, however many fonts the machine
    // has.
    EXPECT_EQ(std::stoul(numbers[1]), fonts.GetSystemFaces().size());
    std::string const userFonts = "No fonts found in '" + home.GetFolder().GetPath().GetStdString();
    // Only the start of the line is compared, since the path goes on below the temporary folder.
    EXPECT_TRUE(std::any_of(log.texts.begin(), log.texts.end(),
                            [&](std::string const& text) { return text.rfind(userFonts, 0) == 0; }));

    // The plain style of DejaVu Sans is named "Book", and the style must be asked for by the name
    // the font gives it. The font has to be installed.
    FontHandle const sans = fonts.LoadFont(String("DejaVu Sans"), String("Book"), 14, GlyphRasterMode::Bitmap, std::nullopt);
    ASSERT_TRUE(sans.IsValid());
    // A system face keeps the file it was found in as its source. The check is fatal because
    // std::get would throw on another alternative.
    ASSERT_TRUE(std::holds_alternative<File>(sans.source));
    EXPECT_EQ(std::get<File>(sans.source).GetFileNameWithExtension().GetStdString(), "DejaVuSans.ttf");

    // A missing face is reported once; the labels ask for it every frame.
    log.texts.clear();
    // Every request must fail, but only the first may log. This needs a machine without Arial.
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_FALSE(fonts.LoadFont(String("Arial"), String("Regular"), 11, GlyphRasterMode::Bitmap, std::nullopt).IsValid());
    // The whole log is compared letter for letter, so a second report or a changed wording fails
    // the test.
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Failed loading Regular:11 from Arial. The font family / style "
                                                   "comination could not be found."}));
}

TEST_F(FontManagerTest, LocatorHoldsOneManagerPerDevice) {
    VulkanLogicalDevice const* device = harness.GetEngine().GetLogicalDevice();
    auto& locator = VulkanServiceLocator<FontManager>::Instance();
    // The locator is one instance for the whole process, so this also depends on earlier tests
    // having taken their managers out again.
    EXPECT_EQ(locator.Get(device), nullptr);
    {
        test::ScopedFontManager fonts(harness);
        EXPECT_EQ(locator.Get(device), &fonts.Get());
        // A null device is a key like any other, and nothing was set for it.
        EXPECT_EQ(locator.Get(nullptr), nullptr);
    }
    // The scoped manager's destructor has set null for the device, so the locator doesn't keep a
    // pointer to the destroyed manager.
    EXPECT_EQ(locator.Get(device), nullptr);
}

}  // namespace
}  // namespace kesh
