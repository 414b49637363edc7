// The choices of the display code on synthetic lists: the overlap order, the display for a
// rectangle, the native resolution and refresh, EDID, the backing scale and the conversion
// between points and the X server's pixels.
#include "kesh-gfx/kesh-vkll/Window/GfxDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/RandRUtils.h"
#include "kesh-gfx/kesh-vkll/Window/ScreenCoordinates.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kesh {
namespace {

GfxDisplay MakeDisplay(char const* name, Rectangle<int> const& bounds) {
    GfxDisplay display;
    display.name = name;
    display.bounds = bounds;
    return display;
}

TEST(GfxDisplayRulesTest, FindDisplayForTakesTheLargestOverlapAndTheFirstOfEquals) {
    // The second display lies to the left of the main one: negative coordinates.
    std::vector<GfxDisplay> const sideBySide = {MakeDisplay("main", {0, 0, 1920, 1080}),
                                                MakeDisplay("left", {-1920, 0, 0, 1080})};
    struct Case {
        Rectangle<int> rect;
        char const* expected;
    };
    Case const cases[] = {
        {{-1200, 100, -200, 600}, "left"},         // wholly on the second
        {{-800, 0, 400, 500}, "left"},             // two thirds on the second
        {{-400, 0, 800, 500}, "main"},             // two thirds on the main one
        {{-500, 0, 500, 500}, "main"},             // equal overlap: the first listed
        {{5000, 5000, 5100, 5100}, "main"},        // outside both: the first listed
        {{-1920, 0, 1920, 1080}, "main"},          // both whole
        {{-2147483647, -2147483647, 2147483647, 2147483647}, "main"},  // no overflow
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(GfxDisplay::FindDisplayFor(c.rect, sideBySide).name, c.expected);
    }

    SortDisplaysByOverlappingArea const comparer({0, 0, 100, 100});
    GfxDisplay const half = MakeDisplay("half", {50, 0, 150, 100});
    GfxDisplay const whole = MakeDisplay("whole", {0, 0, 100, 100});
    GfxDisplay const apart = MakeDisplay("apart", {200, 200, 300, 300});
    EXPECT_EQ(comparer.Compare(whole, half), 0);
    EXPECT_EQ(comparer.Compare(half, whole), 1);
    EXPECT_EQ(comparer.Compare(half, half), 2);
    EXPECT_EQ(comparer.Compare(apart, MakeDisplay("touching", {100, 0, 200, 100})), 2);
    EXPECT_EQ(comparer.GetOverlap(half.bounds), 5000);
}

TEST(GfxDisplayRulesTest, NativeResolutionIsTheLargestProgressiveWidthAndHeight) {
    using RandRUtils::ModeInfo;
    constexpr uint64_t kInterlace = 0x10;
    constexpr uint64_t kDoubleScan = 0x20;
    std::array<ModeInfo, 4> const modes = {ModeInfo{2560, 1440}, ModeInfo{1920, 1600}, ModeInfo{3840, 2160, kInterlace},
                                           ModeInfo{1024, 4000, kDoubleScan}};
    EXPECT_EQ(RandRUtils::GetNativeResolution(modes), (RandRUtils::NativeResolution{2560, 1600}));
    EXPECT_EQ(RandRUtils::GetNativeResolution(std::span(modes).subspan(2)), (RandRUtils::NativeResolution{0, 0}));

    // 1920x1080 at 60 Hz (CEA timing), at 144 Hz, and a mode without timing (Xvfb's).
    EXPECT_EQ(RandRUtils::GetRefreshRate({1920, 1080, 0, 148'500'000, 2200, 1125}), 60);
    EXPECT_EQ(RandRUtils::GetRefreshRate({1920, 1080, 0, 356'400'000, 2200, 1125}), 144);
    EXPECT_EQ(RandRUtils::GetRefreshRate({1280, 800}), 60);
}

TEST(GfxDisplayRulesTest, EDIDGivesModelAndUUID) {
    std::array<uint8_t, 128> edid{};
    std::array<uint8_t, 8> const header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header.begin(), header.end(), edid.begin());
    std::array<uint8_t, 10> const identity = {0x10, 0xAC, 0x2E, 0xA0, 0x4C, 0x33, 0x32, 0x41, 0x1A, 0x1D};
    std::copy(identity.begin(), identity.end(), edid.begin() + 8);
    // The second descriptor (byte 72) names the monitor.
    uint8_t* name = edid.data() + 72;
    name[3] = 0xFC;
    char const text[] = "PANEL U2720Q\n";
    std::copy(text, text + 13, name + 5);
    RandRUtils::EDIDIdentity const parsed = RandRUtils::ParseEDID(edid);
    EXPECT_EQ(parsed.model, "PANEL U2720Q");
    EXPECT_EQ(parsed.uuid, "10AC2EA0-4C33-3241-1A1D-000000000000");

    // Short or wrong blocks give nothing.
    EXPECT_TRUE(RandRUtils::ParseEDID(std::span(edid).first(127)).uuid.empty());
    edid[1] = 0;
    EXPECT_TRUE(RandRUtils::ParseEDID(edid).uuid.empty());
}

TEST(GfxDisplayRulesTest, BackingScaleFollowsXftDpi) {
    struct Case {
        char const* resources;
        int32_t expected;
    };
    Case const cases[] = {
        {nullptr, 1},
        {"", 1},
        {"Xft.antialias:\t1\nXft.dpi:\t96\n", 1},
        {"Xft.dpi:\t192\n", 2},
        {"Xcursor.size:\t24\nXft.dpi:\t144", 2},  // 1.5 rounds up, last line without a newline
        {"Xft.dpi:\t20\n", 1},
        {"Xft.dpi:\tnonsense\n", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.resources != nullptr ? c.resources : "(none)");
        EXPECT_EQ(RandRUtils::GetBackingScale(c.resources), c.expected);
    }
}

TEST(GfxDisplayRulesTest, PixelsBecomePointsRoundedDown) {
    struct Case {
        int pixels;
        int32_t scale;
        int points;
    };
    // A display left of the main one keeps its left edge left of the origin.
    Case const cases[] = {{0, 2, 0}, {3, 2, 1}, {4, 2, 2}, {-1, 2, -1}, {-3, 2, -2}, {-4, 2, -2}, {-2560, 2, -1280},
                          {7, 1, 7}, {-7, 1, -7}, {5, 3, 1}, {-5, 3, -2}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.pixels) + " / " + std::to_string(c.scale));
        EXPECT_EQ(ToScreenPoints(c.pixels, c.scale), c.points);
        EXPECT_LE(ToScreenPixels(c.points, c.scale), c.pixels);
    }
}

}  // namespace
}  // namespace kesh
