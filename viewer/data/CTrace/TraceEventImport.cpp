#include "viewer/data/CTrace/TraceEventImport.h"

#include "viewer/data/CTrace/ImportProgress.h"
#include "viewer/data/CTrace/TraceEventParser.h"
#include "viewer/data/CTrace/TraceEventReplay.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/ScopedLog.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace kesh {
namespace {

constexpr char const* kLacksLocation = "Failed parsing event, B or E event lacks ts | pid | tid.";

enum class Reading { Complete, StoppedAtBadEvent, StopRequested };

// Turns the parsed elements into the kept events: pairs "B" with "E" per thread, checks
// what each phase needs, and stops at the first event that fails (its line is logged).
// Begin events still open at the end are dropped. Frees the elements as it goes.
class EventReader {
public:
    EventReader(ParsedTrace& parsed, ImportProgress& importProgress) : trace(parsed), progress(importProgress) {}

    Reading Read() {
        size_t const count = trace.elements.GetSize();
        // Pairs and the sort compare threads by their numbers, which now follow (pid, tid).
        std::vector<uint32_t> const renumbered = trace.threads.Sort();
        openBegins.resize(trace.threads.GetCount());
        trace.events.reserve(count);
        progress.BeginStep("Parsing events", count);
        Reading outcome = Reading::Complete;
        for (size_t k = 0; k < count; ++k) {
            TraceEventRecord record = trace.elements[k];
            if ((k + 1) % TraceEventChunks::kChunkRecords == 0)
                trace.elements.ReleaseChunkOf(k);
            record.thread = renumbered[record.thread];
            if (std::optional<String> const failure = ReadOne(record)) {
                Logger::Instance().Print(LogLevel::Error, *failure);
                stopReason = String("reading stopped at event ") + String(static_cast<unsigned long long>(k + 1)) +
                             " of " + String(static_cast<unsigned long long>(count)) + ": " + *failure;
                outcome = Reading::StoppedAtBadEvent;
                break;
            }
            progress.Advance(k + 1);
            if (progress.IsStopRequested()) {
                outcome = Reading::StopRequested;
                break;
            }
        }
        trace.elements.Clear();
        return outcome;
    }

    String const& GetStopReason() const { return stopReason; }

private:
    // The failure's line, or nothing when the event was kept or passed over.
    std::optional<String> ReadOne(TraceEventRecord& record) {
        TraceThreads::Thread const& thread = trace.threads.Get(record.thread);
        bool const located = record.ts != -1 && thread.pid != -1 && thread.tid != -1;
        switch (record.ph) {
        case TraceEventRecord::kNoValidPhase:
            return String("Failed parsing event, event has no valid phase.");
        case TraceEventRecord::kOtherCharacter:
            return String("Failed parsing event, unknown event phase '") + trace.otherPhase + "' encountered.";
        case 'B':
            if (!located)
                return String(kLacksLocation);
            record.ph = 'X';
            openBegins[record.thread].push_back(record);
            return std::nullopt;
        case 'E': {
            if (!located)
                return String(kLacksLocation);
            // The nearest open begin of the same pid and tid, whatever its name.
            std::vector<TraceEventRecord>& open = openBegins[record.thread];
            if (open.empty())
                return std::nullopt;
            TraceEventRecord begin = open.back();
            open.pop_back();
            // Both times lie within kMaxTraceMicros: the difference fits.
            begin.dur = record.ts - begin.ts;
            if (begin.dur >= 1)
                trace.events.push_back(begin);
            return std::nullopt;
        }
        case 'X':
            if ((record.flags & TraceEventRecord::kHasDuration) == 0)
                return String("Failed parsing event, X event lacks dur.");
            if (record.dur >= 1)
                trace.events.push_back(record);
            return std::nullopt;
        case 'C':
            if ((record.flags & TraceEventRecord::kArgsIsObject) == 0)
                return String("Illformed counter event encountered.");
            trace.events.push_back(record);
            return std::nullopt;
        case 'M':
            if ((record.flags & TraceEventRecord::kArgsIsObject) == 0)
                return String("Illformed metadata event encountered.");
            trace.events.push_back(record);
            return std::nullopt;
        case 's':
            if (!located)
                return String("Failed parsing event, flow start event lacks ts | pid | tid.");
            trace.events.push_back(record);
            return std::nullopt;
        case 'f':
            if (!located)
                return String("Failed parsing event, flow stop event lacks ts | pid | tid.");
            if ((record.flags & TraceEventRecord::kBindsEnclosing) == 0)
                Logger::Instance().Print(LogLevel::Warning, "Flow stop event overridden to enclosing activity.");
            trace.events.push_back(record);
            return std::nullopt;
        case 'i':
        case 'I':
            record.ph = 'I';
            trace.events.push_back(record);
            return std::nullopt;
        default:
            return std::nullopt;  // a phase the import passes over
        }
    }

    ParsedTrace& trace;
    ImportProgress& progress;
    std::vector<std::vector<TraceEventRecord>> openBegins;  // by thread, innermost last
    String stopReason;
};

// Makes every time relative to the earliest that is not metadata. False when a stop was asked.
bool RebaseTimes(std::vector<TraceEventRecord>& events, ImportProgress& progress) {
    progress.BeginStep("Finding timebase", events.size());
    int64_t base = std::numeric_limits<int64_t>::max();
    for (size_t k = 0; k < events.size(); ++k) {
        if (events[k].ph != 'M')
            base = std::min(base, events[k].ts);
        progress.Advance(k + 1);
        if (progress.IsStopRequested())
            return false;
    }
    progress.BeginStep("Patching timestamps", events.size());
    // Without any event but metadata there is no base, and the metadata keeps its order.
    int64_t const offset = base == std::numeric_limits<int64_t>::max() ? 0 : base;
    for (size_t k = 0; k < events.size(); ++k) {
        events[k].ts -= offset;  // both within kMaxTraceMicros: no overflow
        progress.Advance(k + 1);
        if (progress.IsStopRequested())
            return false;
    }
    return true;
}

// By time; at equal times the longer first, then by thread. Of "X" events equal in all three,
// the later in the file comes first.
void OrderEvents(std::vector<TraceEventRecord>& events, ImportProgress& progress) {
    progress.Publish("Sorting events");
    std::stable_sort(events.begin(), events.end(), [](TraceEventRecord const& a, TraceEventRecord const& b) {
        if (a.ts != b.ts)
            return a.ts < b.ts;
        if (a.dur != b.dur)
            return a.dur > b.dur;
        return a.thread < b.thread;
    });
    progress.Publish("Applying micro reversals");
    // Other records have dur 0 while a kept "X" has at least 1: they never join a run.
    for (size_t first = 0; first < events.size();) {
        if (events[first].ph != 'X') {
            ++first;
            continue;
        }
        size_t end = first + 1;
        while (end < events.size() && events[end].ts == events[first].ts && events[end].dur == events[first].dur &&
               events[end].thread == events[first].thread)
            ++end;
        std::reverse(events.begin() + static_cast<std::ptrdiff_t>(first), events.begin() + static_cast<std::ptrdiff_t>(end));
        first = end;
    }
}

}  // namespace

bool ImportTraceEvents(ProfilerData& data, File const& file, std::function<void(String const&)> const& publishProgress,
                       std::function<bool()> const& stopRequested) {
    ScopedLog log(Logger::Instance(), LogLevel::Info, "Loading profiling data from file ", file);
    ImportProgress progress(publishProgress, stopRequested);

    progress.Publish("Reading file contents");
    TraceEventParser parser(file);
    if (!parser.HasContents()) {
        log.Close(LogLevel::Error, "Failed loading profiling data: No contents could be loaded.");
        return false;
    }
    if (progress.IsStopRequested())
        return false;

    progress.Publish("Parsing json");
    ParsedTrace trace;
    switch (parser.Parse(trace, stopRequested)) {
    case TraceEventParser::Result::Parsed:
        break;
    case TraceEventParser::Result::NoContents:
        log.Close(LogLevel::Error, "Failed loading profiling data: No contents could be loaded.");
        return false;
    case TraceEventParser::Result::NotJSON:
    case TraceEventParser::Result::NotTraceFile:
        log.Close(LogLevel::Error, "Failed loading profiling data, the provided json is not a valid trace file.");
        return false;
    case TraceEventParser::Result::Stopped:
        return false;
    }
    if (progress.IsStopRequested())
        return false;

    EventReader reader(trace, progress);
    Reading const reading = reader.Read();
    if (reading == Reading::StopRequested || progress.IsStopRequested())
        return false;
    if (!RebaseTimes(trace.events, progress) || progress.IsStopRequested())
        return false;
    OrderEvents(trace.events, progress);
    if (progress.IsStopRequested())
        return false;

    TraceEventReplay replay(trace, data, progress);
    if (!replay.ProcessMetadata() || progress.IsStopRequested())
        return false;
    replay.CreateChannelsAndCounters();
    if (progress.IsStopRequested())
        return false;
    replay.ConstructActivities();
    if (replay.HasStoreFailed()) {
        log.Close(LogLevel::Error, "Failed loading profiling data, the session store could not be written.");
        return false;
    }

    // A partial import says so where the user looks, not only in the log.
    std::vector<String> omissions;
    if (reading == Reading::StoppedAtBadEvent)
        omissions.push_back(reader.GetStopReason());
    omissions.insert(omissions.end(), replay.GetOmissions().begin(), replay.GetOmissions().end());
    if (!omissions.empty()) {
        String text = progress.GetLastStepText() + " - partial import: " + omissions.front();
        for (size_t i = 1; i < omissions.size(); ++i)
            text += String("; ") + omissions[i];
        progress.Publish(text);
    }
    return true;
}

}  // namespace kesh
