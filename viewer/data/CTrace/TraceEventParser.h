#pragma once

#include "viewer/data/CTrace/TraceEventRecord.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kesh {

class TraceTextStream;

// The events of a trace file's "traceEvents" array that the import keeps, with the texts and
// threads they refer to, and how reading them went.
struct ParsedTrace {
    std::vector<TraceEventRecord> events;  // in file order (a "B" at its "E"), until ordered
    TraceStrings strings;
    TraceThreads threads;
    size_t elementCount = 0;  // of the array
    size_t elementsRead = 0;  // before reading stopped at a bad event; all of them without one
    String failure;           // the line of that event; empty without one
    size_t unboundFlowStops = 0;  // "f" events read whose "bp" is not "e"
};

// Reads a trace file's JSON text by events, in chunks, and reads each element of the root
// object's "traceEvents" array as it arrives: a "B" is held per thread until its "E" (then
// kept as an "X" with the pair's duration), an "i" is kept as an "I", a "C" as one record
// per series (its "value", and each other numeric member of its "args" as a counter named
// after the event and the member), events of the phases
// that the import reads are checked and kept as small records, those of the other phases
// passed over, and reading stops at the first event that fails a check (the parse still
// checks the rest of the text). Nothing but the kept records and the distinct texts is held,
// whatever the file's size; begin events still open at the end are dropped. The text is read up to its first zero byte. The JSON must
// be valid throughout, as a document loader would require, and may nest at most as deep as
// a document loader allows (kJSONMaxNestingDepth); deeper nesting is refused before it
// takes more stack, so no input can exhaust it. Of each event only the members the import uses are kept, the
// first of a repeated member counting. One thread.
class TraceEventParser {
public:
    enum class Result {
        Parsed,        // a root object with a "traceEvents" array
        NoContents,    // the file can't be read, or its text is empty
        NotJSON,       // the parse error is logged
        NotTraceFile,  // valid JSON without the array
        Stopped,       // the stop test said so
    };

    // Opens the file; logs when it can't be read.
    explicit TraceEventParser(File const& file);
    ~TraceEventParser();
    TraceEventParser(TraceEventParser const&) = delete;
    TraceEventParser& operator=(TraceEventParser const&) = delete;

    // False for a file that can't be read or whose text is empty.
    bool HasContents();
    // How much of the file's bytes has been parsed, of how many.
    using ShowRead = std::function<void(uint64_t read, uint64_t total)>;
    // Bytes parsed, or time passed, between two calls of ShowRead at most.
    static constexpr uint64_t kShowReadBytes = uint64_t{64} << 20;
    static constexpr int kShowReadMillis = 250;

    // Parses the whole text into `trace`, asking `stopRequested` now and then, and telling
    // `showRead` how far it got after every kShowReadBytes or kShowReadMillis, whichever
    // comes first (never for a text read in one chunk). Logs the JSON error; the events'
    // lines are the caller's to log (in `trace`), since a text that turns out to be no JSON
    // imports nothing.
    //
    // A text of at least parallelMinBytes is read by up to parallelThreads threads: the others
    // each read the events of one stretch of the array, from a place that looks like the start
    // of an event, while this thread reads the text from its start. Once this thread reaches
    // the first stretch at an event's end, the stretches that joined up exactly, each ending
    // where the next begins, are taken in order and reading goes on after the last of them;
    // from a stretch that did not join up, the text is read here again. The result, the lines
    // and the progress are those of reading the text alone.
    Result Parse(ParsedTrace& trace, std::function<bool()> const& stopRequested, ShowRead showRead = {});

    static constexpr uint64_t kParallelMinBytes = uint64_t{16} << 20;
    uint64_t parallelMinBytes = kParallelMinBytes;
    // 0: one per core, at most 4.
    unsigned parallelThreads = 0;
    // How many stretches read by other threads the last Parse took.
    size_t GetStretchesTaken() const { return stretchesTaken; }

private:
    File const file;
    std::unique_ptr<TraceTextStream> stream;
    size_t stretchesTaken = 0;
};

}  // namespace kesh
