#include "viewer/data/CTrace/TraceEventParser.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kesh::test {
namespace {

// A trace's events as generated below, each on a line of its own: several threads of two
// processes, begins whose ends come much later, nested complete events, counters, metadata,
// flows, instants, phases the import passes over, elements that are no objects, and names
// that look like the place between two events; some counters name series of their own.
std::vector<std::string> MakeEvents(size_t count, unsigned seed) {
    static char const* const names[] = {"Work", "a},{b", "x},{", R"(q\"},{\"r)", R"(},\n{)", R"(caf\u00e9)", "Inner"};
    std::mt19937 random(seed);
    auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    std::vector<std::string> events;
    std::vector<int> openBegins(4, 0);
    for (size_t i = 0; i < count; ++i) {
        int const tid = static_cast<int>(pick(4));
        std::string const where = ",\"pid\":" + std::to_string(1 + tid / 3) + ",\"tid\":" + std::to_string(tid) +
                                  ",\"ts\":" + std::to_string(1000 + i * 7) + (pick(5) == 0 ? ".5" : "");
        std::string const name = std::string("\"name\":\"") + names[pick(std::size(names))] + "\"";
        switch (pick(12)) {
        case 0:
        case 1:
            ++openBegins[static_cast<size_t>(tid)];
            events.push_back("{" + name + ",\"ph\":\"B\"" + where + "}");
            break;
        case 2:
        case 3:
            // Some ends find no begin.
            openBegins[static_cast<size_t>(tid)] -= openBegins[static_cast<size_t>(tid)] > 0 ? 1 : 0;
            events.push_back("{" + name + ",\"ph\":\"E\"" + where + "}");
            break;
        case 4:
            // Some name series of their own besides "value".
            events.push_back("{\"name\":\"Load\",\"ph\":\"C\",\"id\":" + std::to_string(pick(2)) + where +
                             ",\"args\":{\"value\":" + std::to_string(pick(100)) + ".25" +
                             (i % 3 == 0 ? ",\"heap\":" + std::to_string(i) + ",\"x},{\":[1],\"rss\":2e3" : "") + "}}");
            break;
        case 5:
            events.push_back("{\"name\":\"thread_name\",\"ph\":\"M\"" + where + ",\"args\":{\"name\":\"T},{" +
                             std::to_string(tid) + "\"}}");
            break;
        case 6:
            events.push_back("{\"cat\":\"c\"," + name + ",\"ph\":\"" + (pick(2) == 0 ? "s" : "f") + "\",\"id\":" +
                             std::to_string(pick(3)) + (pick(2) == 0 ? ",\"bp\":\"e\"" : "") + where + "}");
            break;
        case 7:
            events.push_back("{" + name + ",\"ph\":\"i\"" + where + ",\"s\":\"g\"}");
            break;
        case 8:
            events.push_back("{" + name + ",\"ph\":\"P\"" + where + ",\"args\":{\"x\":[{},{}]}}");
            break;
        case 9:
            events.push_back(pick(2) == 0 ? "17" : "[{\"ph\":\"X\"},{}]");
            break;
        default:
            events.push_back("{" + name + ",\"cat\":\"app\",\"ph\":\"X\",\"dur\":" + std::to_string(1 + pick(50)) +
                             where + ",\"cname\":\"good\",\"args\":{\"n\":{\"deep\":[1,{}]}}}");
            break;
        }
    }
    return events;
}

std::string JoinLines(std::vector<std::string> const& events, std::string const& before = "{\"traceEvents\":[\n",
                      std::string const& after = "\n],\"metadata\":{\"x\":[{},{}]}}") {
    std::string text = before;
    for (size_t i = 0; i < events.size(); ++i)
        text += (i == 0 ? "" : ",\n") + events[i];
    return text + after;
}

// Everything a parse gives, with texts and threads spelt out.
struct ParseOutcome {
    TraceEventParser::Result result;
    std::vector<std::string> records;
    size_t elementCount, elementsRead, unboundFlowStops;
    std::string failure;
    std::vector<std::string> log;
    size_t stretchesTaken;

    bool operator==(ParseOutcome const& other) const {
        return result == other.result && records == other.records && elementCount == other.elementCount &&
               elementsRead == other.elementsRead && unboundFlowStops == other.unboundFlowStops &&
               failure == other.failure && log == other.log;
    }
};

ParseOutcome ParseFile(File const& file, unsigned threads) {
    LogCapture capture;
    TraceEventParser parser(file);
    parser.parallelMinBytes = 0;
    parser.parallelThreads = threads;
    ParsedTrace trace;
    ParseOutcome outcome{};
    outcome.result = parser.Parse(trace, [] { return false; });
    for (TraceEventRecord const& record : trace.events) {
        TraceThreads::Thread const& thread = trace.threads.Get(record.thread);
        bool const hasText = record.ph == 's' || record.ph == 'f' || record.ph == 'M';
        outcome.records.push_back(std::string(1, record.ph) + " " + std::to_string(thread.pid) + "/" +
                                  std::to_string(thread.tid) + " " + std::to_string(record.ts) + " " +
                                  std::to_string(record.dur) + " " + std::string(trace.strings.Get(record.name)) +
                                  " " + (hasText ? std::string(trace.strings.Get(record.text))
                                                 : std::to_string(record.colour)));
    }
    outcome.elementCount = trace.elementCount;
    outcome.elementsRead = trace.elementsRead;
    outcome.unboundFlowStops = trace.unboundFlowStops;
    outcome.failure = trace.failure.GetStdString();
    outcome.log = capture.texts;
    outcome.stretchesTaken = parser.GetStretchesTaken();
    return outcome;
}

// A text read by several threads gives what it gives read by one: the records in their order,
// the counts, the failing event's line, the parse error's line. Where the stretches join up
// the other threads' reading is taken; where they don't, this thread reads the text again.
TEST(TraceEventParserTest, ReadingInStretchesGivesWhatReadingAloneGives) {
    std::vector<std::string> const events = MakeEvents(3000, 7);
    std::vector<std::string> badEvent = events;
    badEvent[2100] = R"({"name":"Broken","ph":"X","pid":1,"tid":1,"ts":5})";  // lacks dur
    std::vector<std::string> badEarly = events;
    badEarly[200] = R"({"name":"Odd","ph":"Q","pid":1,"tid":1,"ts":5})";
    std::vector<std::string> badJSON = events;
    badJSON[1800] += "}";
    std::vector<std::string> tooDeep = events;
    tooDeep[2500] = "{\"args\":" + std::string(300, '[') + std::string(300, ']') + "}";
    std::vector<std::string> zeroByte = events;
    zeroByte[1500] = std::string("{\"name\":\"Z\"}\0", 13) + ",{}";
    std::vector<std::string> numberTooBig = events;
    numberTooBig[2200] = R"({"name":"N","ph":"X","pid":1,"tid":1,"ts":1e999,"dur":1})";

    // Whether stretches are taken: where one fails to join up depends on how many there are.
    enum Taken { Some, None, Either };
    struct Case {
        char const* what;
        std::string text;
        Taken taken;
    };
    Case const cases[] = {
        {"every kind", JoinLines(events), Some},
        {"a bad event in a stretch", JoinLines(badEvent), Some},
        {"a bad event before the stretches", JoinLines(badEarly), Some},
        {"a parse error in a stretch", JoinLines(badJSON), Either},
        {"nesting too deep in a stretch", JoinLines(tooDeep), Either},
        {"a zero byte in a stretch", JoinLines(zeroByte), Either},
        {"a number too large in a stretch", JoinLines(numberTooBig), Either},
        {"no line breaks, other members around", JoinLines(events, R"({"a":[{},{}],"traceEvents":[)", R"(],"b":{}})"), Some},
        {"the events inside a text", "{\"x\":\"" + JoinLines(MakeEvents(3000, 8), "[", "]") + "\",\"traceEvents\":[]}",
         None},
    };
    TemporaryFolder temporary;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.text;
        if (std::string_view(c.what) == "the events inside a text") {
            // Quotes inside the text are escaped, so that it stays one JSON text.
            std::string escaped;
            for (size_t i = 0; i < text.size(); ++i) {
                bool const inner = i > 6 && i + 20 < text.size();
                if (inner && (text[i] == '"' || text[i] == '\\'))
                    escaped += '\\';
                if (inner && text[i] == '\n')
                    escaped += "\\n";
                else
                    escaped += text[i];
            }
            text = escaped;
        }
        File const file = temporary.Child("trace.json");
        ASSERT_TRUE(file.ReplaceContents(text.data(), text.size()));
        ParseOutcome const alone = ParseFile(file, 1);
        EXPECT_EQ(alone.stretchesTaken, 0u);
        bool anyTaken = false;
        for (unsigned threads : {2u, 4u, 7u}) {
            SCOPED_TRACE(threads);
            ParseOutcome const inStretches = ParseFile(file, threads);
            EXPECT_TRUE(inStretches == alone) << inStretches.records.size() << " records against " << alone.records.size()
                                              << "; failure '" << inStretches.failure << "' against '" << alone.failure
                                              << "'";
            anyTaken = anyTaken || inStretches.stretchesTaken > 0;
        }
        if (c.taken != Either) {
            EXPECT_EQ(anyTaken, c.taken == Some);
        }
    }
}

// A stretch large enough that the records it brings are laid in memory faulted in ahead by
// helper threads while they are copied: the records stay those of reading alone.
TEST(TraceEventParserTest, LargeStretchesGiveWhatReadingAloneGives) {
    TemporaryFolder temporary;
    File const file = temporary.Child("trace.json");
    // Only objects: an element that is none stops the keeping of records.
    std::vector<std::string> events = MakeEvents(30000, 9);
    std::erase_if(events, [](std::string const& event) { return event.front() != '{'; });
    std::string const text = JoinLines(events);
    ASSERT_TRUE(file.ReplaceContents(text.data(), text.size()));
    ParseOutcome const alone = ParseFile(file, 1);
    ParseOutcome const inStretches = ParseFile(file, 4);
    EXPECT_EQ(inStretches.stretchesTaken, 3u);
    EXPECT_TRUE(inStretches.failure.empty());
    EXPECT_TRUE(inStretches == alone) << inStretches.records.size() << " records against " << alone.records.size();
}

}  // namespace
}  // namespace kesh::test
