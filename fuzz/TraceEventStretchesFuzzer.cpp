// Trace-event JSON files read in stretches by four threads against the same file read by one:
// the records in their order with their texts and threads, the counts, the failing event's
// line, the result and the log lines must not differ.
#include "fuzz/FuzzSupport.h"
#include "viewer/data/CTrace/TraceEventParser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kesh;

// The log lines of one parse; only the parsing thread logs.
class LineCapture : public TextWriter {
public:
    LineCapture() { Logger::Instance().AddTextWriter(*this); }
    ~LineCapture() override { Logger::Instance().RemoveTextWriter(*this); }
    LineCapture(LineCapture const&) = delete;
    LineCapture& operator=(LineCapture const&) = delete;

    void SetColor(TextWriterColor) override {}
    void Write(String const&) override {}
    void WriteLine(String const& text) override { lines.push_back(text.GetStdString()); }

    std::vector<std::string> lines;
};

// A record with its texts and thread spelt out, as the numbers differ between readings.
struct SpeltRecord {
    char ph;
    int64_t ts, durOrId, pid, tid;
    std::string name, text;
    uint32_t colourOrValue;

    bool operator==(SpeltRecord const&) const = default;
};

struct Outcome {
    TraceEventParser::Result result;
    std::vector<SpeltRecord> records;
    size_t elementCount, elementsRead, unboundFlowStops;
    std::string failure;
    std::vector<std::string> log;

    bool operator==(Outcome const&) const = default;
};

Outcome Read(File const& file, unsigned threads, size_t& stretchesTaken) {
    LineCapture capture;
    TraceEventParser parser(file);
    parser.parallelMinBytes = 0;
    parser.parallelThreads = threads;
    ParsedTrace trace;
    Outcome outcome{};
    outcome.result = parser.Parse(trace, [] { return false; });
    for (TraceEventRecord const& record : trace.events) {
        TraceThreads::Thread const& thread = trace.threads.Get(record.thread);
        bool const hasText = record.ph == 's' || record.ph == 'f' || record.ph == 'M';
        outcome.records.push_back({record.ph, record.ts, record.dur, thread.pid, thread.tid,
                                   std::string(trace.strings.Get(record.name)),
                                   hasText ? std::string(trace.strings.Get(record.text)) : std::string(),
                                   hasText ? 0 : record.colour});
    }
    outcome.elementCount = trace.elementCount;
    outcome.elementsRead = trace.elementsRead;
    outcome.unboundFlowStops = trace.unboundFlowStops;
    outcome.failure = trace.failure.GetStdString();
    outcome.log = std::move(capture.lines);
    stretchesTaken = parser.GetStretchesTaken();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    fuzz::DiscardLogLines();
    File const trace(String(fuzz::GetScratchFolder() + "trace.json"));
    KESH_FUZZ_CHECK(trace.ReplaceContents(data, size));
    size_t alone = 0;
    size_t inStretches = 0;
    Outcome const one = Read(trace, 1, alone);
    Outcome const four = Read(trace, 4, inStretches);
    KESH_FUZZ_CHECK(alone == 0);
    KESH_FUZZ_CHECK(four.result == one.result);
    KESH_FUZZ_CHECK(four.elementCount == one.elementCount);
    KESH_FUZZ_CHECK(four.elementsRead == one.elementsRead);
    KESH_FUZZ_CHECK(four.unboundFlowStops == one.unboundFlowStops);
    KESH_FUZZ_CHECK(four.failure == one.failure);
    KESH_FUZZ_CHECK(four.log == one.log);
    KESH_FUZZ_CHECK(four.records == one.records);
    return 0;
}
