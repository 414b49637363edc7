/*
 * Checks how a saved session, either a folder of table files or an archive of them, is copied into
 * a new store's folder and opened there. Most tests build a container under the temporary folder,
 * load it into a store made for loading, and then compare three things: the result, the progress
 * texts and the last or first error line. The failure tests also look at the store's folder, since
 * a refused or stopped load must not leave a table that could pass for a whole one. Tests that
 * need a full disk mount a small tmpfs in a mount namespace of their own, so the machine's real
 * disks are not filled.
 */
#include "viewer/data/SavedSession.h"

#include "viewer/data/DiskFloor.h"
#include "viewer/data/FirstErrorOfThread.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProgressText.h"
#include "viewer/data/tests/DataStoreTestSupport.h"
#include "viewer/data/tests/SavedSessionTestSupport.h"
#include "viewer/data/tests/SmallDisk.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/FileSystem/tests/FileSystemTestHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesh::test {
namespace {

// Session() is the folder that is saved and Loaded() the folder of the store that reopens it. Both
// sit in the test's temporary folder and keep their contents between loads, so a test that loads
// in a loop has to clear Loaded() itself.
class SavedSessionTest : public DataStoreTest {
protected:
    // The final "/" is part of the meaning: it makes the path a folder, and without it the load
    // takes the path for an archive.
    File Session() const { return temporary.Child("Session/"); }
    File Loaded() const { return temporary.Child("Loaded/"); }

    void RecordSession() { test::RecordSession(Session()); }
    std::vector<URI> SessionFiles() const { return test::SessionFiles(Session()); }
    File SaveAsArchive() {
        File const archive = temporary.Child("Saved.vtr");
        test::SaveAsArchive(Session(), archive);
        return archive;
    }

    // Writes the entries as given, with no check on names, sizes or methods, so that a test can
    // make archives a proper writer would not produce. A second call with the same name replaces
    // the first archive.
    File WriteArchive(char const* name, std::vector<RawZipEntry> const& entries) {
        File const archive = temporary.Child(name);
        WriteFileBytes(archive.GetSTDPath(), MakeRawZip(entries));
        return archive;
    }

    // What a load shows to its caller. The texts tell how far it came: a container refused up
    // front leaves just "Opening trace file", while "Importing performance data" appears once the
    // copies have succeeded.
    struct Outcome {
        bool loaded = false;
        std::vector<std::string> texts;  // every published progress text, in order
    };
    // The store is handed back through `store` so that a test can inspect it after a failed load
    // too. `stop` is asked during the load and ends it by returning true; the default never does.
    Outcome Load(File const& saved, std::unique_ptr<ProfilerData>& store,
                 std::function<bool()> const& stop = [] { return false; }) {
        store = ProfilerData::CreateForLoading(Loaded());
        EXPECT_NE(store, nullptr);
        Outcome outcome;
        outcome.loaded = LoadSavedSession(
            *store, saved, [&outcome](String const& text) { outcome.texts.push_back(text.GetStdString()); }, stop);
        return outcome;
    }

    // `offset` is a position in the store's string table, as the channel and counter rows keep it.
    // The name is copied into a string of its own, so it does not depend on the mapping
    // afterwards.
    static std::string NameAt(ProfilerData const& store, uint32_t offset) {
        return std::string(MappedStringsArray::ResolveName(store.strings.GetMapping()->GetData(),
                                                           store.strings.GetUsedSize(), offset));
    }
};

TEST_F(SavedSessionTest, ArchiveAndFolderOpenWithTheSavedRowsBoundsAndNames) {
    RecordSession();
    // The yardstick: the session's files are put straight into a store's folder and read from
    // there, without LoadSavedSession. Whatever the reopened store shows is then compared with a
    // plain read of the same tables.
    std::unique_ptr<ProfilerData> original = ProfilerData::CreateForLoading(temporary.Child("Original/"));
    ASSERT_TRUE(Session().CopyTo(temporary.Child("Original/")));
    ASSERT_TRUE(original->LoadDataFromCache());

    for (File const& saved : {SaveAsArchive(), Session()}) {
        SCOPED_TRACE(saved.GetPath().GetStdString());
        // The second pass must not find the copies of the first, or the folder load would pass on
        // the archive's files.
        std::filesystem::remove_all(Loaded().GetSTDPath());
        std::unique_ptr<ProfilerData> store;
        Outcome const outcome = Load(saved, store);
        ASSERT_TRUE(outcome.loaded);
        EXPECT_EQ(outcome.texts.back(), "Importing performance data");

        for (URI const& uri : SessionFiles()) {
            SCOPED_TRACE(uri.path.GetStdString());
            // Compared after the load, so this covers the import as well as the copy: opening a
            // session must leave its tables byte for byte as they were saved.
            EXPECT_EQ(ReadBytes(Loaded().GetChildFile(uri.path)), ReadBytes(Session().GetChildFile(uri.path)));
        }
        EXPECT_EQ(store->minTime.load(), original->minTime.load());
        EXPECT_EQ(store->maxTime.load(), original->maxTime.load());
        // Comparing with the original alone would also pass if both stores had kept the same wrong
        // bound, so the recorded start is checked by value too.
        EXPECT_EQ(store->minTime.load(), kSecond);
        EXPECT_EQ(store->buckets.size(), original->buckets.size());

        // The live tables are read through a view, which has to be refreshed before it shows the
        // loaded rows.
        store->liveChannels.Refresh();
        ArrayProxy<LiveActivityChannel const> const channels = store->liveChannels.GetReadView().rows;
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(NameAt(*store, channels[0].nameOffset), "Main");
        EXPECT_EQ(NameAt(*store, channels[1].nameOffset), "Worker");
        EXPECT_EQ(channels[0].depth, 2);
        store->liveCounters.Refresh();
        ArrayProxy<LiveCounter const> const counters = store->liveCounters.GetReadView().rows;
        ASSERT_EQ(counters.size(), 1u);
        EXPECT_EQ(NameAt(*store, counters[0].nameOffset), "frame time");
    }
}

TEST_F(SavedSessionTest, ProgressTextsFollowTheWholePercentage) {
    // A text is published only when the whole percentage changes, so the number of texts depends
    // on the number of files, but stays at 100 after the 0% however many there are.
    struct Case {
        size_t files;
        std::vector<std::string> percentages;  // after "Reading trace data: 0%"
    };
    std::vector<std::string> everySecond;
    for (int p = 1; p <= 100; ++p)
        everySecond.push_back(std::to_string(p) + "%");
    // The percentage is rounded down: with 8 files the first is 12.5%, shown as 12%, and with 3
    // files the second is 66.6%, shown as 66%. With 200 files each one is half a percent, so every
    // second file brings a new text and the others none.
    Case const cases[] = {
        {8, {"12%", "25%", "37%", "50%", "62%", "75%", "87%", "100%"}},
        {3, {"33%", "66%", "100%"}},
        {200, everySecond},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.files);
        // Tables left from the case before would be counted too: after the case of 8 files, the
        // case of 3 would still find 8.
        std::filesystem::remove_all(Session().GetSTDPath());
        std::filesystem::remove_all(Loaded().GetSTDPath());
        ASSERT_TRUE(Session().Create());
        for (size_t i = 0; i < c.files; ++i)
            Session().GetChildFile("Table" + std::to_string(i) + ".bin").ReplaceContents("x", 1);

        std::unique_ptr<ProfilerData> store;
        Outcome const outcome = Load(Session(), store);
        std::vector<std::string> expected{"Opening trace file", "Reading trace data: 0%"};
        for (std::string const& p : c.percentages)
            expected.push_back("Reading trace data: " + p);
        // The import is announced because every copy succeeded; it is the import itself that then
        // fails on these tables.
        expected.push_back("Importing performance data");
        EXPECT_EQ(outcome.texts, expected);
        // Tables of one byte are no session.
        EXPECT_FALSE(outcome.loaded);
    }
}

// The end of the name decides, not a ".bin" somewhere in it: "Strings.bin.txt" is left out, while
// "Rows.osbin" is taken. The result of the load is ignored here, since these few bytes are no
// session.
TEST_F(SavedSessionTest, OnlyTableFilesAreCopiedToTheirRelativePaths) {
    ASSERT_TRUE(Session().Create());
    Session().GetChildFile("Strings.bin.txt").ReplaceContents("no", 2);
    Session().GetChildFile("notes.txt").ReplaceContents("no", 2);
    Session().GetChildFile("Sub/Deeper/Rows.osbin").ReplaceContents("yes", 3);
    std::unique_ptr<ProfilerData> store;
    Load(Session(), store);
    EXPECT_TRUE(Loaded().GetChildFile("Sub/Deeper/Rows.osbin").Exists());
    EXPECT_FALSE(Loaded().GetChildFile("Strings.bin.txt").Exists());
    EXPECT_FALSE(Loaded().GetChildFile("notes.txt").Exists());
}

TEST_F(SavedSessionTest, MissingOrUnreadableContainersFailWithOneLine) {
    RecordSession();
    File const archive = SaveAsArchive();
    std::vector<uint8_t> const bytes = ReadBytes(archive);
    File const truncated = temporary.Child("Truncated.vtr");
    // An archive's directory is at its end, so the first half holds entries but nothing that lists
    // them, and the archive cannot be opened at all.
    WriteFileBytes(truncated.GetSTDPath(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));

    std::string const unopened = "Failed loading trace. Could not create source file system.";
    struct Case {
        File input;
        std::string line;
    };
    Case const cases[] = {
        {temporary.Child("Missing.vtr"), unopened},
        {temporary.Child("Missing/"), unopened},
        // Without the final "/" a folder is taken for an archive, which it is not.
        {temporary.Child("Session"),
         "Failed loading trace. '" + temporary.Child("Session").GetSTDPath() + "' cannot be read, it is not a regular file."},
        {truncated, unopened},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.input.GetPath().GetStdString());
        std::filesystem::remove_all(Loaded().GetSTDPath());
        LogCapture log;
        std::unique_ptr<ProfilerData> store;
        Outcome const outcome = Load(c.input, store);
        EXPECT_FALSE(outcome.loaded);
        // The load gives up while opening the container, so no percentage is published, not even
        // 0%.
        EXPECT_EQ(outcome.texts, std::vector<std::string>{"Opening trace file"});
        ASSERT_FALSE(log.texts.empty());
        EXPECT_EQ(log.texts.back(), c.line);
    }
}

TEST_F(SavedSessionTest, DamagedEntryFailsTheLoadAfterTheOtherCopies) {
    // An intact directory over data that no longer matches its checksum.
    File const archive = WriteArchive("Damaged.vtr", {{"Good.bin", "good"}, {"Bad.bin", "data"}, {"Last.bin", "last"}});
    std::vector<uint8_t> bytes = ReadBytes(archive);
    std::string const text(bytes.begin(), bytes.end());
    // One byte of the payload changes and the length does not, so the offsets in the directory
    // still hold and only the checksum of Bad.bin is wrong. The search finds the payload because
    // it is stored uncompressed and none of the entry names contains "data".
    bytes[text.find("data")] = 'D';
    WriteFileBytes(archive.GetSTDPath(), bytes);

    LogCapture log;
    std::unique_ptr<ProfilerData> store;
    Outcome const outcome = Load(archive, store);
    EXPECT_FALSE(outcome.loaded);
    // The percentage counts the files handled, not the ones that succeeded. It reaches 100%
    // although Bad.bin failed, and Last.bin, which comes after it, is still copied.
    EXPECT_EQ(outcome.texts.back(), "Reading trace data: 100%");
    EXPECT_TRUE(Loaded().GetChildFile("Last.bin").Exists());
    EXPECT_EQ(log.texts.back().rfind("Failed loading trace. Not every file could be copied", 0), 0u) << log.texts.back();
}

// The cache runs out of room in the middle of a reopen (a table's copy written into /dev/full,
// which takes nothing): the line names the cause, from a folder and from an archive.
TEST_F(SavedSessionTest, ACopyOutOfRoomNamesItsCause) {
    ASSERT_TRUE(Session().Create());
    ASSERT_TRUE(Session().GetChildFile("A.bin").ReplaceContents("first", 5));
    ASSERT_TRUE(Session().GetChildFile("Full.bin").ReplaceContents("no room", 7));
    File const archive = WriteArchive("Full.vtr", {{"A.bin", "first"}, {"Full.bin", "no room"}});
    for (File const& saved : {Session(), archive}) {
        SCOPED_TRACE(saved.GetSTDPath());
        std::filesystem::remove_all(Loaded().GetSTDPath());
        // Load() is of no use here: the link must be planted after the store is created and before
        // the copy starts.
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(Loaded());
        ASSERT_NE(store, nullptr);
        std::filesystem::create_directories(Loaded().GetSTDPath());
        // Opening the copy's path for writing follows the link, so each write to it fails with
        // ENOSPC as on a full disk. Removing the folder on the next pass removes the link, not the
        // device.
        ASSERT_EQ(::symlink("/dev/full", Loaded().GetChildFile("Full.bin").GetSTDPath().c_str()), 0);
        LogCapture log;
        EXPECT_FALSE(LoadSavedSession(*store, saved, [](String const&) {}, [] { return false; }));
        ASSERT_FALSE(log.texts.empty());
        std::string const& line = log.texts.back();
        EXPECT_EQ(line.rfind("Failed loading trace. Not every file could be copied", 0), 0u) << line;
        EXPECT_NE(line.find("No space left on device (ENOSPC)"), std::string::npos) << line;
    }
}

// The cache runs out of inodes in the middle of a reopen, for real: a small tmpfs with exactly
// the inodes the new store takes. The first error line, the one the viewer shows, ends with the
// cause (which the status puts first), and no line before it hides it.
TEST_F(SavedSessionTest, ACopyOutOfInodesNamesItsCauseInItsFirstErrorLine) {
    // The table lies in a folder of its own that the copy has to create as well, so the copy
    // cannot do without new inodes.
    ASSERT_TRUE(Session().GetChildFile("1000000000-2000000000/Flows.bin").ReplaceContents("rows", 4));
    std::string const cache = temporary.Child("Cache").GetSTDPath();
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    // These starting values make the test fail if the lambda returns early: `result` has to become
    // false and `failure` has to be replaced by a real error line.
    std::string failure = "(not mounted)";
    bool result = true;
    LogCapture log;
    ASSERT_TRUE(InOwnMountNamespace([&] {
        // Mounted with inodes to spare at first, because the store's own files must be created
        // before the limit is drawn tight.
        if (::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=4m,nr_inodes=64") != 0)
            return;
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(temporary.Child("Cache/Loaded/"));
        struct statvfs status {};
        if (!store || ::statvfs(cache.c_str(), &status) != 0)
            return;
        // The total less the free inodes is the number in use. If 64 were allowed and 50 are free,
        // the limit becomes 14, which leaves none for the copy. The remount keeps the files that
        // are already there.
        std::string const full = "size=4m,nr_inodes=" + std::to_string(status.f_files - status.f_ffree);
        if (::mount("tmpfs", cache.c_str(), "tmpfs", MS_REMOUNT, full.c_str()) != 0)
            return;
        // Created after the store and just before the load, on the thread that runs it, so that
        // what it holds is the first error of the load itself.
        FirstErrorOfThread errors;
        result = LoadSavedSession(*store, Session(), [](String const&) {}, [] { return false; });
        failure = errors.GetFirst().GetStdString();
    }));
    EXPECT_FALSE(result);
    // The first line and the last are different ones: this is the error that stopped the copy, and
    // the line checked below sums up the whole load.
    EXPECT_EQ(failure.rfind("Failed ", 0), 0u) << failure;
    EXPECT_TRUE(failure.ends_with(", No space left on device (ENOSPC).")) << failure;
    EXPECT_EQ(log.texts.back().rfind("Failed loading trace. Not every file could be copied", 0), 0u) << log.texts.back();
}

// A saved session's tables are as sparse as the session's were: the reopen asks for the disk
// their copies take, not for their size, and the copies keep the holes. Here a table of 16 MiB
// with a block of rows reopens into a cache of 8 MiB, from a folder and from an archive.
TEST_F(SavedSessionTest, ASparseSessionReopensWhereItsDiskFits) {
    RecordSession();
    // O_EXCL makes this fail if the recorded session already has a table of that name, instead of
    // overwriting its rows. The folder Global/ has to exist by now, since open() creates only the
    // file.
    int const table = ::open(Session().GetChildFile("Global/Sparse.bin").GetSTDPath().c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(table, 0);
    ASSERT_EQ(::pwrite(table, "rows", 4, 0), 4);
    // Lengthens the file from 4 bytes to 16'777'216 without writing anything, so all but the block
    // with the rows is a hole that takes no disk.
    ASSERT_EQ(::ftruncate(table, off_t(16) << 20), 0);
    ::close(table);
    File const archive = SaveAsArchive();
    std::string const cache = temporary.Child("Cache").GetSTDPath();
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    for (File const& saved : {Session(), archive}) {
        SCOPED_TRACE(saved.GetSTDPath());
        // Stays false if the mount or the store fails, so a pass that never reached the load
        // cannot succeed.
        bool loaded = false;
        LogCapture log;
        ASSERT_TRUE(InOwnMountNamespace([&] {
            // Each pass mounts an empty disk, so the copy made from the folder takes no room from
            // the one made from the archive. At 8 MiB, the table would not fit if its holes were
            // written out as zeros.
            if (::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=8m") != 0)
                return;
            std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(temporary.Child("Cache/Loaded/"));
            loaded = store && LoadSavedSession(*store, saved, [](String const&) {}, [] { return false; });
        }));
        EXPECT_TRUE(loaded) << (log.texts.empty() ? std::string() : log.texts.back());
    }
}

// A session whose tables take more of the disk than it has free above its floor is refused,
// from a folder before anything is copied, from an archive, whose entries tell the disk they
// take only as they are inflated, as soon as a write would pass the floor: the floor stays
// free, and nothing of the table is left. Here a table of rows that would fit the disk but not
// leave its floor.
TEST_F(SavedSessionTest, ASessionLargerThanTheFreeSpaceIsRefused) {
    std::string const cache = temporary.Child("Cache").GetSTDPath();
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    File const dense = temporary.Child("Dense/");
    File const archive = temporary.Child("Dense.vtr");
    for (bool const asArchive : {false, true}) {
        SCOPED_TRACE(asArchive ? "archive" : "folder");
        uint64_t floor = 0;
        uint64_t freeAfter = 0;
        // True until the load says otherwise, so an early return from the lambda fails the test.
        bool loaded = true;
        std::string shown;  // the first error line, which the session shows
        LogCapture log;
        ASSERT_TRUE(InOwnMountNamespace([&] {
            if (::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=8m") != 0)
                return;
            std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(temporary.Child("Cache/Loaded/"));
            if (!store)
                return;
            floor = DiskFloor::Get(store->folder);
            // Taken after the store is created, so its own files are already counted. If 7 MiB
            // were available with a floor of 1 MiB, the table would take 6.5 MiB: it fits the disk
            // but would leave only half the floor. The size is rounded down to a multiple of 4096,
            // and the bytes are ones so that no block can pass for a hole.
            uint64_t const available = store->folder.GetDriveAvailableSpace();
            // Half the floor short of filling the disk.
            std::vector<uint8_t> const rows((available - floor / 2) & ~uint64_t(4095), 1);
            if (!dense.GetChildFile("Global/Dense.bin").ReplaceContents(rows.data(), rows.size()))
                return;
            // The archive is made anew here because the table's size depends on the disk that was
            // just mounted. The table and the archive both lie outside that disk and take none of
            // its space.
            if (asArchive)
                test::SaveAsArchive(dense, archive);
            FirstErrorOfThread errors;
            loaded = LoadSavedSession(*store, asArchive ? archive : dense, [](String const&) {}, [] { return false; });
            shown = errors.GetFirst().GetStdString();
            // Measured inside the lambda, where the small disk is still mounted at this path.
            freeAfter = store->folder.GetDriveAvailableSpace();
            EXPECT_FALSE(store->folder.GetChildFile("Global/Dense.bin").Exists());
        }));
        EXPECT_FALSE(loaded);
        EXPECT_GE(freeAfter, floor);
        EXPECT_EQ(shown.rfind("Failed loading trace. Its files need ", 0), 0u) << shown;
        // The floor is printed in bytes, which ties the line to the value the store's disk really
        // has.
        EXPECT_TRUE(shown.ends_with(", of which " + std::to_string(floor) +
                                    " must stay free: free space on that disk, or choose another Cache Folder in the "
                                    "preferences."))
            << shown;
    }
}

TEST_F(SavedSessionTest, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    // The high byte names Unix as the system the entry was made on, which is what gives the upper
    // 16 bits of its attributes the meaning of a Unix file mode. The mode below is that of a
    // symbolic link, 0120000, with all permissions, 0777.
    constexpr uint16_t kMadeOnUnix = (3 << 8) | 20;
    constexpr uint32_t kLinkMode = 0120777u << 16;
    std::string const outside = temporary.Child("Outside.bin").GetPath().GetStdString();
    struct Case {
        char const* what;
        RawZipEntry entry;
    };
    // The first two names climb out of Loaded/ and would both land on Outside.bin next to it:
    // "Global/../../" goes down one folder and up two. The link has a harmless name, but its data,
    // the link's target, is the path outside.
    Case const cases[] = {
        {"parent", {"../Outside.bin", "evil"}},
        {"deep parent", {"Global/../../Outside.bin", "evil"}},
        {"absolute", {outside, "evil"}},
        {"backslash", {"..\\Outside.bin", "evil"}},
        {"link", {"Global/Flows.bin", outside, std::nullopt, 0, 0, kMadeOnUnix, kLinkMode}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Loaded().GetSTDPath());
        // The bad entry stands between two good ones. If names were checked one at a time while
        // copying, Strings.bin would already be written when the bad one is found.
        File const archive = WriteArchive("Hostile.vtr", {{"Strings.bin", "first"}, c.entry, {"Last.bin", "last"}});
        LogCapture log;
        std::unique_ptr<ProfilerData> store;
        Outcome const outcome = Load(archive, store);
        EXPECT_FALSE(outcome.loaded);
        EXPECT_EQ(outcome.texts, std::vector<std::string>{"Opening trace file"});
        EXPECT_FALSE(temporary.Child("Outside.bin").Exists());
        EXPECT_FALSE(Loaded().GetChildFile("Last.bin").Exists());
        // Compares the contents, not whether the file exists, so a Strings.bin of the store's own
        // does not count as a copy.
        EXPECT_NE(ReadBytes(Loaded().GetChildFile("Strings.bin")), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
        ASSERT_FALSE(log.texts.empty());
        EXPECT_NE(log.texts.back().find("the trace is refused"), std::string::npos) << log.texts.back();
    }
}

// The link's own path lies inside the session, so only a look at the kind of file can tell that a
// copy would bring in the contents of Secret.bin.
TEST_F(SavedSessionTest, LinksInASavedFolderAreRefused) {
    File const secret = temporary.Child("Secret.bin");
    secret.ReplaceContents("secret", 6);
    ASSERT_TRUE(Session().GetChildFile("Global/").Create());
    ASSERT_TRUE(Session().GetChildFile("Strings.bin").ReplaceContents("x", 1));
    ASSERT_EQ(::symlink(secret.GetSTDPath().c_str(), Session().GetChildFile("Global/Flows.bin").GetSTDPath().c_str()), 0);

    LogCapture log;
    std::unique_ptr<ProfilerData> store;
    EXPECT_FALSE(Load(Session(), store).loaded);
    EXPECT_NE(log.texts.back().find("Entry 'Global/Flows.bin' is a link"), std::string::npos) << log.texts.back();
    EXPECT_FALSE(Loaded().GetChildFile("Global/Flows.bin").Exists());
}

// Whatever keeps a container from being a session that opens is named in the one line the
// load fails with, before anything is copied: a table the reader can't decode, no table at
// all, a size only damage explains, a file that is no archive. Names are logged escaped.
TEST_F(SavedSessionTest, ContainersThatCannotOpenNameTheirCause) {
    // This is the 1099511627776 of the expected line, 256 times the limit of 4294967296 printed
    // next to it. The entry's real data is 4 bytes, so the refusal rests on the declared size
    // alone.
    constexpr uint64_t kTebibyte = uint64_t(1) << 40;
    File const fifo = temporary.Child("Pipe.vtr");
    // Opening a FIFO to read normally waits for a writer, and none ever comes here, so the kind of
    // file has to be checked first or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.GetSTDPath().c_str(), 0600), 0);
    struct Case {
        char const* what;
        std::vector<RawZipEntry> entries;  // none: the file at `path` itself
        std::string expected;
        File path = File();
    };
    // After the name and the data, an entry gives its declared size, its flags and its compression
    // method. The first case puts a readable table ahead of the unreadable one, so a load that
    // copied before checking would leave "rows" in LiveCounters.bin. The name with a zero byte is
    // built with its length, 9, because a plain literal would end at the zero.
    Case const cases[] = {
        {"bzip2 names", {{"LiveCounters.bin", "rows"}, {"Strings.bin", "names", std::nullopt, 0, 12}},
         "Entry 'Strings.bin' cannot be read, its compression method bzip2 (method 12) cannot be decoded."},
        {"only LZMA", {{"Global/Flows.bin", "rows", std::nullopt, 0, 14}}, "LZMA (method 14) cannot be decoded."},
        {"encrypted", {{"Strings.bin", "secret", std::nullopt, 0x1, 0}}, "cannot be read, it is encrypted."},
        {"empty", {}, "The archive is empty."},
        {"foreign", {{"readme.txt", "hello"}}, "holds none of a saved session's table files"},
        {"a tebibyte declared", {{"Strings.bin", "tiny", kTebibyte}},
         "declares 1099511627776 bytes, more than a table of a session holds (4294967296 bytes): the trace is damaged."},
        {"control bytes", {{std::string("Bad\x1b[2J\n.bin"), "x", std::nullopt, 0, 12}}, "Entry 'Bad\\x1b[2J\\x0a.bin'"},
        {"zero byte", {{std::string("Evil\0.bin", 9), "x"}}, "Entry 'Evil\\x00.bin' is a link"},
        {"a FIFO", {}, "'" + fifo.GetSTDPath() + "' cannot be read, it is not a regular file.", fifo},
        {"a file as a folder", {}, "cannot be read, it is not a folder.",
         File(String(temporary.Child("Plain.bin").GetSTDPath() + "/"))},
    };
    ASSERT_TRUE(temporary.Child("Plain.bin").ReplaceContents("x", 1));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Loaded().GetSTDPath());
        // The path decides, not the entries: the "empty" case has neither and must still get an
        // archive, one without entries.
        File const saved = c.path.IsEmpty() ? WriteArchive("Odd.vtr", c.entries) : c.path;
        LogCapture log;
        std::unique_ptr<ProfilerData> store;
        Outcome const outcome = Load(saved, store);
        EXPECT_FALSE(outcome.loaded);
        EXPECT_EQ(outcome.texts, std::vector<std::string>{"Opening trace file"});
        ASSERT_FALSE(log.texts.empty());
        EXPECT_EQ(log.texts.back().rfind("Failed loading trace. ", 0), 0u) << log.texts.back();
        EXPECT_NE(log.texts.back().find(c.expected), std::string::npos) << log.texts.back();
        // Nothing of the container was copied.
        EXPECT_NE(ReadBytes(Loaded().GetChildFile("LiveCounters.bin")), (std::vector<uint8_t>{'r', 'o', 'w', 's'}));
    }
}

TEST_F(SavedSessionTest, StopRequestEndsTheCopyWithoutLoading) {
    RecordSession();
    // The answer is yes on the second question alone, so a load that asked again would be told to
    // go on. The final count of 2 shows that the first yes is enough.
    int asked = 0;
    std::unique_ptr<ProfilerData> store;
    // The first question comes before any copy, the second after the first file.
    Outcome const outcome = Load(SaveAsArchive(), store, [&asked] { return ++asked == 2; });
    EXPECT_FALSE(outcome.loaded);
    EXPECT_EQ(asked, 2);
    EXPECT_NE(outcome.texts.back(), "Importing performance data");
    // The store itself exists, but nothing has been read into it.
    EXPECT_EQ(store->globalBucket, nullptr);
}

// A stop asked for while one large table is being copied ends that copy within a slice,
// whatever the table's size, and leaves no part of it that could pass for the whole: from an
// archive that stores or deflates it, and from a folder.
TEST_F(SavedSessionTest, StopRequestEndsTheCopyOfALargeTableMidWay) {
    // 8 MiB of changing bytes: at i = 128 the value is 131, at i = 256 it is 262, kept as its low
    // byte 6. Zeros would not do, since they could be left as holes or deflate to almost nothing,
    // and the copy would be over too soon to be stopped midway.
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 >> 7);
    File const stored = WriteArchive("Stored.vtr", {{"Global/Flows.bin", big}});
    File const deflated = temporary.Child("Deflated.vtr");
    {
        // The block destroys the zip writer before the archive is opened for reading.
        std::unique_ptr<FileSystemZip> zip = FileSystemZip::Create(deflated, FileSystemCreation::CreateIfMissing);
        ASSERT_NE(zip, nullptr);
        std::unique_ptr<FileSystemOutputStream> output = zip->CreateOutputStream(URI("Global/Flows.bin"));
        ASSERT_TRUE(output && output->WriteBytes(big.data(), big.size()) == big.size() && output->Close());
    }
    File const folder = temporary.Child("Big/");
    ASSERT_TRUE(folder.GetChildFile("Global/").Create());
    WriteFileBytes(folder.GetChildFile("Global/Flows.bin").GetSTDPath(), std::vector<uint8_t>(big.begin(), big.end()));

    for (File const& saved : {stored, deflated, folder}) {
        SCOPED_TRACE(saved.GetSTDPath());
        File const copy = Loaded().GetChildFile("Global/Flows.bin");
        // The stop is asked for once the copy has written some of the table.
        std::optional<uint64_t> copiedAtStop;
        std::unique_ptr<ProfilerData> store;
        // Says no until the copy has some bytes on disk, then notes its size and says yes from
        // there on. If the load asked only between files, the first size seen would be the whole
        // 8'388'608 bytes and the comparison below would fail.
        Outcome const outcome = Load(saved, store, [&] {
            if (copiedAtStop || !copy.Exists() || copy.GetFileSize() == 0)
                return copiedAtStop.has_value();
            copiedAtStop = copy.GetFileSize();
            return true;
        });
        EXPECT_FALSE(outcome.loaded);
        ASSERT_TRUE(copiedAtStop.has_value());
        EXPECT_LT(*copiedAtStop, big.size()) << "the copy went on to the table's end";
        EXPECT_FALSE(copy.Exists());
        EXPECT_EQ(store->globalBucket, nullptr);
        // The store goes before the folder it works in. The folder has to go too, since a copy
        // left behind would trigger the next pass's stop before that pass had written anything.
        store.reset();
        std::filesystem::remove_all(Loaded().GetSTDPath());
    }
}

TEST(ProgressTextTest, TheReaderKeepsTheNewestTextItTook) {
    // Only the newest text counts: one that was never taken is replaced by the next, and taking a
    // text does not use it up, so a reader that asks again without news gets the same text. Before
    // the first text the result is an empty string.
    ProgressText progress;
    EXPECT_EQ(progress.Take(), String());
    progress.Publish("Opening trace file");
    progress.Publish("Reading trace data: 0%");
    EXPECT_EQ(progress.Take(), String("Reading trace data: 0%"));
    EXPECT_EQ(progress.Take(), String("Reading trace data: 0%"));
    progress.Publish("Importing performance data");
    EXPECT_EQ(progress.Take(), String("Importing performance data"));
}

}  // namespace
}  // namespace kesh::test
