#pragma once

#include "viewer/data/CTrace/TraceEventRecord.h"

#include "kesh-core/String.h"

#include <functional>
#include <memory>
#include <vector>

namespace kesh {

class File;
class InputStreamFile;

// The elements of a trace file's "traceEvents" array as records, with the texts and threads
// they refer to, and the events the import keeps of them.
struct ParsedTrace {
    TraceEventChunks elements;  // one record per element, in file order
    std::vector<TraceEventRecord> events;  // kept; in file order, then ordered for the replay
    TraceStrings strings;
    TraceThreads threads;
    String otherPhase;          // the first phase that is one character beyond ASCII
};

// Reads a trace file's JSON text by events, in chunks, into one small record per element of
// the root object's "traceEvents" array; nothing but the records and the distinct texts is
// kept, whatever the file's size. The text is read up to its first zero byte. The JSON must
// be valid throughout, as a document loader would require, and may nest at most as deep as
// a document loader allows (kJSONMaxNestingDepth); the nesting is kept on the heap, so no
// input can exhaust the stack. Of each event only the members the import uses are kept, the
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
    // Parses the whole text into `trace`, asking `stopRequested` now and then.
    Result Parse(ParsedTrace& trace, std::function<bool()> const& stopRequested);

private:
    class TextStream;
    std::unique_ptr<TextStream> stream;
};

}  // namespace kesh
