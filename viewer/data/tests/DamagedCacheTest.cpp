/*
 * Saves one small session, damages a fresh copy of it in one way per case, loads the copy and
 * checks both the result and the first line logged. Within a case the order matters: the loading
 * store is created in a folder of its own, the damaged files are copied over what it made there,
 * and then the load runs. The store is read in full afterwards even when the load reports failure,
 * so that damage the loader let through meets the reading code as well.
 */
#include "viewer/data/ProfilerData.h"
#include "viewer/data/tests/CacheWalk.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kesh::test {
namespace {

// A saved session with a row in every kind of table, in "Global/" and in the bucket of
// second 1.
void FillSession(ProfilerData& store) {
    store.AddCounter(1, "Memory", 0);
    store.AddActivityChannel(2, "Main", 0);
    store.AddRecurringActivity(0, "Frame", 0);
    store.AddCounterValue(1, Time(kSecond + 5), 1.0f);
    // The fourth argument picks the kind of activity: a text makes a named one, a number refers to
    // a recurring one, here ID 0, added above as "Frame".
    store.ActivityStarted(2, 1, Time(kSecond + 10), "Load", 0);
    store.ActivityStarted(2, 2, Time(kSecond + 20), 0u);
    store.ActivityStopped(2, 2, Time(kSecond + 30));
    store.ActivityStopped(2, 1, Time(2 * kSecond + 40));  // crosses into "Global/"
    store.FindOrCreateBucket({Time(kSecond + 50), Time(kSecond + 50)})->AddMarker(Time(kSecond + 50), "mark");
    // The flow row goes straight into the global bucket's table, so that this kind of table has
    // content too.
    FlowValue* flow = store.globalBucket->flows.Append();
    flow->startTime = kSecond + 10;
    flow->stopTime = kSecond + 20;
}

// Rewrites the file with its first `size` bytes. A size beyond the present one would pad it with
// zeros instead. A failed ASSERT leaves this helper but not the test that called it.
void Cut(File const& file, uint64_t size) {
    std::vector<uint8_t> bytes = file.ReadAsBinary().value();
    bytes.resize(size);
    ASSERT_TRUE(file.ReplaceContents(bytes.data(), bytes.size()));
}

// Overwrites sizeof(T) bytes in place and keeps the file's length; a value that would reach past
// the end fails the check rather than growing the file.
template <typename T>
void WriteAt(File const& file, size_t offset, T const& value) {
    std::vector<uint8_t> bytes = file.ReadAsBinary().value();
    ASSERT_LE(offset + sizeof(T), bytes.size());
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
    ASSERT_TRUE(file.ReplaceContents(bytes.data(), bytes.size()));
}

TEST(DamagedCacheTest, LoadsOrFailsWithALogLineNeverACrash) {
    // A plain TEST has no fixture to set the version, and it has to be known before the store
    // stamps its first file.
    SetRunningVersion(StoreTestVersion());
    TemporaryFolder temporary;
    File const saved = temporary.Child("Saved/");
    {
        // The block ends the store's life before its folder is copied.
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(saved);
        ASSERT_NE(store, nullptr);
        FillSession(*store);
    }

    struct Case {
        char const* name;
        std::function<void(File const&)> damage;
        bool loads;
        char const* logged;  // part of the first log line; null for none
    };
    // Bucket folders are named by their start and end in nanoseconds; this one holds second 1.
    char const* const second = "1000000000-2000000000/";
    // The offsets follow the layout of the table files: version at byte 4, an 8-byte row count at
    // byte 8, and in a channel's tables the rows from byte 24. Cutting such a table to 24 + 12
    // bytes keeps its count of 1 but only part of the row, which counts as none. Setting all bits
    // of a row count gives the 18446744073709551615 of the message.
    Case const cases[] = {
        {"intact", [](File const&) {}, true, nullptr},
        {"live table shorter than its header", [](File const& f) { Cut(f.GetChildFile("LiveCounters.bin"), 10); },
         false, "shorter than its header"},
        // The empty table the new store made stays, unstamped.
        {"live table missing", [](File const& f) { f.GetChildFile("LiveRecurringActivities.bin").DeleteFile(); },
         false, "was written by version 0"},
        {"live table cut inside its rows", [](File const& f) { Cut(f.GetChildFile("LiveActivityChannels.bin"), 24); },
         true, "claims 1 rows but holds 0"},
        {"live table cut to its magic", [](File const& f) { Cut(f.GetChildFile("LiveCounters.bin"), 4); }, false,
         "shorter than its header"},
        {"wrong magic", [](File const& f) { WriteAt(f.GetChildFile("LiveCounters.bin"), 0, uint32_t{0x58585858}); },
         true, nullptr},
        {"row count far past the file",
         [=](File const& f) { WriteAt(f.GetChildFile(second).GetChildFile("Counter-1.bin"), 8, ~uint64_t{0}); },
         true, "claims 18446744073709551615 rows"},
        {"activity table cut mid-row",
         [](File const& f) { Cut(f.GetChildFile("Global/ActivityChannel-2.osbin"), 24 + 12); },
         true, "claims 1 rows but holds 0"},
        {"name offsets past the strings' end",
         [](File const& f) { f.GetChildFile("Strings.bin").ReplaceContents("\0\0\0", 3); }, true, nullptr},
        {"strings without a terminator",
         [](File const& f) {
             // A NUL at offset 0 and then 99 letters with no NUL after them, so the last name has
             // no end inside the file.
             std::vector<uint8_t> bytes(100, 'x');
             bytes[0] = 0;
             f.GetChildFile("Strings.bin").ReplaceContents(bytes.data(), bytes.size());
         },
         true, "ends inside a name"},
        {"strings empty", [](File const& f) { Cut(f.GetChildFile("Strings.bin"), 0); }, true, nullptr},
        {"marker text without its NUL",
         [=](File const& f) { WriteAt(f.GetChildFile(second).GetChildFile("Markers.bin"), 16 + 8, std::array<char, 64>{'M'}); },
         true, nullptr},
        {"bucket folder not a whole second",
         [=](File const& f) { std::filesystem::rename(f.GetChildFile(second).GetSTDPath(), f.GetChildFile("1500000000-2500000000").GetSTDPath()); },
         true, "does not name one second of data"},
        {"bucket folder name not a number",
         [=](File const& f) { std::filesystem::rename(f.GetChildFile(second).GetSTDPath(), f.GetChildFile("12x-y").GetSTDPath()); },
         true, "does not name one second of data"},
        {"bucket without its initial values",
         [=](File const& f) { f.GetChildFile(second).GetChildFile("InitialCountersValue.bin").DeleteFile(); }, false,
         "', stream creation failed."},
        {"initial values of another major version",
         [](File const& f) { WriteAt(f.GetChildFile("Global/InitialCountersValue.bin"), 4, uint8_t{7}); }, false,
         "', incompatible header version."},
        {"tables of a counter and a channel never added",
         [=](File const& f) {
             // FillSession adds counter 1 and channel 2 only, so the copies under 99 and 77 belong
             // to nothing and make up the 2 in the message.
             f.GetChildFile(second).GetChildFile("Counter-1.bin").CopyTo(f.GetChildFile("Global/Counter-99.bin"));
             f.GetChildFile("Global/ActivityChannel-2.bin").CopyTo(f.GetChildFile("Global/ActivityChannel-77.bin"));
         },
         true, "holds 2 tables of counters or channels it never added"},
        {"recurring ID past its table",
         [=](File const& f) { WriteAt(f.GetChildFile(second).GetChildFile("ActivityChannel-2.bin"), 24 + 16, uint32_t{999}); },
         true, nullptr},
    };
    int index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        File const damaged = temporary.GetFolder().GetChildFile("Damaged" + std::to_string(index) + "/");
        // Raised here, in the second name, so both folders of a case share a number and no case
        // finds files of another.
        File const loadedFolder = temporary.GetFolder().GetChildFile("Loaded" + std::to_string(index++) + "/");
        ASSERT_TRUE(saved.CopyTo(damaged));
        c.damage(damaged);

        // Capture starts once the damage is done, so the lines counted come from creating, loading
        // and reading the store.
        LogCapture log;
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(loadedFolder);
        ASSERT_NE(store, nullptr);
        // Copying replaces files of the same name and leaves the others, so a table missing from
        // the damaged copy is still there as the new store made it.
        ASSERT_TRUE(damaged.CopyTo(loadedFolder));
        EXPECT_EQ(store->LoadDataFromCache(), c.loads);
        ReadEverything(*store);
        if (c.logged == nullptr) {
            // The message is evaluated only when the check fails, so front() is not called on an
            // empty list.
            EXPECT_TRUE(log.texts.empty()) << log.texts.front();
        } else {
            // Live rows lost to damage also leave the tables of their IDs out, with a line of their own.
            ASSERT_FALSE(log.texts.empty());
            EXPECT_LE(log.texts.size(), 2u);
            EXPECT_NE(log.texts[0].find(c.logged), std::string::npos) << log.texts[0];
        }
    }
}

}  // namespace
}  // namespace kesh::test
