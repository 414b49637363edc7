#include "viewer/app/SessionCache.h"

#include "viewer/data/ProfilerData.h"

#include "kesh-core/ProductInfo.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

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

// Every file in the folder and below, with its size.
std::set<std::pair<std::string, uintmax_t>> FilesIn(File const& folder) {
    std::set<std::pair<std::string, uintmax_t>> files;
    fs::path const root(folder.GetSTDPath());
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files.emplace(fs::relative(entry.path(), root).string(), entry.file_size());
    }
    return files;
}

// Another user of a shared cache folder swaps a folder being cleaned for a link to a private
// folder while the clean-up runs: the walk goes on in the folder it opened and never reaches
// through the link. A cache folder that others may write into without the sticky bit is not
// cleaned at all.
TEST(SessionCacheFolderTest, ACleanUpNeverFollowsAFolderSwappedForALinkNorCleansASharedFolder) {
    test::TemporaryFolder folder;
    fs::path const root(folder.GetFolder().GetSTDPath());
    File const cache = folder.Child("Cache/");
    File const planted = SessionCache::MakeSessionFolder(cache, "Planted");
    ASSERT_FALSE(planted.IsEmpty());
    ASSERT_TRUE(planted.GetChildFile("A/B/x.bin").ReplaceContents("x", 1));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(folder.Child(("Private/B/file" + std::to_string(i)).c_str()).ReplaceContents("private", 7));

    // Asked before each entry: before Planted, before A, then inside A before its sub-folder B
    // is looked at.
    int asked = 0;
    fs::path const a = root / "Cache" / "Planted" / "A";
    SessionCache::DeleteSessionFolders(cache, [&] {
        if (++asked == 3) {
            fs::rename(a, root / "Cache" / "Planted" / "A.real");
            fs::create_directory_symlink(root / "Private", a);
        }
        return false;
    });
    EXPECT_GE(asked, 3);
    EXPECT_EQ(FilesIn(folder.Child("Private/")).size(), 5u);

    // Writable by others: left alone; with the sticky bit, as /tmp, cleaned. The link left in
    // the planted folder goes as a link.
    File const other = SessionCache::MakeSessionFolder(cache, "Other");
    ASSERT_FALSE(other.IsEmpty());
    fs::permissions(root / "Cache", fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(SessionCache::DeleteSessionFolders(cache), 0);
    EXPECT_TRUE(other.Exists());
    fs::permissions(root / "Cache", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    EXPECT_EQ(SessionCache::DeleteSessionFolders(cache), 2);
    EXPECT_FALSE(other.Exists());
    EXPECT_FALSE(planted.Exists());
    EXPECT_EQ(FilesIn(folder.Child("Private/")).size(), 5u);
}

TEST(SessionCacheFolderTest, ACleanUpLeavesTheFoldersOfRunningOwnersAndTakesThoseOfEndedOnes) {
    // The stores stamp their tables with the running version.
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::TemporaryFolder folder;
    File const cache = folder.Child("Cache/");
    // Two store owners on one cache folder, as two viewers of one user.
    File const first = SessionCache::NameSessionFolder(cache, "First");
    std::unique_ptr<ProfilerData> firstStore = ProfilerData::Create(first);
    ASSERT_NE(firstStore, nullptr);
    SessionFolderHold firstHold = SessionCache::MarkSessionFolder(first);
    ASSERT_TRUE(firstHold);
    ASSERT_TRUE(firstStore->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(firstStore->ActivityStarted(1, 1, Time(1'000'000'000), "Frame", 0));
    File const second = SessionCache::NameSessionFolder(cache, "Second");
    std::unique_ptr<ProfilerData> secondStore = ProfilerData::Create(second);
    ASSERT_NE(secondStore, nullptr);
    SessionFolderHold secondHold = SessionCache::MarkSessionFolder(second);
    ASSERT_TRUE(secondHold);
    // Marking a folder that a running owner holds fails; so does deleting it by name.
    EXPECT_FALSE(SessionCache::MarkSessionFolder(first));
    EXPECT_FALSE(SessionCache::DeleteSessionFolder(first));
    auto const before = FilesIn(first);
    ASSERT_FALSE(before.empty());

    // The second one quits: its own folder goes, then every folder nobody holds.
    secondStore.reset();
    EXPECT_TRUE(SessionCache::DeleteSessionFolder(std::move(secondHold)));
    EXPECT_EQ(SessionCache::DeleteSessionFolders(cache), 0);
    EXPECT_FALSE(second.Exists());
    EXPECT_EQ(FilesIn(first), before);
    // The first goes on writing into the same files.
    EXPECT_TRUE(firstStore->AddActivityChannel(2, "Worker", 0));
    EXPECT_TRUE(firstStore->ActivityStopped(1, 1, Time(1'500'000'000)));
    EXPECT_TRUE(firstStore->ActivityStarted(2, 2, Time(2'100'000'000), "Load", 0));

    // A folder held by another process stays while it runs and goes once it was killed.
    File const killed = SessionCache::MakeSessionFolder(cache, "Killed");
    ASSERT_FALSE(killed.IsEmpty());
    std::string const marker = killed.GetChildFile(SessionCache::kMarkerName).GetSTDPath();
    // One process, with no child of its own that could outlive it still holding the lock:
    // it takes the lock, says so through a pipe, and waits to be killed. Only calls that are
    // safe in a forked child of a threaded process.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t const holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int const lock = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            _exit(1);
        char const taken = 1;
        [[maybe_unused]] ssize_t const told = write(ready[1], &taken, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    EXPECT_EQ(SessionCache::DeleteSessionFolders(cache), 0);
    EXPECT_TRUE(killed.Exists());
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(SessionCache::DeleteSessionFolders(cache), 1);
    EXPECT_FALSE(killed.Exists());
    EXPECT_TRUE(first.GetChildFile(SessionCache::kMarkerName).Exists());

    // Once its owner lets go, the first folder goes too.
    firstStore.reset();
    firstHold.Release();
    EXPECT_EQ(SessionCache::DeleteSessionFolders(cache), 1);
    EXPECT_FALSE(first.Exists());
}

// The marked folders directly in the cache folder, by name, with the files each holds.
std::map<std::string, size_t> MarkedFolders(File const& cache) {
    std::map<std::string, size_t> found;
    for (auto const& entry : fs::directory_iterator(cache.GetSTDPath())) {
        if (fs::exists(entry.path() / SessionCache::kMarkerName))
            found[entry.path().filename().string()] = FilesIn(File(String((entry.path().string() + "/").c_str()))).size();
    }
    return found;
}

bool IsDiscarded(std::string const& name) {
    return name.rfind(SessionCache::kDiscardedPrefix, 0) == 0;
}

// A quit discards folders at once, whatever they hold: each is renamed whole, none of its
// files is removed, and a folder that a running viewer holds stays. The next clean-up
// deletes the discarded ones.
// A session folder made in a cache folder used before the setting changed is deleted at quit:
// the next start cleans only the cache folder it is given.
TEST(SessionCacheFolderTest, AQuitDeletesAFolderOutsideTheCacheFolderItIsGiven) {
    test::TemporaryFolder folder;
    File const cache = folder.Child("Cache/");
    File const earlier = SessionCache::NameSessionFolder(folder.Child("Earlier cache/"), "Session");
    SessionFolderHold earlierHold = SessionCache::MarkSessionFolder(earlier);
    ASSERT_TRUE(earlierHold);
    ASSERT_TRUE(earlier.GetChildFile("Global/Table.bin").ReplaceContents("rows", 4));
    File const current = SessionCache::NameSessionFolder(cache, "Session");
    SessionFolderHold currentHold = SessionCache::MarkSessionFolder(current);
    ASSERT_TRUE(currentHold);

    EXPECT_TRUE(SessionCache::DiscardSessionFolder(std::move(earlierHold), cache));
    EXPECT_TRUE(SessionCache::DiscardSessionFolder(std::move(currentHold), cache));
    EXPECT_TRUE(fs::is_empty(folder.Child("Earlier cache/").GetSTDPath()));
    EXPECT_FALSE(current.Exists());
    EXPECT_EQ(SessionCache::DeleteSessionFolders(cache), 1);
}

TEST(SessionCacheFolderTest, AQuitDiscardsFoldersWholeAndTheNextCleanUpDeletesThem) {
    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::TemporaryFolder folder;
    File const cache = folder.Child("Cache/");
    // This viewer's session: a store of many channels.
    File const own = SessionCache::NameSessionFolder(cache, "Own");
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(own);
    ASSERT_NE(store, nullptr);
    SessionFolderHold ownHold = SessionCache::MarkSessionFolder(own);
    ASSERT_TRUE(ownHold);
    for (uint16_t channel = 0; channel < 500; ++channel) {
        ASSERT_TRUE(store->AddActivityChannel(channel, "Thread", 0));
        ASSERT_TRUE(store->ActivityStarted(channel, 1, Time(1'000'000'000 + channel), "Job", 0));
        ASSERT_TRUE(store->ActivityStopped(channel, 1, Time(1'000'000'100 + channel)));
    }
    // Another running viewer's session, one a killed viewer left, and a folder of the user's.
    File const running = SessionCache::NameSessionFolder(cache, "Running");
    SessionFolderHold runningHold = SessionCache::MarkSessionFolder(running);
    ASSERT_TRUE(runningHold);
    ASSERT_FALSE(SessionCache::MakeSessionFolder(cache, "Killed").IsEmpty());
    fs::create_directories(fs::path(cache.GetSTDPath()) / "plain");
    std::map<std::string, size_t> const before = MarkedFolders(cache);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_GT(before.at("Own"), 1'000u);

    store->KeepMappingsUntilExit();
    store.reset();
    EXPECT_TRUE(SessionCache::DiscardSessionFolder(std::move(ownHold), cache));
    EXPECT_EQ(SessionCache::DiscardSessionFolders(cache), 1);
    EXPECT_EQ(SessionCache::DiscardSessionFolders(cache), 0);
    // Every folder is there, with every file: only the names changed.
    std::map<std::string, size_t> const after = MarkedFolders(cache);
    ASSERT_EQ(after.size(), 3u);
    std::multiset<size_t> discardedSizes;
    for (auto const& [name, files] : after) {
        if (IsDiscarded(name))
            discardedSizes.insert(files);
    }
    EXPECT_EQ(discardedSizes, (std::multiset<size_t>{before.at("Own"), before.at("Killed")}));
    EXPECT_EQ(after.at("Running"), before.at("Running"));
    EXPECT_TRUE(fs::is_directory(fs::path(cache.GetSTDPath()) / "plain"));
    EXPECT_FALSE(own.Exists());

    // The next start's clean-up takes the discarded folders; the held one and the user's stay.
    // One that is stopped part way leaves the folder it was deleting marked, for the next
    // one to finish.
    int asked = 0;
    int const stoppedDeleted = SessionCache::DeleteSessionFolders(cache, [&] { return ++asked > 300; });
    EXPECT_LE(stoppedDeleted, 1);
    bool leftPartWay = false;
    for (auto const& [name, files] : MarkedFolders(cache))
        leftPartWay = leftPartWay || (IsDiscarded(name) && files < before.at("Own") && files + 300 > before.at("Own"));
    EXPECT_TRUE(leftPartWay);
    EXPECT_EQ(stoppedDeleted + SessionCache::DeleteSessionFolders(cache), 2);
    EXPECT_EQ(MarkedFolders(cache), (std::map<std::string, size_t>{{"Running", before.at("Running")}}));
    EXPECT_TRUE(fs::is_directory(fs::path(cache.GetSTDPath()) / "plain"));
    size_t entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(cache.GetSTDPath()))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

// The deletion a quit leaves to a process of its own takes only the discarded folders that
// nobody holds: not a running viewer's, not what a killed viewer left (the next start's
// clean-up takes that), not a discarded one that another clean-up is deleting.
TEST(SessionCacheFolderTest, TheDeletionAfterAQuitTakesOnlyDiscardedFoldersThatNobodyHolds) {
    test::TemporaryFolder folder;
    File const cache = folder.Child("Cache/");
    SessionFolderHold const running = SessionCache::MarkSessionFolder(SessionCache::NameSessionFolder(cache, "Running"));
    ASSERT_TRUE(running);
    ASSERT_FALSE(SessionCache::MakeSessionFolder(cache, "Killed").IsEmpty());
    for (char const* name : {"Quit", "Taken"}) {
        SessionFolderHold hold = SessionCache::MarkSessionFolder(SessionCache::NameSessionFolder(cache, name));
        ASSERT_TRUE(hold);
        ASSERT_TRUE(SessionCache::DiscardSessionFolder(std::move(hold), cache));
    }
    fs::create_directories(fs::path(cache.GetSTDPath()) / (std::string(SessionCache::kDiscardedPrefix) + "plain"));
    std::map<std::string, size_t> const before = MarkedFolders(cache);
    ASSERT_EQ(before.size(), 4u);
    std::string const taken = std::find_if(before.begin(), before.end(), [](auto const& entry) {
                                  return IsDiscarded(entry.first);
                              })->first;
    SessionFolderHold const takenHold = SessionCache::MarkSessionFolder(cache.GetChildFile(String(taken.c_str()) + "/"));
    ASSERT_TRUE(takenHold);

    EXPECT_EQ(SessionCache::DeleteDiscardedFolders(cache), 1);
    std::map<std::string, size_t> after = before;
    std::erase_if(after, [&](auto const& entry) { return IsDiscarded(entry.first) && entry.first != taken; });
    EXPECT_EQ(MarkedFolders(cache), after);
    EXPECT_TRUE(fs::is_directory(fs::path(cache.GetSTDPath()) / (std::string(SessionCache::kDiscardedPrefix) + "plain")));
}

}  // namespace
}  // namespace kesh
