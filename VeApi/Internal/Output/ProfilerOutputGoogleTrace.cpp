#include "VeApi/Internal/Output/ProfilerOutputGoogleTrace.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/Activity.h"
#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Counter.h"
#include "VeApi/Internal/Flow.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Output/InstanceVisitor.h"
#include "VeApi/Internal/RecurringActivityTable.h"
#include "VeApi/Internal/TextLimit.h"
#include "VeApi/Internal/Threading/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kesh {
namespace {

constexpr char kHeader[] = "{\n\t\"Recorder\": \"VeApi Trace Recorder\",\n\t\"traceEvents\": [\n";
constexpr char kFooter[] = "\t]\n}";
// Producers wait for the writer while this many records are pending.
constexpr size_t kMaxPendingRecords = 4096;
// Shorter activities would be written with a duration of 0 µs.
constexpr int64_t kMinWrittenDurationNs = 1000;

struct CounterSample {
    uint16_t counterID;
    float value;
    Time time;
};

struct ActivityRecord {
    uint16_t channelID;
    String name;
    uint32_t color;
    Time start;
    Time duration;
};

struct MarkerRecord {
    char text[ProfilerOutputGoogleTrace::kMaxMarkerBytes + 1];
    Time time;
};

// Everything pending, in queue order per kind.
struct Batch {
    std::vector<CounterSample> counterSamples;
    std::vector<ActivityRecord> activities;
    std::vector<Flow> flows;
    std::vector<MarkerRecord> markers;

    void Clear() {
        counterSamples.clear();
        activities.clear();
        flows.clear();
        markers.clear();
    }
};

// Names are written up to their first zero byte.
std::string_view UpToZero(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// The named colour a trace viewer knows for the program's colour, by its three low bytes.
char const* GetColorName(uint32_t color) {
    uint32_t const red = color & 0xFF;
    uint32_t const green = (color >> 8) & 0xFF;
    uint32_t const blue = (color >> 16) & 0xFF;
    if (blue == 0 && red >= 201 && green >= 201)
        return "yellow";
    if (red >= 151 && green == 0 && blue == 0)
        return "terrible";
    if (red == 0 && blue == 0 && green >= 101)
        return "good";
    return nullptr;
}

// One trace file's text: records with their separators, members with their keys.
class RecordWriter {
public:
    std::string& GetText() { return text; }

    void BeginRecord() {
        if (!firstRecord)
            text += ',';
        firstRecord = false;
        text += "\t\t{";
        firstMember = true;
    }
    void EndRecord() { text += "}\n"; }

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
        char digits[24];
        auto const result = std::to_chars(std::begin(digits), std::end(digits), value);
        text.append(digits, static_cast<size_t>(result.ptr - digits));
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

    std::string text;
    bool firstRecord = true;
    bool firstMember = true;
};

}  // namespace

void WriteEscaped(std::string& out, std::string_view bytes) {
    for (char const c : bytes) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                constexpr char kHexDigits[] = "0123456789abcdef";
                out += "\\u00";
                out += kHexDigits[(c >> 4) & 0xF];
                out += kHexDigits[c & 0xF];
            } else {
                out += c;
            }
        }
    }
}

// The writer: producers queue records under one mutex; the thread takes everything pending
// at once and writes it without that mutex. Destroying it writes what is queued and
// completes the file.
class ProfilerOutputGoogleTrace::IOThread final : public InstanceVisitor {
public:
    // Empty, with a log line, when the file can't be opened or the thread can't start.
    static std::unique_ptr<IOThread> Create(Instance& instance, std::string const& path);
    ~IOThread();

    void WriteCounterValueChange(uint16_t counterID, float value, Time time);
    void WriteActivity(uint16_t channelID, std::string_view name, uint32_t color, Time start, Time duration);
    void WriteFlow(Flow const& flow);
    void WriteMarker(char const* text, Time time);
    void CounterAdded(Counter const& counter);
    void ActivityChannelAdded(ActivityChannel const& channel);

    void Visit(Time time, Counter const& counter) override;
    void Visit(Time time, ActivityChannel const& channel) override;
    void Visit(Time, ActivityChannel const&, Activity const&) override {}

private:
    IOThread(std::FILE* traceFile, std::string const& tracePath) : file(traceFile), path(tracePath) {}

    template <typename Append>
    void Queue(Append&& append);
    void Run();
    void WriteBatch(Batch const& batch);
    // "s" for the start of a flow, "f" for its end.
    void WriteFlowEnd(char const* phase, uint64_t flowID, uint16_t channelID, Time time);
    template <typename WriteArgs>
    void WriteChannelRecord(char const* name, uint16_t channelID, WriteArgs&& writeArgs);
    void WriteText();
    void Complete();

    std::FILE* file;
    std::string path;
    // Written by the writer thread only (and by the destructor after it ended).
    RecordWriter records;
    bool writeFailed = false;
    bool nonFiniteSkipped = false;
    // Set by the replay before any event can arrive.
    Time traceStart;
    std::thread thread;
    std::atomic<bool> running{true};

    std::mutex queueLock;
    Batch queued;
    size_t numQueued = 0;
    std::condition_variable dataAvailable;
    std::condition_variable spaceAvailable;

    std::mutex counterNamesLock;
    std::unordered_map<uint16_t, String> counterNames;

    std::mutex channelNamesLock;
    std::vector<std::pair<uint16_t, String>> channelNames;
};

std::unique_ptr<ProfilerOutputGoogleTrace::IOThread> ProfilerOutputGoogleTrace::IOThread::Create(
    Instance& instance, std::string const& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        LogHook::Print(LogSeverity::Error, "Failed starting GoogleTrace output, file could not be opened.");
        return nullptr;
    }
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
        std::lock_guard guard(queueLock);
        running = false;
    }
    dataAvailable.notify_one();
    thread.join();
    Complete();
}

template <typename Append>
void ProfilerOutputGoogleTrace::IOThread::Queue(Append&& append) {
    {
        std::unique_lock guard(queueLock);
        spaceAvailable.wait(guard, [&] { return numQueued < kMaxPendingRecords; });
        append(queued);
        ++numQueued;
    }
    dataAvailable.notify_one();
}

void ProfilerOutputGoogleTrace::IOThread::WriteCounterValueChange(uint16_t counterID, float value, Time time) {
    Queue([&](Batch& batch) { batch.counterSamples.push_back({counterID, value, time}); });
}

void ProfilerOutputGoogleTrace::IOThread::WriteActivity(uint16_t channelID, std::string_view name, uint32_t color,
                                                        Time start, Time duration) {
    if (duration.GetNanos() > -kMinWrittenDurationNs && duration.GetNanos() < kMinWrittenDurationNs)
        return;
    // Activities open when the output started begin, in the file, with the trace.
    Time const writtenStart = std::max(start, traceStart);
    Queue([&](Batch& batch) { batch.activities.push_back({channelID, String(name), color, writtenStart, duration}); });
}

void ProfilerOutputGoogleTrace::IOThread::WriteFlow(Flow const& flow) {
    Queue([&](Batch& batch) { batch.flows.push_back(flow); });
}

void ProfilerOutputGoogleTrace::IOThread::WriteMarker(char const* text, Time time) {
    std::string_view const kept = LimitUTF8(std::string_view(text, ::strnlen(text, kMaxMarkerBytes + 1)), kMaxMarkerBytes);
    Queue([&](Batch& batch) {
        MarkerRecord& marker = batch.markers.emplace_back();
        std::memcpy(marker.text, kept.data(), kept.size());
        marker.text[kept.size()] = '\0';
        marker.time = time;
    });
}

void ProfilerOutputGoogleTrace::IOThread::CounterAdded(Counter const& counter) {
    std::lock_guard guard(counterNamesLock);
    counterNames[counter.GetID()] = counter.GetName();
}

void ProfilerOutputGoogleTrace::IOThread::ActivityChannelAdded(ActivityChannel const& channel) {
    std::lock_guard guard(channelNamesLock);
    channelNames.emplace_back(channel.GetID(), channel.GetName());
}

void ProfilerOutputGoogleTrace::IOThread::Visit(Time time, Counter const& counter) {
    traceStart = time;
    CounterAdded(counter);
    // The replay holds the instance's event lock: queue without waiting for room.
    std::lock_guard guard(queueLock);
    queued.counterSamples.push_back({counter.GetID(), counter.GetValue(), time});
    ++numQueued;
    dataAvailable.notify_one();
}

void ProfilerOutputGoogleTrace::IOThread::Visit(Time time, ActivityChannel const& channel) {
    traceStart = time;
    ActivityChannelAdded(channel);
}

void ProfilerOutputGoogleTrace::IOThread::Run() {
    SetCurrentThreadName("DOrido IOThread");
    Batch batch;
    for (;;) {
        {
            std::unique_lock guard(queueLock);
            dataAvailable.wait(guard, [&] { return numQueued > 0 || !running; });
            if (numQueued == 0)
                break;
            // The spare arrays keep their capacity, so queueing rarely allocates.
            std::swap(batch, queued);
            numQueued = 0;
        }
        spaceAvailable.notify_all();
        WriteBatch(batch);
        batch.Clear();
    }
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
            records.Member("ph", "C");
            records.NumberMember("pid", 1);
            records.StringMember("name", UpToZero(counterNames[sample.counterID]));
            records.NumberMember("id", sample.counterID);
            records.TimeMember("ts", sample.time);
            records.BeginObject("args");
            records.FloatMember("value", sample.value);
            records.EndObject();
            records.EndRecord();
        }
    }
    for (ActivityRecord const& activity : batch.activities) {
        records.BeginRecord();
        records.Member("cat", "Info");
        records.Member("ph", "X");
        records.NumberMember("pid", 1);
        records.NumberMember("tid", activity.channelID);
        records.TimeMember("ts", activity.start);
        records.TimeMember("dur", activity.duration);
        records.StringMember("name", UpToZero(activity.name));
        if (char const* colorName = GetColorName(activity.color))
            records.Member("cname", colorName);
        records.EndRecord();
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
    std::string& text = records.GetText();
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() && !writeFailed) {
        writeFailed = true;
        LogHook::Print(LogSeverity::Error, "Failed writing GoogleTrace output '", path.c_str(), "': ",
                       std::strerror(errno));
    }
    text.clear();
}

void ProfilerOutputGoogleTrace::IOThread::Complete() {
    // Channels in the order of their names, byte by byte.
    std::stable_sort(channelNames.begin(), channelNames.end(),
                     [](auto const& a, auto const& b) { return a.second.GetView() < b.second.GetView(); });
    for (size_t i = 0; i < channelNames.size(); ++i) {
        // Not a structured binding: clang before 16 can't capture one in a lambda.
        uint16_t const channelID = channelNames[i].first;
        String const& name = channelNames[i].second;
        WriteChannelRecord("thread_sort_index", channelID, [&] { records.NumberMember("sort_index", i); });
        WriteChannelRecord("thread_name", channelID, [&] { records.StringMember("name", name.GetView()); });
    }
    records.GetText() += kFooter;
    WriteText();
    // Buffered text reaches the disk only now: a full disk shows here.
    bool const closed = std::fflush(file) == 0 && std::ferror(file) == 0;
    int const flushError = errno;
    bool const released = std::fclose(file) == 0;
    file = nullptr;
    if ((!closed || !released) && !writeFailed)
        LogHook::Print(LogSeverity::Error, "Failed writing GoogleTrace output '", path.c_str(), "': ",
                       std::strerror(closed ? errno : flushError));
}

ProfilerOutputGoogleTrace::ProfilerOutputGoogleTrace(Instance& owner, uint16_t outputID, char const* filePath)
    : ProfilerOutput(outputID), instance(owner), path(filePath) {}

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
    if (!activity.IsRecurring()) {
        writer->WriteActivity(channel.GetID(), activity.GetName(), activity.GetColor(), activity.GetStartTime(),
                              activity.GetDuration());
        return;
    }
    std::optional<RecurringActivityTable::Entry> const entry =
        RecurringActivityTable::Instance().FindEntry(activity.GetRecurringActivityID());
    if (entry)
        writer->WriteActivity(channel.GetID(), entry->name, entry->color, activity.GetStartTime(),
                              activity.GetDuration());
}

void ProfilerOutputGoogleTrace::FlowAdded(Flow const& flow) {
    writer->WriteFlow(flow);
}

void ProfilerOutputGoogleTrace::MarkerAdded(char const* text, Time const& time) {
    writer->WriteMarker(text, time);
}

}  // namespace kesh
