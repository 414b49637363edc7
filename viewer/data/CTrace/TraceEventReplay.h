#pragma once

#include "viewer/data/BulkRowWriter.h"
#include "viewer/data/CTrace/TraceEventRecord.h"

#include "kesh-core/String.h"
#include "kesh-core/Time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kesh {

class ImportProgress;
class ProfilerData;
struct ParsedTrace;

// Replays the ordered, rebased records of an imported trace into a new session store, in
// three steps run in this order: ProcessMetadata (process and thread names, thread sort
// indices), CreateChannelsAndCounters (a channel per thread with a sort index, in that
// order, and a counter per distinct name and "id"), ConstructActivities (counter values,
// markers, activities nested by a stack of open activities per channel, and flows between
// them). Times reach the store in nanoseconds, the records' microseconds times 1000.
//
// Channel and counter IDs are two 16-bit sequences from 0; 0xFFFF is no ID. A trace with
// more threads or counters than that gets an error line and no more of them: the records of
// the others are left out, and GetOmissions says so. When a write of the store fails (the
// store logs it), nothing more is written. On the importing thread.
//
// The activities' rows and names are written in bulk (BulkRowWriter): a name's place in the
// string table and a row's table are taken as the store would take them, and the rows and
// names are gathered and written into the files a batch at a time, where the store would
// write them one by one through its mappings. The store's files come out the same byte for
// byte; no reader looks at the store until the import has returned.
class TraceEventReplay {
public:
    static constexpr uint16_t kNoID = 0xFFFF;

    TraceEventReplay(ParsedTrace& trace, ProfilerData& data, ImportProgress& progress);
    ~TraceEventReplay();
    TraceEventReplay(TraceEventReplay const&) = delete;
    TraceEventReplay& operator=(TraceEventReplay const&) = delete;

    // False when a stop was asked.
    bool ProcessMetadata();
    void CreateChannelsAndCounters();
    // A stop request ends the replay early; the activities still open are stopped at their
    // own ends either way, so the store holds no open activity afterwards.
    void ConstructActivities();

    bool HasStoreFailed() const { return storeFailed; }

    // False stores every activity through the store's own operations, as a live source does.
    bool writeInBulk = true;
    // What the store did not receive, for the user.
    std::vector<String> const& GetOmissions() const { return omissions; }

private:
    struct OpenActivity {
        uint64_t number;
        int64_t start;  // nanoseconds, rebased
        int64_t end;
        uint8_t level;        // in bulk: the store's level for it
        uint32_t nameOffset;  // in bulk: its name's place in the string table
        uint32_t colour;      // in bulk: blended
    };
    struct ImportedChannel {
        uint16_t channelID = kNoID;
        uint64_t nextActivity = 0;
        std::vector<OpenActivity> open;  // innermost last
        uint8_t depth = 0;               // in bulk: the depth given to the store so far
    };
    struct FlowStart {
        uint16_t channelID;
        Time start;
        uint8_t level;
    };
    struct CounterKey {
        uint32_t name;
        int64_t id;
        bool operator==(CounterKey const&) const = default;
    };
    struct CounterKeyHash {
        size_t operator()(CounterKey const& key) const {
            return std::hash<int64_t>()(key.id) * 0x9E3779B97F4A7C15ull ^ key.name;
        }
    };

    // The channel of the thread, created when it has none; null when no more channels can be.
    ImportedChannel* FindOrCreateChannel(uint32_t thread);
    void StartActivity(ImportedChannel& channel, TraceEventRecord const& record);
    void StopActivity(ImportedChannel& channel, OpenActivity const& open);
    // In bulk: what the store's ActivityStarted and ActivityStopped do, with the name and the
    // row gathered instead of written.
    void GatherStart(ImportedChannel& channel, TraceEventRecord const& record);
    void GatherStop(ImportedChannel& channel, OpenActivity const& open);
    // The store's blended colour of an activity, its name's hash computed once.
    uint32_t BlendColour(TraceEventRecord const& record, std::string_view name);
    bool CreateChannel(uint32_t thread);
    // Stops the channel's activities that ended at or before `ts`, from the top of its stack
    // down to the first that has not.
    void CloseEndedActivities(ImportedChannel& channel, int64_t ts);
    // The level of the innermost open activity; 0 without one.
    static uint8_t EnclosingLevel(ImportedChannel const& channel);
    void AddFlowEnd(TraceEventRecord const& record, std::unordered_map<std::string, FlowStart>& flowStarts);
    // The flow's identity: its "cat", name and id in decimal, joined.
    std::string MakeFlowKey(TraceEventRecord const& record) const;
    String GetChannelName(uint32_t thread) const;
    // Notes a failed write of the store; nothing more is written.
    void Check(bool written) { storeFailed = storeFailed || !written; }

    ParsedTrace& trace;
    ProfilerData& data;
    ImportProgress& progress;
    std::unordered_map<int64_t, uint32_t> processNames;  // pid to text
    std::vector<std::optional<uint32_t>> threadNames;    // by thread
    std::vector<std::optional<int64_t>> threadSortIndices;
    std::vector<ImportedChannel> channels;               // by thread
    std::unordered_map<CounterKey, uint16_t, CounterKeyHash> counters;
    uint32_t channelCount = 0;
    bool channelsExhausted = false;
    bool countersExhausted = false;
    bool storeFailed = false;
    BulkRowWriter bulk;
    std::vector<uint32_t> hashedColours;  // by name, in bulk; 0 until computed
    std::vector<String> omissions;
};

}  // namespace kesh
