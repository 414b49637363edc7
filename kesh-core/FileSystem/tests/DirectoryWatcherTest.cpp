#include "kesh-core/FileSystem/DirectoryWatcher.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kesh {
namespace {

// A file written outside the watched folder and moved in arrives as one event, so one batch.
void MoveNewFileInto(test::TemporaryFolder const& scratch, std::string const& destination) {
    std::string const source = scratch.Child("staged.bin").GetSTDPath();
    std::ofstream(source) << "data";
    ASSERT_EQ(std::rename(source.c_str(), destination.c_str()), 0);
}

bool WaitForChange(DirectoryWatcher const& watcher) {
    return test::WaitUntil([&watcher] { return watcher.HasChanged(); });
}

TEST(DirectoryWatcherTest, ThreadNameKeepsTheLast40Characters) {
    String const longPath("/0123456789/0123456789/0123456789/0123456789/abcde/");
    ASSERT_EQ(longPath.GetNumCharacters(), 51u);
    EXPECT_EQ(DirectoryWatcher::GetThreadName(longPath), String("DirectoryWatcher: ") + longPath.SubString(11));
    EXPECT_EQ(DirectoryWatcher::GetThreadName("/tmp/abc/"), "DirectoryWatcher: /tmp/abc/");
}

TEST(DirectoryWatcherTest, ReportsChangesInSubFoldersOnceEach) {
    test::TemporaryFolder scratch;
    test::TemporaryFolder watched;
    std::filesystem::create_directories(watched.Child("old/deep").GetSTDPath());
    DirectoryWatcher const watcher(watched.GetFolder().GetPath());
    EXPECT_FALSE(watcher.HasChanged());

    // A file in a sub-folder that existed when the watcher started.
    MoveNewFileInto(scratch, watched.Child("old/deep/a.bin").GetSTDPath());
    EXPECT_TRUE(WaitForChange(watcher));
    EXPECT_FALSE(watcher.HasChanged());

    // A folder made while watching is watched as well, with what was made inside it at once.
    std::filesystem::create_directories(scratch.Child("tree/inner").GetSTDPath());
    std::filesystem::rename(scratch.Child("tree").GetSTDPath(), watched.Child("new").GetSTDPath());
    EXPECT_TRUE(WaitForChange(watcher));
    MoveNewFileInto(scratch, watched.Child("new/inner/b.bin").GetSTDPath());
    EXPECT_TRUE(WaitForChange(watcher));
    EXPECT_FALSE(watcher.HasChanged());
}

TEST(DirectoryWatcherTest, StopsPromptlyInEveryState) {
    test::TemporaryFolder watched;
    // Destroyed right after it was made, and on a folder that doesn't exist.
    for (int round = 0; round < 20; ++round)
        DirectoryWatcher const watcher(watched.GetFolder().GetPath());
    DirectoryWatcher const missing(watched.Child("missing/").GetPath());
    EXPECT_FALSE(missing.HasChanged());
}

}  // namespace
}  // namespace kesh
