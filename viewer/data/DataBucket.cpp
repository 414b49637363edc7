/*
 * Builds, loads and measures one time span's folder of mapped tables, and hands out the entries
 * that rows are stored in. A bucket starts either from a counter snapshot saved into its folder or
 * from a stored folder whose listing is turned into table entries. Finds by ID go through an index
 * beside each entry list; the index is checked against the list on use, because loading and
 * outside code change the lists without updating it. Counter and marker rows hold times relative
 * to the span's start, while activity and flow rows hold absolute ones, so every method that mixes
 * them converts first.
 */
#include "viewer/data/DataBucket.h"

#include "kesh-core/Logging/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

namespace kesh {

namespace {

// Create writes this name and Load requires it, so a changed name makes stored folders unloadable.
// The file also has the "bin" extension and turns up in Load's listing, where it matches neither
// table prefix and is passed over.
constexpr char const* kInitialValuesFile = "InitialCountersValue.bin";

// Stored times come from files, and imported ones from anywhere: sums and differences wrap
// instead of overflowing.
int64_t WrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t WrappingSubtract(Time a, Time b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a.GetNanos()) - static_cast<uint64_t>(b.GetNanos()));
}

// The decimal digits at the end of a name, modulo 65536; 0 without any.
uint16_t ParseTrailingID(String const& name) {
    std::string_view const text = name.GetView();
    // Digits are taken from the right, with `scale` as their place value: "Counter-305" adds 5,
    // then 0 * 10, then 3 * 100. An ID of 65537 comes out as 1.
    uint32_t id = 0;
    uint32_t scale = 1;
    for (size_t i = text.size(); i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9'; --i) {
        id = (id + static_cast<uint32_t>(text[i - 1] - '0') * scale) % 65536;
        // Reducing the scale as well as the sum keeps each product below 10 * 65536, so the 32-bit
        // arithmetic can't overflow however many digits a name has.
        scale = (scale * 10) % 65536;
    }
    return static_cast<uint16_t>(id);
}

// A bucket's folder, opened when a closed table is first read from it and kept open for the
// others: each table file is then opened by its name instead of by its whole path, which the
// system would walk again for every table of a session of thousands. Where the folder can't be
// opened, the tables are read by their paths (and their failures logged as ever).
class BucketFolderReader {
public:
    explicit BucketFolderReader(File const& bucketFolder) : folder(bucketFolder) {}
    ~BucketFolderReader() {
        if (descriptor >= 0)
            close(descriptor);
    }
    // A copy would close the same descriptor a second time, perhaps after the system had given its
    // number to another file.
    BucketFolderReader(BucketFolderReader const&) = delete;
    BucketFolderReader& operator=(BucketFolderReader const&) = delete;

    // -1 (read by path) when the folder can't be opened.
    int Descriptor() {
        if (!opened) {
            // Set before the attempt, so that a folder that can't be opened is tried once and not
            // again for each table.
            opened = true;
            // O_PATH gives a descriptor that only serves to locate files below the folder; the
            // folder itself can't be read through it.
            descriptor = open(folder.GetPath().GetCString(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        return descriptor;
    }

private:
    // A reference, not a copy: the folder object must outlive the reader.
    File const& folder;
    bool opened = false;
    int descriptor = -1;
};

// Runs `measure` over a table's first and last rows: through its mapping when it is open,
// read from its file in `folder` when it is closed (a loaded session measures every table once).
template <typename Row, typename Measure>
void MeasureTable(MappedArray<Row>& table, BucketFolderReader& folder, Measure measure) {
    if (!table.IsOpen()) {
        // A table that yields no rows never reaches `measure`, so it leaves the caller's result as
        // it was.
        if (std::optional<std::pair<Row, Row>> const rows = table.ReadFirstAndLastRows(folder.Descriptor()))
            measure(rows->first, rows->second);
        return;
    }
    // Must come before the view is taken, or rows appended since the last refresh would be missed
    // and an older row measured as the last.
    table.Refresh();
    MappedArrayView<Row> const view = table.GetReadView();
    if (!view.rows.empty())
        measure(view.rows.front(), view.rows.back());
}

}  // namespace

// The last values begin as the initial ones, so a counter without rows in this bucket keeps the
// value it came in with.
DataBucket::DataBucket(Timespan const& span, File const& bucketFolder, CountersValueSnapshot const& initial)
    : timespan(span),
      folder(bucketFolder),
      initialValues(initial),
      lastValues(initial),
      flows(bucketFolder.GetChildFile("Flows.bin")),
      markers(bucketFolder.GetChildFile("Markers.bin")) {}

DataBucket::~DataBucket() = default;

std::unique_ptr<DataBucket> DataBucket::Create(Timespan const& span, File const& bucketFolder,
                                               CountersValueSnapshot const& initial, uint64_t* diskBytes) {
    File const initialValuesFile = bucketFolder.GetChildFile(kInitialValuesFile);
    // Saved before the bucket object exists: on failure no table has been touched and `diskBytes`
    // is unchanged.
    if (!initial.Save(initialValuesFile))
        return nullptr;
    std::unique_ptr<DataBucket> bucket(new DataBucket(span, bucketFolder, initial));
    // The size is rounded up to whole blocks: 5000 bytes of initial values take 2 blocks, which
    // makes (3 + 2) * 4096 = 20480 bytes. An empty file still counts as one block. The sum is
    // added to what the caller already has.
    if (diskBytes != nullptr) {
        // The folder, the flow and marker tables, and the initial values.
        uint64_t const initialBlocks = (initialValuesFile.GetFileSize() + kBlockBytes - 1) / kBlockBytes;
        *diskBytes += (3 + std::max<uint64_t>(initialBlocks, 1)) * kBlockBytes;
    }
    // Both tables stay open: a live bucket takes flows and markers at any time.
    bucket->flows.StampHeader();
    bucket->markers.StampHeader();
    return bucket;
}

std::unique_ptr<DataBucket> DataBucket::Load(Timespan const& span, File const& bucketFolder) {
    CountersValueSnapshot initial;
    if (!initial.Load(bucketFolder.GetChildFile(kInitialValuesFile)))
        return nullptr;
    std::unique_ptr<DataBucket> bucket(new DataBucket(span, bucketFolder, initial));
    // A listing that fails counts as an empty one: the bucket is still returned, with its initial
    // values and no counter or channel entries.
    std::vector<File> const files = bucketFolder.ScanForChildren("bin;osbin", false).value_or(std::vector<File>{});
    // Collected in a pass of its own, because a channel's "bin" file may be listed before its
    // "osbin" partner.
    std::unordered_set<std::string> listedPartners;
    for (File const& tableFile : files) {
        if (tableFile.GetExtension() == String("osbin"))
            listedPartners.insert(tableFile.GetSTDPath());
    }
    constexpr TableFileLookup kListed = TableFileLookup::Listed;
    BucketFolderReader reader(bucketFolder);
    for (File const& tableFile : files) {
        if (tableFile.GetExtension() != String("bin"))
            continue;
        String const name = tableFile.GetFileName();
        if (name.BeginsWith("Counter-")) {
            // Added straight to the list, past the index, which the first find then builds. Names
            // such as "Counter-7" and "Counter-007" give two entries of ID 7; the one listed later
            // decides the last value.
            CounterData& data = bucket->counters.emplace_back(
                CounterData{ParseTrailingID(name), MappedArray<CounterValue>(tableFile, kListed)});
            // A table without rows (an interrupted write, a damaged copy) adds no value.
            if (std::optional<std::pair<CounterValue, CounterValue>> const rows = data.values.ReadFirstAndLastRows(reader.Descriptor()))
                bucket->lastValues.SetValue(data.counterID, rows->second.value);
        } else if (name.BeginsWith("ActivityChannel-")) {
            uint16_t const channelID = ParseTrailingID(name);
            // The "osbin" partner is created, empty, when it is missing.
            File const partner = tableFile.WithDifferentExtension("osbin");
            bool const partnerListed = listedPartners.contains(partner.GetSTDPath());
            bucket->activityChannels.push_back(ActivityChannelData{
                channelID, MappedArray<RecurringActivityValue>(tableFile, kListed),
                MappedArray<ActivityValue>(partner, partnerListed ? kListed : TableFileLookup::CreateWhenMissing)});
        }
    }
    return bucket;
}

// Load recognises tables by this prefix and reads the ID back from the digits, so the two must
// change together.
File DataBucket::GetCounterFile(uint16_t counterID) const {
    return folder.GetChildFile(String("Counter-") + String(static_cast<unsigned int>(counterID)) + ".bin");
}

File DataBucket::GetChannelFile(uint16_t channelID, char const* extension) const {
    return folder.GetChildFile(String("ActivityChannel-") + String(static_cast<unsigned int>(channelID)) + extension);
}

template <typename Entry, typename GetID>
Entry* DataBucket::FindIndexed(std::vector<Entry>& list, EntryIndex& index, uint16_t id, GetID getID) {
    // The first round uses the index as it stands if its size fits the list. The second is reached
    // only when the entry it named has moved or gone, and always rebuilds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (index.size() != list.size() || attempt == 1) {
            index.clear();
            // emplace leaves an ID that is already present alone, so the first entry of a repeated
            // ID wins. IDs 4, 9, 4 give an index of two for a list of three.
            for (size_t i = 0; i < list.size(); ++i)
                index.emplace(getID(list[i]), static_cast<uint32_t>(i));
            entriesExamined += list.size();
            // Two tables of one ID: the index is smaller than its list however it is built,
            // so only a search can tell.
            if (index.size() != list.size()) {
                // Searching from the front finds the same entry the index would name. Such a list
                // is indexed and searched anew on every find: looking for 9 among 4, 9, 4 examines
                // 3 + 2 entries.
                for (Entry& entry : list) {
                    ++entriesExamined;
                    if (getID(entry) == id)
                        return &entry;
                }
                return nullptr;
            }
        }
        ++entriesExamined;
        auto const found = index.find(id);
        if (found == index.end())
            return nullptr;
        // The position may be stale after entries were dropped and others added, so both its range
        // and the ID found there are checked before it is used.
        if (found->second < list.size() && getID(list[found->second]) == id)
            return &list[found->second];
    }
    return nullptr;
}

CounterData& DataBucket::FindOrCreateCounterData(uint16_t counterID) {
    if (CounterData* found = FindIndexed(counters, counterIndex, counterID, [](CounterData const& data) { return data.counterID; }))
        return *found;
    return CreateCounterData(counterID);
}

ActivityChannelData& DataBucket::FindOrCreateActivityChannelData(uint16_t channelID) {
    if (ActivityChannelData* found = FindIndexed(activityChannels, channelIndex, channelID,
                                                 [](ActivityChannelData const& data) { return data.channelID; }))
        return *found;
    return CreateActivityChannelData(channelID);
}

CounterData& DataBucket::CreateCounterData(uint16_t counterID) {
    CounterData& data = counters.emplace_back(CounterData{counterID, MappedArray<CounterValue>(GetCounterFile(counterID))});
    // The index grows only if it covered the whole list before this entry. Otherwise it stays
    // short, and the size check in FindIndexed has it rebuilt on the next find.
    if (counterIndex.size() + 1 == counters.size())
        counterIndex.emplace(counterID, static_cast<uint32_t>(counters.size() - 1));
    data.values.SetPagePreparer(pagePreparer);
    data.values.StampHeader(counterID);
    return data;
}

// Both tables are made together, so a channel's entry has its "bin" and "osbin" files even if one
// of them never gets a row.
ActivityChannelData& DataBucket::CreateActivityChannelData(uint16_t channelID) {
    ActivityChannelData& data = activityChannels.emplace_back(
        ActivityChannelData{channelID, MappedArray<RecurringActivityValue>(GetChannelFile(channelID, ".bin")),
                            MappedArray<ActivityValue>(GetChannelFile(channelID, ".osbin"))});
    if (channelIndex.size() + 1 == activityChannels.size())
        channelIndex.emplace(channelID, static_cast<uint32_t>(activityChannels.size() - 1));
    data.recurring.SetPagePreparer(pagePreparer);
    data.named.SetPagePreparer(pagePreparer);
    data.recurring.StampNewHeader(channelID);
    data.named.StampNewHeader(channelID);
    return data;
}

bool DataBucket::AddMarker(Time time, char const* text) {
    MarkerValue* row = markers.Append();
    if (row == nullptr)
        return false;
    *row = MakeMarkerRow(time, text);
    // Noted only once the row is filled, with the relative time as stored. CreateReadProxy later
    // passes the stored rows to the same order, so the two must use one time base.
    markerOrder.NoteAppended(row->time);
    return true;
}

MarkerValue DataBucket::MakeMarkerRow(Time time, char const* text) const {
    MarkerValue row{};
    // In a bucket starting at 5 s, a marker at 5.2 s is stored as 200000000 ns.
    row.time = WrappingSubtract(time, timespan.start);
    // Texts come from other programs and files: whole characters of valid UTF-8 only.
    String::CopyValidUTF8(row.text, MarkerValue::kTextSize - 1, text);
    return row;
}

CountersValueSnapshot DataBucket::SnapshotCounterValues(Time time) {
    if (time < timespan.start)
        return initialValues;
    // The end itself already takes the last values, without reading a table.
    if (time >= timespan.end)
        return lastValues;
    CountersValueSnapshot result = initialValues;
    int64_t const relative = WrappingSubtract(time, timespan.start);
    for (CounterData& data : counters) {
        // A counter whose table can't be refreshed keeps its initial value in the result.
        if (!data.values.Refresh())
            continue;
        for (CounterValue const& value : data.values.GetReadView().rows) {
            if (value.time > relative)
                break;
            // Values at exactly the asked time count, and each later row replaces the one before:
            // with rows at 10 and 20, asking for 20 gives the second.
            result.SetValue(data.counterID, value.value);
        }
    }
    return result;
}

std::pair<Time, Time> DataBucket::GetValueTimeBounds() {
    // The maximum gives way to the first time noted. The latest starts at 0, so it never comes out
    // below that.
    int64_t earliest = std::numeric_limits<int64_t>::max();
    int64_t latest = 0;
    auto note = [&](int64_t first, int64_t last) {
        earliest = std::min(earliest, first);
        latest = std::max(latest, last);
    };
    int64_t const start = timespan.start.GetNanos();
    // Shared by all the tables below, so the folder is opened at most once per call, and closed
    // when the method returns.
    BucketFolderReader reader(folder);
    for (CounterData& data : counters) {
        MeasureTable(data.values, reader, [&](CounterValue const& first, CounterValue const& last) {
            note(WrappingAdd(start, first.time), WrappingAdd(start, last.time));
        });
    }
    for (ActivityChannelData& data : activityChannels) {
        MeasureTable(data.recurring, reader, [&](RecurringActivityValue const& first, RecurringActivityValue const& last) {
            // Activity times are absolute, so the span's start is not added. The end is start plus
            // duration: 1000 and 250 give 1250.
            note(first.start, WrappingAdd(last.start, last.duration));
        });
        MeasureTable(data.named, reader, [&](ActivityValue const& first, ActivityValue const& last) {
            note(first.start, WrappingAdd(last.start, last.duration));
        });
    }
    MeasureTable(flows, reader, [&](FlowValue const& first, FlowValue const& last) { note(first.startTime, last.stopTime); });
    MeasureTable(markers, reader, [&](MarkerValue const& first, MarkerValue const& last) {
        note(WrappingAdd(start, first.time), WrappingAdd(start, last.time));
    });
    return {Time(earliest), Time(latest)};
}

void DataBucket::KeepMappingsUntilExit() {
    for (CounterData& data : counters)
        data.values.KeepMappingsUntilExit();
    for (ActivityChannelData& data : activityChannels) {
        data.recurring.KeepMappingsUntilExit();
        data.named.KeepMappingsUntilExit();
    }
    flows.KeepMappingsUntilExit();
    markers.KeepMappingsUntilExit();
}

// The entries stay in their lists and the index stays valid. Read snapshots made earlier hold
// their own shares of the mappings, so their rows remain readable.
void DataBucket::CloseTables() {
    for (CounterData& data : counters)
        data.values.Close();
    for (ActivityChannelData& data : activityChannels) {
        data.recurring.Close();
        data.named.Close();
    }
    flows.Close();
    markers.Close();
}

}  // namespace kesh
