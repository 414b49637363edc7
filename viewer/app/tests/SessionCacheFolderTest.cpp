#include "viewer/app/SessionCache.h"

#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kesh {
namespace {

namespace fs = std::filesystem;

TEST(SessionCacheFolderTest, ANameInUseGetsTheNextFreeNumber) {
    test::TemporaryFolder folder;
    File const cache = folder.Child("Cache/");
    File const first = SessionCache::NameSessionFolder(cache, "2026-01-02T03_04_05.678Z");
    EXPECT_EQ(first, cache.GetChildFile("2026-01-02T03_04_05.678Z/"));
    EXPECT_FALSE(first.Exists());
    ASSERT_TRUE(SessionCache::MarkSessionFolder(first));
    // A file of that name takes the name too.
    ASSERT_TRUE(cache.GetChildFile("2026-01-02T03_04_05.678Z 2").ReplaceContents("x", 1));
    EXPECT_EQ(SessionCache::NameSessionFolder(cache, "2026-01-02T03_04_05.678Z"),
              cache.GetChildFile("2026-01-02T03_04_05.678Z 3/"));
}

TEST(SessionCacheFolderTest, OnlyAMarkedFolderThatIsNoLinkIsDeleted) {
    test::TemporaryFolder folder;
    fs::path const root(folder.GetFolder().GetSTDPath());
    File const cache = folder.Child("Cache/");
    File const marked = cache.GetChildFile("marked/");
    ASSERT_TRUE(SessionCache::MarkSessionFolder(marked));
    ASSERT_TRUE(marked.GetChildFile("Global/Table.bin").ReplaceContents("rows", 4));
    fs::create_directories(root / "Cache" / "plain");
    // A link to a marked folder elsewhere, and a marker that is itself a link.
    File const elsewhere = folder.Child("Elsewhere/");
    ASSERT_TRUE(SessionCache::MarkSessionFolder(elsewhere));
    fs::create_directory_symlink(root / "Elsewhere", root / "Cache" / "link");
    fs::create_directories(root / "Cache" / "linked-marker");
    fs::create_symlink(root / "Elsewhere" / SessionCache::kMarkerName,
                       root / "Cache" / "linked-marker" / SessionCache::kMarkerName);

    struct Case {
        char const* folder;
        bool deleted;
    };
    for (Case const& c : {Case{"plain/", false}, Case{"link/", false}, Case{"link", false},
                          Case{"linked-marker/", false}, Case{"missing/", false}, Case{"marked/", true}}) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(SessionCache::DeleteSessionFolder(cache.GetChildFile(c.folder)), c.deleted);
    }
    EXPECT_FALSE(marked.Exists());
    EXPECT_TRUE(fs::is_directory(root / "Cache" / "plain"));
    EXPECT_TRUE(elsewhere.GetChildFile(SessionCache::kMarkerName).Exists());
}

}  // namespace
}  // namespace kesh
