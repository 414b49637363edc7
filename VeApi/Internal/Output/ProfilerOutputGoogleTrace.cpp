#include "VeApi/Internal/Output/ProfilerOutputGoogleTrace.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/Activity.h"
#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Counter.h"
#include "VeApi/Internal/Flow.h"
#include "VeApi/Internal/Identifiers.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Output/InstanceVisitor.h"
#include "VeApi/Internal/RecurringActivityTable.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/TextLimit.h"
#include "VeApi/Internal/Threading/SingleWriterRing.h"
#include "VeApi/Internal/Threading/TimedMutex.h"
#include "VeApi/Internal/Threading/ThreadName.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kesh {
namespace {

constexpr char kHeader[] = "{\n\t\"Recorder\": \"VeApi Trace Recorder\",\n\t\"traceEvents\": [\n";
constexpr char kFooter[] = "\t]\n}";
// A program thread waits for the writer while this many of its records are pending.
constexpr size_t kMaxPendingRecords = 4096;
// The writer takes what is pending at least this often, and sooner when a thread has this
// many records pending: the program never pays for a wake-up per record.
constexpr auto kDrainInterval = std::chrono::milliseconds(2);
// After passes that found nothing the writer looks ever less often, down to this: a program
// at rest is not woken hundreds of times a second.
constexpr auto kIdleDrainInterval = std::chrono::milliseconds(250);
constexpr size_t kWakeWriterAt = kMaxPendingRecords / 4;
// Threads that get a queue of their own; later ones share one queue under a lock.
constexpr size_t kMaxThreadQueues = 256;
// Shorter activities would be written with a duration of 0 µs: the output isn't told of them.
constexpr Time kMinWrittenDuration = Time::FromMicros(1);
// At the program's end the writer takes no record into the file from this long before the
// file is to be complete: what it formatted by then, the channel names and the footer are
// written in the time left.
constexpr auto kCompletionMargin = std::chrono::milliseconds(500);
// A writer still in its last pass at the end's time that gets on (it waits for a processor on
// a loaded machine, or the system throttles its writes) is waited for this much longer: its
// work left is bounded, and giving up would cut the file. One that neither runs nor wrote a
// piece for the stall limit (held in a lock or a write that doesn't end) is given up on.
constexpr auto kSlowWriterGrace = std::chrono::seconds(10);
constexpr auto kWriterStallLimit = std::chrono::seconds(1);
// The writer looks at the clock once every this many records it takes, and before each
// write of this many bytes.
constexpr size_t kRecordsBetweenClockLooks = 256;
constexpr size_t kMaxWritePiece = size_t{256} << 10;

// Whether the thread of this process is runnable: running, or waiting for a processor.
bool IsRunnable(pid_t thread) {
    std::optional<ProcStat> const stat = ReadProcStat("/proc/self/task/" + std::to_string(thread) + "/stat");
    return stat && stat->state == 'R';
}

int64_t GetSteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct CounterSample {
    uint16_t counterID;
    float value;
    Time time;
};

struct ActivityRecord {
    uint16_t channelID;
    // The activity's own name and colour, or the recurring entry's, looked up when written.
    uint32_t recurringActivityID;
    String name;
    uint32_t color;
    Time start;
    Time duration;
    // The channel's order of the records queued for it.
    uint64_t order;
};

struct MarkerRecord {
    char text[ProfilerOutputGoogleTrace::kMaxMarkerBytes + 1];
    Time time;
};

// One queued record of any kind, in one cache line of its own: the program thread writes
// it and the writer thread reads it, so each record moves one line between their cores.
// Its fields serve each kind its own way. Slots are reused: a text too long to keep inline
// goes to a buffer that the slot keeps for the texts of its later records, as a string
// keeps its capacity.
struct alignas(64) QueuedRecord {
    enum class Kind : uint8_t { CounterSample, Activity, RecurringActivity, Flow, Marker };

    QueuedRecord() = default;
    QueuedRecord(QueuedRecord const&) = delete;
    QueuedRecord& operator=(QueuedRecord const&) = delete;
    ~QueuedRecord() {
        if (textOnHeap)
            delete[] heapText.bytes;
    }

    // Activity name or marker text.
    void SetText(std::string_view text) {
        if (text.size() > UINT32_MAX) [[unlikely]]
            text = LimitUTF8(text, UINT32_MAX);
        if (!textOnHeap && text.size() <= kInlineTextBytes) [[likely]] {
            CopyShortText(text);
        } else {
            if (!textOnHeap || text.size() > heapText.capacity) [[unlikely]]
                GrowHeapText(text.size());
            std::memcpy(heapText.bytes, text.data(), text.size());
        }
        textSize = static_cast<uint32_t>(text.size());
    }
    std::string_view GetText() const { return {textOnHeap ? heapText.bytes : inlineText, textSize}; }

    Kind kind = Kind::CounterSample;
    uint8_t startLevel = 0;  // flow
    uint8_t stopLevel = 0;   // flow

private:
    bool textOnHeap = false;

public:
    uint16_t id = 0;      // counter, channel, flow's start channel
    uint16_t stopID = 0;  // flow's stop channel
    union {
        uint32_t color = 0;            // activity
        uint32_t recurringActivityID;  // recurring activity
        float value;                   // counter sample
    };

private:
    uint32_t textSize = 0;

public:
    Time time;            // sample, activity start, flow start, marker
    Time otherTime;       // activity duration, flow stop
    uint64_t number = 0;  // activity order, flow identifier

private:
    // Names this long or shorter, most of them, stay in the record's line.
    static constexpr size_t kInlineTextBytes = 24;

    static_assert(kInlineTextBytes <= kMaxShortCopyBytes);
    void CopyShortText(std::string_view text) { CopyShortBytes(inlineText, text.data(), text.size()); }

    void GrowHeapText(size_t numBytes) {
        size_t const capacity = std::max<size_t>(numBytes, 64);
        char* const bytes = new char[capacity];
        if (textOnHeap)
            delete[] heapText.bytes;
        heapText = {bytes, capacity};
        textOnHeap = true;
    }

    struct HeapText {
        char* bytes;
        size_t capacity;
    };
    union {
        char inlineText[kInlineTextBytes];
        HeapText heapText;
    };
};
static_assert(sizeof(QueuedRecord) == 64, "a queued record fills one cache line");

using RecordQueue = SingleWriterRing<QueuedRecord, kMaxPendingRecords>;

// What one pass took, in queue order per kind, but the activities: the writer formats those
// straight from their queues' slots, in their channels' order.
struct Batch {
    std::vector<CounterSample> counterSamples;
    std::vector<Flow> flows;
    std::vector<MarkerRecord> markers;

    bool IsEmpty() const { return counterSamples.empty() && flows.empty() && markers.empty(); }
    void Clear() {
        counterSamples.clear();
        flows.clear();
        markers.clear();
    }
    void Add(QueuedRecord const& record) {
        switch (record.kind) {
        case QueuedRecord::Kind::CounterSample:
            counterSamples.push_back({record.id, record.value, record.time});
            break;
        case QueuedRecord::Kind::Activity:
        case QueuedRecord::Kind::RecurringActivity:
            break;
        case QueuedRecord::Kind::Flow: {
            Flow& flow = flows.emplace_back(record.number, record.id, record.time, record.startLevel);
            flow.Stop(record.stopID, record.otherTime, record.stopLevel);
            break;
        }
        case QueuedRecord::Kind::Marker: {
            MarkerRecord& marker = markers.emplace_back();
            std::string_view const text = record.GetText();
            std::memcpy(marker.text, text.data(), text.size());
            marker.text[text.size()] = '\0';
            marker.time = record.time;
            break;
        }
        }
    }
};

// The calling thread's queue in the writer it last queued for. Writers are told apart by a
// number never reused, so a queue of a writer that has gone is never taken for another's.
struct ThreadQueueCache {
    uint64_t writerNumber = 0;
    RecordQueue* queue = nullptr;
    // Set once the thread has let go of its queue at its end. A thread that records after
    // that (one that calls exit() ends the library from its thread-exit path) uses the shared
    // queue: nothing would give a new queue of its own back.
    bool ended = false;
};
constinit thread_local ThreadQueueCache threadQueueCache __attribute__((tls_model("initial-exec")));
std::atomic<uint64_t> lastWriterNumber{0};

// A thread's queue in one writer, which owns it. The thread lets go of it when it ends or
// takes a queue in another writer; the writer gives it back once it has taken what the
// thread queued before that.
struct ThreadQueue {
    RecordQueue records;
    std::atomic<bool> released{false};
};

// The calling thread's latest queue, held weakly: a writer that has gone took its queues
// with it. Apart from the cache above, so the path that queues a record needs no check of
// whether this object is built yet; only taking a queue touches it.
struct ThreadQueueRelease {
    std::weak_ptr<ThreadQueue> queue;

    void Replace(std::weak_ptr<ThreadQueue> next) {
        Release();
        queue = std::move(next);
    }
    void Release() {
        // The thread's last record was queued before this: the writer that sees the flag
        // takes it in the same pass.
        if (std::shared_ptr<ThreadQueue> const held = queue.lock())
            held->released.store(true, std::memory_order_release);
        queue.reset();
    }
    ~ThreadQueueRelease() {
        Release();
        threadQueueCache = {0, nullptr, true};
    }
};
thread_local ThreadQueueRelease threadQueueRelease;

// Opens the file anew for writing, close-on-exec, so a program that the instrumented one
// starts can't hold it. A symbolic link at the path is followed only when it is the caller's
// own: another user may have planted it where a program of root's writes its trace, as the
// system refuses to follow such links in shared sticky folders. Nor is a file that another
// user made there beforehand written, open to all as it may be: that user would read the
// trace. It is looked at before anything in it is discarded. Devices are the system's (a
// trace may go to '/dev/null'). Null, with a log line, when the file can't be opened.
std::FILE* OpenTraceFile(std::string const& path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
    constexpr mode_t kMode = 0666;  // less the process's mask, as any file it creates
    int fd = open(path.c_str(), kFlags | O_NOFOLLOW, kMode);
    if (fd < 0 && errno == ELOOP) {
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != geteuid()) {
            LogHook::Print(LogSeverity::Error, "Failed starting GoogleTrace output, '", path.c_str(),
                           "' is a symbolic link of another user.");
            return nullptr;
        }
        fd = open(path.c_str(), kFlags, kMode);
    }
    auto const fail = [fd] {
        if (fd >= 0)
            close(fd);
        LogHook::Print(LogSeverity::Error, "Failed starting GoogleTrace output, file could not be opened.");
        return nullptr;
    };
    struct stat opened {};
    if (fd < 0 || fstat(fd, &opened) != 0)
        return fail();
    if (opened.st_uid != geteuid() && !S_ISCHR(opened.st_mode)) {
        close(fd);
        LogHook::Print(LogSeverity::Error, "Failed starting GoogleTrace output, '", path.c_str(),
                       "' is a file of another user.");
        return nullptr;
    }
    if (S_ISREG(opened.st_mode) && ftruncate(fd, 0) != 0)
        return fail();
    std::FILE* const file = fdopen(fd, "wb");
    if (file == nullptr)
        return fail();
    // Unbuffered: the writer hands over whole records, many at a time, and knows after each
    // write how much of the file holds whole records.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Names are written up to their first zero byte.
std::string_view UpToZero(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// The named colour a trace viewer knows for the program's colour, by its three low bytes.
std::string_view GetColorName(uint32_t color) {
    uint32_t const red = color & 0xFF;
    uint32_t const green = (color >> 8) & 0xFF;
    uint32_t const blue = (color >> 16) & 0xFF;
    if (blue == 0 && red >= 201 && green >= 201)
        return "yellow";
    if (red >= 151 && green == 0 && blue == 0)
        return "terrible";
    if (red == 0 && blue == 0 && green >= 101)
        return "good";
    return {};
}

// Bytes that a JSON string can't hold as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> needs{};
    for (size_t c = 0; c < 0x20; ++c)
        needs[c] = true;
    needs['"'] = true;
    needs['\\'] = true;
    return needs;
}();
// The longest escape of one byte: \u00XX.
constexpr size_t kMaxEscapedBytes = 6;

// Writes the escape of one byte that needs one at `at`; returns the end.
char* PutEscape(char* at, char c) {
    auto const put = [&](std::string_view escape) { return std::copy(escape.begin(), escape.end(), at); };
    switch (c) {
    case '\t': return put("\\t");
    case '\n': return put("\\n");
    case '\r': return put("\\r");
    case '"': return put("\\\"");
    case '\\': return put("\\\\");
    default: {
        constexpr char kHexDigits[] = "0123456789abcdef";
        at = put("\\u00");
        *at++ = kHexDigits[(c >> 4) & 0xF];
        *at++ = kHexDigits[c & 0xF];
        return at;
    }
    }
}

// Whether any of the eight bytes needs an escape (a zero byte among them). Each test
// leaves some top bit set if and only if some byte matches: a borrow only starts at a byte
// that does.
bool HasByteNeedingEscape(uint64_t eight) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kTops = 0x8080808080808080;
    auto const hasZero = [](uint64_t bytes) { return (bytes - kOnes) & ~bytes & kTops; };
    uint64_t const control = (eight - kOnes * 0x20) & ~eight & kTops;
    return (control | hasZero(eight ^ (kOnes * '"')) | hasZero(eight ^ (kOnes * '\\'))) != 0;
}

// Writes the bytes up to the first zero byte, escaped, at `at`, which has room for
// kMaxEscapedBytes for each of them; returns the end.
char* PutEscapedUpToZero(char* at, std::string_view bytes) {
    char const* from = bytes.data();
    char const* const end = from + bytes.size();
    // Most names need no escape: eight bytes at a time while none does.
    for (uint64_t eight; end - from >= 8; from += 8, at += 8) {
        std::memcpy(&eight, from, 8);
        if (HasByteNeedingEscape(eight))
            break;
        std::memcpy(at, &eight, 8);
    }
    for (; from != end; ++from) {
        char const c = *from;
        if (!kNeedsEscape[static_cast<unsigned char>(c)]) [[likely]] {
            *at++ = c;
            continue;
        }
        if (c == '\0')
            break;
        at = PutEscape(at, c);
    }
    return at;
}

// Two decimal digits for each value below 100.
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// The number of decimal digits of the value.
unsigned CountDecimalDigits(uint64_t value) {
    static constexpr uint64_t kPowersOfTen[] = {1,
                                                10,
                                                100,
                                                1'000,
                                                10'000,
                                                100'000,
                                                1'000'000,
                                                10'000'000,
                                                100'000'000,
                                                1'000'000'000,
                                                10'000'000'000,
                                                100'000'000'000,
                                                1'000'000'000'000,
                                                10'000'000'000'000,
                                                100'000'000'000'000,
                                                1'000'000'000'000'000,
                                                10'000'000'000'000'000,
                                                100'000'000'000'000'000,
                                                1'000'000'000'000'000'000,
                                                10'000'000'000'000'000'000u};
    if (value < 10)
        return 1;
    // The bit width times log10(2) is the digit count or one less: one look settles it.
    unsigned const estimate = static_cast<unsigned>(std::bit_width(value)) * 1233 >> 12;
    return estimate + (value >= kPowersOfTen[estimate] ? 1 : 0);
}

// Writes the value in decimal at `at`, as std::to_chars does, two digits at a time; returns
// the end.
char* PutDecimal(char* at, uint64_t value) {
    char* const end = at + CountDecimalDigits(value);
    char* digits = end;
    while (value >= 100) {
        digits -= 2;
        std::memcpy(digits, &kDigitPairs[value % 100 * 2], 2);
        value /= 100;
    }
    if (value >= 10) {
        digits -= 2;
        std::memcpy(digits, &kDigitPairs[value * 2], 2);
    } else {
        *--digits = static_cast<char>('0' + value);
    }
    return end;
}
char* PutDecimal(char* at, int64_t value) {
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *at++ = '-';
        magnitude = 0 - magnitude;
    }
    return PutDecimal(at, magnitude);
}

// Text written in place: a record reserves room for its longest form, writes itself there
// and keeps what it used, with no call per piece.
class TextBuffer {
public:
    // The place to write at most numBytes more bytes.
    char* Reserve(size_t numBytes) {
        if (capacity - size < numBytes) [[unlikely]]
            Grow(numBytes);
        return bytes.get() + size;
    }
    // Keeps what was written since Reserve, up to end.
    void Commit(char const* end) { size = static_cast<size_t>(end - bytes.get()); }
    std::string_view GetView() const { return {bytes.get(), size}; }
    bool IsEmpty() const { return size == 0; }
    void Clear() { size = 0; }

private:
    void Grow(size_t numBytes) {
        size_t const needed = size + numBytes;
        size_t const grown = std::max({needed, capacity * 2, size_t{64} * 1024});
        LargeArray<char> larger(grown);
        if (size > 0)
            std::memcpy(larger.get(), bytes.get(), size);
        bytes = std::move(larger);
        capacity = grown;
    }

    LargeArray<char> bytes;
    size_t size = 0;
    size_t capacity = 0;
};

// One trace file's text: records with their separators, members with their keys.
class RecordWriter {
public:
    LargeString& GetText() { return text; }
    // For records written elsewhere that follow this writer's, each with its separator: true
    // when they are the file's first, whose separator is left out. Later records follow them.
    bool TakeFirstRecord() { return std::exchange(firstRecord, false); }

    void BeginRecord() {
        if (!firstRecord)
            text += ',';
        firstRecord = false;
        text += "\t\t{";
        firstMember = true;
    }
    void EndRecord() { text += "}\n"; }

    // The hot records' members come in a fixed order: their keys and fixed values are
    // appended as one run of text, with the same bytes the member calls would give.
    void Raw(std::string_view run) { text.append(run); }
    template <typename Integer>
    void Number(Integer value) {
        char digits[24];
        auto const result = std::to_chars(std::begin(digits), std::end(digits), value);
        text.append(digits, static_cast<size_t>(result.ptr - digits));
    }
    void Escaped(std::string_view value) { WriteEscaped(text, value); }

    void Member(char const* key, char const* value) {
        Key(key);
        text += '"';
        text += value;
        text += '"';
    }
    void StringMember(char const* key, std::string_view value) {
        Key(key);
        text += '"';
        WriteEscaped(text, value);
        text += '"';
    }
    template <typename Integer>
    void NumberMember(char const* key, Integer value) {
        Key(key);
        Number(value);
    }
    // As a stream writes a float by default: six significant digits, shortest form.
    void FloatMember(char const* key, float value) {
        Key(key);
        char digits[32];
        auto const result = std::to_chars(std::begin(digits), std::end(digits), static_cast<double>(value),
                                          std::chars_format::general, 6);
        text.append(digits, static_cast<size_t>(result.ptr - digits));
    }
    void TimeMember(char const* key, Time time) { NumberMember(key, time.GetMicros()); }
    // A nested object holds members written the same way.
    void BeginObject(char const* key) {
        Key(key);
        text += '{';
        firstMember = true;
    }
    void EndObject() { text += '}'; }

private:
    void Key(char const* key) {
        if (!firstMember)
            text += ", ";
        firstMember = false;
        text += '"';
        text += key;
        text += "\":";
    }

    // Grows with the records of a pass: in pages of its own once large, as the other buffers
    // of the writer.
    LargeString text;
    bool firstRecord = true;
    bool firstMember = true;
};

}  // namespace

void WriteEscaped(LargeString& out, std::string_view bytes) {
    // Most names need no escape: append the runs between escapes whole.
    auto const needsEscape = [](char c) { return kNeedsEscape[static_cast<unsigned char>(c)]; };
    for (auto run = bytes.begin(); run != bytes.end();) {
        auto const special = std::find_if(run, bytes.end(), needsEscape);
        out.append(run, special);
        if (special == bytes.end())
            return;
        char escape[kMaxEscapedBytes];
        out.append(escape, PutEscape(escape, *special));
        run = special + 1;
    }
}

// The writer. Each program thread queues its records in a queue of its own, without a lock
// and without waking the writer; the writer thread takes what every queue holds every few
// milliseconds, or sooner when a queue fills, and writes it. Destroying it writes what is
// queued and completes the file.
class ProfilerOutputGoogleTrace::IOThread final : public InstanceVisitor {
public:
    // Empty, with a log line, when the file can't be opened or the thread can't start.
    static std::unique_ptr<IOThread> Create(Instance& instance, std::string const& path);
    ~IOThread();

    void WriteCounterValueChange(uint16_t counterID, float value, Time time);
    // Called under the channel's lock, which keeps the channel's order for the writer, and
    // only for activities at least kMinWrittenDuration long.
    void WriteActivity(ActivityChannel const& channel, Activity const& activity);
    void WriteFlow(Flow const& flow);
    void WriteMarker(char const* text, Time time);
    void CounterAdded(Counter const& counter);
    void ActivityChannelAdded(ActivityChannel const& channel);

    void Visit(Time time, Counter const& counter) override;
    void Visit(Time time, ActivityChannel const& channel) override;
    void Visit(Time, ActivityChannel const&, Activity const&) override {}

    void ForgetInForkedChild();
    // At the program's end: the file is to be complete by `deadline`. From a little before it
    // the writer takes no record into the file, and a call that finds no room waits no longer;
    // those records are counted in a log line.
    void CompleteBy(std::chrono::steady_clock::time_point deadline);
    // Completes the file by `deadline` while calls may still be in progress, leaving this
    // object alive for them; what they queue from now on is not written. False, with a log
    // line, when the writer did not finish its last pass in time (it is blocked): the file is
    // left as it is, and this object must never be destroyed.
    bool CompleteAtExit(std::chrono::steady_clock::time_point deadline);
    size_t CountThreadQueues() const { return numThreadQueues.load(std::memory_order_acquire); }

private:
    // Where the writer stands in one channel's order, and the records that came ahead of
    // their turn from another thread's queue.
    struct ChannelOrder {
        static constexpr uint64_t kUnknown = UINT64_MAX;
        // The order of the channel's next record; kUnknown for a channel the writer was
        // never told of.
        uint64_t next = kUnknown;
        // Only channels that several threads use ever have any.
        std::unique_ptr<std::map<uint64_t, ActivityRecord>> early;
    };

    IOThread(std::FILE* traceFile, std::string const& tracePath)
        : number(lastWriterNumber.fetch_add(1) + 1), file(traceFile), path(tracePath) {}

    // Inlined into each event's function: a record costs no calls on the way to its slot.
    template <typename Fill>
    [[gnu::always_inline]] void Queue(Fill&& fill);
    template <typename Fill>
    [[gnu::always_inline]] void Push(RecordQueue& queue, Fill&& fill);
    RecordQueue* GetThreadQueue();
    RecordQueue* AddThreadQueue();
    // Null when the end's time to complete the file has come first.
    QueuedRecord* WaitForRoom(RecordQueue& queue);
    bool IsPastGiveUp() const { return GetSteadyNanos() >= giveUpAt.load(std::memory_order_relaxed); }
    // Whether the writer, having written its last piece that long ago, still gets on: it wrote
    // one lately, or it runs or waits for a processor.
    bool IsGettingOn(std::chrono::steady_clock::duration sinceLastPiece) const;
    // Writer thread: whether the record taken comes too late to be written (counted if so).
    bool TakenTooLate();
    void WakeWriter();
    void Run();
    // The last pass also takes the records still waiting for their turn.
    void TakeQueued(Batch& batch, bool lastPass);
    // Frees the queues found released, whose records have all been taken.
    void GiveBackReleasedQueues();
    // Under the channels lock: formats the activity if it is its channel's next, with those
    // that were waiting for it, else keeps it until its turn.
    void TakeActivity(QueuedRecord const& record);
    void FormatActivity(uint16_t channelID, uint32_t recurringActivityID, std::string_view name, uint32_t color,
                        Time start, Time duration);
    void FormatActivity(ActivityRecord const& activity) {
        FormatActivity(activity.channelID, activity.recurringActivityID, activity.name.GetView(), activity.color,
                       activity.start, activity.duration);
    }
    void WriteBatch(Batch const& batch);
    // "s" for the start of a flow, "f" for its end.
    void WriteFlowEnd(char const* phase, uint64_t flowID, uint16_t channelID, Time time);
    template <typename WriteArgs>
    void WriteChannelRecord(char const* name, uint16_t channelID, WriteArgs&& writeArgs);
    // Writes the records' text to the file, and empties it.
    void WriteText();
    // Text made of whole records; after a failed write none is written any more, and at the
    // program's end none once its time to complete the file has come.
    void WriteBytes(std::string_view text);
    void WritePiece(std::string_view text);
    // Takes what a failed write left of a record off the file's end.
    void EndAtLastWholeRecord();
    void Complete();

    // Read by every event of the program's threads, and written by none: a cache line of
    // their own, which the writer's writes never take from the program's cores.
    alignas(64) uint64_t const number;
    // Set by the replay before any event can arrive.
    Time traceStart;
    std::FILE* file;
    std::string path;
    // Written by the writer thread only (and by the destructor after it ended).
    alignas(64) RecordWriter records;
    // The activities of the pass, formatted as they are taken; they follow its counter samples.
    TextBuffer activityText;
    // The file's length up to its last whole record: written fully, one text after another.
    uint64_t wholeBytes = 0;
    // After a failed write nothing but the footer is written; the records are counted.
    bool writeFailed = false;
    size_t numLostRecords = 0;
    // Set when the cut record couldn't be taken off the file's end.
    bool cutRecordKept = false;
    // Writer thread: records taken once the end's time had come, which are not written, and
    // those taken since the clock was last looked at.
    size_t numTakenLate = 0;
    size_t numTakenSinceClockLook = 0;
    bool nonFiniteSkipped = false;
    alignas(64) std::thread thread;
    std::atomic<bool> running{true};
    // Set at the program's end: from then on (steady clock, ns) no record is written, and a
    // call waits for room no longer.
    std::atomic<int64_t> giveUpAt{INT64_MAX};
    // Records dropped by calls that found no room after that.
    std::atomic<size_t> numDroppedLate{0};
    // Set by the writer thread once its last pass is done.
    std::atomic<bool> finished{false};
    // The writer thread's system identifier, once it runs, and the pieces it has written.
    std::atomic<pid_t> writerThreadID{0};
    std::atomic<uint64_t> numPiecesWritten{0};

    // The threads' queues: added under the lock, published through the count; given back
    // by the writer thread, under the lock too.
    std::mutex queuesLock;
    std::vector<std::shared_ptr<ThreadQueue>> ownedQueues;
    std::array<std::atomic<ThreadQueue*>, kMaxThreadQueues> threadQueues{};
    std::atomic<size_t> numThreadQueues{0};
    // Writer thread only: the queues that a pass found released before taking their records.
    std::vector<ThreadQueue*> releasedQueues;
    // For the threads beyond kMaxThreadQueues, which push one at a time under the lock; the
    // writer takes from it without the lock.
    std::mutex sharedQueueLock;
    RecordQueue sharedQueue;

    // A thread whose queue fills asks the writer to come early, and waits for room.
    std::mutex wakeLock;
    std::condition_variable wakeCondition;
    bool wakeRequested = false;
    std::condition_variable roomCondition;
    unsigned numWaitingForRoom = 0;

    std::mutex counterNamesLock;
    std::unordered_map<uint16_t, String> counterNames;

    // Channel names, and each channel's order, registered by the threads that add channels.
    TimedMutex channelsLock;
    LargeVector<std::pair<uint16_t, String>> channelNames;
    // By channel identifier: one look per record, without hashing.
    LargeVector<ChannelOrder> channelOrders;
};

std::unique_ptr<ProfilerOutputGoogleTrace::IOThread> ProfilerOutputGoogleTrace::IOThread::Create(
    Instance& instance, std::string const& path) {
    std::FILE* file = OpenTraceFile(path);
    if (file == nullptr)
        return nullptr;
    std::unique_ptr<IOThread> writer(new IOThread(file, path));
    writer->records.GetText() = kHeader;
    writer->counterNames.max_load_factor(1.0f);
    try {
        writer->thread = std::thread([raw = writer.get()] { raw->Run(); });
    } catch (std::system_error const&) {
        LogHook::Print(LogSeverity::Error, "Failed starting GoogleTrace output, the writer thread could not start.");
        std::fclose(file);
        writer->file = nullptr;
        return nullptr;
    }
    // The instance turns the replay down while an event is being passed on; that event ends
    // without waiting for this thread, so retrying soon succeeds.
    while (!instance.TryAccept(*writer))
        std::this_thread::yield();
    return writer;
}

ProfilerOutputGoogleTrace::IOThread::~IOThread() {
    if (file == nullptr)
        return;
    {
        std::lock_guard guard(wakeLock);
        running = false;
    }
    wakeCondition.notify_one();
    thread.join();
    Complete();
}

void ProfilerOutputGoogleTrace::IOThread::CompleteBy(std::chrono::steady_clock::time_point deadline) {
    int64_t const at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           (deadline - kCompletionMargin).time_since_epoch()).count();
    giveUpAt.store(std::min(at, giveUpAt.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    // A call waiting for room looks again.
    std::lock_guard guard(wakeLock);
    roomCondition.notify_all();
}

bool ProfilerOutputGoogleTrace::IOThread::IsGettingOn(std::chrono::steady_clock::duration sinceLastPiece) const {
    return sinceLastPiece < kWriterStallLimit || IsRunnable(writerThreadID.load(std::memory_order_relaxed));
}

bool ProfilerOutputGoogleTrace::IOThread::CompleteAtExit(std::chrono::steady_clock::time_point deadline) {
    // The writer thread itself may be the one that exits: it can't wait for itself.
    if (file == nullptr || thread.get_id() == std::this_thread::get_id())
        return false;
    CompleteBy(deadline);
    {
        std::lock_guard guard(wakeLock);
        running = false;
    }
    wakeCondition.notify_one();
    // A thread that never comes back may hold what the writer's last pass needs (it may have
    // exited from a signal handler that interrupted it in the middle of a wait), or the
    // writer may be held in a write that the system doesn't complete. One that only waits
    // for a processor, or writes slowly, gets there.
    uint64_t piecesSeen = numPiecesWritten.load(std::memory_order_relaxed);
    auto lastPieceSeenAt = std::chrono::steady_clock::now();
    while (!finished.load(std::memory_order_acquire)) {
        auto const now = std::chrono::steady_clock::now();
        if (uint64_t const pieces = numPiecesWritten.load(std::memory_order_relaxed); pieces != piecesSeen) {
            piecesSeen = pieces;
            lastPieceSeenAt = now;
        }
        if (now >= deadline && (now >= deadline + kSlowWriterGrace || !IsGettingOn(now - lastPieceSeenAt))) {
            thread.detach();
            LogHook::Print(LogSeverity::Error, "GoogleTrace output '", path.c_str(),
                           "' could not be completed at exit, its writer is blocked.");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.join();
    // What calls in progress queued after the writer's last pass.
    size_t lost = sharedQueue.Drain([](QueuedRecord const&) {});
    size_t const count = numThreadQueues.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i)
        lost += threadQueues[i].load(std::memory_order_relaxed)->records.Drain([](QueuedRecord const&) {});
    numDroppedLate.fetch_add(lost, std::memory_order_relaxed);
    Complete();
    return true;
}

void ProfilerOutputGoogleTrace::IOThread::ForgetInForkedChild() {
    if (file == nullptr)
        return;
    // The stream's buffer holds text the parent writes too: closing must not write it again.
    __fpurge(file);
    std::fclose(file);
    file = nullptr;
}

RecordQueue* ProfilerOutputGoogleTrace::IOThread::GetThreadQueue() {
    ThreadQueueCache& cache = threadQueueCache;
    if (cache.writerNumber == number) [[likely]]
        return cache.queue;
    return AddThreadQueue();
}

RecordQueue* ProfilerOutputGoogleTrace::IOThread::AddThreadQueue() {
    if (threadQueueCache.ended)
        return nullptr;
    std::lock_guard guard(queuesLock);
    size_t const count = numThreadQueues.load(std::memory_order_relaxed);
    if (count == kMaxThreadQueues)
        return nullptr;
    // Not make_shared: the thread's weak reference would keep the whole queue, its records
    // and their texts, allocated for as long as the thread lives, after the writer gave it
    // back or was itself destroyed.
    std::shared_ptr<ThreadQueue> const& queue = ownedQueues.emplace_back(new ThreadQueue);
    threadQueues[count].store(queue.get(), std::memory_order_relaxed);
    numThreadQueues.store(count + 1, std::memory_order_release);
    threadQueueCache = {number, &queue->records};
    // A queue the thread had in another writer is not used again: it goes back there.
    threadQueueRelease.Replace(queue);
    return &queue->records;
}

template <typename Fill>
[[gnu::always_inline]] inline void ProfilerOutputGoogleTrace::IOThread::Queue(Fill&& fill) {
    if (RecordQueue* queue = GetThreadQueue()) [[likely]] {
        Push(*queue, fill);
        return;
    }
    std::lock_guard guard(sharedQueueLock);
    Push(sharedQueue, fill);
}

template <typename Fill>
[[gnu::always_inline]] inline void ProfilerOutputGoogleTrace::IOThread::Push(RecordQueue& queue, Fill&& fill) {
    QueuedRecord* slot = queue.TryBeginPush();
    if (slot == nullptr) [[unlikely]] {
        slot = WaitForRoom(queue);
        if (slot == nullptr) {
            numDroppedLate.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    fill(*slot);
    queue.EndPush();
    if (queue.CountPushedSinceLastLook() == kWakeWriterAt && queue.CountPending() >= kWakeWriterAt) [[unlikely]]
        WakeWriter();
}

QueuedRecord* ProfilerOutputGoogleTrace::IOThread::WaitForRoom(RecordQueue& queue) {
    // The disk can't keep up: wait for the writer, however long it takes, but at the program's
    // end. The writer wakes the waiting threads after each pass; the time-out covers a wake-up
    // lost to a race.
    WakeWriter();
    QueuedRecord* slot;
    while ((slot = queue.TryBeginPush()) == nullptr) {
        if (IsPastGiveUp())
            return nullptr;
        std::unique_lock guard(wakeLock);
        ++numWaitingForRoom;
        roomCondition.wait_for(guard, kDrainInterval);
        --numWaitingForRoom;
    }
    return slot;
}

void ProfilerOutputGoogleTrace::IOThread::WakeWriter() {
    {
        std::lock_guard guard(wakeLock);
        wakeRequested = true;
    }
    wakeCondition.notify_one();
}

void ProfilerOutputGoogleTrace::IOThread::WriteCounterValueChange(uint16_t counterID, float value, Time time) {
    Queue([&](QueuedRecord& record) {
        record.kind = QueuedRecord::Kind::CounterSample;
        record.id = counterID;
        record.value = value;
        record.time = time;
    });
}

void ProfilerOutputGoogleTrace::IOThread::WriteActivity(ActivityChannel const& channel, Activity const& activity) {
    Time const duration = activity.GetDuration();
    // Activities open when the output started begin, in the file, with the trace.
    Time const writtenStart = std::max(activity.GetStartTime(), traceStart);
    uint64_t const order = channel.TakeTraceOrderLocked();
    Queue([&](QueuedRecord& record) {
        if (activity.IsRecurring()) {
            record.kind = QueuedRecord::Kind::RecurringActivity;
            record.recurringActivityID = activity.GetRecurringActivityID();
        } else {
            record.kind = QueuedRecord::Kind::Activity;
            record.color = activity.GetColor();
            record.SetText(activity.GetName().GetView());
        }
        record.id = channel.GetID();
        record.time = writtenStart;
        record.otherTime = duration;
        record.number = order;
    });
}

void ProfilerOutputGoogleTrace::IOThread::WriteFlow(Flow const& flow) {
    Queue([&](QueuedRecord& record) {
        record.kind = QueuedRecord::Kind::Flow;
        record.number = flow.GetID();
        record.id = flow.GetStartChannelID();
        record.time = flow.GetStartTime();
        record.startLevel = flow.GetStartStackLevel();
        record.stopID = flow.GetStopChannelID();
        record.otherTime = flow.GetStopTime();
        record.stopLevel = flow.GetStopStackLevel();
    });
}

void ProfilerOutputGoogleTrace::IOThread::WriteMarker(char const* text, Time time) {
    std::string_view const kept = LimitUTF8(std::string_view(text, ::strnlen(text, kMaxMarkerBytes + 1)), kMaxMarkerBytes);
    Queue([&](QueuedRecord& record) {
        record.kind = QueuedRecord::Kind::Marker;
        record.SetText(kept);
        record.time = time;
    });
}

void ProfilerOutputGoogleTrace::IOThread::CounterAdded(Counter const& counter) {
    std::lock_guard guard(counterNamesLock);
    counterNames[counter.GetID()] = counter.GetName();
}

void ProfilerOutputGoogleTrace::IOThread::ActivityChannelAdded(ActivityChannel const& channel) {
    uint64_t order;
    {
        std::lock_guard channelGuard(channel.GetLock());
        order = channel.GetTraceOrderLocked();
    }
    std::lock_guard guard(channelsLock);
    channelNames.emplace_back(channel.GetID(), channel.GetName());
    if (channel.GetID() >= channelOrders.size())
        channelOrders.resize(channel.GetID() + size_t{1});
    channelOrders[channel.GetID()] = ChannelOrder{order, {}};
}

void ProfilerOutputGoogleTrace::IOThread::Visit(Time time, Counter const& counter) {
    traceStart = time;
    CounterAdded(counter);
    // The writer needs none of the instance's locks that the replay holds: waiting for room
    // is safe here.
    WriteCounterValueChange(counter.GetID(), counter.GetValue(), time);
}

void ProfilerOutputGoogleTrace::IOThread::Visit(Time time, ActivityChannel const& channel) {
    traceStart = time;
    ActivityChannelAdded(channel);
}

void ProfilerOutputGoogleTrace::IOThread::Run() {
    SetCurrentThreadName("DOrido IOThread");
    writerThreadID.store(gettid(), std::memory_order_relaxed);
    Batch batch;
    auto interval = std::chrono::milliseconds(kDrainInterval);
    for (;;) {
        // Looked at before taking: everything queued before the stop is taken in this pass.
        bool const stopping = !running.load(std::memory_order_acquire);
        TakeQueued(batch, stopping);
        {
            std::lock_guard guard(wakeLock);
            if (numWaitingForRoom > 0)
                roomCondition.notify_all();
        }
        bool const took = !batch.IsEmpty() || !activityText.IsEmpty();
        if (took)
            WriteBatch(batch);
        batch.Clear();
        if (stopping)
            break;
        interval = took ? kDrainInterval : std::min<std::chrono::milliseconds>(interval * 2, kIdleDrainInterval);
        std::unique_lock guard(wakeLock);
        wakeCondition.wait_for(guard, interval, [&] { return wakeRequested || !running; });
        wakeRequested = false;
    }
    finished.store(true, std::memory_order_release);
}

bool ProfilerOutputGoogleTrace::IOThread::TakenTooLate() {
    if (numTakenLate == 0 && ++numTakenSinceClockLook < kRecordsBetweenClockLooks)
        return false;
    numTakenSinceClockLook = 0;
    if (numTakenLate == 0 && !IsPastGiveUp())
        return false;
    ++numTakenLate;
    return true;
}

void ProfilerOutputGoogleTrace::IOThread::TakeQueued(Batch& batch, bool lastPass) {
    // Looked at once a pass, and every so many records within one.
    numTakenSinceClockLook = kRecordsBetweenClockLooks;
    auto const take = [&](QueuedRecord const& record) {
        if (TakenTooLate()) [[unlikely]]
            return;
        if (record.kind == QueuedRecord::Kind::Activity || record.kind == QueuedRecord::Kind::RecurringActivity)
            TakeActivity(record);
        else
            batch.Add(record);
    };
    std::unique_lock channelsGuard(channelsLock);
    // Without the lock of the threads that share the queue: they take turns as its one
    // writer, and one of them may hold that lock while it waits for this pass to make room.
    sharedQueue.Drain(take);
    size_t const count = numThreadQueues.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        ThreadQueue* queue = threadQueues[i].load(std::memory_order_relaxed);
        // Looked at before taking: a queue released after this may still get a record.
        if (queue->released.load(std::memory_order_acquire))
            releasedQueues.push_back(queue);
        queue->records.Drain(take);
    }
    if (lastPass) {
        // Every record has been taken: nothing fills the gaps any more.
        for (ChannelOrder& channel : channelOrders) {
            if (channel.early == nullptr)
                continue;
            for (auto const& [order, activity] : *channel.early) {
                if (!TakenTooLate())
                    FormatActivity(activity);
            }
            channel.early->clear();
        }
    }
    channelsGuard.unlock();
    if (!releasedQueues.empty())
        GiveBackReleasedQueues();
}

void ProfilerOutputGoogleTrace::IOThread::GiveBackReleasedQueues() {
    // Only this thread reads the list without the lock, and only this thread removes from
    // it: the threads that add a queue append it under the lock.
    std::lock_guard guard(queuesLock);
    size_t const count = numThreadQueues.load(std::memory_order_relaxed);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        ThreadQueue* queue = threadQueues[i].load(std::memory_order_relaxed);
        if (std::ranges::find(releasedQueues, queue) == releasedQueues.end())
            threadQueues[kept++].store(queue, std::memory_order_relaxed);
    }
    numThreadQueues.store(kept, std::memory_order_release);
    std::erase_if(ownedQueues, [&](auto const& queue) {
        return std::ranges::find(releasedQueues, queue.get()) != releasedQueues.end();
    });
    releasedQueues.clear();
}

void ProfilerOutputGoogleTrace::IOThread::TakeActivity(QueuedRecord const& record) {
    bool const recurring = record.kind == QueuedRecord::Kind::RecurringActivity;
    uint32_t const recurringActivityID = recurring ? record.recurringActivityID : kInvalidRecurringActivityID;
    uint32_t const color = recurring ? 0 : record.color;
    std::string_view const name = recurring ? std::string_view() : record.GetText();
    // A channel whose activities all stop on one thread comes in order. One that several
    // threads use can have a later record taken from one queue before an earlier one from
    // another: the later one waits for its turn, in this pass or a later one.
    ChannelOrder* const channel = record.id < channelOrders.size() ? &channelOrders[record.id] : nullptr;
    bool const known = channel != nullptr && channel->next != ChannelOrder::kUnknown && record.number >= channel->next;
    if (known && record.number > channel->next) {
        if (channel->early == nullptr)
            channel->early = std::make_unique<std::map<uint64_t, ActivityRecord>>();
        channel->early->emplace(record.number, ActivityRecord{record.id, recurringActivityID, String(name), color,
                                                              record.time, record.otherTime, record.number});
        return;
    }
    // Its turn, or an order the writer never knew.
    FormatActivity(record.id, recurringActivityID, name, color, record.time, record.otherTime);
    if (!known)
        return;
    ++channel->next;
    if (channel->early == nullptr) [[likely]]
        return;
    std::map<uint64_t, ActivityRecord>& early = *channel->early;
    for (auto waiting = early.begin(); waiting != early.end() && waiting->first == channel->next;
         waiting = early.erase(waiting)) {
        FormatActivity(waiting->second);
        ++channel->next;
    }
}

void ProfilerOutputGoogleTrace::IOThread::FormatActivity(uint16_t channelID, uint32_t recurringActivityID,
                                                         std::string_view name, uint32_t color, Time start,
                                                         Time duration) {
    std::optional<RecurringActivityTable::Entry> entry;
    if (recurringActivityID != kInvalidRecurringActivityID) {
        // A recurring identifier that is not in the table is not written.
        entry = RecurringActivityTable::Instance().FindEntry(recurringActivityID);
        if (!entry)
            return;
        name = entry->name.GetView();
        color = entry->color;
    }
    // The record is written in place, in room for its longest form: the text around the
    // name takes under 150 bytes, and each byte of the name at most an escape's.
    constexpr size_t kMaxBytesAroundName = 192;
    char* at = activityText.Reserve(kMaxBytesAroundName + name.size() * kMaxEscapedBytes);
    auto const put = [&](std::string_view piece) { at = std::copy(piece.begin(), piece.end(), at); };
    // Every record here follows another: it begins with its separator.
    put(",\t\t{\"cat\":\"Info\", \"ph\":\"X\", \"pid\":1, \"tid\":");
    at = PutDecimal(at, uint64_t{channelID});
    put(", \"ts\":");
    at = PutDecimal(at, start.GetMicros());
    put(", \"dur\":");
    at = PutDecimal(at, duration.GetMicros());
    put(", \"name\":\"");
    at = PutEscapedUpToZero(at, name);
    put("\"");
    if (std::string_view const colorName = GetColorName(color); !colorName.empty()) {
        put(", \"cname\":\"");
        put(colorName);
        put("\"");
    }
    put("}\n");
    activityText.Commit(at);
}

void ProfilerOutputGoogleTrace::IOThread::WriteBatch(Batch const& batch) {
    {
        std::lock_guard guard(counterNamesLock);
        for (CounterSample const& sample : batch.counterSamples) {
            if (!std::isfinite(sample.value)) {
                // JSON has no text for these; the sample is left out.
                if (!nonFiniteSkipped)
                    LogHook::Print(LogSeverity::Warning,
                                   "Skipped counter values that are not finite numbers in GoogleTrace output.");
                nonFiniteSkipped = true;
                continue;
            }
            records.BeginRecord();
            records.Raw("\"ph\":\"C\", \"pid\":1, \"name\":\"");
            records.Escaped(UpToZero(counterNames[sample.counterID]));
            records.Raw("\", \"id\":");
            records.Number(sample.counterID);
            records.Raw(", \"ts\":");
            records.Number(sample.time.GetMicros());
            records.Raw(", \"args\":{");
            records.FloatMember("value", sample.value);
            records.EndObject();
            records.EndRecord();
        }
    }
    // The counter samples come first, then the activities taken with them, written in place.
    WriteText();
    if (!activityText.IsEmpty()) {
        std::string_view activities = activityText.GetView();
        if (records.TakeFirstRecord())
            activities.remove_prefix(1);
        WriteBytes(activities);
        activityText.Clear();
    }
    for (Flow const& flow : batch.flows) {
        WriteFlowEnd("s", flow.GetID(), flow.GetStartChannelID(), flow.GetStartTime());
        WriteFlowEnd("f", flow.GetID(), flow.GetStopChannelID(), flow.GetStopTime());
    }
    for (MarkerRecord const& marker : batch.markers) {
        records.BeginRecord();
        records.Member("ph", "i");
        records.NumberMember("pid", 1);
        records.Member("s", "p");
        records.StringMember("name", marker.text);
        records.TimeMember("ts", marker.time);
        records.EndRecord();
    }
    WriteText();
}

void ProfilerOutputGoogleTrace::IOThread::WriteFlowEnd(char const* phase, uint64_t flowID, uint16_t channelID,
                                                        Time time) {
    records.BeginRecord();
    records.Member("ph", phase);
    if (phase[0] == 'f')
        records.Member("bp", "e");  // binds to the enclosing activity
    records.NumberMember("pid", 1);
    records.Member("cat", "Flows");
    records.Member("name", "Flow");
    records.NumberMember("id", flowID);
    records.NumberMember("tid", channelID);
    records.TimeMember("ts", time);
    records.EndRecord();
}

template <typename WriteArgs>
void ProfilerOutputGoogleTrace::IOThread::WriteChannelRecord(char const* name, uint16_t channelID,
                                                              WriteArgs&& writeArgs) {
    records.BeginRecord();
    records.Member("ph", "M");
    records.NumberMember("pid", 1);
    records.Member("name", name);
    records.NumberMember("tid", channelID);
    records.BeginObject("args");
    writeArgs();
    records.EndObject();
    records.EndRecord();
}

void ProfilerOutputGoogleTrace::IOThread::WriteText() {
    WriteBytes(records.GetText());
    records.GetText().clear();
}

void ProfilerOutputGoogleTrace::IOThread::WriteBytes(std::string_view text) {
    // Every text written here ends with a whole record, each record a line of its own. It goes
    // in pieces of whole records: at the program's end the writer stops between two once the
    // time to complete the file has come, but not before the file holds a record (the records
    // that follow begin with a separator).
    while (!text.empty()) {
        size_t end = text.size();
        if (end > kMaxWritePiece) {
            size_t const lastLineEnd = text.rfind('\n', kMaxWritePiece - 1);
            // A record longer than a piece goes whole.
            end = (lastLineEnd != std::string_view::npos ? lastLineEnd : text.find('\n', kMaxWritePiece)) + 1;
        }
        if (wholeBytes > sizeof(kHeader) - 1 && IsPastGiveUp()) {
            numTakenLate += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
            return;
        }
        WritePiece(text.substr(0, end));
        text.remove_prefix(end);
    }
}

void ProfilerOutputGoogleTrace::IOThread::WritePiece(std::string_view text) {
    size_t const numRecords = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (writeFailed) {
        numLostRecords += numRecords;
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), file) == text.size()) {
        wholeBytes += text.size();
        numPiecesWritten.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    int const error = errno;
    // Never resumed: text written once space is back would follow a gap and a cut record.
    writeFailed = true;
    numLostRecords += numRecords;
    EndAtLastWholeRecord();
    LogHook::Print(LogSeverity::Error, "Failed writing GoogleTrace output '", path.c_str(), "': ",
                   std::strerror(error), "; the file ends with the last whole record before it.");
}

void ProfilerOutputGoogleTrace::IOThread::EndAtLastWholeRecord() {
    std::clearerr(file);
    if (ftruncate(fileno(file), static_cast<off_t>(wholeBytes)) != 0 ||
        fseeko(file, static_cast<off_t>(wholeBytes), SEEK_SET) != 0)
        cutRecordKept = true;
}

void ProfilerOutputGoogleTrace::IOThread::Complete() {
    // A channel may still be added while the file is completed at exit; a thread that never
    // comes back may even hold the lock, and the file then ends without the names.
    LargeVector<std::pair<uint16_t, String>> names;
    {
        std::unique_lock channelsGuard(channelsLock, std::defer_lock);
        if (channelsGuard.try_lock_for(std::chrono::seconds(1)))
            names = std::move(channelNames);
    }
    // Channels in the order of their names, byte by byte, those of one name in the order they
    // were added. Sorted by place rather than stably: a stable sort takes a buffer from the
    // heap, large with many channels.
    LargeVector<uint32_t> order(names.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        std::string_view const nameA = names[a].second.GetView();
        std::string_view const nameB = names[b].second.GetView();
        return nameA < nameB || (nameA == nameB && a < b);
    });
    for (size_t i = 0; i < order.size(); ++i) {
        // Not a structured binding: clang before 16 can't capture one in a lambda.
        uint16_t const channelID = names[order[i]].first;
        String const& name = names[order[i]].second;
        WriteChannelRecord("thread_sort_index", channelID, [&] { records.NumberMember("sort_index", i); });
        WriteChannelRecord("thread_name", channelID, [&] { records.StringMember("name", name.GetView()); });
    }
    WriteText();
    // The footer also after a failure: the file is valid JSON with the records it holds, as
    // long as there is room for these few bytes.
    bool completed = !cutRecordKept && std::fwrite(kFooter, 1, sizeof(kFooter) - 1, file) == sizeof(kFooter) - 1;
    int const footerError = errno;
    if (!completed)
        EndAtLastWholeRecord();
    completed = std::fclose(file) == 0 && completed;
    file = nullptr;
    // After a failed write, that failure said why.
    if (!completed && !writeFailed)
        LogHook::Print(LogSeverity::Error, "Failed completing GoogleTrace output '", path.c_str(), "': ",
                       std::strerror(footerError));
    if (writeFailed)
        LogHook::Print(LogSeverity::Error, "GoogleTrace output '", path.c_str(), "' lost ", numLostRecords,
                       " records after the failed write.");
    if (size_t const late = numTakenLate + numDroppedLate.load(std::memory_order_relaxed); late > 0)
        LogHook::Print(LogSeverity::Warning, "GoogleTrace output '", path.c_str(), "' was completed at the program's end without ",
                       late, " records that came too late to be written.");
}

ProfilerOutputGoogleTrace::ProfilerOutputGoogleTrace(Instance& owner, uint16_t outputID, char const* filePath)
    : ProfilerOutput(outputID), instance(owner), path(filePath) {
    // Activities are written when they stop, and only those long enough to show.
    IgnoreActivityStarts();
    IgnoreActivitiesShorterThan(kMinWrittenDuration);
}

ProfilerOutputGoogleTrace::~ProfilerOutputGoogleTrace() = default;

bool ProfilerOutputGoogleTrace::Start() {
    if (writer != nullptr) {
        LogHook::Print(LogSeverity::Warning, "Failed starting GoogleTrace output, it is already running.");
        return false;
    }
    writer = IOThread::Create(instance, path);
    if (writer == nullptr)
        return false;
    SetRunning(true);
    return true;
}

void ProfilerOutputGoogleTrace::Stop() {
    writer.reset();
    SetRunning(false);
}

void ProfilerOutputGoogleTrace::CompleteBy(std::chrono::steady_clock::time_point deadline) {
    if (writer != nullptr)
        writer->CompleteBy(deadline);
}

bool ProfilerOutputGoogleTrace::CompleteAtExit(std::chrono::steady_clock::time_point deadline) {
    return writer == nullptr || writer->CompleteAtExit(deadline);
}

void ProfilerOutputGoogleTrace::ForgetInForkedChild() {
    if (writer != nullptr)
        writer->ForgetInForkedChild();
    SetRunning(false);
}

size_t ProfilerOutputGoogleTrace::CountThreadQueues() const {
    return writer != nullptr ? writer->CountThreadQueues() : 0;
}

void ProfilerOutputGoogleTrace::CounterAdded(Counter const& counter) {
    writer->CounterAdded(counter);
}

void ProfilerOutputGoogleTrace::CounterValueChanged(Counter const& counter, float value, Time const& time) {
    writer->WriteCounterValueChange(counter.GetID(), value, time);
}

void ProfilerOutputGoogleTrace::ActivityChannelAdded(ActivityChannel const& channel) {
    writer->ActivityChannelAdded(channel);
}

void ProfilerOutputGoogleTrace::ActivityStarted(ActivityChannel const&, Activity const&) {}

void ProfilerOutputGoogleTrace::ActivityStopped(ActivityChannel const& channel, Activity const& activity) {
    writer->WriteActivity(channel, activity);
}

void ProfilerOutputGoogleTrace::FlowAdded(Flow const& flow) {
    writer->WriteFlow(flow);
}

void ProfilerOutputGoogleTrace::MarkerAdded(char const* text, Time const& time) {
    writer->WriteMarker(text, time);
}

}  // namespace kesh
