#include "viewer/data/CTrace/TraceEventParser.h"

#include "viewer/data/CTrace/CTraceColorMap.h"

#include "kesh-codec/Codecs/JSON/JSONNode.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/Logging/EscapeControlCharacters.h"
#include "kesh-core/Logging/Logger.h"

#include <rapidjson/reader.h>

#include <locale.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kesh {
namespace {

// Chunks of this size are read from the file while the text is parsed.
constexpr size_t kReadChunkBytes = size_t{256} << 10;
// The stop test is asked after this many elements.
constexpr size_t kStopTestInterval = 4096;
// Bytes of text read again after a parse error, for the error line's excerpt.
constexpr size_t kExcerptBytes = 256;
// The kept events are reserved for one per this many bytes of the file: about what a short
// event takes. Reserved memory that is never written costs no resident memory.
constexpr uint64_t kReservedBytesPerEvent = 96;

constexpr char const* kLacksLocation = "Failed parsing event, B or E event lacks ts | pid | tid.";

// Asks the system to back the vector's reserved memory with large pages where it can: every
// first write to a small page costs a fault, and millions of records take thousands of them.
// Only a hint.
void AskForLargePages(std::vector<TraceEventRecord> const& records) {
    uintptr_t const pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t const begin = (reinterpret_cast<uintptr_t>(records.data()) + pageSize - 1) & ~(pageSize - 1);
    uintptr_t const end = reinterpret_cast<uintptr_t>(records.data() + records.capacity()) & ~(pageSize - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Faults in the memory of the next `count` records past the vector's end on `helpers`
// threads added to `threads`, while the caller appends them: the first part is left to the
// caller's own writes, each thread takes one of the others. Zeroing fresh pages is slow, and
// the records a stretch brings are many. Only memory that the records will fill is touched,
// and only when they fit the capacity, so the vector never moves meanwhile; the contents stay
// as they are. Only a hint: a thread that can't be started leaves its part to the caller.
void FaultInRecordsAhead(std::vector<TraceEventRecord> const& records, size_t count, unsigned helpers,
                         std::vector<std::jthread>& threads) {
#ifdef MADV_POPULATE_WRITE
    size_t const end = records.size() + count;
    if (helpers == 0 || count == 0 || end > records.capacity())
        return;
    uintptr_t const pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t const first = reinterpret_cast<uintptr_t>(records.data() + records.size());
    uintptr_t const last = reinterpret_cast<uintptr_t>(records.data() + end);
    uintptr_t const part = (last - first) / (helpers + 1);
    for (unsigned helper = 1; helper <= helpers; ++helper) {
        uintptr_t const begin = (first + part * helper + pageSize - 1) & ~(pageSize - 1);
        uintptr_t const stop = (helper == helpers ? last : first + part * (helper + 1)) & ~(pageSize - 1);
        if (stop <= begin)
            continue;
        try {
            threads.emplace_back([begin, stop] {
                madvise(reinterpret_cast<void*>(begin), stop - begin, MADV_POPULATE_WRITE);
            });
        } catch (std::system_error const&) {
            return;
        }
    }
#else
    (void)records, (void)count, (void)helpers, (void)threads;
#endif
}

// The members of an event, and of its "args", that the import reads.
enum class Member : uint8_t {
    None,
    Name,
    Ph,
    Ts,
    Dur,
    Pid,
    Tid,
    Id,
    Cname,
    Cat,
    Bp,
    Args,
    ArgsName,
    ArgsSortIndex,
    ArgsValue,
};

Member FindEventMember(std::string_view key) {
    switch (key.size()) {
    case 2:
        if (key == "ph")
            return Member::Ph;
        if (key == "ts")
            return Member::Ts;
        if (key == "id")
            return Member::Id;
        if (key == "bp")
            return Member::Bp;
        break;
    case 3:
        if (key == "dur")
            return Member::Dur;
        if (key == "pid")
            return Member::Pid;
        if (key == "tid")
            return Member::Tid;
        if (key == "cat")
            return Member::Cat;
        break;
    case 4:
        if (key == "name")
            return Member::Name;
        if (key == "args")
            return Member::Args;
        break;
    case 5:
        if (key == "cname")
            return Member::Cname;
        break;
    default:
        break;
    }
    return Member::None;
}

Member FindArgsMember(std::string_view key) {
    if (key == "name")
        return Member::ArgsName;
    if (key == "sort_index")
        return Member::ArgsSortIndex;
    if (key == "value")
        return Member::ArgsValue;
    return Member::None;
}

bool IsKnownPhase(char ph) {
    switch (ph) {
    case 'B': case 'E': case 'X': case 'C': case 'M': case 's': case 'f': case 'i': case 'I':
    case '(': case ')': case 'D': case 'F': case 'N': case 'O': case 'P': case 'R': case 'S':
    case 'T': case 'V': case 'b': case 'c': case 'e': case 'n': case 'p': case 't': case 'v':
        return true;
    default:
        return false;
    }
}

// A number's text (valid JSON syntax) as a double, correctly rounded; infinite beyond the
// range of a double.
double ToDouble(std::string_view number) {
    double value = 0;
    auto const [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc())
        return value;
    // Out of range: an overflow or an underflow, which strtod tells apart. In the C locale,
    // whatever the program's: a JSON number's point is always ".".
    static locale_t const cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return strtod_l(std::string(number).c_str(), nullptr, cLocale);
}

// A number written without fraction or exponent that fits a signed 64-bit integer.
std::optional<int64_t> ToInt64(std::string_view number) {
    int64_t value = 0;
    auto const [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

// A counter's value: any number, clamped to the float range.
float ToCounterValue(std::string_view number) {
    double const limit = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(ToDouble(number), -limit, limit));
}

std::optional<int64_t> InTimeRange(std::optional<int64_t> nanos) {
    if (!nanos || *nanos < -kMaxTraceNanos || *nanos > kMaxTraceNanos)
        return std::nullopt;
    return nanos;
}

// Whether a number's text has an exponent. A plain loop: find_first_of calls memchr once per
// character, which showed in the reading's profile.
bool HasExponent(std::string_view number) {
    for (char const c : number) {
        if (c == 'e' || c == 'E')
            return true;
    }
    return false;
}

// A number of microseconds (valid JSON syntax, with or without fraction and exponent) in
// nanoseconds, rounded to the nearest, halves away from zero. Worked out from the decimal
// digits, so that it is exact however large the time; empty beyond kMaxTraceNanos.
std::optional<int64_t> MicrosToNanos(std::string_view number) {
    if (std::optional<int64_t> const micros = ToInt64(number)) {  // the usual form
        if (*micros < -kMaxTraceMicros || *micros > kMaxTraceMicros)
            return std::nullopt;
        return *micros * 1000;
    }
    // The value is 0.d1d2d3... times 10 to the power `point`. Of the significant digits,
    // those of the result (at most 19) and the one after them are all that count.
    std::array<uint8_t, 20> digits{};
    size_t digitCount = 0;
    int64_t point = 0;
    bool afterPoint = false;
    size_t i = number.front() == '-' ? 1 : 0;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        if (number[i] == '.') {
            afterPoint = true;
        } else if (digitCount == 0 && number[i] == '0') {
            point -= afterPoint ? 1 : 0;
        } else {
            if (digitCount < digits.size())
                digits[digitCount] = static_cast<uint8_t>(number[i] - '0');
            ++digitCount;
            point += afterPoint ? 0 : 1;
        }
    }
    int64_t exponent = 0;
    if (i < number.size()) {
        bool const negativeExponent = number[++i] == '-';
        if (number[i] == '-' || number[i] == '+')
            ++i;
        // Far beyond any time either way: the bound only keeps the sum below from overflowing.
        for (; i < number.size(); ++i)
            exponent = std::min<int64_t>(exponent * 10 + (number[i] - '0'), int64_t{1} << 40);
        exponent = negativeExponent ? -exponent : exponent;
    }
    if (digitCount == 0)
        return 0;
    point += exponent + 3;  // microseconds to nanoseconds
    if (point > 19)
        return std::nullopt;
    uint64_t nanos = 0;
    for (int64_t k = 0; k < point; ++k)
        nanos = nanos * 10 + (static_cast<size_t>(k) < digitCount ? digits[static_cast<size_t>(k)] : 0);
    if (point >= 0 && static_cast<size_t>(point) < digitCount && digits[static_cast<size_t>(point)] >= 5)
        ++nanos;
    if (nanos > static_cast<uint64_t>(kMaxTraceNanos))
        return std::nullopt;
    return number.front() == '-' ? -static_cast<int64_t>(nanos) : static_cast<int64_t>(nanos);
}

// The members of the event being read. Texts are copied as they arrive, since the parser
// reuses its buffer; they are interned only for the phases that keep them.
struct EventMembers {
    uint32_t seen = 0;  // one bit per Member: the first of a repeated member counts
    std::string name;
    std::string cat;
    std::string argsName;
    std::string otherPhase;  // the text of a phase of one character beyond ASCII
    char ph = TraceEventRecord::kNoValidPhase;
    uint32_t colour = 0;
    bool bindsEnclosing = false;
    bool argsIsObject = false;
    std::optional<int64_t> ts, dur, pid, tid, id, sortIndex;
    float value = 0;
    bool hasValue = false;  // "value" of "args" is a number
    // The numeric members of "args" other than "value", in order: the first argNumberCount
    // entries; the strings keep their room from event to event.
    struct ArgNumber {
        std::string key;
        float value;
    };
    std::vector<ArgNumber> argNumbers;
    size_t argNumberCount = 0;

    void AddArgNumber(std::string_view key, float number) {
        if (argNumberCount == argNumbers.size())
            argNumbers.emplace_back();
        argNumbers[argNumberCount].key.assign(key);
        argNumbers[argNumberCount].value = number;
        ++argNumberCount;
    }

    void Reset() {
        seen = 0;
        name.clear();
        cat.clear();
        argsName.clear();
        ph = TraceEventRecord::kNoValidPhase;
        colour = 0;
        bindsEnclosing = false;
        argsIsObject = false;
        ts = dur = pid = tid = id = sortIndex = std::nullopt;
        value = 0;
        hasValue = false;
        argNumberCount = 0;
    }
};

// Receives the parser's events and reads the elements of "traceEvents" into records.
class TraceEventHandler {
public:
    // Reads a whole text.
    TraceEventHandler(ParsedTrace& target, std::function<bool()> const& stopTest)
        : trace(target), stopRequested(stopTest) {}
    // Reads elements of "traceEvents" one after another, from the middle of the text: an
    // "E" whose begin this handler has not seen is kept as an "E" record at its place, for
    // TakeChunk to pair with a begin read before.
    struct InsideEvents {};
    TraceEventHandler(ParsedTrace& target, std::function<bool()> const& stopTest, InsideEvents)
        : trace(target), stopRequested(stopTest), context(Context::Events), depth(2), keepsUnmatchedEnds(true) {}

    // Called after each element of "traceEvents" that is an object, with the text's
    // position just after its closing brace; false stops the parse as a stop request does.
    std::function<bool()> atEventEnd;

    bool Null() { return Scalar(); }
    bool Bool(bool) { return Scalar(); }
    bool Int(int) { return Scalar(); }
    bool Uint(unsigned) { return Scalar(); }
    bool Int64(int64_t) { return Scalar(); }
    bool Uint64(uint64_t) { return Scalar(); }
    bool Double(double) { return Scalar(); }
    bool RawNumber(char const* text, rapidjson::SizeType length, bool) {
        std::string_view const number(text, length);
        // A document loader refuses a number beyond the range of a double; only one with an
        // exponent or of more than 300 digits can be.
        if ((HasExponent(number) || number.size() > 300) && !std::isfinite(ToDouble(number))) {
            refusal = rapidjson::kParseErrorNumberTooBig;
            return false;
        }
        if (skipDepth > 0 || context == Context::Document)
            return Scalar();
        // Any other number of "args" may be a series of a counter event; which phase the
        // event has may only show later.
        if (context == Context::Args && member != Member::ArgsValue && argsKey != "value")
            event.AddArgNumber(argsKey, ToCounterValue(number));
        switch (TakeMember()) {
        case Member::Ts: event.ts = MicrosToNanos(number); break;
        case Member::Dur: event.dur = MicrosToNanos(number); break;
        case Member::Pid: event.pid = ToInt64(number); break;
        case Member::Tid: event.tid = ToInt64(number); break;
        case Member::Id: event.id = ToInt64(number); break;
        case Member::ArgsSortIndex: event.sortIndex = ToInt64(number); break;
        case Member::ArgsValue:
            event.value = ToCounterValue(number);
            event.hasValue = true;
            break;
        default: return Scalar();
        }
        return true;
    }
    bool String(char const* text, rapidjson::SizeType length, bool) {
        if (skipDepth > 0 || context == Context::Document)
            return Scalar();
        std::string_view value(text, length);
        // The reader takes the file's bytes as they are: a name that isn't UTF-8 is kept with
        // each stray byte as U+FFFD, so nothing invalid reaches the store.
        kesh::String repaired;
        if (!kesh::String::IsValidUTF8(value)) [[unlikely]] {
            repaired = kesh::String::ToValidUTF8(value);
            value = repaired.GetView();
        }
        switch (TakeMember()) {
        case Member::Name: event.name.assign(value); break;
        case Member::Cat: event.cat.assign(value); break;
        case Member::ArgsName: event.argsName.assign(value); break;
        case Member::Ph: event.ph = ReadPhase(value); break;
        case Member::Cname: event.colour = CTraceColorMap::Find(value.substr(0, value.find('\0'))); break;
        case Member::Bp: event.bindsEnclosing = value.substr(0, value.find('\0')) == "e"; break;
        default: return Scalar();
        }
        return true;
    }
    bool Key(char const* text, rapidjson::SizeType length, bool) {
        if (skipDepth > 0)
            return true;
        std::string_view const key(text, length);
        member = Member::None;
        switch (context) {
        case Context::Root:
            eventsMember = !eventsMemberSeen && key == "traceEvents";
            eventsMemberSeen = eventsMemberSeen || eventsMember;
            break;
        case Context::Event:
            member = FindEventMember(key);
            break;
        case Context::Args:
            member = FindArgsMember(key);
            argsKey.assign(key);
            break;
        default:
            break;
        }
        if (member != Member::None) {
            uint32_t const bit = 1u << static_cast<unsigned>(member);
            if ((event.seen & bit) != 0)
                member = Member::None;
            event.seen |= bit;
        }
        return true;
    }
    bool StartObject() {
        if (!Enter())
            return false;
        if (skipDepth > 0)
            return Skip();
        switch (context) {
        case Context::Document:
            context = Context::Root;
            return true;
        case Context::Events:
            event.Reset();
            context = Context::Event;
            return true;
        case Context::Event:
            if (TakeMember() != Member::Args)
                return Skip();
            event.argsIsObject = true;
            context = Context::Args;
            return true;
        default:
            return StartOther();
        }
    }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        if (skipDepth > 0) {
            --skipDepth;
            return true;
        }
        switch (context) {
        case Context::Root:
            context = Context::Document;
            return true;
        case Context::Event:
            context = Context::Events;
            if (!AddEvent())
                return false;
            if (atEventEnd && !atEventEnd()) {
                stopped = true;
                return false;
            }
            return true;
        case Context::Args:
            context = Context::Event;
            return true;
        default:
            return true;
        }
    }
    bool StartArray() {
        if (!Enter())
            return false;
        if (skipDepth > 0)
            return Skip();
        if (context == Context::Root && eventsMember) {
            eventsMember = false;
            eventsFound = true;
            context = Context::Events;
            return true;
        }
        return StartOther();
    }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        if (skipDepth > 0) {
            --skipDepth;
            return true;
        }
        if (context == Context::Events)
            context = Context::Root;
        return true;
    }

    bool FoundEvents() const { return eventsFound; }
    bool WasStopped() const { return stopped; }
    // The begins still open, by thread.
    std::vector<std::vector<TraceEventRecord>>& GetOpenBegins() { return openBegins; }

    // Takes what a handler reading InsideEvents read from the elements that follow those read
    // here, as though they had been read here: its threads and texts are numbered anew, its
    // "E" records pair with the begins open here, and its open begins stay open.
    void TakeChunk(ParsedTrace& chunk, std::vector<std::vector<TraceEventRecord>>& chunkOpenBegins) {
        std::vector<uint32_t> threadNumbers(chunk.threads.GetCount());
        for (uint32_t number = 0; number < threadNumbers.size(); ++number) {
            TraceThreads::Thread const& thread = chunk.threads.Get(number);
            threadNumbers[number] = trace.threads.Find(thread.pid, thread.tid);
        }
        std::vector<uint32_t> textNumbers(chunk.strings.GetCount());
        for (uint32_t number = 0; number < textNumbers.size(); ++number)
            textNumbers[number] = trace.strings.Intern(chunk.strings.Get(number));
        auto const renumber = [&](TraceEventRecord& record) {
            record.thread = threadNumbers[record.thread];
            record.name = textNumbers[record.name];
            if (record.ph == 's' || record.ph == 'f' || record.ph == 'M')
                record.text = textNumbers[record.text];
        };

        trace.elementCount += chunk.elementCount;
        if (!trace.failure.IsEmpty())
            return;  // reading stopped before the chunk
        for (TraceEventRecord& record : chunk.events) {
            renumber(record);
            if (record.ph == 'E')
                PairEnd(record);
            else
                trace.events.push_back(record);
        }
        trace.elementsRead += chunk.elementsRead;
        trace.unboundFlowStops += chunk.unboundFlowStops;
        if (!chunk.failure.IsEmpty()) {
            trace.failure = chunk.failure;
            openBegins.clear();
            return;
        }
        for (std::vector<TraceEventRecord>& begins : chunkOpenBegins) {
            for (TraceEventRecord& begin : begins) {
                renumber(begin);
                OpenBegins(begin.thread).push_back(begin);
            }
        }
    }
    // The code to report when the parse stopped here, in place of the parser's own.
    std::optional<rapidjson::ParseErrorCode> refusal;

private:
    enum class Context : uint8_t { Document, Root, Events, Event, Args };

    bool Enter() {
        if (++depth <= kJSONMaxNestingDepth)
            return true;
        refusal = rapidjson::kParseErrorTermination;
        return false;
    }
    // Enters a container whose content is not read.
    bool Skip() {
        ++skipDepth;
        return true;
    }
    // A container that is neither the root nor an event nor its "args".
    bool StartOther() {
        bool const goOn = context != Context::Events || AddElementThatIsNoEvent();
        TakeMember();
        eventsMember = false;
        return Skip() && goOn;
    }
    // A value that the import does not read.
    bool Scalar() {
        if (skipDepth > 0)
            return true;
        bool const goOn = context != Context::Events || AddElementThatIsNoEvent();
        TakeMember();
        eventsMember = false;
        return goOn;
    }
    Member TakeMember() {
        Member const taken = member;
        member = Member::None;
        return taken;
    }

    char ReadPhase(std::string_view text) {
        text = text.substr(0, text.find('\0'));
        if (text.size() == 1 && IsKnownPhase(text[0]))
            return text[0];
        if (text.empty() || text.size() > 4 || kesh::String(text).GetNumCharacters() != 1)
            return TraceEventRecord::kNoValidPhase;
        // Its line names it.
        event.otherPhase.assign(text);
        return TraceEventRecord::kOtherCharacter;
    }

    bool AddElementThatIsNoEvent() {
        event.Reset();
        return AddEvent();
    }

    // Reads the element that ended: keeps it, passes over it, or stops reading at it.
    bool AddEvent() {
        ++trace.elementCount;
        if (trace.failure.IsEmpty()) {
            if (char const* failure = ReadEvent()) {
                trace.failure = failure;
                if (event.ph == TraceEventRecord::kOtherCharacter)
                    trace.failure = kesh::String("Failed parsing event, unknown event phase '") +
                                    EscapeControlCharacters(event.otherPhase) + "' encountered.";
                // What was open is dropped: reading ends here.
                openBegins.clear();
            } else {
                ++trace.elementsRead;
            }
        }
        if (trace.elementCount % kStopTestInterval == 0 && stopRequested()) {
            stopped = true;
            return false;
        }
        return true;
    }

    // The line of the check the event fails; null when it was kept or passed over.
    char const* ReadEvent() {
        std::optional<int64_t> const ts = event.ts;
        // A time beyond the range counts as missing, as -1 does.
        bool const located =
            ts && *ts != kMissingTraceTime && event.pid.value_or(-1) != -1 && event.tid.value_or(-1) != -1;
        TraceEventRecord record{};
        record.ts = ts.value_or(kMissingTraceTime);
        record.ph = event.ph;
        switch (event.ph) {
        case TraceEventRecord::kNoValidPhase:
            return "Failed parsing event, event has no valid phase.";
        case TraceEventRecord::kOtherCharacter:
            return "Failed parsing event, unknown event phase.";  // the caller names the phase
        case 'B':
            if (!located)
                return kLacksLocation;
            record.ph = 'X';
            record.thread = FindThread();
            record.name = trace.strings.Intern(event.name);
            record.colour = event.colour;
            OpenBegins(record.thread).push_back(record);
            return nullptr;
        case 'E': {
            if (!located)
                return kLacksLocation;
            record.thread = FindThread();
            if (keepsUnmatchedEnds && OpenBegins(record.thread).empty())
                trace.events.push_back(record);  // its begin may lie before
            else
                PairEnd(record);
            return nullptr;
        }
        case 'X':
            // The end must be representable too; kMissingTraceTime stands for a missing "ts".
            if (!event.dur || !InTimeRange(record.ts + *event.dur))
                return "Failed parsing event, X event lacks dur.";
            if (*event.dur < 1)
                return nullptr;
            record.dur = *event.dur;
            record.colour = event.colour;
            break;
        case 'C':
            if (!event.argsIsObject)
                return "Illformed counter event encountered.";
            AddCounterRecords(record);
            return nullptr;
        case 'M':
            if (!event.argsIsObject)
                return "Illformed metadata event encountered.";
            record.id = event.sortIndex.value_or(0);
            record.text = trace.strings.Intern(event.argsName);
            break;
        case 's':
            if (!located)
                return "Failed parsing event, flow start event lacks ts | pid | tid.";
            record.id = event.id.value_or(0);
            record.text = trace.strings.Intern(event.cat);
            break;
        case 'f':
            if (!located)
                return "Failed parsing event, flow stop event lacks ts | pid | tid.";
            if (!event.bindsEnclosing)
                ++trace.unboundFlowStops;
            record.id = event.id.value_or(0);
            record.text = trace.strings.Intern(event.cat);
            break;
        case 'i':
        case 'I':
            record.ph = 'I';
            break;
        default:
            return nullptr;  // a phase the import passes over
        }
        record.thread = FindThread();
        record.name = trace.strings.Intern(event.name);
        trace.events.push_back(record);
        return nullptr;
    }

    // Keeps a "C" event as one record per series: "value" under the event's name, and each
    // other numeric member of its "args" under the event's name, a blank and the member's
    // name, the first of a repeated member counting. Without any numeric member the event
    // keeps its value of 0 under its name.
    void AddCounterRecords(TraceEventRecord& record) {
        record.id = event.id.value_or(0);
        record.thread = FindThread();
        record.name = trace.strings.Intern(event.name);
        if (event.hasValue || event.argNumberCount == 0) {
            record.value = event.value;
            trace.events.push_back(record);
        }
        std::string_view const eventName = std::string_view(event.name).substr(0, event.name.find('\0'));
        for (size_t i = 0; i < event.argNumberCount; ++i) {
            std::string const& key = event.argNumbers[i].key;
            if (IsRepeatedArgNumber(i))
                continue;
            seriesName.assign(eventName);
            seriesName += ' ';
            seriesName.append(key, 0, key.find('\0'));
            record.name = trace.strings.Intern(seriesName);
            record.value = event.argNumbers[i].value;
            trace.events.push_back(record);
        }
    }
    // Whether a member before the i-th numeric member of "args" has its name. Counter events
    // name a few series; one with very many is checked through a set.
    bool IsRepeatedArgNumber(size_t i) {
        constexpr size_t kLinearSearchMembers = 16;
        std::string const& key = event.argNumbers[i].key;
        if (event.argNumberCount <= kLinearSearchMembers) {
            for (size_t before = 0; before < i; ++before) {
                if (event.argNumbers[before].key == key)
                    return true;
            }
            return false;
        }
        if (i == 0)
            seenArgNames.clear();
        return !seenArgNames.insert(key).second;
    }

    // Keeps the nearest open begin of the end's pid and tid, whatever its name, as an "X"
    // that lasts until the end; without one, the end makes nothing.
    void PairEnd(TraceEventRecord const& end) {
        std::vector<TraceEventRecord>& open = OpenBegins(end.thread);
        if (open.empty())
            return;
        TraceEventRecord begin = open.back();
        open.pop_back();
        // Both times lie within kMaxTraceNanos: the difference fits.
        begin.dur = end.ts - begin.ts;
        if (begin.dur >= 1)
            trace.events.push_back(begin);
    }

    uint32_t FindThread() { return trace.threads.Find(event.pid.value_or(-1), event.tid.value_or(-1)); }
    std::vector<TraceEventRecord>& OpenBegins(uint32_t thread) {
        if (thread >= openBegins.size())
            openBegins.resize(thread + 1);
        return openBegins[thread];
    }

    ParsedTrace& trace;
    std::function<bool()> const& stopRequested;
    Context context = Context::Document;
    Member member = Member::None;
    EventMembers event;
    std::string argsKey;     // of the member of "args" being read
    std::string seriesName;  // a counter series' name being made
    std::unordered_set<std::string_view> seenArgNames;
    std::vector<std::vector<TraceEventRecord>> openBegins;  // by thread, innermost last
    size_t depth = 0;
    size_t skipDepth = 0;
    bool eventsMember = false;  // the next value is the root's first "traceEvents"
    bool eventsMemberSeen = false;
    bool eventsFound = false;
    bool stopped = false;
    bool keepsUnmatchedEnds = false;
};

}  // namespace

// The file's text for the parser, read in chunks from a given offset, ending at the file's
// end or its first zero byte.
class TraceTextStream {
public:
    using Ch = char;

    TraceTextStream(std::unique_ptr<InputStreamFile> file, uint64_t start)
        : input(std::move(file)), buffer(kReadChunkBytes + 1) {
        Seek(start);
    }

    // Called with the bytes read so far and the file's size after every chunk that ends
    // kShowReadBytes or kShowReadMillis after the previous call; `othersRead` (may be null)
    // counts bytes that other streams read of the same text meanwhile.
    void SetShowRead(TraceEventParser::ShowRead show, std::atomic<uint64_t> const* othersRead) {
        showRead = std::move(show);
        othersBytes = othersRead;
        shownBytes = consumed + filled;
        shownTime = std::chrono::steady_clock::now();
    }
    // Counts every chunk read in `counter` from now on.
    void CountReadIn(std::atomic<uint64_t>* counter) { readCounter = counter; }

    Ch Peek() const { return *current; }
    Ch Take() {
        Ch const c = *current;
        if (current < last)
            ++current;
        else if (!ended)
            Fill();
        return c;
    }
    size_t Tell() const { return consumed + static_cast<size_t>(current - buffer.data()); }
    uint64_t GetFileSize() const { return input->GetTotalReadSize(); }

    // Goes on reading at the offset, which other streams have read up to: they count no more.
    void Seek(uint64_t offset) {
        input->SetReadLocation(offset);
        consumed = offset;
        filled = 0;
        ended = false;
        othersBytes = nullptr;
        Fill();
    }

    // Up to kExcerptBytes of the text from the offset, for an error line.
    std::string ReadExcerpt(size_t offset) {
        std::string excerpt(kExcerptBytes, '\0');
        size_t read = 0;
        if (input->SetReadLocation(offset))
            read = input->ReadBytes(excerpt.data(), excerpt.size());
        excerpt.resize(read);
        return excerpt.substr(0, excerpt.find('\0'));
    }

    void ShowReadIfDue() {
        if (!showRead)
            return;
        auto const now = std::chrono::steady_clock::now();
        uint64_t const read = consumed + (othersBytes != nullptr ? othersBytes->load(std::memory_order_relaxed) : 0);
        if (read < shownBytes ||
            (read - shownBytes < TraceEventParser::kShowReadBytes &&
             now - shownTime < std::chrono::milliseconds(TraceEventParser::kShowReadMillis)))
            return;
        shownBytes = read;
        shownTime = now;
        showRead(std::min(read, GetFileSize()), GetFileSize());
    }

    // Unused: the parser only writes to the stream when it parses in place.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    void Fill() {
        consumed += filled;
        ShowReadIfDue();
        filled = input->ReadBytes(buffer.data(), kReadChunkBytes);
        if (readCounter != nullptr)
            readCounter->fetch_add(filled, std::memory_order_relaxed);
        current = buffer.data();
        if (filled < kReadChunkBytes) {
            // The end: a zero byte after the last, which the parser takes for the end of text.
            buffer[filled] = '\0';
            last = buffer.data() + filled;
            ended = true;
        } else {
            last = buffer.data() + filled - 1;
        }
    }

    std::unique_ptr<InputStreamFile> input;
    std::vector<char> buffer;
    TraceEventParser::ShowRead showRead;
    std::atomic<uint64_t> const* othersBytes = nullptr;
    std::atomic<uint64_t>* readCounter = nullptr;
    uint64_t shownBytes = 0;
    std::chrono::steady_clock::time_point shownTime;
    char* current = nullptr;
    char* last = nullptr;  // the last byte read, or the zero byte after the end
    size_t consumed = 0;   // bytes before the buffer
    size_t filled = 0;
    bool ended = false;
};

namespace {

// Numbers arrive as text, so that an integer is told from a real number by how it is written.
// The parser recurses once per level of nesting, which the handler refuses beyond
// kJSONMaxNestingDepth: that bounds the stack it takes, and it runs about twice as fast as
// the iterative parser, whose state machine took a quarter of the reading's time.
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag;

// Where a stretch of the events array may begin: an event's opening brace, followed by the
// quote of its first member's name, after the comma that follows the closing brace of the
// event before. Found by looking at the bytes only, so it may as well lie inside a text
// (one that ends in "},{"); reading tells.
struct StretchStart {
    uint64_t close;  // the closing brace
    uint64_t open;   // the opening brace
};

bool IsJSONSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The first (or the last) place in the window of the text at `offset` that looks like
// a StretchStart.
std::optional<StretchStart> FindStretchStart(InputStreamFile& input, uint64_t offset, bool last) {
    constexpr size_t kWindowBytes = size_t{1} << 20;
    std::string window(kWindowBytes, '\0');
    if (!input.SetReadLocation(offset))
        return std::nullopt;
    window.resize(input.ReadBytes(window.data(), window.size()));
    std::optional<StretchStart> found;
    for (size_t open = 0; open < window.size(); ++open) {
        if (window[open] != '{' || open + 1 >= window.size() || window[open + 1] != '"')
            continue;
        size_t i = open;
        while (i > 0 && IsJSONSpace(window[i - 1]))
            --i;
        if (i == 0 || window[--i] != ',')
            continue;
        while (i > 0 && IsJSONSpace(window[i - 1]))
            --i;
        if (i == 0 || window[i - 1] != '}')
            continue;
        found = StretchStart{offset + i - 1, offset + open};
        if (!last)
            break;
    }
    return found;
}

// What one thread read of a stretch of "traceEvents", with its own numbers for threads and
// texts.
struct StretchRead {
    ParsedTrace trace;
    std::vector<std::vector<TraceEventRecord>> openBegins;
    bool joined = false;  // its last element ended where the next stretch begins
    std::atomic<bool> done = false;  // set last, by the thread that read it
};

// Reads the elements from `begin`, taken for the start of one, up to `end`, the start of
// the next stretch. Gives up at the first thing that shows `begin` was no element's start,
// or that `end` is none: a parse error, an element reaching past `end`, the array's end.
void ReadStretch(File const& file, uint64_t begin, uint64_t end, StretchRead& read, std::atomic<bool> const& stop,
                 std::atomic<uint64_t>& bytesRead) {
    std::unique_ptr<InputStreamFile> input = InputStreamFile::Create(file, true);
    if (input == nullptr)
        return;
    TraceTextStream stream(std::move(input), begin);
    stream.CountReadIn(&bytesRead);
    std::function<bool()> const stopTest = [&stop] { return stop.load(std::memory_order_relaxed); };
    read.trace.events.reserve((end - begin) / kReservedBytesPerEvent);
    AskForLargePages(read.trace.events);
    TraceEventHandler handler(read.trace, stopTest, TraceEventHandler::InsideEvents{});
    rapidjson::Reader reader;
    auto const skipSpaces = [&stream] {
        while (IsJSONSpace(stream.Peek()))
            stream.Take();
    };
    for (;;) {
        if (reader.Parse<kParseFlags | rapidjson::kParseStopWhenDoneFlag>(stream, handler).IsError())
            return;
        skipSpaces();
        if (stream.Peek() != ',')
            return;
        stream.Take();
        skipSpaces();
        if (stream.Tell() >= end)
            break;
    }
    read.joined = stream.Tell() == end;
    read.openBegins = std::move(handler.GetOpenBegins());
}

// The threads of this process may run on; at least 1.
unsigned CountUsableCores() {
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof(cores), &cores) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
}

}  // namespace

TraceEventParser::TraceEventParser(File const& traceFile) : file(traceFile) {
    std::unique_ptr<InputStreamFile> input = InputStreamFile::Create(file, true);
    if (input == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "Reading all contents of file '", file.GetPath(),
                                 "' failed, the file is not available.");
        return;
    }
    stream = std::make_unique<TraceTextStream>(std::move(input), 0);
}

TraceEventParser::~TraceEventParser() = default;

bool TraceEventParser::HasContents() {
    return stream != nullptr && stream->Peek() != '\0';
}

TraceEventParser::Result TraceEventParser::Parse(ParsedTrace& trace, std::function<bool()> const& stopRequested,
                                                 ShowRead showRead) {
    if (!HasContents())
        return Result::NoContents;
    uint64_t const fileSize = stream->GetFileSize();
    trace.events.reserve(fileSize / kReservedBytesPerEvent);
    AskForLargePages(trace.events);
    TraceEventHandler handler(trace, stopRequested);

    // The stretches the other threads read: the text from the first start on, in equal parts,
    // up to the last start near the file's end. This thread reads the text before them.
    unsigned const threads = std::min(parallelThreads != 0 ? parallelThreads : std::min(4u, CountUsableCores()), 64u);
    std::vector<StretchStart> starts;
    if (threads > 1 && fileSize >= parallelMinBytes) {
        if (std::unique_ptr<InputStreamFile> input = InputStreamFile::Create(file, true)) {
            for (unsigned part = 1; part < threads; ++part) {
                std::optional<StretchStart> const start = FindStretchStart(*input, fileSize / threads * part, false);
                if (start && (starts.empty() || start->open > starts.back().open))
                    starts.push_back(*start);
            }
            uint64_t const lastWindow = fileSize - std::min<uint64_t>(fileSize, uint64_t{1} << 20);
            std::optional<StretchStart> const end = FindStretchStart(*input, lastWindow, true);
            if (end && !starts.empty() && end->open > starts.back().open)
                starts.push_back(*end);
            else
                starts.clear();
        }
    }
    std::vector<StretchRead> stretches(starts.empty() ? 0 : starts.size() - 1);
    stretchesTaken = 0;
    std::atomic<bool> stopStretches = false;
    std::atomic<uint64_t> stretchBytesRead = 0;
    std::vector<std::thread> readers;
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop = true;
            for (std::thread& thread : threads) {
                if (thread.joinable())
                    thread.join();
            }
        }
    } const joiner{stopStretches, readers};
    for (size_t k = 0; k < stretches.size(); ++k) {
        readers.emplace_back([&, k] {
            ReadStretch(file, starts[k].open, starts[k + 1].open, stretches[k], stopStretches, stretchBytesRead);
            stretches[k].done.store(true, std::memory_order_release);
        });
    }
    if (showRead)
        stream->SetShowRead(std::move(showRead), stretches.empty() ? nullptr : &stretchBytesRead);

    // At the end of the event before a stretch, that stretch and those after it that joined
    // up are taken, and reading goes on at the end of the last of them. A start this thread
    // passed by without an event ending there was none.
    size_t nextStart = 0;
    if (!stretches.empty()) {
        handler.atEventEnd = [&]() -> bool {
            uint64_t const at = stream->Tell() - 1;  // the closing brace
            while (nextStart < stretches.size() && starts[nextStart].close < at)
                ++nextStart;
            if (nextStart == stretches.size() || starts[nextStart].close != at)
                return true;
            size_t end = nextStart;
            nextStart = stretches.size();
            // Each stretch is waited for only while those before it joined up.
            for (; end < stretches.size(); ++end) {
                while (!stretches[end].done.load(std::memory_order_acquire)) {
                    if (stopRequested())
                        return false;
                    stream->ShowReadIfDue();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (!stretches[end].joined)
                    break;
                std::vector<std::jthread> faulting;  // joined before the next stretch
                if (trace.failure.IsEmpty())  // else nothing more is kept
                    FaultInRecordsAhead(trace.events, stretches[end].trace.events.size(), threads - 1, faulting);
                handler.TakeChunk(stretches[end].trace, stretches[end].openBegins);
                ++stretchesTaken;
                stretches[end].trace = ParsedTrace();
            }
            stopStretches = true;  // what is left, this thread reads
            if (stretchesTaken > 0)
                stream->Seek(starts[end].close + 1);
            return true;
        };
    }

    rapidjson::Reader reader;
    rapidjson::ParseResult const result = reader.Parse<kParseFlags>(*stream, handler);
    if (handler.WasStopped())
        return Result::Stopped;
    if (result.IsError()) {
        int const code = handler.refusal ? *handler.refusal : result.Code();
        // Nesting too deep is refused once its bracket was taken; the line shows the text from
        // the bracket on.
        size_t const offset = result.Offset() - (code == rapidjson::kParseErrorTermination ? 1 : 0);
        std::string const excerpt = stream->ReadExcerpt(offset);
        Logger::Instance().Print(LogLevel::Error, "Loading json failed, parse error: ",
                                 DescribeJSONParseError(code, 0, excerpt.c_str()));
        return Result::NotJSON;
    }
    return handler.FoundEvents() ? Result::Parsed : Result::NotTraceFile;
}

}  // namespace kesh
