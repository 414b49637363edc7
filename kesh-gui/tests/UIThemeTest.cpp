#include "kesh-gui/UITheme.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(UIThemeTest, PointSizesFallBackToTheCallersDefault) {
    UITheme& theme = UITheme::Instance();
    EXPECT_EQ(&theme, &UITheme::Instance());
    EXPECT_EQ(theme.PointSizeOr("timebarHeight", 24), 24);

    // A later entry of one ID wins; sizes below 1 are not registered; a null ID is the empty one.
    theme.SetPointSizes({{"timebarHeight", 30}, {"timebarHeight", 31}, {"activityHeight", 0}, {"", 7}});
    EXPECT_EQ(theme.PointSizeOr("timebarHeight", 24), 31);
    EXPECT_EQ(theme.PointSizeOr("activityHeight", 24), 24);
    EXPECT_EQ(theme.PointSizeOr("TimebarHeight", 24), 24);
    EXPECT_EQ(theme.PointSizeOr(nullptr, 5), 7);

    theme.SetPointSizes({});
    EXPECT_EQ(theme.PointSizeOr("timebarHeight", 24), 24);
}

}  // namespace
}  // namespace kesh
