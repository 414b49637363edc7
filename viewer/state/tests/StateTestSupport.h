#pragma once

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"

#include "viewer/data/tests/ReadSnapshotTestSupport.h"

#include <initializer_list>

namespace kesh::test {

// A real session store, fed through its own operations, and an AppState whose reader is a
// snapshot of it.
class StateTest : public ReadSnapshotTest {
protected:
    void Flow(int64_t start, uint16_t startChannel, uint8_t startLevel, int64_t stop, uint16_t stopChannel,
              uint8_t stopLevel) {
        DataBucket* const bucket = store->FindOrCreateBucket({Time(start), Time(stop)});
        ASSERT_NE(bucket, nullptr);
        FlowValue* const row = bucket->flows.Append();
        ASSERT_NE(row, nullptr);
        *row = {start, startChannel, startLevel, 0, stop, stopChannel, stopLevel, 0};
        store->NoteTime(Time(start));
        store->NoteTime(Time(stop));
    }

    // Takes a snapshot of [start, end) with the given channels and counters into the state.
    void Snapshot(int64_t start, int64_t end, std::initializer_list<uint16_t> channels,
                  std::initializer_list<uint16_t> counters = {}) {
        state.reader = Build(Filter(start, end, channels, counters));
    }

    MetricState& AddRow(MetricState::Type type, uint16_t channel, int32_t heightPt) {
        MetricState& row = CopyOnWrite(CopyOnWrite(state.session).metrics)
                               .metrics.emplace_back(MetricID(state.nextMetricID++), type);
        row.channel = channel;
        row.heightPt = heightPt;
        return row;
    }

    AppState state;
};

}  // namespace kesh::test
