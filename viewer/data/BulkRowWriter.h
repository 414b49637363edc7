#pragma once

#include "viewer/data/TableRows.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

class DataBucket;
class MappedStringsArray;

// Stores the names and rows of many records a batch at a time: a name's place in the string
// table is taken when the name is given, and the names are written together; the rows of each
// table (a channel's activities, a counter's values, a bucket's markers) are kept and appended
// together. Once
// Flush has written what was kept, the files are what storing the same names and rows one by
// one leaves them; until then no file, and so no read snapshot, holds them.
//
// A write that fails (logged where it failed) ends the writing: nothing more is written, and
// every later call returns false. Used by the store's operations while they gather
// (ProfilerData::GatherRowsInto) and by the trace import. On the store's thread.
class BulkRowWriter {
public:
    // Rows of one table kept before they are written.
    static constexpr size_t kBatchRows = 2048;
    // Bytes of names kept before they are written.
    static constexpr size_t kBatchNameBytes = size_t{1} << 20;
    // Buckets of one channel or counter with rows kept: its second's, "Global/" and the last
    // one before.
    static constexpr size_t kBatchTables = 3;

    explicit BulkRowWriter(MappedStringsArray& stringTable) : strings(stringTable) {}
    BulkRowWriter(BulkRowWriter const&) = delete;
    BulkRowWriter& operator=(BulkRowWriter const&) = delete;

    // The offset MappedStringsArray::Append would give the name (0 for an empty name); empty
    // when the string table can't hold it.
    std::optional<uint32_t> AddName(std::string_view name);
    // Keeps the row for the channel's (or counter's) table in the bucket, which is created now
    // when missing, as the store creates it for a row.
    bool AddRow(DataBucket& bucket, uint16_t channelID, ActivityValue const& row) {
        RowBatch* batch = FindBatch(channels, bucket, channelID);
        return batch != nullptr && Keep(*batch, batch->named, row);
    }
    bool AddRow(DataBucket& bucket, uint16_t channelID, RecurringActivityValue const& row) {
        RowBatch* batch = FindBatch(channels, bucket, channelID);
        return batch != nullptr && Keep(*batch, batch->recurring, row);
    }
    bool AddValue(DataBucket& bucket, uint16_t counterID, CounterValue const& row) {
        RowBatch* batch = FindBatch(counters, bucket, counterID);
        return batch != nullptr && Keep(*batch, batch->values, row);
    }
    // Keeps the row for the bucket's marker table.
    bool AddMarker(DataBucket& bucket, MarkerValue const& row) {
        if (failed || markerBatches.empty() || markerBatches.back().bucket != &bucket) [[unlikely]] {
            if (FindMarkerBatch(bucket) == nullptr)
                return false;
        }
        std::vector<MarkerValue>& rows = markerBatches.back().rows;
        rows.push_back(row);
        return rows.size() < kBatchRows || WriteMarkers(markerBatches.back());
    }
    // Writes every name and row kept, and the string table's end mark.
    bool Flush();

private:
    // The rows kept for the tables of one channel, or of one counter, in one bucket.
    struct RowBatch {
        DataBucket* bucket;
        size_t table;  // in bucket->activityChannels, or bucket->counters
        std::vector<ActivityValue> named;
        std::vector<RecurringActivityValue> recurring;
        std::vector<CounterValue> values;
    };
    // The batches of one channel or counter, by its ID.
    struct OwnerBatches {
        std::vector<RowBatch> batches;  // the most recently used last
        bool listed = false;            // in `listed`, since the last Flush
    };
    enum class Owner : uint8_t { Channel, Counter };
    struct ListedOwner {
        Owner owner;
        uint16_t id;
    };
    struct OwnerTable {
        Owner owner;
        std::vector<OwnerBatches> byID;
    };

    // The batch of the owner's table in the bucket; null after a failed write. The usual case:
    // the owner's last batch, already listed.
    RowBatch* FindBatch(OwnerTable& table, DataBucket& bucket, uint16_t id) {
        if (id < table.byID.size() && !failed) [[likely]] {
            OwnerBatches& owner = table.byID[id];
            if (owner.listed && owner.batches.back().bucket == &bucket) [[likely]]
                return &owner.batches.back();
        }
        return FindBatchSlow(table, bucket, id);
    }
    // Makes the batch (writing another one to make room) when missing.
    RowBatch* FindBatchSlow(OwnerTable& table, DataBucket& bucket, uint16_t id);
    template <typename Row>
    bool Keep(RowBatch& batch, std::vector<Row>& rows, Row const& row) {
        rows.push_back(row);
        return rows.size() < kBatchRows || WriteRows(batch);
    }
    bool WriteRows(RowBatch& batch);
    // The markers kept for one bucket.
    struct MarkerBatch {
        DataBucket* bucket;
        std::vector<MarkerValue> rows;
    };
    // Makes the bucket's batch the last one (writing another one to make room); null after a
    // failed write.
    MarkerBatch* FindMarkerBatch(DataBucket& bucket);
    bool WriteMarkers(MarkerBatch& batch);
    bool WriteNames();
    bool Check(bool written) {
        failed = failed || !written;
        return !failed;
    }

    MappedStringsArray& strings;
    // The names reserved and not yet written, which follow each other from namesOffset.
    std::string names;
    uint64_t namesOffset = 0;
    bool namesReserved = false;  // since the last end mark
    OwnerTable channels{Owner::Channel, {}};
    OwnerTable counters{Owner::Counter, {}};
    std::vector<ListedOwner> listed;  // whose batches may hold rows
    std::vector<MarkerBatch> markerBatches;  // the most recently used last
    bool failed = false;
};

}  // namespace kesh
