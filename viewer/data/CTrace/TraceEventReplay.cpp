/*
 * Replays a parsed trace into the profiler's data store as channels, counters, activities, markers
 * and flows. Metadata goes first, since channel names and order come from it, then channels and
 * counters are created, and only then activities constructed, which looks the counters up. Each
 * channel keeps a stack of open activities, and events must come in time order: an activity closes
 * when a later activity or flow event of its thread starts at or after its end. Finished
 * activities go straight to the store or are gathered in bulk, as writeInBulk says.
 */
#include "viewer/data/CTrace/TraceEventReplay.h"

#include "viewer/data/CTrace/ImportProgress.h"
#include "viewer/data/CTrace/TraceEventParser.h"
#include "viewer/data/ProfilerData.h"

#include "kesh-core/Logging/Logger.h"

#include <algorithm>
#include <charconv>

namespace kesh {
namespace {

// IDs 0 to 0xFFFE: 0xFFFF stands for no ID.
constexpr uint32_t kMaxIDs = TraceEventReplay::kNoID;

}  // namespace

// The per-thread tables are sized here and indexed by thread number, so the threads must be
// complete and in their final numbering before a replay is constructed.
TraceEventReplay::TraceEventReplay(ParsedTrace& parsed, ProfilerData& store, ImportProgress& importProgress)
    : trace(parsed),
      data(store),
      progress(importProgress),
      threadNames(parsed.threads.GetCount()),
      threadSortIndices(parsed.threads.GetCount()),
      channels(parsed.threads.GetCount()),
      bulk(store.strings) {}

TraceEventReplay::~TraceEventReplay() = default;

// Takes two passes, because a name may come after the first event of its thread: defaults are
// filled in only once all metadata has been seen. Of repeated metadata the last record counts.
// Returns false when stopped, with the names possibly incomplete.
bool TraceEventReplay::ProcessMetadata() {
    std::vector<TraceEventRecord> const& events = trace.events;
    progress.BeginStep("Processing metadata", events.size());
    for (size_t k = 0; k < events.size(); ++k) {
        TraceEventRecord const& record = events[k];
        if (record.ph == 'M') {
            std::string_view const name = trace.strings.Get(record.name);
            if (name == "process_name")
                processNames[trace.threads.Get(record.thread).pid] = record.text;
            else if (name == "thread_name")
                threadNames[record.thread] = record.text;
            else if (name == "thread_sort_index")
                threadSortIndices[record.thread] = record.id;
        }
        progress.Advance(k + 1);
        if (progress.IsStopRequested())
            return false;
    }

    progress.BeginStep("Finding channel names", events.size());
    // A thread once seen has both names.
    std::vector<bool> named(trace.threads.GetCount(), false);
    // A thread (7, 12) without metadata becomes "Process #7" and "Thread #12". What counts is
    // whether a name was given, not its text: a name given as the empty text, number 0, is kept.
    for (size_t k = 0; k < events.size(); ++k) {
        if (!named[events[k].thread]) {
            named[events[k].thread] = true;
            TraceThreads::Thread const& thread = trace.threads.Get(events[k].thread);
            if (!processNames.contains(thread.pid))
                processNames[thread.pid] = trace.strings.Intern((String("Process #") + String(static_cast<long long>(thread.pid))).GetView());
            if (!threadNames[events[k].thread])
                threadNames[events[k].thread] = trace.strings.Intern((String("Thread #") + String(static_cast<long long>(thread.tid))).GetView());
        }
        progress.Advance(k + 1);
        if (progress.IsStopRequested())
            return false;
    }
    return true;
}

// Only threads with a sort index get their channel here, so they take the lowest IDs; the others
// get theirs at their first activity or flow event. With index 5 for thread 0 and -1 for thread 2,
// thread 2 becomes channel 0 and thread 0 channel 1.
void TraceEventReplay::CreateChannelsAndCounters() {
    progress.Publish("Creating channels");
    std::vector<std::pair<int64_t, uint32_t>> sorted;  // sort index, thread
    for (uint32_t thread = 0; thread < threadSortIndices.size(); ++thread) {
        if (threadSortIndices[thread])
            sorted.emplace_back(*threadSortIndices[thread], thread);
    }
    // Equal sort indices go in the threads' (pid, tid) order.
    std::sort(sorted.begin(), sorted.end());
    // CreateChannel fails only when the IDs have run out, so trying the remaining threads would be
    // pointless.
    for (auto const& [sortIndex, thread] : sorted) {
        if (storeFailed || !CreateChannel(thread))
            break;
    }

    std::vector<TraceEventRecord> const& events = trace.events;
    progress.BeginStep("Creating counters", events.size());
    for (size_t k = 0; k < events.size() && !storeFailed; ++k) {
        TraceEventRecord const& record = events[k];
        // Name and ID together make a counter: the same name under two IDs gives two counters.
        if (record.ph == 'C' && !counters.contains({record.name, record.id})) {
            // The map's size is the next free ID. A counter past the limit gets no entry, which is
            // how ConstructActivities knows to pass over its values; it is met here again with
            // each of its events, hence the flag that reports it once.
            if (counters.size() < kMaxIDs) {
                uint16_t const counterID = static_cast<uint16_t>(counters.size());
                counters.emplace(CounterKey{record.name, record.id}, counterID);
                Check(data.AddCounter(counterID, trace.strings.Get(record.name), 0));
            } else if (!countersExhausted) {
                countersExhausted = true;
                Logger::Instance().Print(LogLevel::Error, "The trace has more than ", kMaxIDs,
                                         " counters, the values of the others are left out.");
                omissions.push_back(String("the trace has more than ") + String(kMaxIDs) +
                                    " counters, the values of the others were left out.");
            }
        }
        progress.Advance(k + 1);
    }
}

// A stop request ends only the loop over the events: activities already open are still closed, and
// gathered rows still flushed.
void TraceEventReplay::ConstructActivities() {
    std::vector<TraceEventRecord> const& events = trace.events;
    std::unordered_map<std::string, FlowStart> flowStarts;
    progress.BeginStep("Constructing activities", events.size());
    for (size_t k = 0; k < events.size() && !storeFailed; ++k) {
        TraceEventRecord const& record = events[k];
        switch (record.ph) {
        case 'C': {
            auto const counter = counters.find({record.name, record.id});
            if (counter != counters.end())
                Check(data.AddCounterValue(counter->second, Time(record.ts), record.value));
            break;
        }
        case 'I': {
            // A marker is a point in time, so its bucket is sought with an empty span, and it
            // belongs to no channel.
            Time const t(record.ts);
            DataBucket* bucket = data.FindOrCreateBucket({t, t});
            Check(bucket != nullptr && bucket->AddMarker(t, trace.strings.GetCString(record.name)));
            data.NoteTime(t);
            break;
        }
        case 'X': {
            ImportedChannel* channel = FindOrCreateChannel(record.thread);
            if (channel == nullptr)
                break;
            // Closing comes before starting, because the new activity's level is the number still
            // open. With one activity from 0 to 100 and the next starting at 100, the first is
            // closed and the second gets level 0, not 1.
            CloseEndedActivities(*channel, record.ts);
            StartActivity(*channel, record);
            break;
        }
        case 's':
        case 'f':
            AddFlowEnd(record, flowStarts);
            break;
        default:
            break;
        }
        progress.Advance(k + 1);
        if (progress.IsStopRequested())
            break;
    }

    // What is still open ends at its own end, innermost first.
    for (ImportedChannel& channel : channels) {
        for (auto open = channel.open.rbegin(); open != channel.open.rend() && !storeFailed; ++open)
            StopActivity(channel, *open);
        channel.open.clear();
    }
    // What was gathered is written, unless a write failed.
    if (writeInBulk && !storeFailed)
        Check(bulk.Flush());
}

// The trailing zeros stand in for level, name offset and colour, which only the bulk path uses. An
// activity must therefore be stopped on the path it was started on, so writeInBulk must not change
// while any is open.
void TraceEventReplay::StartActivity(ImportedChannel& channel, TraceEventRecord const& record) {
    if (writeInBulk)
        return GatherStart(channel, record);
    uint64_t const number = channel.nextActivity++;
    channel.open.push_back({number, record.ts, record.ts + record.dur, 0, 0, 0});
    Check(data.ActivityStarted(channel.channelID, number, Time(record.ts), trace.strings.Get(record.name),
                               record.colour));
}

void TraceEventReplay::StopActivity(ImportedChannel& channel, OpenActivity const& open) {
    if (writeInBulk)
        GatherStop(channel, open);
    else
        Check(data.ActivityStopped(channel.channelID, open.number, Time(open.end)));
}

// As the store's ActivityStarted: the name's place in the string table, taken now; the level,
// raising the channel's depth; the time noted.
void TraceEventReplay::GatherStart(ImportedChannel& channel, TraceEventRecord const& record) {
    std::string_view const name = trace.strings.Get(record.name);
    uint32_t const colour = BlendColour(record, name);
    std::optional<uint32_t> const nameOffset = bulk.AddName(name);
    if (!nameOffset) {
        // Open all the same, as the replay keeps it when the store fails.
        channel.open.push_back({channel.nextActivity++, record.ts, record.ts + record.dur, 0, 0, 0});
        return Check(false);
    }
    // The store's level: the activities open before it, in 8 bits. The depth only rises.
    uint8_t const level = static_cast<uint8_t>(channel.open.size());
    // The depth is one more than the highest level seen: with depth 2, an activity at level 2
    // raises it to 3, while one at level 1 changes nothing.
    if (level >= channel.depth) {
        channel.depth = static_cast<uint8_t>(level + 1);
        data.NoteActivityLevel(channel.channelID, level);
    }
    // The row is written only when the activity stops, so all it needs besides the times waits in
    // the stack entry.
    channel.open.push_back({channel.nextActivity++, record.ts, record.ts + record.dur, level, *nameOffset, colour});
    data.NoteTime(Time(record.ts));
}

// As the store's ActivityStopped: the bucket of the activity's span and the channel's table
// there, both created when missing; the row gathered for that table.
void TraceEventReplay::GatherStop(ImportedChannel& channel, OpenActivity const& open) {
    Time const start(open.start);
    Time const stop(open.end);
    DataBucket* bucket = data.FindOrCreateBucket({start, stop});
    data.NoteTime(stop);
    Check(bucket != nullptr);
    if (bucket == nullptr)
        return;
    // Subtracting as unsigned avoids signed overflow, which would be undefined; a difference that
    // fits comes out the same.
    int64_t const duration = static_cast<int64_t>(static_cast<uint64_t>(open.end) - static_cast<uint64_t>(open.start));
    // The colour is split lowest byte first, and its top byte is dropped: 0x00332211 is stored as
    // 0x11, 0x22, 0x33.
    Check(bulk.AddRow(*bucket, channel.channelID,
                      ActivityValue{open.start, duration, open.level,
                                    {static_cast<uint8_t>(open.colour), static_cast<uint8_t>(open.colour >> 8),
                                     static_cast<uint8_t>(open.colour >> 16)},
                                    open.nameOffset}));
}

uint32_t TraceEventReplay::BlendColour(TraceEventRecord const& record, std::string_view name) {
    if (record.colour != 0)
        return ProfilerData::BlendColour(record.colour, name);
    // A colour from the name's hash, which is never 0: each channel is softened to 102 or more.
    if (hashedColours.size() <= record.name)
        hashedColours.resize(trace.strings.GetCount(), 0);
    // The cache is indexed by the name's number, which works because equal texts share one number;
    // 0 marks a colour not yet computed. The reference is taken after the resize, which could move
    // the elements.
    uint32_t& colour = hashedColours[record.name];
    if (colour == 0)
        colour = ProfilerData::BlendColour(0, name);
    return colour;
}

// A start is only remembered, with its level taken now, since the stack will have changed by the
// time its stop arrives. The flow is written at the stop, one row for each stop that finds a
// start.
void TraceEventReplay::AddFlowEnd(TraceEventRecord const& record, std::unordered_map<std::string, FlowStart>& flowStarts) {
    std::string key = MakeFlowKey(record);
    if (record.ph == 's') {
        ImportedChannel* channel = FindOrCreateChannel(record.thread);
        if (channel == nullptr)
            return;
        CloseEndedActivities(*channel, record.ts);
        // A later start of the same flow replaces this one.
        flowStarts.insert_or_assign(std::move(key),
                                    FlowStart{channel->channelID, Time(record.ts), EnclosingLevel(*channel)});
        return;
    }
    // A stop without a start makes no flow; the start stays for later stops of the flow.
    auto const found = flowStarts.find(key);
    // Tested before the channel is looked up, so that a stop without a start doesn't create a
    // channel.
    if (found == flowStarts.end())
        return;
    ImportedChannel* channel = FindOrCreateChannel(record.thread);
    if (channel == nullptr)
        return;
    // Ended activities must be gone before EnclosingLevel counts the stack, or the flow would
    // point at a level too deep.
    CloseEndedActivities(*channel, record.ts);
    FlowStart const& start = found->second;
    Time const stop(record.ts);
    DataBucket* bucket = data.FindOrCreateBucket({start.start, stop});
    FlowValue* row = bucket != nullptr ? bucket->flows.Append() : nullptr;
    Check(row != nullptr);
    if (row == nullptr)
        return;
    *row = {start.start.GetNanos(), start.channelID, start.level, 0, stop.GetNanos(), channel->channelID,
            EnclosingLevel(*channel), 0};
    data.NoteTime(start.start);
    data.NoteTime(stop);
}

// Category "net", name "req" and ID 42 give "netreq42". The longest 64-bit number takes 20
// characters with its sign, so the conversion always fits the buffer.
std::string TraceEventReplay::MakeFlowKey(TraceEventRecord const& record) const {
    std::string key(trace.strings.Get(record.text));
    key += trace.strings.Get(record.name);
    char digits[24];
    auto const written = std::to_chars(std::begin(digits), std::end(digits), record.id);
    key.append(digits, written.ptr);
    return key;
}

// Null only when the channel IDs have run out; callers then drop the event. The pointer stays good
// because the table isn't resized here.
TraceEventReplay::ImportedChannel* TraceEventReplay::FindOrCreateChannel(uint32_t thread) {
    ImportedChannel& channel = channels[thread];
    if (channel.channelID != kNoID)
        return &channel;
    return CreateChannel(thread) ? &channel : nullptr;
}

// A refused thread keeps kNoID, so each later activity of it tries again; the flag keeps the
// report to one. The thread has its ID before the store is asked, so a store failure goes through
// Check and the result is still true.
bool TraceEventReplay::CreateChannel(uint32_t thread) {
    if (channelCount >= kMaxIDs) {
        if (!channelsExhausted) {
            channelsExhausted = true;
            Logger::Instance().Print(LogLevel::Error, "The trace has more than ", kMaxIDs,
                                     " threads, the activities of the others are left out.");
            omissions.push_back(String("the trace has more than ") + String(kMaxIDs) +
                                " threads, the activities of the others were left out.");
        }
        return false;
    }
    uint16_t const channelID = static_cast<uint16_t>(channelCount++);
    channels[thread].channelID = channelID;
    Check(data.AddActivityChannel(channelID, GetChannelName(thread).GetView(), 0));
    return true;
}

// The process name is added only when there are several processes to tell apart: "Main" with one,
// "Renderer / Main" with two.
String TraceEventReplay::GetChannelName(uint32_t thread) const {
    String const threadName(trace.strings.Get(threadNames[thread].value_or(0)));
    if (processNames.size() < 2)
        return threadName;
    auto const process = processNames.find(trace.threads.Get(thread).pid);
    String processName(trace.strings.Get(process != processNames.end() ? process->second : 0));
    return processName + " / " + threadName;
}

// Only the innermost activity is tested, so one that has ended stays open below one that has not.
// With 0 to 100 and 50 to 120 open, nothing closes at 110 and both close at 120, each with its own
// end.
void TraceEventReplay::CloseEndedActivities(ImportedChannel& channel, int64_t ts) {
    while (!channel.open.empty() && channel.open.back().end <= ts && !storeFailed) {
        StopActivity(channel, channel.open.back());
        channel.open.pop_back();
    }
}

// The level of the innermost open activity: three open give 2, one gives 0, and so does none.
uint8_t TraceEventReplay::EnclosingLevel(ImportedChannel const& channel) {
    // Levels are 8 bits wide in the store, which counts them the same way.
    return channel.open.size() < 2 ? 0 : static_cast<uint8_t>(channel.open.size() - 1);
}

}  // namespace kesh
