/*
 * Checks how a recorded session is read back through ProfilerOutputVTrace, from an archive or from
 * a folder. Each test records a session into a temporary folder, packs it with SaveAsArchive and
 * hands the result to Open, which builds a store and a source over it and returns once the reading
 * has ended. The tests then compare the source's state, its status text and the snapshot it serves
 * with what was saved. The source works on the store the fixture holds, and Open replaces that
 * store, so a source has to be gone before the next Open; the loop bodies see to that by scope.
 */
#include "viewer/data/ProfilerOutputVTrace.h"

#include "viewer/data/ProfilerData.h"
#include "viewer/data/tests/ReadSnapshotTestSupport.h"
#include "viewer/data/tests/SavedSessionTestSupport.h"

#include "kesh-core/FileSystem/tests/FileSystemTestHelpers.h"
#include "kesh-core/tests/WaitUntil.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kesh::test {
namespace {

using State = ProfilerDataServer::State;

class ProfilerOutputVTraceTest : public DataStoreTest {
protected:
    File Session() const { return temporary.Child("Session/"); }

    // A new store for loading and the source over `saved`, waited for until it has served.
    std::unique_ptr<ProfilerOutputVTrace> Open(File const& saved, char const* cacheFolder) {
        // Assigning destroys the store of the previous call. Every caller passes a folder name of
        // its own, so no load meets files left by another.
        store = ProfilerData::CreateForLoading(temporary.Child(cacheFolder));
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
        // returning a pointer can't do.
        EXPECT_NE(store, nullptr);
        // Without a limit a build doesn't stop after the bucket that spends the budget, so one
        // snapshot can hold the whole session. It is set before the source exists, since no
        // further call starts the reading.
        store->uploadBudget = Time::Max();
        auto source = std::make_unique<ProfilerOutputVTrace>(transfers, *store, saved);
        // Success and failure both end the wait; the caller checks which it was.
        EXPECT_TRUE(WaitUntil([&] { return source->GetState() != State::FileReading; }));
        return source;
    }

    // Everything the session holds: its seconds, both channels, the counter and the markers.
    static DataVisibilityFilter Everything() { return Filter(0, 6 * kSecond, {1, 2}, {3}, true); }

    // Declared before the store and so destroyed after it: the store's buckets can still hold
    // vertex buffers made through it.
    TransferManagerMemory transfers;
    std::unique_ptr<ProfilerData> store;
};

TEST_F(ProfilerOutputVTraceTest, SavedArchiveAndFolderShowWhatWasSaved) {
    RecordSession(Session());
    File const archive = temporary.Child("Saved.vtr");
    SaveAsArchive(Session(), archive);

    // What the session shows when its own cache folder is loaded.
    std::unique_ptr<ProfilerData> original = ProfilerData::CreateForLoading(temporary.Child("Original/"));
    // The files must be in place before LoadDataFromCache reads the folder.
    ASSERT_TRUE(Session().CopyTo(temporary.Child("Original/")));
    ASSERT_TRUE(original->LoadDataFromCache());
    original->uploadBudget = Time::Max();
    TransferManagerMemory originalTransfers;
    std::vector<std::string> const expected = Describe(original->CreateReadProxy(originalTransfers, Everything()));
    // Keeps the comparisons below from passing on two nearly empty descriptions.
    ASSERT_GT(expected.size(), 20u);

    struct Case {
        File saved;
        char const* cacheFolder;
    };
    for (Case const& c : {Case{archive, "FromArchive/"}, Case{Session(), "FromFolder/"}}) {
        SCOPED_TRACE(c.cacheFolder);
        std::unique_ptr<ProfilerOutputVTrace> source = Open(c.saved, c.cacheFolder);
        ASSERT_EQ(source->GetState(), State::FileLoaded);
        EXPECT_EQ(source->GetDetailedServerState(), String("Importing performance data"));
        // Asked a second time because reading the text must not use it up.
        EXPECT_EQ(source->GetDetailedServerState(), String("Importing performance data"));

        source->SetVisibilityFilter(Everything());
        // The snapshot for a new filter arrives some time after the call, so it is polled for.
        ASSERT_TRUE(WaitUntil([&] { return !source->GetDataReader().buckets.empty(); }));
        EXPECT_EQ(Describe(source->GetDataReader()), expected);
    }

    // The archive touched after the load.
    std::unique_ptr<ProfilerOutputVTrace> source = Open(archive, "Touched/");
    // Two seconds forward is a visible change even on file systems that store write times in
    // two-second steps.
    std::filesystem::last_write_time(archive.GetSTDPath(),
                                     std::filesystem::last_write_time(archive.GetSTDPath()) + std::chrono::seconds(2));
    // No wait here: the first call after the change must already report it.
    EXPECT_EQ(source->GetState(), State::FileChanged);
}

TEST_F(ProfilerOutputVTraceTest, BrokenOrHostileSessionsFailWithAClearStateAndNothingLoaded) {
    RecordSession(Session());
    File const archive = temporary.Child("Saved.vtr");
    SaveAsArchive(Session(), archive);
    std::vector<uint8_t> const bytes = ReadFileBytes(archive.GetSTDPath());
    File const truncated = temporary.Child("Truncated.vtr");
    // A zip keeps its directory at the end, so the first half of the file has lost it and can't be
    // opened as an archive.
    WriteFileBytes(truncated.GetSTDPath(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));

    // An intact directory over an entry whose data no longer matches its checksum.
    File const damaged = temporary.Child("Damaged.vtr");
    std::vector<uint8_t> raw = MakeRawZip({{"Strings.bin", "good"}, {"Bad.bin", "data"}, {"Last.bin", "last"}});
    // None of the entry names contains "data", so the search hits the contents of Bad.bin.
    // Swapping one letter keeps the length and leaves the directory valid.
    raw[std::string(raw.begin(), raw.end()).find("data")] = 'D';
    WriteFileBytes(damaged.GetSTDPath(), raw);

    File const hostile = temporary.Child("Hostile.vtr");
    // Joined to the cache folder, the second name would be Hostile/../Outside.bin, which is
    // Outside.bin right in the temporary folder; the loop checks that it never appears there.
    WriteFileBytes(hostile.GetSTDPath(), MakeRawZip({{"Strings.bin", "first"}, {"../Outside.bin", "evil"}}));

    // lastText is a progress text that must no longer be showing after the failure; logStart is
    // how the last logged line must begin.
    struct Case {
        File saved;
        char const* cacheFolder;
        char const* lastText;
        char const* logStart;
    };
    Case const cases[] = {
        {truncated, "Truncated/", "Opening trace file", "Failed loading trace. Could not create source file system."},
        {damaged, "Damaged/", "Reading trace data: 100%", "Failed loading trace. Not every file could be copied"},
        {hostile, "Hostile/", "Opening trace file", "Failed loading trace. Entry '../Outside.bin'"},
        {temporary.Child("Missing.vtr"), "Missing/", "Opening trace file",
         "Failed loading trace. Could not create source file system."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.cacheFolder);
        // Has to exist before Open, or the lines logged during the load would be missed.
        LogCapture log;
        std::unique_ptr<ProfilerOutputVTrace> source = Open(c.saved, c.cacheFolder);
        EXPECT_EQ(source->GetState(), State::FileReadingFailed);
        ASSERT_FALSE(log.texts.empty());
        // In place of the last progress text, the first error line the load logged says why.
        auto const firstError = std::find_if(log.prefixes.begin(), log.prefixes.end(),
                                             [](std::string const& prefix) { return prefix.find("ERRR: ") != std::string::npos; });
        ASSERT_NE(firstError, log.prefixes.end());
        // Prefixes and texts run in parallel, so the position of the first error prefix picks its
        // text.
        EXPECT_EQ(source->GetDetailedServerState().GetStdString(),
                  log.texts[static_cast<size_t>(firstError - log.prefixes.begin())]);
        EXPECT_NE(source->GetDetailedServerState().GetStdString(), c.lastText);
        // rfind from position 0 can only match at the very start, so this tests the beginning and
        // leaves the rest of the line free.
        EXPECT_EQ(log.texts.back().rfind(c.logStart, 0), 0u) << log.texts.back();

        // Nothing of the half-made cache folder is loaded or shown.
        source->SetVisibilityFilter(Everything());
        // That nothing happens can't be waited for, so background work gets a short while in which
        // it could wrongly show something.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(source->GetState(), State::FileReadingFailed);
        EXPECT_TRUE(source->GetDataReader().buckets.empty());
        EXPECT_EQ(store->globalBucket, nullptr);
        EXPECT_FALSE(temporary.Child("Outside.bin").Exists());
    }
}

// A session saved by another major version is refused with words for the user: the file they
// opened, which version saved it and that this one can't open it; neither the source line nor
// the cache folder, which are the log's business.
TEST_F(ProfilerOutputVTraceTest, ASessionOfAnotherVersionSaysWhichVersionSavedTheFileOpened) {
    struct Case {
        uint8_t major;
        char const* savedBy;
    };
    Case const cases[] = {
        {3, "Saved by a newer version of Vespane (3.3.1029), the session '"},
        {1, "Saved by an older version of Vespane (1.3.1029), the session '"},
    };
    for (Case const& c : cases) {
        // As a uint8_t the number would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.major));
        Version writer = StoreTestVersion();
        writer.major = c.major;
        // Recording and packing both run under the other version: major 3 turns 2.3.1029 into
        // 3.3.1029. The usual version must be back before Open, or the versions would match and
        // nothing would be refused.
        SetRunningVersion(writer);
        File const recorded = temporary.Child(("Recorded" + std::to_string(c.major) + "/").c_str());
        RecordSession(recorded);
        File const archive = temporary.Child(("Version" + std::to_string(c.major) + ".vtr").c_str());
        SaveAsArchive(recorded, archive);
        SetRunningVersion(StoreTestVersion());

        std::string const cache = "Cache" + std::to_string(c.major) + "/";
        LogCapture log;
        std::unique_ptr<ProfilerOutputVTrace> source = Open(archive, cache.c_str());
        EXPECT_EQ(source->GetState(), State::FileReadingFailed);
        std::string const shown = source->GetDetailedServerState().GetStdString();
        EXPECT_EQ(shown, c.savedBy + archive.GetSTDPath() + "' can't be opened by this one (2.3.1029).");
        EXPECT_EQ(shown.find("(Ln."), std::string::npos);
        EXPECT_EQ(shown.find(temporary.Child(cache.c_str()).GetSTDPath()), std::string::npos);
    }
}

}  // namespace
}  // namespace kesh::test
