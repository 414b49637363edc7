#pragma once

#include "viewer/data/CountersValueSnapshot.h"
#include "viewer/data/DataBucketReader.h"
#include "viewer/data/MappedArray.h"
#include "viewer/data/MarkerOrder.h"
#include "viewer/data/TableRows.h"
#include "viewer/data/Timespan.h"

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/IO/File.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kesh {

struct DataVisibilityFilter;
class PagePreparer;
class ProfilerDataUploader;

// The values of one counter in one bucket.
struct CounterData {
    uint16_t counterID;
    MappedArray<CounterValue> values;  // "Counter-<id>.bin"
};

// The completed activities of one channel in one bucket.
struct ActivityChannelData {
    uint16_t channelID;
    MappedArray<RecurringActivityValue> recurring;  // "ActivityChannel-<id>.bin"
    MappedArray<ActivityValue> named;               // "ActivityChannel-<id>.osbin"
    // Read side: the bucket's last vertex buffer, at its offset at this channel's records,
    // and the rows of each table uploaded in all; empty while the channel has none. The
    // buffer holds the rows from `splitRecurring` and `splitNamed` on; the rows before lie in
    // the buffers of `earlierChunks`, which later uploads leave as they are.
    // `largestRecurringID` is the largest recurring ID of the rows in the buffer.
    VertexHandle vertices = {};
    uint64_t uploadedRecurring = 0;
    uint64_t uploadedNamed = 0;
    uint64_t splitRecurring = 0;
    uint64_t splitNamed = 0;
    uint32_t largestRecurringID = 0;
    std::shared_ptr<DataBucketReader::VertexChunks const> earlierChunks = {};
};

// One second of trace time, or the spanning bucket "Global/" for what crosses a second
// boundary: a folder of tables in the session's cache folder. Its span includes both ends.
// Tables open when they are first written, read or measured; "Flows.bin" and
// "Markers.bin" of a created bucket are open from the start. Written and read on the data
// source's thread only; other threads see it through read views.
class DataBucket {
public:
    // Saves `initial` as the folder's "InitialCountersValue.bin" (creating the folder) and
    // opens the flow and marker tables. Empty when the snapshot can't be saved (logged). A
    // folder that exists already is used as it is. With `diskBytes`, the bucket adds to it
    // the least that its folder and its three files take on disk (kBlockBytes).
    static std::unique_ptr<DataBucket> Create(Timespan const& span, File const& bucketFolder,
                                              CountersValueSnapshot const& initial, uint64_t* diskBytes = nullptr);
    // A bucket over a stored folder: its initial values, and one entry per counter and channel
    // table found ("Counter-<id>.bin", "ActivityChannel-<id>.bin"; the ID comes from the
    // name). Empty when the initial values can't be loaded (logged).
    static std::unique_ptr<DataBucket> Load(Timespan const& span, File const& bucketFolder);
    ~DataBucket();

    // The entry of this ID; a new entry has its tables created, mapped and stamped. The
    // reference is valid until the next entry is added. Found through an index by ID, so
    // storing a row for each of many channels costs the same per row as for a few.
    CounterData& FindOrCreateCounterData(uint16_t counterID);
    ActivityChannelData& FindOrCreateActivityChannelData(uint16_t channelID);

    // Stores the text's first 63 bytes (a null text as empty) at the time relative to the
    // bucket's start. False when the marker table can't be written.
    bool AddMarker(Time time, char const* text);
    // The row AddMarker stores.
    MarkerValue MakeMarkerRow(Time time, char const* text) const;
    // The counter values at `time`: the initial ones before the bucket, the last ones from its
    // end on, else the initial ones updated by every value up to `time`.
    CountersValueSnapshot SnapshotCounterValues(Time time);
    // The earliest and latest time of any row; (max, 0) for an empty bucket. Tables that were
    // closed are closed again afterwards.
    std::pair<Time, Time> GetValueTimeBounds();
    // Drops the mappings of every table; the next use maps them again.
    void CloseTables();
    // Leaves the mappings of every table to the process's end (MappedFile::KeepUntilExit).
    void KeepMappingsUntilExit();

    // The read snapshot of the bucket under the filter, with the visible channels' rows
    // uploaded when they changed; no reader when the bucket's span does not overlap the
    // filter's (open intervals), in which case the bucket closes its tables and lets its
    // vertex buffer go (ReleaseForReading). `liveRecurring` gives recurring rows their
    // colours. On the thread that writes the store only.
    std::optional<DataBucketReader> CreateReadProxy(ProfilerDataUploader& uploader, DataVisibilityFilter const& filter,
                                                    ArrayProxy<LiveRecurringActivity const> liveRecurring);
    // Closes every table and drops the channels' vertex buffers; snapshots built earlier
    // keep their own references.
    void ReleaseForReading();

    Timespan const timespan;
    File const folder;
    CountersValueSnapshot initialValues;
    CountersValueSnapshot lastValues;
    std::vector<CounterData> counters;  // in order of first use, or of the folder listing
    std::vector<ActivityChannelData> activityChannels;
    MappedArray<FlowValue> flows;      // filled by the data sources
    MappedArray<MarkerValue> markers;
    // The markers' time order as the last read snapshot saw them.
    MarkerOrder markerOrder;
    // Prepares the pages ahead of the counter and activity tables created from now on; null
    // for none. Set by the store, which owns it.
    PagePreparer* pagePreparer = nullptr;
    // The entries the finds above have looked at, the indexing of the lists included: what
    // finding costs.
    uint64_t entriesExamined = 0;
    // The least the folder and each file take on disk: a block, the initial values their
    // size in whole blocks.
    static constexpr uint64_t kBlockBytes = 4096;

private:
    // Where each ID's entry lies in `counters` or `activityChannels` (the first, should a
    // loaded folder hold two tables of one ID). The lists are public and may be changed
    // behind it (entries dropped): an index whose size differs from its list's, or whose
    // entry no longer holds its ID, is built again.
    using EntryIndex = std::unordered_map<uint16_t, uint32_t>;
    template <typename Entry, typename GetID>
    Entry* FindIndexed(std::vector<Entry>& list, EntryIndex& index, uint16_t id, GetID getID);
    EntryIndex counterIndex;
    EntryIndex channelIndex;

    DataBucket(Timespan const& span, File const& bucketFolder, CountersValueSnapshot const& initial);
    CounterData& CreateCounterData(uint16_t counterID);
    ActivityChannelData& CreateActivityChannelData(uint16_t channelID);
    File GetCounterFile(uint16_t counterID) const;
    File GetChannelFile(uint16_t channelID, char const* extension) const;
};

}  // namespace kesh
