/*
 * Gathers rows and names in memory and appends them to the bucket tables and the string table in
 * long runs. Rows wait in a batch per owner and bucket, markers in a batch per bucket; a batch is
 * written when it is full, when another bucket needs its slot, or in Flush. Names wait as one
 * contiguous run, written ahead of the named rows. All paths share the failed flag: once it is
 * set, the write functions only empty their buffers.
 */
#include "viewer/data/BulkRowWriter.h"

#include "viewer/data/DataBucket.h"
#include "viewer/data/MappedStringsArray.h"

#include <algorithm>

namespace kesh {

std::optional<uint32_t> BulkRowWriter::AddName(std::string_view name) {
    if (failed)
        return std::nullopt;
    std::optional<uint32_t> const offset = strings.Reserve(name.size());
    if (!offset) {
        failed = true;
        return std::nullopt;
    }
    if (*offset == 0)
        return offset;  // empty: nothing to write
    // Names stored by the table's own Append since lie between: the kept ones go first.
    if (!names.empty() && namesOffset + names.size() != *offset && !WriteNames())
        return std::nullopt;
    // An empty buffer starts a new run. With namesOffset 100 and "ab" kept, names holds 3 bytes
    // with its terminator, so offset 103 joins the run, while any other offset has the run written
    // first.
    if (names.empty())
        namesOffset = *offset;
    names.append(name);
    names.push_back('\0');
    // Stays set when a full buffer is written early, so that Flush still knows an end mark is due.
    namesReserved = true;
    if (names.size() >= kBatchNameBytes && !WriteNames())
        return std::nullopt;
    return offset;
}

BulkRowWriter::RowBatch* BulkRowWriter::FindBatchSlow(OwnerTable& table, DataBucket& bucket, uint16_t id) {
    if (failed)
        return nullptr;
    if (table.byID.size() <= id)
        table.byID.resize(size_t{id} + 1);
    OwnerBatches& owner = table.byID[id];
    // FindBatch reads batches.back() of a listed owner unchecked, so a listed owner must have a
    // batch. That holds: the only null return below comes when all kBatchTables slots are in use.
    if (!owner.listed) {
        owner.listed = true;
        listed.push_back({table.owner, id});
    }
    std::vector<RowBatch>& batches = owner.batches;
    auto found = std::find_if(batches.begin(), batches.end(), [&](RowBatch const& batch) { return batch.bucket == &bucket; });
    if (found != batches.end()) {
        // Moves the match to the end and keeps the order of the rest: A, B, C with A found becomes
        // B, C, A.
        std::rotate(found, found + 1, batches.end());
        return &batches.back();
    }
    // The table is made at its first row, as the store makes it.
    size_t const index = table.owner == Owner::Channel
                             ? static_cast<size_t>(&bucket.FindOrCreateActivityChannelData(id) - bucket.activityChannels.data())
                             : static_cast<size_t>(&bucket.FindOrCreateCounterData(id) - bucket.counters.data());
    if (batches.size() < kBatchTables) {
        batches.push_back({&bucket, index, {}, {}, {}});
        return &batches.back();
    }
    // The least recently used makes room, its storage kept for the new one.
    if (!WriteRows(batches.front()))
        return nullptr;
    std::rotate(batches.begin(), batches.begin() + 1, batches.end());
    // WriteRows has emptied the row lists, so no row of the old bucket can end up in the new one.
    batches.back().bucket = &bucket;
    batches.back().table = index;
    return &batches.back();
}

bool BulkRowWriter::WriteRows(RowBatch& batch) {
    // Names first: the files never hold a row whose name is still missing.
    if (!names.empty() && !batch.named.empty())
        WriteNames();
    // Tests failed again because WriteNames may just have set it. The table is looked up by index
    // at each write, which relies on existing tables keeping their positions as others are added.
    if (!failed && !batch.named.empty())
        Check(batch.bucket->activityChannels[batch.table].named.AppendRows(batch.named.data(), batch.named.size()));
    if (!failed && !batch.recurring.empty())
        Check(batch.bucket->activityChannels[batch.table].recurring.AppendRows(batch.recurring.data(),
                                                                             batch.recurring.size()));
    if (!failed && !batch.values.empty())
        Check(batch.bucket->counters[batch.table].values.AppendRows(batch.values.data(), batch.values.size()));
    // Cleared after a failure too: those rows are dropped, not retried.
    batch.named.clear();
    batch.recurring.clear();
    batch.values.clear();
    return !failed;
}

BulkRowWriter::MarkerBatch* BulkRowWriter::FindMarkerBatch(DataBucket& bucket) {
    if (failed)
        return nullptr;
    auto found = std::find_if(markerBatches.begin(), markerBatches.end(),
                              [&](MarkerBatch const& batch) { return batch.bucket == &bucket; });
    if (found != markerBatches.end()) {
        std::rotate(found, found + 1, markerBatches.end());
        return &markerBatches.back();
    }
    if (markerBatches.size() < kBatchTables) {
        markerBatches.push_back({&bucket, {}});
        return &markerBatches.back();
    }
    // The least recently used makes room, its storage kept for the new one.
    if (!WriteMarkers(markerBatches.front()))
        return nullptr;
    std::rotate(markerBatches.begin(), markerBatches.begin() + 1, markerBatches.end());
    markerBatches.back().bucket = &bucket;
    return &markerBatches.back();
}

bool BulkRowWriter::WriteMarkers(MarkerBatch& batch) {
    if (!failed && !batch.rows.empty())
        Check(batch.bucket->markers.AppendRows(batch.rows.data(), batch.rows.size()));
    batch.rows.clear();
    return !failed;
}

bool BulkRowWriter::WriteNames() {
    if (!failed && !names.empty())
        Check(strings.WriteReserved(namesOffset, names.data(), names.size()));
    names.clear();
    return !failed;
}

bool BulkRowWriter::Flush() {
    WriteNames();
    for (ListedOwner const& entry : listed) {
        OwnerBatches& owner = (entry.owner == Owner::Channel ? channels : counters).byID[entry.id];
        // Sends the owner's next row through FindBatchSlow, which lists it again; otherwise a
        // later Flush would miss its rows.
        owner.listed = false;
        for (RowBatch& batch : owner.batches)
            WriteRows(batch);
    }
    listed.clear();
    for (MarkerBatch& batch : markerBatches)
        WriteMarkers(batch);
    // Comes last, once the final run of names is written, and is skipped when no name was reserved
    // since the previous end mark.
    if (!failed && namesReserved)
        Check(strings.FinishReserved());
    namesReserved = false;
    return !failed;
}

}  // namespace kesh
