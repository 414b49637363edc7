#include "kesh-core/FileSystem/DirectoryWatcher.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

int CountInotifyInstances() {
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify")
            ++count;
    }
    return count;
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

// The system allows 128 inotify instances per user by default; past that, a watcher with an
// instance of its own would silently report nothing.
TEST(DirectoryWatcherTest, ManyWatchersShareOneInstance) {
    test::TemporaryFolder scratch;
    test::TemporaryFolder watched;
    std::vector<std::unique_ptr<DirectoryWatcher>> watchers;
    for (int i = 0; i < 200; ++i) {
        std::string const folder = "session" + std::to_string(i) + "/";
        std::filesystem::create_directories(watched.Child(folder.c_str()).GetSTDPath());
        watchers.push_back(std::make_unique<DirectoryWatcher>(watched.Child(folder.c_str()).GetPath()));
    }
    EXPECT_EQ(CountInotifyInstances(), 1);

    MoveNewFileInto(scratch, watched.Child("session199/a.bin").GetSTDPath());
    EXPECT_TRUE(WaitForChange(*watchers.back()));
    EXPECT_FALSE(watchers.front()->HasChanged());
    watchers.clear();
    EXPECT_EQ(CountInotifyInstances(), 0);
}

// A folder below two watched roots is one watch of the instance: each watcher reports it,
// and one watcher going leaves the other's share in place.
TEST(DirectoryWatcherTest, NestedWatchersEachKeepTheirShare) {
    test::TemporaryFolder scratch;
    test::TemporaryFolder watched;
    std::filesystem::create_directories(watched.Child("inner/").GetSTDPath());
    DirectoryWatcher const outer(watched.GetFolder().GetPath());
    auto inner = std::make_unique<DirectoryWatcher>(watched.Child("inner/").GetPath());

    MoveNewFileInto(scratch, watched.Child("inner/a.bin").GetSTDPath());
    EXPECT_TRUE(WaitForChange(outer));
    EXPECT_TRUE(WaitForChange(*inner));
    inner.reset();
    MoveNewFileInto(scratch, watched.Child("inner/b.bin").GetSTDPath());
    EXPECT_TRUE(WaitForChange(outer));
}

TEST(DirectoryWatcherTest, FailedWatchIsLoggedAndStopsPromptly) {
    test::TemporaryFolder watched;
    test::LogCapture log;
    for (int round = 0; round < 20; ++round)
        DirectoryWatcher const watcher(watched.GetFolder().GetPath());
    String const missingPath = watched.Child("missing/").GetPath();
    DirectoryWatcher const missing(missingPath);
    EXPECT_FALSE(missing.HasChanged());
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_THAT(log.texts[0], testing::EndsWith("Cannot watch folder '" + missingPath.GetStdString() +
                                                "' for changes: No such file or directory"));
}

}  // namespace
}  // namespace kesh
