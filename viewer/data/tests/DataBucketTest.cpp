/*
 * Tests a one-second bucket of data and the snapshots of counter values stored beside its tables.
 * They cover the bytes on disk, which files a load accepts, how rows and times are stored, and how
 * entries are found by ID. Most tests make a bucket in the fixture's temporary folder and then
 * look at the object, at its files, or at both. Times are in nanoseconds: marker and counter rows
 * count from the bucket's start, while activity rows hold absolute times.
 */
#include "viewer/data/CountersValueSnapshot.h"
#include "viewer/data/DataBucket.h"
#include "viewer/data/DiskFloor.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kesh::test {
namespace {

class DataBucketTest : public DataStoreTest {
protected:
    // Makes the bucket for the second that begins at `start`, in a folder named by its two bounds:
    // 3 * kSecond gives "3000000000-4000000000/". Tests reach the bucket's files through that
    // name.
    std::unique_ptr<DataBucket> CreateBucket(int64_t start, CountersValueSnapshot const& initial = {}) {
        File const folder = temporary.GetFolder().GetChildFile(
            String(static_cast<long long>(start)) + "-" + String(static_cast<long long>(start + kSecond)) + "/");
        return DataBucket::Create({Time(start), Time(start + kSecond)}, folder, initial);
    }
};

TEST_F(DataBucketTest, SnapshotFileRoundTripsAndRefusesAnotherMajorVersion) {
    File const file = temporary.Child("InitialCountersValue.bin");
    CountersValueSnapshot saved;
    saved.SetValue(7, 1.5f);
    saved.SetValue(3, -2.0f);
    saved.SetValue(7, 4.0f);  // overwrites
    ASSERT_TRUE(saved.Save(file));
    std::vector<uint8_t> const bytes = ReadBytes(file);
    // The magic, then major 2, minor 3 and micro 0x0405 with its low byte first.
    std::vector<uint8_t> const header{'V', 'E', 'I', 'C', 2, 3, 0x05, 0x04};
    // Setting counter 7 twice leaves one pair, so the file is an 8-byte header and two 8-byte
    // pairs.
    ASSERT_EQ(bytes.size(), 8u + 2 * 8);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), header);
    // Counter 7 still comes first: pairs keep the order in which they were first set, not the
    // order of their IDs, and an overwrite does not move one. The ID fills four bytes, and the
    // unused ones must be zero.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12), (std::vector<uint8_t>{7, 0, 0, 0}));

    CountersValueSnapshot loaded;
    ASSERT_TRUE(loaded.Load(file));
    ASSERT_EQ(loaded.GetSize(), 2u);
    EXPECT_EQ(loaded.begin()[0].counterID, 7);
    EXPECT_EQ(loaded.GetValue(7), 4.0f);
    EXPECT_EQ(loaded.GetValue(3), -2.0f);
    EXPECT_EQ(loaded.GetValue(9), std::nullopt);

    // Another minor and micro version load; another major version does not.
    Version other = StoreTestVersion();
    other.minor = 9;
    other.micro = 1;
    SetRunningVersion(other);
    EXPECT_TRUE(loaded.Load(file));
    other.major = 3;
    SetRunningVersion(other);
    LogCapture log;
    EXPECT_FALSE(loaded.Load(file));
    // The snapshot held two pairs from the load before; a refused load empties it rather than
    // leaving old values behind.
    EXPECT_EQ(loaded.GetSize(), 0u);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find("', incompatible header version."), std::string::npos);
}

// A snapshot that a full disk refuses names the cause, and the disk counts as full for the
// session that stored it (so it ends as Disk Full, what it stored shown). /dev/full refuses
// every write for want of space, as a disk at its last byte does.
TEST_F(DataBucketTest, ASnapshotThatAFullDiskRefusesSaysSoAndNotesTheDiskFull) {
    CountersValueSnapshot snapshot;
    for (uint16_t id = 0; id < 1000; ++id)
        snapshot.SetValue(id, 1.0f);
    // Called for its effect: a note left on this thread by earlier work must not satisfy the check
    // after the save.
    DiskFloor::TakeDiskFullOfThread();
    LogCapture log;
    EXPECT_FALSE(snapshot.Save(File("/dev/full")));
    EXPECT_TRUE(DiskFloor::TakeDiskFullOfThread());
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find(std::strerror(ENOSPC)), std::string::npos) << log.texts[0];
}

TEST_F(DataBucketTest, SnapshotLoadCases) {
    // A null message means that the load must log nothing.
    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;
        bool loads;
        size_t pairs;
        char const* message;
    };
    // A record is an ID in four bytes and a float in four; 00 00 80 3F is 1.0, low byte first.
    // With the header, three records and five more bytes the file has 37 bytes. The part record at
    // the end is dropped without a log line, and the load still succeeds.
    std::vector<uint8_t> threeAndAPart{'V', 'E', 'I', 'C', 2, 0, 0, 0};
    for (uint8_t id = 1; id <= 3; ++id)
        threeAndAPart.insert(threeAndAPart.end(), {id, 0, 0, 0, 0, 0, 0x80, 0x3F});
    threeAndAPart.insert(threeAndAPart.end(), {9, 0, 0, 0, 0});
    // The major version decides whether a file loads, not the magic: "XXXX" with version 2 is
    // accepted, while the right magic with version 0 is refused. A header alone is a valid
    // snapshot without pairs, but one byte less is an error.
    Case const cases[] = {
        {"three records and five bytes", threeAndAPart, true, 3, nullptr},
        {"header only", {'V', 'E', 'I', 'C', 2, 0, 0, 0}, true, 0, nullptr},
        {"short header", {'V', 'E', 'I', 'C', 2, 0, 0}, false, 0, "', could not read header."},
        {"version 0 file", {'V', 'E', 'I', 'C', 0, 0, 0, 0}, false, 0, "', incompatible header version."},
        {"other magic", {'X', 'X', 'X', 'X', 2, 0, 0, 0}, true, 0, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        File const file = temporary.Child("snapshot.bin");
        ASSERT_TRUE(file.ReplaceContents(c.bytes.data(), c.bytes.size()));
        LogCapture log;
        CountersValueSnapshot snapshot;
        EXPECT_EQ(snapshot.Load(file), c.loads);
        EXPECT_EQ(snapshot.GetSize(), c.pairs);
        if (c.message != nullptr) {
            ASSERT_EQ(log.texts.size(), 1u);
            EXPECT_NE(log.texts[0].find(c.message), std::string::npos) << log.texts[0];
        } else {
            EXPECT_TRUE(log.texts.empty());
        }
    }
    // A file that is not there gets a message of its own, apart from that of a header too short to
    // read.
    LogCapture log;
    CountersValueSnapshot snapshot;
    EXPECT_FALSE(snapshot.Load(temporary.Child("missing.bin")));
    EXPECT_NE(log.texts.at(0).find("', stream creation failed."), std::string::npos);
}

TEST_F(DataBucketTest, CreatedBucketHasItsFilesAndStampedOpenTables) {
    std::unique_ptr<DataBucket> bucket = CreateBucket(3 * kSecond);
    ASSERT_NE(bucket, nullptr);
    File const folder = temporary.Child("3000000000-4000000000/");
    // With no initial values the snapshot file is its 8-byte header alone.
    EXPECT_EQ(folder.GetChildFile("InitialCountersValue.bin").GetFileSize(), 8u);
    EXPECT_TRUE(bucket->flows.IsOpen());
    EXPECT_TRUE(bucket->markers.IsOpen());
    EXPECT_EQ(MagicOf(folder.GetChildFile("Flows.bin")), "VEFL");
    // The version bytes 2, 3, 0x05 and 0x04, read as one little-endian number.
    EXPECT_EQ(ReadAt<uint32_t>(folder.GetChildFile("Markers.bin"), 4), 0x04050302u);

    bucket->FindOrCreateCounterData(7);
    bucket->FindOrCreateActivityChannelData(12);
    // Compares addresses: a second find must return the entry already in the list, not append
    // another with the same ID.
    EXPECT_EQ(&bucket->FindOrCreateCounterData(7), &bucket->counters[0]);
    File const counterFile = folder.GetChildFile("Counter-7.bin");
    EXPECT_EQ(ReadAt<uint32_t>(counterFile, 4), 0x04050302u);
    // A table kept for one counter or channel repeats its ID at byte 16, behind the row count at
    // byte 8.
    EXPECT_EQ(ReadAt<uint16_t>(counterFile, 16), 7);
    EXPECT_EQ(MagicOf(folder.GetChildFile("ActivityChannel-12.bin")), "VERA");
    EXPECT_EQ(MagicOf(folder.GetChildFile("ActivityChannel-12.osbin")), "VEAC");
    EXPECT_EQ(ReadAt<uint16_t>(folder.GetChildFile("ActivityChannel-12.osbin"), 16), 12);
}

TEST_F(DataBucketTest, MarkersStoreRelativeTimesAndCutTexts) {
    std::unique_ptr<DataBucket> bucket = CreateBucket(2 * kSecond);
    // The global bucket starts at 0, so a time relative to its start equals the absolute time: the
    // marker at 5 s is stored as 5 s, while one 7 ns into the other bucket is stored as 7.
    std::unique_ptr<DataBucket> global = DataBucket::Create({Time(0), Time::Max()}, temporary.Child("Global/"), {});
    // Longer than a marker's 64 bytes of text, which hold 63 characters and a closing NUL.
    std::string const longText(100, 'm');
    ASSERT_TRUE(bucket->AddMarker(Time(2 * kSecond), "start"));
    ASSERT_TRUE(bucket->AddMarker(Time(2 * kSecond + 7), longText.c_str()));
    // A null text still makes a row, one with an empty text.
    ASSERT_TRUE(bucket->AddMarker(Time(2 * kSecond + 8), nullptr));
    ASSERT_TRUE(global->AddMarker(Time(5 * kSecond), "absolute"));

    // The view is taken after a refresh, so that it covers the rows just added.
    bucket->markers.Refresh();
    ArrayProxy<MarkerValue const> const rows = bucket->markers.GetReadView().rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].time, 0);
    EXPECT_EQ(rows[0].GetText(), "start");
    EXPECT_EQ(rows[1].time, 7);
    EXPECT_EQ(rows[1].GetText(), longText.substr(0, 63));
    EXPECT_EQ(rows[1].text[63], 0);
    EXPECT_EQ(rows[2].GetText(), "");
    global->markers.Refresh();
    EXPECT_EQ(global->markers.GetReadView().rows[0].time, 5 * kSecond);
}

TEST_F(DataBucketTest, SnapshotCounterValuesAtTheEdgesOfTheBucket) {
    CountersValueSnapshot initial;
    initial.SetValue(1, 10.0f);
    std::unique_ptr<DataBucket> bucket = CreateBucket(kSecond, initial);
    // Writes the row directly into the table, so lastValues has to be kept in step by hand: the
    // snapshot at the bucket's end is taken from it, not from the rows.
    auto add = [&](uint16_t id, int64_t relative, float value) {
        CounterValue* row = bucket->FindOrCreateCounterData(id).values.Append();
        row->time = relative;
        row->value = value;
        bucket->lastValues.SetValue(id, value);
    };
    // At 899 ns counter 2 still has 20, since its next row comes at 900. Counter 1 has had 12
    // since 500, because a row at exactly the asked time counts.
    add(1, 0, 11.0f);
    add(2, 0, 20.0f);
    add(1, 500, 12.0f);
    add(2, 900, 21.0f);

    struct Case {
        int64_t time;
        std::optional<float> counter1;
        std::optional<float> counter2;
    };
    Case const cases[] = {
        {kSecond - 1, 10.0f, std::nullopt},  // before the bucket: the initial values
        {kSecond, 11.0f, 20.0f},             // at its start: the rows at relative time 0 too
        {kSecond + 500, 12.0f, 20.0f},
        {kSecond + 899, 12.0f, 20.0f},
        {2 * kSecond, 12.0f, 21.0f},         // at its end: the last values
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.time);
        CountersValueSnapshot const snapshot = bucket->SnapshotCounterValues(Time(c.time));
        EXPECT_EQ(snapshot.GetValue(1), c.counter1);
        EXPECT_EQ(snapshot.GetValue(2), c.counter2);
    }
}

TEST_F(DataBucketTest, TimeBoundsOfOneActivityAndOfAnEmptyBucket) {
    std::unique_ptr<DataBucket> bucket = CreateBucket(2 * kSecond);
    // Without rows the bounds are the wrong way round, the largest time first and 0 second.
    // Merging them with other bounds by minimum and maximum therefore changes nothing.
    EXPECT_EQ(bucket->GetValueTimeBounds(), std::make_pair(Time::Max(), Time(0)));

    // The start is absolute although the bucket begins at 2 s; 2.1 s plus a duration of 5 ms gives
    // the end at 2.105 s.
    ActivityValue* row = bucket->FindOrCreateActivityChannelData(4).named.Append();
    row->start = 2'100'000'000;
    row->duration = 5'000'000;
    bucket->activityChannels[0].named.Close();
    EXPECT_EQ(bucket->GetValueTimeBounds(), std::make_pair(Time(2'100'000'000), Time(2'105'000'000)));
    // A table closed before measuring is closed again; an open one stays open.
    EXPECT_FALSE(bucket->activityChannels[0].named.IsOpen());
    EXPECT_TRUE(bucket->markers.IsOpen());
}

TEST_F(DataBucketTest, LoadFindsCounterAndChannelTablesByName) {
    File const folder = temporary.Child("1000000000-2000000000/");
    {
        // The bucket lives in a block of its own, so it is gone before its files are altered and
        // loaded again.
        CountersValueSnapshot initial;
        initial.SetValue(7, 1.0f);
        std::unique_ptr<DataBucket> bucket =
            DataBucket::Create({Time(kSecond), Time(2 * kSecond)}, folder, initial);
        CounterData& counter = bucket->FindOrCreateCounterData(7);
        // The rows are appended without touching lastValues, so the value checked after loading
        // has to come from the file.
        counter.values.Append()->value = 2.0f;
        counter.values.Append()->value = 2.5f;
        bucket->FindOrCreateCounterData(8);  // a table without rows
        bucket->FindOrCreateActivityChannelData(12);
    }
    // Channel 12 loses its "osbin" partner; a counter file with a large ID wraps modulo 65536.
    ASSERT_TRUE(folder.GetChildFile("ActivityChannel-12.osbin").DeleteFile());
    // 65545 - 65536 = 9, so this copy must turn up as counter 9.
    ASSERT_TRUE(folder.GetChildFile("Counter-8.bin").CopyTo(folder.GetChildFile("Counter-65545.bin")));

    std::unique_ptr<DataBucket> loaded = DataBucket::Load({Time(kSecond), Time(2 * kSecond)}, folder);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->initialValues.GetValue(7), 1.0f);
    // Loading rebuilds the last values: counter 7 takes its last row, 2.5, over the initial 1.0,
    // and counter 8 has neither a row nor an initial value.
    EXPECT_EQ(loaded->lastValues.GetValue(7), 2.5f);
    EXPECT_EQ(loaded->lastValues.GetValue(8), std::nullopt);
    std::vector<uint16_t> counterIDs;
    for (CounterData const& data : loaded->counters) {
        counterIDs.push_back(data.counterID);
        EXPECT_FALSE(data.values.IsOpen());
    }
    // Sorted because the order in which a folder lists its files is not fixed.
    std::sort(counterIDs.begin(), counterIDs.end());
    EXPECT_EQ(counterIDs, (std::vector<uint16_t>{7, 8, 9}));
    ASSERT_EQ(loaded->activityChannels.size(), 1u);
    EXPECT_EQ(loaded->activityChannels[0].channelID, 12);
    // The deleted partner is made anew by the load, with its magic and no rows, so the channel has
    // both tables again.
    File const partner = folder.GetChildFile("ActivityChannel-12.osbin");
    EXPECT_EQ(MagicOf(partner), "VEAC");
    EXPECT_EQ(RowCountOf(partner), 0u);

    EXPECT_EQ(DataBucket::Load({Time(0), Time(kSecond)}, temporary.Child("missing/")), nullptr);
}

// A program with tens of thousands of channels stores a row for each in one bucket: finding
// a channel's entry must not look at every entry before it. Entries dropped from the lists
// behind the finds' back (as loading a store does) are still found right.
TEST_F(DataBucketTest, FindingAnEntryLooksAtAFewEntriesHoweverManyAndAfterDrops) {
    std::unique_ptr<DataBucket> bucket = CreateBucket(0);
    ASSERT_NE(bucket, nullptr);
    constexpr uint16_t kChannels = 2000;
    constexpr uint16_t kCounters = 500;
    for (uint16_t id = 0; id < kChannels; ++id)
        EXPECT_EQ(bucket->FindOrCreateActivityChannelData(id).channelID, id);
    for (uint16_t id = 0; id < kCounters; ++id)
        EXPECT_EQ(bucket->FindOrCreateCounterData(id).counterID, id);
    // The test comes before the decrement, so the body sees 1999 down to 0 and the unsigned ID
    // ends the loop instead of running on.
    for (uint16_t id = kChannels; id-- > 0;)
        EXPECT_EQ(bucket->FindOrCreateActivityChannelData(id).channelID, id);
    // That allows 10000 entries for 4500 finds. A scan from the front would look at about two
    // million just to add the channels.
    EXPECT_LE(bucket->entriesExamined, 4u * (kChannels + kCounters));
    EXPECT_EQ(bucket->activityChannels.size(), kChannels);

    // Odd channels and counters dropped: the even ones are found, the odd ones made anew.
    std::erase_if(bucket->activityChannels, [](ActivityChannelData const& data) { return data.channelID % 2 == 1; });
    std::erase_if(bucket->counters, [](CounterData const& data) { return data.counterID % 2 == 1; });
    // The second phase is counted from here, so that it gets an allowance of its own.
    uint64_t const examinedBefore = bucket->entriesExamined;
    // Dropping entries moves those behind them, so a position noted for an ID earlier may now hold
    // another entry or lie past the end of the list.
    for (uint16_t id = 0; id < kChannels; id += 2)
        EXPECT_EQ(bucket->FindOrCreateActivityChannelData(id).channelID, id);
    for (uint16_t id = 0; id < kCounters; id += 2)
        EXPECT_EQ(bucket->FindOrCreateCounterData(id).counterID, id);
    // Unchanged sizes show that the finds met the existing entries and added none.
    EXPECT_EQ(bucket->activityChannels.size(), kChannels / 2);
    EXPECT_EQ(bucket->counters.size(), kCounters / 2);
    // Channel 7 was among the dropped ones, so this find adds it, making 1001 entries; the repeat
    // further down must find that entry and leave the size alone.
    EXPECT_EQ(bucket->FindOrCreateActivityChannelData(7).channelID, 7);
    EXPECT_EQ(bucket->FindOrCreateCounterData(7).counterID, 7);
    EXPECT_EQ(bucket->activityChannels.size(), kChannels / 2 + 1);
    EXPECT_EQ(bucket->FindOrCreateActivityChannelData(7).channelID, 7);
    EXPECT_EQ(bucket->activityChannels.size(), kChannels / 2 + 1);
    EXPECT_LE(bucket->entriesExamined - examinedBefore, 4u * (kChannels + kCounters));
}

}  // namespace
}  // namespace kesh::test
