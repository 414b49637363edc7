#include "viewer/data/DataBucketReader.h"

#include "viewer/data/DataBucket.h"
#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/ProfilerDataUploader.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>
#include <span>

namespace kesh {

namespace {

ActivityVertex MakeVertex(int64_t start, int64_t duration, uint8_t const (&colour)[3], uint8_t level) {
    uint64_t const startBits = static_cast<uint64_t>(start);
    uint64_t const durationBits = static_cast<uint64_t>(duration);
    return {static_cast<uint32_t>(startBits >> 32), static_cast<uint32_t>(startBits),
            static_cast<uint32_t>(durationBits >> 32), static_cast<uint32_t>(durationBits),
            {colour[0], colour[1], colour[2]}, level, 0};
}

// Brings a table's read view up to its header and returns it; empty when it can't be mapped.
template <typename Row>
MappedArrayView<Row> RefreshedView(MappedArray<Row>& table) {
    if (!table.Refresh())
        return {};
    return table.GetReadView();
}

// The first `count` rows of a view.
template <typename Row>
ArrayProxy<Row const> FirstRows(MappedArrayView<Row> const& view, uint64_t count) {
    return {view.rows.data(), std::min<uint64_t>(count, view.rows.size())};
}

// One visible channel while its bucket is read, and the rows from which an upload of the
// bucket takes its records.
struct VisibleChannel {
    ActivityChannelData* data;
    MappedArrayView<RecurringActivityValue> recurring;
    MappedArrayView<ActivityValue> named;
    uint64_t fromRecurring = 0;
    uint64_t fromNamed = 0;
    // The largest recurring ID among the rows written from `fromRecurring` on (0 for none).
    uint32_t largestRecurringID = 0;
};

// Writes the channels' records back to back into `out`: per channel its recurring rows, then
// its named rows, each from the channel's `from` row on, and notes the largest recurring ID
// written per channel. A recurring ID past the live table (a damaged row) takes colour 0, so
// that every row keeps its record.
void WriteVertices(std::span<VisibleChannel> channels, ArrayProxy<LiveRecurringActivity const> liveRecurring,
                   uint8_t* out) {
    static constexpr uint8_t kNoColour[3] = {0, 0, 0};
    for (VisibleChannel& channel : channels) {
        ArrayProxy<RecurringActivityValue const> const recurring = channel.recurring.rows;
        uint32_t largest = 0;
        for (uint64_t i = channel.fromRecurring; i < recurring.size(); ++i) {
            RecurringActivityValue const& row = recurring[i];
            largest = std::max(largest, row.recurringID);
            uint8_t const(&colour)[3] =
                row.recurringID < liveRecurring.size() ? liveRecurring[row.recurringID].colour : kNoColour;
            ActivityVertex const vertex = MakeVertex(row.start, row.duration, colour, row.level);
            std::memcpy(out, &vertex, sizeof(vertex));
            out += sizeof(vertex);
        }
        channel.largestRecurringID = largest;
        ArrayProxy<ActivityValue const> const named = channel.named.rows;
        for (uint64_t i = channel.fromNamed; i < named.size(); ++i) {
            ActivityValue const& row = named[i];
            ActivityVertex const vertex = MakeVertex(row.start, row.duration, row.colour, row.level);
            std::memcpy(out, &vertex, sizeof(vertex));
            out += sizeof(vertex);
        }
    }
}

// The channel has nothing uploaded any more: its next upload takes all its rows.
void ForgetUploads(ActivityChannelData& channel) {
    channel.vertices = VertexHandle();
    channel.uploadedRecurring = 0;
    channel.uploadedNamed = 0;
    channel.splitRecurring = 0;
    channel.splitNamed = 0;
    channel.largestRecurringID = 0;
    channel.earlierChunks.reset();
}

// The records of the bucket's last upload that its visible channels still point at.
uint64_t LastUploadRows(std::span<VisibleChannel const> visible) {
    uint64_t rows = 0;
    for (VisibleChannel const& channel : visible) {
        ActivityChannelData const& data = *channel.data;
        if (data.vertices.GetID() != 0)
            rows += data.uploadedRecurring - data.splitRecurring + data.uploadedNamed - data.splitNamed;
    }
    return rows;
}

// Makes the channel's last upload one of its earlier chunks, which later uploads leave as
// they are. Snapshots built before keep the list they hold.
void KeepLastUpload(ActivityChannelData& channel) {
    auto chunks = channel.earlierChunks != nullptr ? std::make_shared<DataBucketReader::VertexChunks>(*channel.earlierChunks)
                                                   : std::make_shared<DataBucketReader::VertexChunks>();
    chunks->push_back({channel.vertices, channel.splitRecurring, channel.uploadedRecurring - channel.splitRecurring,
                       channel.splitNamed, channel.uploadedNamed - channel.splitNamed, channel.largestRecurringID});
    channel.earlierChunks = std::move(chunks);
    channel.splitRecurring = channel.uploadedRecurring;
    channel.splitNamed = channel.uploadedNamed;
}

// Uploads the records of all visible channels of a bucket into one new buffer and points
// each channel at its range. When the last upload held `keepRows` records or more, the
// channels keep it and this upload takes only the rows after it; else it takes the rows
// after their earlier chunks, as the last one did. A failed upload leaves every channel
// without a buffer, so that the next build tries again; when no staging memory could be
// had, nothing changes.
void UploadChannels(ProfilerDataUploader& uploader, std::span<VisibleChannel> visible,
                    ArrayProxy<LiveRecurringActivity const> liveRecurring) {
    bool const keepLast = LastUploadRows(visible) >= uploader.keepRows;
    uint64_t rowTotal = 0;
    for (VisibleChannel& channel : visible) {
        ActivityChannelData const& data = *channel.data;
        bool const keeps = keepLast && data.vertices.GetID() != 0;
        channel.fromRecurring = keeps ? data.uploadedRecurring : data.splitRecurring;
        channel.fromNamed = keeps ? data.uploadedNamed : data.splitNamed;
        rowTotal += channel.recurring.rows.size() - channel.fromRecurring + channel.named.rows.size() - channel.fromNamed;
    }
    // Nothing to draw that is not up already: a channel without rows stays without a buffer.
    if (rowTotal == 0)
        return;
    StagingBufferRegion const region = uploader.AcquireRegion(rowTotal * sizeof(ActivityVertex));
    if (region.staging.GetID() == 0 || region.size == 0 || region.data == nullptr)
        return;
    WriteVertices(visible, liveRecurring, region.data);
    TransferHandle<VertexHandle> const transfer = uploader.transferManager.UploadVertices(region);
    // A transfer that did not start is finished at once all the same, which reports it.
    VertexHandle buffer;
    if (uploader.unfinished != nullptr && transfer.GetID() != 0) {
        buffer = transfer.GetResource();
        uploader.unfinished->push_back(transfer);
    } else {
        buffer = uploader.transferManager.FinishTransfer(transfer);
        uploader.RegionCopied(region);
    }
    if (buffer.GetID() == 0) {
        for (VisibleChannel const& channel : visible)
            ForgetUploads(*channel.data);
        return;
    }
    uint64_t offset = buffer.offset;
    for (VisibleChannel const& channel : visible) {
        ActivityChannelData& data = *channel.data;
        if (keepLast && data.vertices.GetID() != 0)
            KeepLastUpload(data);
        data.vertices = buffer;
        data.vertices.offset = offset;
        data.uploadedRecurring = channel.recurring.rows.size();
        data.uploadedNamed = channel.named.rows.size();
        data.largestRecurringID = channel.largestRecurringID;
        offset += (data.uploadedRecurring - channel.fromRecurring + data.uploadedNamed - channel.fromNamed) *
                  sizeof(ActivityVertex);
    }
}

}  // namespace

void DataBucketReader::AddActivityChannelData(uint16_t channelID, VertexHandle const& vertices,
                                              ArrayProxy<RecurringActivityValue const> recurringActivities,
                                              std::shared_ptr<MappedFile> recurringMapping,
                                              ArrayProxy<ActivityValue const> activities,
                                              std::shared_ptr<MappedFile> activitiesMapping,
                                              std::shared_ptr<VertexChunks const> earlierChunks,
                                              uint32_t largestRecurringID) {
    activityChannels.insert_or_assign(channelID, ActivityData{vertices, recurringActivities, activities,
                                                              std::move(earlierChunks), largestRecurringID});
    mappings.push_back(std::move(recurringMapping));
    mappings.push_back(std::move(activitiesMapping));
}

DataBucketReader::ActivityData DataBucketReader::GetActivityData(uint16_t channelID) const {
    auto const found = activityChannels.find(channelID);
    if (found == activityChannels.end())
        return {};
    return found->second;
}

CountersValueSnapshot DataBucketReader::SnapshotCounterValues(Time t) const {
    if (t < timespan.start || t >= timespan.end)
        return {};
    CountersValueSnapshot result = initialCounterValues;
    int64_t const relative = (t - timespan.start).GetNanos();
    // Every row is looked at: a late value may be stored after later ones, and the last
    // stored value before `t` is the one in force.
    for (auto const& [counterID, rows] : counterValues) {
        for (CounterValue const& row : rows) {
            if (row.time < relative)
                result.SetValue(counterID, row.value);
        }
    }
    return result;
}

void DataBucket::ReleaseForReading() {
    CloseTables();
    for (ActivityChannelData& channel : activityChannels)
        ForgetUploads(channel);
}

std::optional<DataBucketReader> DataBucket::CreateReadProxy(ProfilerDataUploader& uploader,
                                                            DataVisibilityFilter const& filter,
                                                            ArrayProxy<LiveRecurringActivity const> liveRecurring) {
    if (!filter.Overlaps(timespan)) {
        ReleaseForReading();
        return std::nullopt;
    }
    DataBucketReader reader;
    reader.timespan = timespan;
    reader.initialCounterValues = initialValues;

    for (CounterData& counter : counters) {
        if (!filter.ShowsCounter(counter.counterID))
            continue;
        MappedArrayView<CounterValue> view = RefreshedView(counter.values);
        reader.counterValues.insert_or_assign(counter.counterID, view.rows);
        reader.mappings.push_back(std::move(view.mapping));
    }

    // A bucket is uploaded again when a visible channel lacks a buffer or its tables hold
    // other rows than went up: counting the rows, rather than noting a refresh, also
    // catches rows that the writer appended after closing and mapping the table anew.
    boost::container::small_vector<VisibleChannel, 32> visible;
    bool needsUpload = false;
    for (ActivityChannelData& channel : activityChannels) {
        if (!filter.ShowsActivityChannel(channel.channelID)) {
            if (channel.vertices.GetID() != 0)
                ForgetUploads(channel);
            continue;
        }
        VisibleChannel& entry =
            visible.emplace_back(VisibleChannel{&channel, RefreshedView(channel.recurring), RefreshedView(channel.named)});
        // Tables that show fewer rows than went up (a damaged file read anew) go up again whole.
        if (entry.recurring.rows.size() < channel.uploadedRecurring || entry.named.rows.size() < channel.uploadedNamed)
            ForgetUploads(channel);
        needsUpload = needsUpload || channel.vertices.GetID() == 0 ||
                      entry.recurring.rows.size() != channel.uploadedRecurring ||
                      entry.named.rows.size() != channel.uploadedNamed;
    }

    if (needsUpload)
        UploadChannels(uploader, {visible.data(), visible.size()}, liveRecurring);

    for (VisibleChannel& channel : visible) {
        ActivityChannelData const& data = *channel.data;
        // When this build could not upload, the channel still draws from its earlier buffers,
        // which hold fewer rows: the snapshot shows only those, so that no reader of it
        // draws past the end of a buffer. The next build uploads the rest.
        bool const hasBuffer = data.vertices.GetID() != 0;
        uint64_t const recurringCount = hasBuffer ? data.uploadedRecurring : channel.recurring.rows.size();
        uint64_t const namedCount = hasBuffer ? data.uploadedNamed : channel.named.rows.size();
        reader.AddActivityChannelData(data.channelID, data.vertices, FirstRows(channel.recurring, recurringCount),
                                      std::move(channel.recurring.mapping), FirstRows(channel.named, namedCount),
                                      std::move(channel.named.mapping), hasBuffer ? data.earlierChunks : nullptr,
                                      data.largestRecurringID);
    }

    MappedArrayView<FlowValue> flowView = RefreshedView(flows);
    reader.flows = flowView.rows;
    reader.mappings.push_back(std::move(flowView.mapping));
    if (filter.showMarkers) {
        MappedArrayView<MarkerValue> markerView = RefreshedView(markers);
        reader.markers = markerView.rows;
        reader.markerOrder = markerOrder.Update(reader.markers);
        reader.mappings.push_back(std::move(markerView.mapping));
    }
    return reader;
}

}  // namespace kesh
