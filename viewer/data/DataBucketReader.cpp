#include "viewer/data/DataBucketReader.h"

#include "viewer/data/DataBucket.h"
#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/ProfilerDataUploader.h"

#include <boost/container/small_vector.hpp>

#include <cstring>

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

// One visible channel while its bucket is read.
struct VisibleChannel {
    ActivityChannelData* data;
    MappedArrayView<RecurringActivityValue> recurring;
    MappedArrayView<ActivityValue> named;
};

// Writes the channels' records back to back into `out`: per channel its recurring rows, then
// its named rows. A recurring ID past the live table (a damaged row) takes colour 0, so that
// every row keeps its record.
void WriteVertices(ArrayProxy<VisibleChannel const> channels, ArrayProxy<LiveRecurringActivity const> liveRecurring,
                   uint8_t* out) {
    static constexpr uint8_t kNoColour[3] = {0, 0, 0};
    for (VisibleChannel const& channel : channels) {
        for (RecurringActivityValue const& row : channel.recurring.rows) {
            uint8_t const(&colour)[3] =
                row.recurringID < liveRecurring.size() ? liveRecurring[row.recurringID].colour : kNoColour;
            ActivityVertex const vertex = MakeVertex(row.start, row.duration, colour, row.level);
            std::memcpy(out, &vertex, sizeof(vertex));
            out += sizeof(vertex);
        }
        for (ActivityValue const& row : channel.named.rows) {
            ActivityVertex const vertex = MakeVertex(row.start, row.duration, row.colour, row.level);
            std::memcpy(out, &vertex, sizeof(vertex));
            out += sizeof(vertex);
        }
    }
}

void SetBuffer(ActivityChannelData& channel, VertexHandle const& buffer, uint64_t offset, uint64_t recurringCount,
               uint64_t namedCount) {
    channel.vertices = buffer;
    channel.vertices.offset = offset;
    channel.uploadedRecurring = recurringCount;
    channel.uploadedNamed = namedCount;
}

// Uploads the records of all visible channels of a bucket into one new buffer and points
// each channel at its range. A failed upload leaves every channel without a buffer, so that
// the next build tries again; when no staging memory could be had, nothing changes.
void UploadChannels(ProfilerDataUploader& uploader, ArrayProxy<VisibleChannel const> visible, uint64_t rowTotal,
                    ArrayProxy<LiveRecurringActivity const> liveRecurring) {
    if (rowTotal == 0) {
        for (VisibleChannel const& channel : visible)
            SetBuffer(*channel.data, VertexHandle(), 0, 0, 0);
        return;
    }
    StagingBufferRegion const region = uploader.AcquireRegion(rowTotal * sizeof(ActivityVertex));
    if (region.staging.GetID() == 0 || region.size == 0 || region.data == nullptr)
        return;
    WriteVertices(visible, liveRecurring, region.data);
    TransferHandle<VertexHandle> const transfer = uploader.transferManager.UploadVertices(region);
    VertexHandle const buffer = uploader.transferManager.FinishTransfer(transfer);
    uint64_t offset = buffer.offset;
    for (VisibleChannel const& channel : visible) {
        uint64_t const recurringCount = channel.recurring.rows.size();
        uint64_t const namedCount = channel.named.rows.size();
        if (buffer.GetID() == 0) {
            SetBuffer(*channel.data, VertexHandle(), 0, 0, 0);
            continue;
        }
        SetBuffer(*channel.data, buffer, offset, recurringCount, namedCount);
        offset += (recurringCount + namedCount) * sizeof(ActivityVertex);
    }
}

}  // namespace

void DataBucketReader::AddActivityChannelData(uint16_t channelID, VertexHandle const& vertices,
                                              ArrayProxy<RecurringActivityValue const> recurringActivities,
                                              std::shared_ptr<MappedFile> recurringMapping,
                                              ArrayProxy<ActivityValue const> activities,
                                              std::shared_ptr<MappedFile> activitiesMapping) {
    activityChannels.insert_or_assign(channelID, ActivityData{vertices, recurringActivities, activities});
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
    for (ActivityChannelData& channel : activityChannels) {
        if (channel.vertices.GetID() != 0)
            channel.vertices = VertexHandle();
        channel.uploadedRecurring = 0;
        channel.uploadedNamed = 0;
    }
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
    // other rows than its buffer: counting the rows, rather than noting a refresh, also
    // catches rows that the writer appended after closing and mapping the table anew.
    boost::container::small_vector<VisibleChannel, 32> visible;
    uint64_t rowTotal = 0;
    bool needsUpload = false;
    for (ActivityChannelData& channel : activityChannels) {
        if (!filter.ShowsActivityChannel(channel.channelID)) {
            if (channel.vertices.GetID() != 0) {
                channel.vertices = VertexHandle();
                channel.uploadedRecurring = 0;
                channel.uploadedNamed = 0;
            }
            continue;
        }
        VisibleChannel& entry =
            visible.emplace_back(VisibleChannel{&channel, RefreshedView(channel.recurring), RefreshedView(channel.named)});
        needsUpload = needsUpload || channel.vertices.GetID() == 0 ||
                      entry.recurring.rows.size() != channel.uploadedRecurring ||
                      entry.named.rows.size() != channel.uploadedNamed;
        rowTotal += entry.recurring.rows.size() + entry.named.rows.size();
    }

    if (needsUpload)
        UploadChannels(uploader, {visible.data(), visible.size()}, rowTotal, liveRecurring);

    for (VisibleChannel& channel : visible) {
        ActivityChannelData const& data = *channel.data;
        // When this build could not upload, the channel still draws from its earlier buffer,
        // which holds fewer rows: the snapshot shows only those, so that no reader of it
        // draws past the end of the buffer. The next build uploads the rest.
        bool const hasBuffer = data.vertices.GetID() != 0;
        uint64_t const recurringCount = hasBuffer ? data.uploadedRecurring : channel.recurring.rows.size();
        uint64_t const namedCount = hasBuffer ? data.uploadedNamed : channel.named.rows.size();
        reader.AddActivityChannelData(data.channelID, data.vertices, FirstRows(channel.recurring, recurringCount),
                                      std::move(channel.recurring.mapping), FirstRows(channel.named, namedCount),
                                      std::move(channel.named.mapping));
    }

    MappedArrayView<FlowValue> flowView = RefreshedView(flows);
    reader.flows = flowView.rows;
    reader.mappings.push_back(std::move(flowView.mapping));
    if (filter.showMarkers) {
        MappedArrayView<MarkerValue> markerView = RefreshedView(markers);
        reader.markers = markerView.rows;
        reader.mappings.push_back(std::move(markerView.mapping));
    }
    return reader;
}

}  // namespace kesh
