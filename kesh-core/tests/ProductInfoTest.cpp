/*
 * Checks the text form of a version and the per-user folders derived from the current product's
 * names. The current product is shared state: SetCurrent has to run before GetCurrent, and a later
 * call changes the answers. The environment variables are pointed into a temporary folder first,
 * so the expected paths don't depend on who runs the test.
 */
#include "kesh-core/ProductInfo.h"
#include "kesh-core/Version.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>


namespace kesh {
namespace {

TEST(ProductInfoTest, VersionText) {
    struct Case { Version version; char const* text; };
    Case const cases[] = {
        {{2, 0, 0, ReleaseType::RELEASE}, "2.0.0"},
        {{1, 12, 300, ReleaseType::BETA}, "1.12.300-beta"},
        {{0, 1, 0, ReleaseType::ALPHA}, "0.1.0-alpha"},
        {{0, 255, 65535, ReleaseType::ALPHA}, "0.255.65535-alpha"},
        {{3, 4, 5, static_cast<ReleaseType>(7)}, "3.4.5"},
    };
    // A release has no suffix, and neither has a value outside the named types, such as the 7 cast
    // above.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.version.ToString(), c.text);
    }
}

TEST(ProductInfoTest, FoldersFollowTheCurrentNames) {
    test::TemporaryFolder folder;
    std::string const root = folder.GetFolder().GetPath().GetStdString();
    // The joined string dies at the end of the statement, which is fine because setenv copies the
    // value.
    test::ScopedEnvironment home("HOME", (root + "home").c_str());
    test::ScopedEnvironment data("XDG_DATA_HOME", (root + "data").c_str());
    test::ScopedEnvironment cache("XDG_CACHE_HOME", (root + "cache").c_str());

    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    ASSERT_TRUE(ProductInfo::HasCurrent());
    ProductInfo const& viewer = ProductInfo::GetCurrent();
    EXPECT_EQ(viewer.version, (Version{2, 0, 0, ReleaseType::RELEASE}));
    // Data and cache paths use both names, the documents path only the second.
    EXPECT_EQ(viewer.GetLocalUserAppDataFolder().GetPath(), root + "data/keshsoft/Vespane/");
    EXPECT_EQ(viewer.GetTempFolder().GetPath(), root + "cache/keshsoft/Vespane/");
    EXPECT_EQ(viewer.GetDocumentsFolder().GetPath(), root + "home/Documents/Vespane/");
    // Asking for a folder must not create it.
    EXPECT_FALSE(viewer.GetLocalUserAppDataFolder().Exists());

    // A second SetCurrent replaces the names; a space stays in the folder's name.
    ProductInfo::SetCurrent(ProductInfo("Other Co", "Tool", {1, 0, 0, ReleaseType::BETA}));
    EXPECT_EQ(ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetPath(), root + "data/Other Co/Tool/");
    EXPECT_EQ(ProductInfo::GetCurrent().GetTempFolder().GetFolderName(), "Tool");
}

}  // namespace
}  // namespace kesh
