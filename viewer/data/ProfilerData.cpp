#include "viewer/data/ProfilerData.h"

#include "viewer/data/BulkRowWriter.h"
#include "viewer/data/CityHash.h"
#include "viewer/data/PagePreparer.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace kesh {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr Timespan kGlobalSpan{Time(0), Time::Max()};

// A lighter tint: each channel moves 102/256 of the way towards 255 (0 -> 102, 128 -> 179).
uint8_t Soften(uint32_t channel) {
    // The right shift of the negative product floors, as the tint is defined.
    return static_cast<uint8_t>(255 + ((static_cast<int32_t>(channel) - 255) * 153 >> 8));
}

// Durations of damaged or odd input wrap instead of overflowing.
int64_t WrappingSubtract(Time a, Time b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a.GetNanos()) - static_cast<uint64_t>(b.GetNanos()));
}

// A signed decimal that is the whole text.
std::optional<int64_t> ParseInt64(std::string_view text) {
    int64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The span of a bucket folder named "<start>-<end>" (a start may carry a sign) that covers
// one whole second; empty for any other name.
std::optional<Timespan> ParseBucketName(String const& name) {
    std::string_view const text = name.GetView();
    size_t const dash = text.find('-', 1);
    if (dash == std::string_view::npos)
        return std::nullopt;
    std::optional<int64_t> const start = ParseInt64(text.substr(0, dash));
    std::optional<int64_t> const end = ParseInt64(text.substr(dash + 1));
    if (!start || !end || *start % kSecond != 0 || *start > std::numeric_limits<int64_t>::max() - kSecond ||
        *end != *start + kSecond)
        return std::nullopt;
    return Timespan{Time(*start), Time(*end)};
}

// Names come from other programs and from files: one that isn't UTF-8 is stored with each
// stray byte as U+FFFD, so every reader of the session gets valid text. Most names are valid
// and go through without a copy.
std::string_view ValidName(std::string_view name, String& repaired) {
    if (String::IsValidUTF8(name)) [[likely]]
        return name;
    repaired = String::ToValidUTF8(name);
    return repaired.GetView();
}

}  // namespace

uint32_t ProfilerData::BlendColour(uint32_t colour, std::string_view name) {
    if (colour == 0)
        colour = static_cast<uint32_t>(CityHash64(name.data(), name.size()));
    return static_cast<uint32_t>(Soften(colour & 0xFF)) | static_cast<uint32_t>(Soften(colour >> 8 & 0xFF)) << 8 |
           static_cast<uint32_t>(Soften(colour >> 16 & 0xFF)) << 16;
}

ProfilerData::ProfilerData(File const& cacheFolder)
    : folder(cacheFolder),
      strings(cacheFolder.GetChildFile("Strings.bin")),
      liveCounters(cacheFolder.GetChildFile("LiveCounters.bin")),
      liveChannels(cacheFolder.GetChildFile("LiveActivityChannels.bin")),
      liveRecurring(cacheFolder.GetChildFile("LiveRecurringActivities.bin")) {}

// The preparer's thread ends first, then the buckets go, then the global bucket; the members
// after them in declaration order.
ProfilerData::~ProfilerData() {
    pagePreparer.reset();
    buckets.clear();
    globalBucket.reset();
}

void ProfilerData::KeepMappingsUntilExit() {
    for (std::unique_ptr<DataBucket> const& bucket : buckets)
        bucket->KeepMappingsUntilExit();
    if (globalBucket != nullptr)
        globalBucket->KeepMappingsUntilExit();
    liveCounters.KeepMappingsUntilExit();
    liveChannels.KeepMappingsUntilExit();
    liveRecurring.KeepMappingsUntilExit();
    if (strings.GetMapping() != nullptr)
        strings.GetMapping()->KeepUntilExit();
}

std::unique_ptr<ProfilerData> ProfilerData::Create(File const& cacheFolder) {
    std::unique_ptr<ProfilerData> data = CreateForLoading(cacheFolder);
    if (data == nullptr)
        return nullptr;
    data->globalBucket = DataBucket::Create(kGlobalSpan, cacheFolder.GetChildFile("Global/"), CountersValueSnapshot());
    if (data->globalBucket == nullptr || !data->strings.IsMapped() || !data->liveCounters.StampHeader() ||
        !data->liveChannels.StampHeader() || !data->liveRecurring.StampHeader())
        return nullptr;
    return data;
}

std::unique_ptr<ProfilerData> ProfilerData::CreateForLoading(File const& cacheFolder) {
    if (cacheFolder.Exists()) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Cannot create ProfilerData in pre-existing folder.");
        return nullptr;
    }
    return std::unique_ptr<ProfilerData>(new ProfilerData(cacheFolder));
}

bool ProfilerData::AddCounter(uint16_t counterID, std::string_view givenName, uint32_t colour) {
    String repaired;
    std::string_view const name = ValidName(givenName, repaired);
    uint32_t const blended = BlendColour(colour, name);
    LiveCounter* row = liveCounters.Append();
    if (row == nullptr)
        return false;
    row->counterID = counterID;
    row->colour = blended;
    std::optional<uint32_t> const nameOffset = strings.Append(name);
    row->nameOffset = nameOffset.value_or(0);
    return nameOffset.has_value();
}

bool ProfilerData::AddCounterValue(uint16_t counterID, Time time, float value) {
    DataBucket* bucket = FindOrCreateBucket({time, time});
    if (bucket == nullptr)
        return false;
    CounterValue const row{WrappingSubtract(time, bucket->timespan.start), value, 0};
    if (gatherer != nullptr) {
        if (!gatherer->AddValue(*bucket, counterID, row))
            return false;
    } else {
        // A new counter's table is mapped as it is made; a known one's when it was closed.
        size_t const known = bucket->counters.size();
        CounterData& data = bucket->FindOrCreateCounterData(counterID);
        bool const opened = bucket->counters.size() != known || !data.values.IsOpen();
        CounterValue* stored = data.values.Append();
        if (stored == nullptr)
            return false;
        *stored = row;
        if (opened)
            NoteTableOpened(*bucket, static_cast<size_t>(&data - bucket->counters.data()), TableKind::Counter);
    }
    bucket->lastValues.SetValue(counterID, value);
    currentValues.SetValue(counterID, value);
    NoteTime(time);
    return true;
}

bool ProfilerData::AddActivityChannel(uint16_t channelID, std::string_view givenName, uint32_t colour) {
    String repaired;
    std::string_view const name = ValidName(givenName, repaired);
    uint32_t const blended = BlendColour(colour, name);
    if (!liveChannels.EnsureMapped())
        return false;
    uint64_t const index = liveChannels.GetRowCount();
    LiveActivityChannel* row = liveChannels.Append();
    if (row == nullptr)
        return false;
    // A repeated ID points its state at the newest row and keeps its open activities.
    ChannelActivityState& state = GetChannelState(channelID);
    state.rowIndex = index;
    state.hasRow = true;
    row->channelID = channelID;
    row->colour = blended;
    std::optional<uint32_t> const nameOffset = strings.Append(name);
    row->nameOffset = nameOffset.value_or(0);
    return nameOffset.has_value();
}

bool ProfilerData::AddRecurringActivity(uint32_t recurringID, std::string_view givenName, uint32_t colour) {
    String repaired;
    std::string_view const name = ValidName(givenName, repaired);
    uint32_t const blended = BlendColour(colour, name);
    if (!liveRecurring.EnsureMapped())
        return false;
    uint64_t const count = liveRecurring.GetRowCount();
    if (recurringID < count)
        return true;  // known already
    if (recurringID > count) {
        // Rows are found by ID: a row out of turn would give it the wrong one.
        if (!recurringGapLogged) {
            recurringGapLogged = true;
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "Recurring activity ", recurringID,
                                     " arrived before recurring activity ", count, ", ignoring it.");
        }
        return true;
    }
    LiveRecurringActivity* row = liveRecurring.Append();
    if (row == nullptr)
        return false;
    row->recurringID = recurringID;
    row->colour[0] = static_cast<uint8_t>(blended);
    row->colour[1] = static_cast<uint8_t>(blended >> 8);
    row->colour[2] = static_cast<uint8_t>(blended >> 16);
    std::optional<uint32_t> const nameOffset = strings.Append(name);
    row->nameOffset = nameOffset.value_or(0);
    return nameOffset.has_value();
}

ChannelActivityState& ProfilerData::GetChannelState(uint16_t channelID) {
    if (lastChannelState == nullptr || lastChannelID != channelID) {
        // Elements of an unordered_map stay where they are when it grows.
        lastChannelState = &openActivities[channelID];
        lastChannelID = channelID;
    }
    return *lastChannelState;
}

uint8_t ProfilerData::OpenLevel(ChannelActivityState& state) {
    uint8_t const level = static_cast<uint8_t>(state.open.size());
    RaiseDepth(state, level);
    return level;
}

void ProfilerData::NoteActivityLevel(uint16_t channelID, uint8_t level) {
    RaiseDepth(GetChannelState(channelID), level);
}

void ProfilerData::RaiseDepth(ChannelActivityState& state, uint8_t level) {
    if (state.hasRow) {
        LiveActivityChannel* row = liveChannels.GetRow(state.rowIndex);
        uint8_t const depth = static_cast<uint8_t>(level + 1);
        // Raised in place while snapshots of other threads read the row: atomically.
        if (row != nullptr && row->depth < depth)
            std::atomic_ref<uint8_t>(row->depth).store(depth, std::memory_order_relaxed);
    }
}

bool ProfilerData::ActivityStarted(uint16_t channelID, uint64_t activityID, Time start, uint32_t recurringID) {
    ChannelActivityState& state = GetChannelState(channelID);
    uint8_t const level = OpenLevel(state);
    state.open.push_back(
        OpenActivityValue{activityID, start, level, recurringID, {0, 0, 0, 0}, OpenActivityValue::Recurring});
    ++openActivityCount;
    NoteTime(start);
    return true;
}

bool ProfilerData::ActivityStarted(uint16_t channelID, uint64_t activityID, Time start, std::string_view givenName,
                                   uint32_t colour) {
    String repaired;
    std::string_view const name = ValidName(givenName, repaired);
    uint32_t const blended = BlendColour(colour, name);
    // The name is stored now, whether or not the activity ever stops.
    std::optional<uint32_t> const nameOffset = gatherer != nullptr ? gatherer->AddName(name) : strings.Append(name);
    if (!nameOffset)
        return false;
    ChannelActivityState& state = GetChannelState(channelID);
    uint8_t const level = OpenLevel(state);
    state.open.push_back(OpenActivityValue{activityID,
                          start,
                          level,
                          *nameOffset,
                          {static_cast<uint8_t>(blended), static_cast<uint8_t>(blended >> 8),
                           static_cast<uint8_t>(blended >> 16), 0},
                                            OpenActivityValue::Named});
    ++openActivityCount;
    NoteTime(start);
    return true;
}

bool ProfilerData::AddMarker(Time time, char const* text) {
    DataBucket* bucket = FindOrCreateBucket({time, time});
    if (bucket == nullptr)
        return false;
    if (gatherer == nullptr) {
        if (!bucket->AddMarker(time, text))
            return false;
    } else {
        MarkerValue const row = bucket->MakeMarkerRow(time, text);
        if (!gatherer->AddMarker(*bucket, row))
            return false;
        bucket->markerOrder.NoteAppended(row.time);
    }
    NoteTime(time);
    return true;
}

bool ProfilerData::ActivityStopped(uint16_t channelID, uint64_t activityID, Time stop) {
    ChannelActivityState& state = GetChannelState(channelID);
    size_t const found = state.open.FindOldest(activityID, openEntriesExamined);
    bool stored = true;
    if (found != state.open.size()) {
        stored = StoreStopped(channelID, state.open[found], stop);
        state.open.erase(found);
        --openActivityCount;
    }
    NoteTime(stop);
    return stored;
}

bool ProfilerData::StopOpenActivities(Time stop) {
    bool stored = true;
    bool stopped = false;
    for (auto& [channelID, channelState] : openActivities) {
        // Innermost first, each taken from the end: no search, and nothing moves.
        while (!channelState.open.empty()) {
            ++openEntriesExamined;
            stored = StoreStopped(channelID, channelState.open.back(), stop) && stored;
            channelState.open.pop_back();
            stopped = true;
        }
        // What the list held goes back to the system once no snapshot shares it.
        channelState.open = OpenActivityList();
    }
    openActivityCount = 0;
    // With nothing open, the time may be that of an empty store, which is no time seen.
    if (stopped)
        NoteTime(stop);
    return stored;
}

bool ProfilerData::StoreStopped(uint16_t channelID, OpenActivityValue const& open, Time stop) {
    DataBucket* bucket = FindOrCreateBucket({open.start, stop});
    if (bucket == nullptr)
        return false;
    int64_t const duration = WrappingSubtract(stop, open.start);
    if (open.kind == OpenActivityValue::Named)
        return StoreRow(*bucket, channelID,
                        ActivityValue{open.start.GetNanos(), duration, open.level,
                                      {open.colour[0], open.colour[1], open.colour[2]}, open.recurringIDOrName});
    return StoreRow(*bucket, channelID,
                    RecurringActivityValue{open.start.GetNanos(), duration, open.recurringIDOrName, open.level, {0, 0, 0}});
}

bool ProfilerData::StoreRow(DataBucket& bucket, uint16_t channelID, ActivityValue const& row) {
    if (gatherer != nullptr)
        return gatherer->AddRow(bucket, channelID, row);
    ActivityChannelData& data = bucket.FindOrCreateActivityChannelData(channelID);
    bool const opened = !data.named.IsOpen();
    ActivityValue* stored = data.named.Append();
    if (stored == nullptr)
        return false;
    *stored = row;
    if (opened)
        NoteTableOpened(bucket, static_cast<size_t>(&data - bucket.activityChannels.data()), TableKind::Named);
    return true;
}

bool ProfilerData::StoreRow(DataBucket& bucket, uint16_t channelID, RecurringActivityValue const& row) {
    if (gatherer != nullptr)
        return gatherer->AddRow(bucket, channelID, row);
    ActivityChannelData& data = bucket.FindOrCreateActivityChannelData(channelID);
    bool const opened = !data.recurring.IsOpen();
    RecurringActivityValue* stored = data.recurring.Append();
    if (stored == nullptr)
        return false;
    *stored = row;
    if (opened)
        NoteTableOpened(bucket, static_cast<size_t>(&data - bucket.activityChannels.data()), TableKind::Recurring);
    return true;
}

size_t ProfilerData::DefaultOpenActivityCeiling() {
    constexpr uint64_t kLeast = 1'000'000;
    long const pages = sysconf(_SC_PHYS_PAGES);
    long const pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return kLeast;
    uint64_t const memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    // Each with the index that finds it whatever the order of the IDs.
    constexpr uint64_t kBytesPerActivity = sizeof(OpenActivityValue) + OpenActivityList::kIndexBytesPerActivity;
    return static_cast<size_t>(std::max<uint64_t>(memory / 16 / kBytesPerActivity, kLeast));
}

size_t ProfilerData::DefaultWriteTableBudget() {
    return static_cast<size_t>(std::min<uint64_t>(MappedFile::GetLiveLimit() / 3, 16'384));
}

void ProfilerData::NoteTableOpened(DataBucket& bucket, size_t index, TableKind kind) {
    tablesOpened.push_back({&bucket, static_cast<uint32_t>(index), kind});
    if (tablesOpened.size() <= std::max<size_t>(writeTableBudget, 2))
        return;
    // Half at once, so that closing comes seldom: a program whose channels outnumber the
    // budget maps each table again about once per round, never once per row.
    while (tablesOpened.size() > std::max<size_t>(writeTableBudget, 2) / 2) {
        OpenedTable const oldest = tablesOpened.front();
        tablesOpened.pop_front();
        if (oldest.kind == TableKind::Counter) {
            if (oldest.index < oldest.bucket->counters.size())
                oldest.bucket->counters[oldest.index].values.Close();
        } else if (oldest.index < oldest.bucket->activityChannels.size()) {
            ActivityChannelData& channel = oldest.bucket->activityChannels[oldest.index];
            if (oldest.kind == TableKind::Named)
                channel.named.Close();
            else
                channel.recurring.Close();
        }
    }
}

PagePreparer* ProfilerData::GetPagePreparer() {
    if (!preparePagesAhead)
        return nullptr;
    if (pagePreparer == nullptr)
        pagePreparer = std::make_unique<PagePreparer>();
    return pagePreparer.get();
}

DataBucket* ProfilerData::GlobalBucketForWriting() {
    if (globalBucket != nullptr && globalBucket->pagePreparer == nullptr)
        globalBucket->pagePreparer = GetPagePreparer();
    return globalBucket.get();
}

DataBucket* ProfilerData::FindOrCreateBucketSlow(Timespan const& span) {
    int64_t const a = span.start.GetNanos();
    // The start of a's second, rounded down also for times before 0, so that the bucket
    // always holds a; a second that would end past the largest time goes to "Global/".
    int64_t const c = a / kSecond * kSecond - (a % kSecond < 0 ? kSecond : 0);
    if (c > std::numeric_limits<int64_t>::max() - kSecond)
        return GlobalBucketForWriting();
    int64_t const d = c + kSecond;
    if (span.end.GetNanos() > d)
        return GlobalBucketForWriting();
    for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
        DataBucket* bucket = it->get();
        if (bucket->timespan.start <= span.start && span.end <= bucket->timespan.end) {
            lastUsedBucket = bucket;
            if (std::find(bucketsOpenForWriting.begin(), bucketsOpenForWriting.end(), bucket) ==
                bucketsOpenForWriting.end())
                bucketsOpenForWriting.push_back(bucket);
            return bucket;
        }
    }
    File const bucketFolder =
        folder.GetChildFile(String(static_cast<long long>(c)) + "-" + String(static_cast<long long>(d)) + "/");
    std::unique_ptr<DataBucket> bucket =
        DataBucket::Create({Time(c), Time(d)}, bucketFolder, currentValues, &bucketDiskBytes);
    if (bucket == nullptr)
        return nullptr;
    bucket->pagePreparer = GetPagePreparer();
    // Data arrives about in time order: the buckets that ended before this second are done
    // with, but for late values, which map their tables again.
    std::erase_if(bucketsOpenForWriting, [c](DataBucket* open) {
        if (open->timespan.end.GetNanos() >= c)
            return false;
        open->CloseTables();
        return true;
    });
    lastUsedBucket = buckets.emplace_back(std::move(bucket)).get();
    bucketsOpenForWriting.push_back(lastUsedBucket);
    return lastUsedBucket;
}

bool ProfilerData::LoadDataFromCache(File const& savedSession) {
    // The copied string table replaces the empty one made when the store was constructed:
    // map it before anything can fail, so the store never reads through a mapping of the
    // replaced file (past its new end, a read faults).
    strings.Reopen();
    ProductInfo const& running = ProductInfo::GetCurrent();
    uint8_t const runningMajor = running.version.major;
    for (MappedArrayBase* table : {static_cast<MappedArrayBase*>(&liveCounters),
                                   static_cast<MappedArrayBase*>(&liveChannels),
                                   static_cast<MappedArrayBase*>(&liveRecurring)}) {
        if (!table->EnsureMapped())
            return false;
        TableHeader header;
        std::memcpy(&header, table->GetHeader(), sizeof(header));
        if (runningMajor != 0 && header.versionMajor == runningMajor)
            continue;
        if (savedSession.IsEmpty() || header.versionMajor == 0 || runningMajor == 0) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Table '", table->GetFile(),
                                     "' was written by version ", static_cast<unsigned>(header.versionMajor),
                                     " and cannot be loaded by version ", static_cast<unsigned>(runningMajor), ".");
        } else {
            Version writer = running.version;
            writer.major = header.versionMajor;
            writer.minor = header.versionMinor;
            writer.micro = header.versionMicro;
            // What the status line's narrow start shows comes first.
            Logger::Instance().Print(LogLevel::Error, "Saved by ",
                                     header.versionMajor > runningMajor ? "a newer" : "an older", " version of ",
                                     running.productName, " (", writer.ToString(), "), the session '", savedSession,
                                     "' can't be opened by this one (", running.version.ToString(), ").");
        }
        return false;
    }
    globalBucket = DataBucket::Load(kGlobalSpan, folder.GetChildFile("Global/"));
    if (globalBucket == nullptr || !LoadBuckets())
        return false;
    for (LiveActivityChannel const& row : liveChannels.GetReadView().rows) {
        ChannelActivityState& state = openActivities[row.channelID];
        state.rowIndex = static_cast<uint64_t>(&row - liveChannels.GetReadView().rows.data());
        state.hasRow = true;
    }
    lastChannelState = nullptr;
    DropEntriesWithoutLiveRows();

    std::pair<Time, Time> bounds = globalBucket->GetValueTimeBounds();
    for (std::unique_ptr<DataBucket> const& bucket : buckets) {
        std::pair<Time, Time> const bucketBounds = bucket->GetValueTimeBounds();
        bounds.first = std::min(bounds.first, bucketBounds.first);
        bounds.second = std::max(bounds.second, bucketBounds.second);
    }
    minTime.store(bounds.first.GetNanos(), std::memory_order_relaxed);
    maxTime.store(bounds.second.GetNanos(), std::memory_order_relaxed);
    return true;
}

bool ProfilerData::LoadBuckets() {
    std::vector<File> const folders = folder.ScanForChildren("", false).value_or(std::vector<File>{});
    for (File const& bucketFolder : folders) {
        String const name = bucketFolder.GetFolderName();
        if (!name.Contains("-"))
            continue;  // "Global" and anything else that is no bucket
        std::optional<Timespan> const span = ParseBucketName(name);
        if (!span) {
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "Folder '", bucketFolder,
                                     "' does not name one second of data, skipping it.");
            continue;
        }
        std::unique_ptr<DataBucket> bucket = DataBucket::Load(*span, bucketFolder);
        if (bucket == nullptr)
            return false;
        buckets.push_back(std::move(bucket));
    }
    return true;
}

// Rows of a counter or channel the session never added have no row to be drawn in; they stay
// on disk but are left out of the loaded store.
void ProfilerData::DropEntriesWithoutLiveRows() {
    std::unordered_set<uint16_t> counterIDs;
    for (LiveCounter const& row : liveCounters.GetReadView().rows)
        counterIDs.insert(row.counterID);
    size_t dropped = 0;
    auto dropFrom = [&](DataBucket& bucket) {
        dropped += std::erase_if(bucket.counters, [&](CounterData const& data) { return !counterIDs.contains(data.counterID); });
        dropped += std::erase_if(bucket.activityChannels, [&](ActivityChannelData const& data) {
            auto const state = openActivities.find(data.channelID);
            return state == openActivities.end() || !state->second.hasRow;
        });
    };
    dropFrom(*globalBucket);
    for (std::unique_ptr<DataBucket> const& bucket : buckets)
        dropFrom(*bucket);
    if (dropped > 0) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "Cache '", folder, "' holds ", dropped,
                                 " tables of counters or channels it never added, leaving them out.");
    }
}

}  // namespace kesh
