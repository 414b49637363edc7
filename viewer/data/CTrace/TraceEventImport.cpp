#include "viewer/data/CTrace/TraceEventImport.h"

#include "viewer/data/CTrace/ImportProgress.h"
#include "viewer/data/CTrace/TraceEventParser.h"
#include "viewer/data/CTrace/TraceEventReplay.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace kesh {
namespace {

// Logs the lines of reading the events, numbers the threads in (pid, tid) order, and shows
// the progress of reading. False when a stop was asked.
bool FinishReading(ParsedTrace& trace, ImportProgress& progress) {
    for (size_t i = 0; i < trace.unboundFlowStops; ++i)
        Logger::Instance().Print(LogLevel::Warning, "Flow stop event overridden to enclosing activity.");
    if (!trace.failure.IsEmpty())
        Logger::Instance().Print(LogLevel::Error, trace.failure);

    // The ordering compares threads by their numbers.
    std::vector<uint32_t> const renumbered = trace.threads.Sort();
    for (TraceEventRecord& record : trace.events)
        record.thread = renumbered[record.thread];

    // The share of the text parsed may have been shown already: the count goes on from there.
    progress.ContinueStep("Parsing events", trace.elementCount);
    for (size_t k = 1; k <= trace.elementsRead; ++k) {
        progress.Advance(k);
        if (progress.IsStopRequested())
            return false;
    }
    return true;
}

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
        events[k].ts -= offset;  // both within kMaxTraceNanos: no overflow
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
        if (a.GetSortDuration() != b.GetSortDuration())
            return a.GetSortDuration() > b.GetSortDuration();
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
        while (end < events.size() && events[end].ts == events[first].ts &&
               events[end].GetSortDuration() == events[first].dur && events[end].thread == events[first].thread)
            ++end;
        std::reverse(events.begin() + static_cast<std::ptrdiff_t>(first), events.begin() + static_cast<std::ptrdiff_t>(end));
        first = end;
    }
}

}  // namespace

bool ImportTraceEvents(ProfilerData& data, File const& file, std::function<void(String const&)> const& publishProgress,
                       std::function<bool()> const& stopRequested, bool writeInBulk, String* partialNotice) {
    if (partialNotice != nullptr)
        *partialNotice = String();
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
    // The events are counted only at the end of the text: until then, the share of it parsed shows.
    auto const showRead = [&progress](uint64_t read, uint64_t total) {
        progress.ShowShareRead("Parsing events", read, total);
    };
    switch (parser.Parse(trace, stopRequested, showRead)) {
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

    if (!FinishReading(trace, progress) || progress.IsStopRequested())
        return false;
    if (!RebaseTimes(trace.events, progress) || progress.IsStopRequested())
        return false;
    OrderEvents(trace.events, progress);
    if (progress.IsStopRequested())
        return false;

    TraceEventReplay replay(trace, data, progress);
    replay.writeInBulk = writeInBulk;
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
    if (!trace.failure.IsEmpty())
        omissions.push_back(String("reading stopped at event ") +
                            String(static_cast<unsigned long long>(trace.elementsRead + 1)) + " of " +
                            String(static_cast<unsigned long long>(trace.elementCount)) + ": " + trace.failure);
    omissions.insert(omissions.end(), replay.GetOmissions().begin(), replay.GetOmissions().end());
    if (!omissions.empty()) {
        String reasons = omissions.front();
        for (size_t i = 1; i < omissions.size(); ++i)
            reasons += String("; ") + omissions[i];
        progress.Publish(progress.GetLastStepText() + " - partial import: " + reasons);
        // The progress text goes with the loading display; this note stays with the session.
        if (partialNotice != nullptr)
            *partialNotice = String("Partial import: ") +
                             String(static_cast<unsigned long long>(trace.elementsRead)) + " of " +
                             String(static_cast<unsigned long long>(trace.elementCount)) + " events read - " + reasons;
    }
    return true;
}

}  // namespace kesh
