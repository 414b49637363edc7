#pragma once

#include "viewer/data/CountersValueSnapshot.h"
#include "viewer/data/DataBucket.h"
#include "viewer/data/MappedArray.h"
#include "viewer/data/MappedStringsArray.h"
#include "viewer/data/OpenActivityList.h"
#include "viewer/data/TableRows.h"
#include "viewer/data/Timespan.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Time.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesh {

class BulkRowWriter;
class ITransferManager;
class PagePreparer;
class ProfilerDataReader;
struct DataVisibilityFilter;

// The open activities of one channel, and where its row is.
struct ChannelActivityState {
    uint64_t rowIndex = 0;  // of the channel's row in "LiveActivityChannels.bin"
    bool hasRow = false;    // the channel has been added and rowIndex is valid
    OpenActivityList open;  // in start order; the last is the innermost
};

// The store of one profiling session: a cache folder with the string table, the live tables
// of counters, activity channels and recurring activities, the spanning bucket "Global/"
// and one bucket folder per second of trace time that received data. It keeps the open
// activities with their stack levels and stores each one, complete, when it stops; it
// derives colours; it tracks the earliest and latest time seen.
//
// Every operation runs on one thread, the data source's; other threads read minTime and
// maxTime, and the rows through read snapshots. The write operations return false when the
// store could not write (a mapping or growth failed, logged; the disk is full, as a rule):
// what was stored before stays intact, and the caller stops feeding the store.
//
// Only the buckets still written keep their tables mapped: creating the bucket of a new
// second closes the tables of the buckets that ended before it, so the mapped bytes of a
// long session stay those of its last seconds and of "Global/". The writer also keeps no
// more than a budget of counter and activity tables mapped, whatever the number of channels
// written in a second: each table is one of the process's limited mappings.
class ProfilerData {
public:
    // A new store in a folder that must not exist (logged otherwise), with "Global/" and
    // the live tables stamped with the running version. Empty on failure.
    static std::unique_ptr<ProfilerData> Create(File const& cacheFolder);
    // A store to copy a saved session's files into, then LoadDataFromCache. Empty when the
    // folder exists.
    static std::unique_ptr<ProfilerData> CreateForLoading(File const& cacheFolder);
    ~ProfilerData();
    ProfilerData(ProfilerData const&) = delete;
    ProfilerData& operator=(ProfilerData const&) = delete;
    // For a store destroyed as the process ends (the viewer quits): destroying it afterwards
    // leaves the tables' mappings to the system instead of unmapping them one by one, a file
    // per channel and second. Every row is in the files all the same: the mappings are the
    // files' own pages. No write may follow.
    void KeepMappingsUntilExit();

    // Colours: the three low bytes are the channels; 0 derives a colour from the name. A name
    // (or marker text) that is not UTF-8 is stored with each stray byte as U+FFFD.
    bool AddCounter(uint16_t counterID, std::string_view name, uint32_t colour);
    bool AddCounterValue(uint16_t counterID, Time time, float value);
    bool AddActivityChannel(uint16_t channelID, std::string_view name, uint32_t colour);
    // IDs are dense from 0: a known ID is ignored, and an ID past the next one too (logged
    // once), since rows are found by ID.
    bool AddRecurringActivity(uint32_t recurringID, std::string_view name, uint32_t colour);
    bool ActivityStarted(uint16_t channelID, uint64_t activityID, Time start, uint32_t recurringID);
    bool ActivityStarted(uint16_t channelID, uint64_t activityID, Time start, std::string_view name,
                         uint32_t colour);
    // Stores the oldest open activity of the channel with this ID in the bucket of its
    // second, or in "Global/" when it ends past that second. An unknown ID stores nothing.
    bool ActivityStopped(uint16_t channelID, uint64_t activityID, Time stop);
    // Stores the marker in the bucket of its time (DataBucket::AddMarker) and notes its time.
    bool AddMarker(Time time, char const* text);
    // Stores every activity still open, innermost first on each channel, as stopped at `stop`.
    // False when a row could not be stored (the rest are still stopped and dropped).
    bool StopOpenActivities(Time stop);
    // For a writer that keeps the open activities and stores their rows itself: raises the
    // channel's depth as an activity started at this level does.
    void NoteActivityLevel(uint16_t channelID, uint8_t level);
    // From now on, until this is called with null, the names of named activities that start,
    // the rows of activities that stop, the counter values and the markers are stored through
    // the writer, a batch at a time: they are in the files, and so in read snapshots, only once
    // the writer has been flushed, which must come before the next snapshot is built. For a
    // writer of many records at once.
    void GatherRowsInto(BulkRowWriter* writer) { gatherer = writer; }

    // The one-second bucket whose span (both ends inside) holds the span, created when
    // missing; "Global/" for a span that reaches past the end of its start's second. Null
    // when a needed bucket can't be created (logged).
    DataBucket* FindOrCreateBucket(Timespan const& span) {
        if (lastUsedBucket != nullptr && lastUsedBucket->timespan.start <= span.start &&
            span.end <= lastUsedBucket->timespan.end) [[likely]] {
            // A span inside the last bucket's second never reaches past it.
            return lastUsedBucket;
        }
        return FindOrCreateBucketSlow(span);
    }

    // Maps the copied live tables, checks their version, reopens the copied string table and
    // loads "Global/" and every bucket folder. False when the versions differ from the
    // running major version or a bucket's initial values can't be loaded (logged). Given the
    // saved session the folder was copied from, a refusal for its version is told in the
    // user's terms: that file, the version that saved it and this one; else it names the table.
    bool LoadDataFromCache(File const& savedSession = File());

    // A read snapshot of what the filter shows (ProfilerDataReader.h), with the visible
    // activities uploaded through the transfer manager where they changed. Buckets that are
    // no longer visible close their tables and let their vertex buffers go. The build stops
    // taking buckets once its uploads took more than 100 ms, and marks the snapshot
    // incomplete then, as when staging memory ran out. With `unfinishedUploads`, the uploads
    // are only started and left there: the snapshot may be read once each has been finished,
    // in order (a later build may be made before that). On the store's thread only.
    ProfilerDataReader CreateReadProxy(ITransferManager& transferManager, DataVisibilityFilter const& filter,
                                       std::vector<TransferHandle<VertexHandle>>* unfinishedUploads = nullptr);

    // Notes a time written outside the store's own operations (flows, markers).
    void NoteTime(Time time) {
        int64_t const t = time.GetNanos();
        if (t < minTime.load(std::memory_order_relaxed))
            minTime.store(t, std::memory_order_relaxed);
        if (t > maxTime.load(std::memory_order_relaxed))
            maxTime.store(t, std::memory_order_relaxed);
    }

    // The colour a row stores for a given colour and name.
    static uint32_t BlendColour(uint32_t colour, std::string_view name);

    File const folder;
    MappedStringsArray strings;
    MappedArray<LiveCounter> liveCounters;
    MappedArray<LiveActivityChannel> liveChannels;
    MappedArray<LiveRecurringActivity> liveRecurring;
    std::unique_ptr<DataBucket> globalBucket;
    CountersValueSnapshot currentValues;
    std::vector<std::unique_ptr<DataBucket>> buckets;  // in creation or loading order
    DataBucket* lastUsedBucket = nullptr;
    std::unordered_map<uint16_t, ChannelActivityState> openActivities;
    std::atomic<int64_t> minTime{std::numeric_limits<int64_t>::max()};
    std::atomic<int64_t> maxTime{std::numeric_limits<int64_t>::min()};
    // The open activities that stops have looked at while finding the one that stops: what
    // stopping costs, which follows the number of stops unless activities stop out of order.
    uint64_t openEntriesExamined = 0;
    // The activities open now, over every channel, and the most a data source lets be open
    // at once before it ends its stream: by default what a sixteenth of the machine's memory
    // holds, at least a million.
    size_t openActivityCount = 0;
    size_t openActivityCeiling = DefaultOpenActivityCeiling();
    static size_t DefaultOpenActivityCeiling();
    // The least the one-second buckets take on disk, counted as their folders and tables are
    // created (DataBucket::diskBytes): a data source holds it to what its data is worth.
    uint64_t bucketDiskBytes = 0;
    // How long the uploads of one snapshot build may take before it stops taking buckets.
    Time uploadBudget = Time::FromMillis(100);
    // A growing bucket's upload of at least this many records (1.5 MiB) is kept, and later
    // builds upload only the rows after it (ProfilerDataUploader::keepRows).
    uint64_t uploadKeepRows = 65'536;
    // Whether the pages ahead of the tables' write cursors are prepared on a thread of the
    // store's own (else on the writer's thread), for the buckets created from now on.
    bool preparePagesAhead = true;
    // The most counter and activity tables that storing rows keeps mapped: past it, the half
    // mapped longest ago are closed, and map again when next written. By default a third of
    // the mappings the process may hold (MappedFile::GetLiveLimit), at most 16,384.
    size_t writeTableBudget = DefaultWriteTableBudget();
    static size_t DefaultWriteTableBudget();

private:
    explicit ProfilerData(File const& cacheFolder);
    DataBucket* FindOrCreateBucketSlow(Timespan const& span);
    // The store's preparer, started on first use; null when pages are prepared by the writer.
    PagePreparer* GetPagePreparer();
    // "Global/", its page preparer set.
    DataBucket* GlobalBucketForWriting();
    // Brings bucketsByStart up to `buckets`.
    void IndexBuckets();
    ChannelActivityState& GetChannelState(uint16_t channelID);
    // Level of a new activity on the channel, raising the channel's depth.
    uint8_t OpenLevel(ChannelActivityState& state);
    void RaiseDepth(ChannelActivityState& state, uint8_t level);
    // Stores the row of an open activity stopped at `stop` in the bucket of its span.
    bool StoreStopped(uint16_t channelID, OpenActivityValue const& open, Time stop);
    // Stores the row of a stopped activity in the channel's table of the bucket, or gathers it.
    bool StoreRow(DataBucket& bucket, uint16_t channelID, ActivityValue const& row);
    bool StoreRow(DataBucket& bucket, uint16_t channelID, RecurringActivityValue const& row);
    bool LoadBuckets();
    void DropEntriesWithoutLiveRows();

    // A table that storing rows mapped: the entry at `index` of the bucket's counter or
    // channel list.
    enum class TableKind : uint8_t { Counter, Recurring, Named };
    struct OpenedTable {
        DataBucket* bucket;
        uint32_t index;
        TableKind kind;
    };
    // Notes a table that storing a row has just mapped, and closes the oldest half of those
    // noted when they are more than the budget. Only after the row has been written.
    void NoteTableOpened(DataBucket& bucket, size_t index, TableKind kind);
    // In the order they were mapped; a table closed since (its bucket ended, or it was closed
    // and mapped again) may still be listed, and closing it again changes nothing.
    std::deque<OpenedTable> tablesOpened;

    // Started with the first bucket it serves; stopped before the buckets go.
    std::unique_ptr<PagePreparer> pagePreparer;
    // Buckets whose tables the writer keeps mapped.
    std::vector<DataBucket*> bucketsOpenForWriting;
    // Where the operations store names and rows while they gather; null while they store them
    // one by one.
    BulkRowWriter* gatherer = nullptr;
    // The last channel looked up: consecutive records mostly come from one channel.
    ChannelActivityState* lastChannelState = nullptr;
    uint16_t lastChannelID = 0;
    bool recurringGapLogged = false;

    // Read side. The one-second buckets by ascending start, so that a build finds the visible
    // ones by search and its cost follows the visible span, not the session's length; the
    // first bucketsIndexed of `buckets` are in it.
    std::vector<DataBucket*> bucketsByStart;
    size_t bucketsIndexed = 0;
    // The buckets the last build read: the ones that may hold mappings and vertex buffers
    // for readers, to be let go once they leave the visible span.
    std::vector<DataBucket*> bucketsShown;
};

}  // namespace kesh
