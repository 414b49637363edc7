#include "VeApi/Internal/Output/ProfilerOutputGoogleTrace.h"

#include "VeApi/Instance.h"
#include "VeApi/Internal/EventClock.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/RecurringActivityTable.h"
#include "VeApi/tests/TestHook.h"
#include "VeApi/tests/TraceFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::TestHook;
using Lines = std::vector<TestHook::Line>;

constexpr char kHeader[] = "{\n\t\"Recorder\": \"VeApi Trace Recorder\",\n\t\"traceEvents\": [\n";
constexpr char kFooter[] = "\t]\n}";

std::string Micros(Time time) {
    return std::to_string(time.GetMicros());
}

class GoogleTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogHook::SetHook(&TestHook::Receive);
        instance.emplace();
        output = instance->SetupGoogleTraceOutput(tracePath.Get());
        TestHook::Take();
    }
    void TearDown() override { LogHook::SetHook(nullptr); }

    // Stops the output and returns the file, checked to be JSON.
    std::string Finish() {
        instance->StopOutput(output);
        std::string text = test::ReadText(tracePath.Get());
        test::ParseTrace(text);
        return text;
    }

    test::TemporaryTracePath tracePath;
    std::optional<Instance> instance;
    uint16_t output = 0xFFFF;
};

// The names of this process's threads, as the system shows them.
std::vector<std::string> ListThreadNames() {
    std::vector<std::string> names;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST_F(GoogleTraceTest, NothingReportedGivesHeaderAndFooter) {
    ASSERT_TRUE(instance->StartOutput(output));
    // The writer names itself when it starts; wait for that, however long it takes.
    while (std::ranges::count(ListThreadNames(), "DOrido IOThread") != 1)
        std::this_thread::yield();
    EXPECT_EQ(Finish(), std::string(kHeader) + kFooter);
    EXPECT_EQ(std::ranges::count(ListThreadNames(), "DOrido IOThread"), 0);
}

TEST_F(GoogleTraceTest, RecordsOfEveryKind) {
    uint16_t const counter = instance->AddCounter("Memory", 0);
    uint16_t const channel = instance->AddActivityChannel("Main", 0);
    instance->SetCounterValue(counter, 2.5f, Time(1));
    ASSERT_TRUE(instance->StartOutput(output));
    // Later than the trace start, which the replay takes now.
    Time const base = Time::Now() + Time::FromSeconds(1);

    instance->SetCounterValue(counter, 1e7f, Time(1'500'999));
    struct Case {
        int64_t durationNs;
        uint32_t color;
        char const* written;  // the end of the line, or null when the activity is dropped
    };
    Case const cases[] = {
        {999, 0, nullptr},
        {-999, 0, nullptr},
        {-1000, 0, "\"dur\":-1, \"name\":\"a\"}"},
        {1000, 0x0000FFFF, "\"dur\":1, \"name\":\"a\", \"cname\":\"yellow\"}"},
        {1999, 0x000000C8, "\"dur\":1, \"name\":\"a\", \"cname\":\"terrible\"}"},
        {2000, 0xFF009600, "\"dur\":2, \"name\":\"a\", \"cname\":\"good\"}"},
        {3000, 0x00006400, "\"dur\":3, \"name\":\"a\"}"},
        {4000, 0x00FFFFFF, "\"dur\":4, \"name\":\"a\"}"},
    };
    for (Case const& c : cases) {
        uint64_t const id = instance->StartActivity(channel, "a", c.color, base);
        instance->StopActivity(id, base + Time(c.durationNs));
    }
    uint64_t const flow = instance->StartFlow(channel);
    instance->StopFlow(flow, channel);
    instance->AddMarker("Level loaded");

    std::vector<std::string> const records = test::RecordLines(Finish());
    std::string const ts = "\"ts\":" + Micros(base) + ", ";
    std::vector<std::string> expected = {
        "\t\t{\"ph\":\"C\", \"pid\":1, \"name\":\"Memory\", \"id\":" + std::to_string(counter),  // replay
        ",\t\t{\"ph\":\"C\", \"pid\":1, \"name\":\"Memory\", \"id\":1, \"ts\":1500, \"args\":{\"value\":1e+07}}",
    };
    for (Case const& c : cases) {
        if (c.written != nullptr)
            expected.push_back(",\t\t{\"cat\":\"Info\", \"ph\":\"X\", \"pid\":1, \"tid\":2, " + ts + c.written);
    }
    expected.push_back(",\t\t{\"ph\":\"s\", \"pid\":1, \"cat\":\"Flows\", \"name\":\"Flow\", \"id\":0, \"tid\":2, \"ts\":");
    expected.push_back(",\t\t{\"ph\":\"f\", \"bp\":\"e\", \"pid\":1, \"cat\":\"Flows\", \"name\":\"Flow\", \"id\":0, \"tid\":2, \"ts\":");
    expected.push_back(",\t\t{\"ph\":\"i\", \"pid\":1, \"s\":\"p\", \"name\":\"Level loaded\", \"ts\":");
    expected.push_back(",\t\t{\"ph\":\"M\", \"pid\":1, \"name\":\"thread_sort_index\", \"tid\":2, \"args\":{\"sort_index\":0}}");
    expected.push_back(",\t\t{\"ph\":\"M\", \"pid\":1, \"name\":\"thread_name\", \"tid\":2, \"args\":{\"name\":\"Main\"}}");

    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].substr(0, expected[i].size()), expected[i]) << "record " << i;
    EXPECT_NE(records[0].find("\"args\":{\"value\":2.5}}"), std::string::npos) << records[0];
}

TEST_F(GoogleTraceTest, ActivitiesOpenAtTheStartBeginWithTheTrace) {
    uint16_t const counter = instance->AddCounter("Memory", 0);
    uint16_t const channel = instance->AddActivityChannel("Main", 0);
    Time const start = Time::Now() - Time::FromMillis(5);
    uint64_t const activity = instance->StartActivity(channel, "early", 0, start);
    ASSERT_TRUE(instance->StartOutput(output));
    instance->StopActivity(activity, start + Time::FromMillis(6));

    std::vector<std::string> const records = test::RecordLines(Finish());
    ASSERT_GE(records.size(), 2u);
    // The counter sample of the replay carries the trace start.
    size_t const tsAt = records[0].find("\"ts\":");
    std::string const traceStart = records[0].substr(tsAt, records[0].find(',', tsAt) - tsAt);
    EXPECT_NE(records[1].find(traceStart + ", \"dur\":6000, \"name\":\"early\""), std::string::npos)
        << records[1] << " " << traceStart << " " << counter;
}

TEST_F(GoogleTraceTest, ChannelsAreListedByName) {
    ASSERT_TRUE(instance->StartOutput(output));
    for (char const* name : {"b", "a", "ab"})
        instance->AddActivityChannel(name, 0);
    std::vector<std::string> const records = test::RecordLines(Finish());
    ASSERT_EQ(records.size(), 6u);
    // Channel "b" has identifier 1, "a" 2, "ab" 3.
    EXPECT_NE(records[0].find("\"tid\":2, \"args\":{\"sort_index\":0}"), std::string::npos);
    EXPECT_NE(records[2].find("\"tid\":3, \"args\":{\"sort_index\":1}"), std::string::npos);
    EXPECT_NE(records[4].find("\"tid\":1, \"args\":{\"sort_index\":2}"), std::string::npos);
    EXPECT_EQ(records[0][0], '\t');  // the first record after the header has no comma
}

TEST_F(GoogleTraceTest, TextsStayValidJSON) {
    ASSERT_TRUE(instance->StartOutput(output));
    uint16_t const channel = instance->AddActivityChannel("Main", 0);
    Time const base = Time::Now() + Time::FromSeconds(1);
    instance->StopActivity(instance->StartActivity(channel, "tab\t quote\" slash\\ line\n bell\x07", 0, base),
                           base + Time::FromMicros(5));
    std::string const hundred(100, 'x');
    instance->AddMarker(hundred.c_str());
    // Byte 63 falls inside the two-byte character: the cut keeps 62 bytes.
    std::string const straddling = std::string(62, 'y') + "\xC3\xA9" + "z";
    instance->AddMarker(straddling.c_str());

    std::string const text = Finish();
    EXPECT_NE(text.find("\"name\":\"tab\\t quote\\\" slash\\\\ line\\n bell\\u0007\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\":\"" + std::string(63, 'x') + "\""), std::string::npos);
    EXPECT_NE(text.find("\"name\":\"" + std::string(62, 'y') + "\""), std::string::npos);
}

TEST_F(GoogleTraceTest, NonFiniteCounterValuesAreSkippedWithOneWarning) {
    uint16_t const counter = instance->AddCounter("Ratio", 0);
    ASSERT_TRUE(instance->StartOutput(output));
    for (float const value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.125f})
        instance->SetCounterValue(counter, value, Time::Now());
    std::vector<std::string> const records = test::RecordLines(Finish());
    ASSERT_EQ(records.size(), 2u);  // the replay's sample and 0.125
    EXPECT_NE(records[1].find("\"value\":0.125"), std::string::npos);
    EXPECT_EQ(TestHook::Count("VeApi: Skipped counter values that are not finite numbers in GoogleTrace output."), 1u);
}

TEST_F(GoogleTraceTest, RecurringActivitiesTakeTheirTableEntry) {
    uint32_t const known = RecurringActivityTable::Instance().AddEntry("Physics", 0x0000FFFF);
    uint16_t const channel = instance->AddActivityChannel("Main", 0);
    ASSERT_TRUE(instance->StartOutput(output));
    Time const base = Time::Now() + Time::FromSeconds(1);
    instance->StopActivity(instance->StartActivity(channel, known, base), base + Time::FromMicros(3));
    instance->StopActivity(instance->StartActivity(channel, 0xFFFFFF0u, base), base + Time::FromMicros(3));
    std::vector<std::string> const records = test::RecordLines(Finish());
    ASSERT_EQ(records.size(), 3u);  // the unknown entry isn't written
    EXPECT_NE(records[0].find("\"dur\":3, \"name\":\"Physics\", \"cname\":\"yellow\"}"), std::string::npos);
}

TEST_F(GoogleTraceTest, StartAndFileFailures) {
    ASSERT_TRUE(instance->StartOutput(output));
    EXPECT_TRUE(instance->StartOutput(output));
    // The output itself refuses a second start.
    Instance other;
    ProfilerOutputGoogleTrace direct(other, 0, tracePath.Get());
    ASSERT_TRUE(direct.Start());
    TestHook::Take();
    EXPECT_FALSE(direct.Start());
    EXPECT_EQ(TestHook::Take(), (Lines{{1, "VeApi: Failed starting GoogleTrace output, it is already running."}}));
    direct.Stop();

    uint16_t const unopenable = instance->SetupGoogleTraceOutput("/nonexistent-folder/trace.json");
    EXPECT_FALSE(instance->StartOutput(unopenable));
    EXPECT_EQ(TestHook::Take(), (Lines{{2, "VeApi: Failed starting GoogleTrace output, file could not be opened."}}));

    std::string const longest(ProfilerOutputGoogleTrace::kMaxPathBytes, 'p');
    EXPECT_NE(instance->SetupGoogleTraceOutput(longest.c_str()), 0xFFFF);
    EXPECT_EQ(instance->SetupGoogleTraceOutput((longest + "q").c_str()), 0xFFFF);
    EXPECT_EQ(TestHook::Take(), (Lines{{2, "VeApi: Failed setting up trace output, the file path is longer than 260 bytes."}}));
}

// A link that another user planted at the trace path is not followed, as the system follows
// none in a shared sticky folder: the file it points to keeps what it held. A link of the
// caller's own is followed.
TEST_F(GoogleTraceTest, LinksOfOtherUsersAreNotFollowed) {
    char folderPattern[] = "/tmp/veapi-links-XXXXXX";
    ASSERT_NE(mkdtemp(folderPattern), nullptr);
    std::filesystem::path const folder = folderPattern;
    std::filesystem::path const target = folder / "target";
    std::ofstream(target) << "kept";
    std::filesystem::path const link = folder / "trace.json";
    std::filesystem::create_symlink(target, link);
    // The link becomes another user's: only root can give it away.
    uid_t const other = geteuid() == 0 ? 65534 : geteuid();
    bool const planted = geteuid() == 0 && lchown(link.c_str(), other, other) == 0;
    if (planted) {
        uint16_t const refused = instance->SetupGoogleTraceOutput(link.c_str());
        EXPECT_FALSE(instance->StartOutput(refused));
        EXPECT_EQ(test::ReadText(target.c_str()), "kept");
        EXPECT_EQ(TestHook::Take(), (Lines{{2, "VeApi: Failed starting GoogleTrace output, '" + link.string() +
                                                   "' is a symbolic link of another user."}}));
        ASSERT_EQ(lchown(link.c_str(), geteuid(), getegid()), 0);
    }
    uint16_t const followed = instance->SetupGoogleTraceOutput(link.c_str());
    EXPECT_TRUE(instance->StartOutput(followed));
    instance->StopOutput(followed);
    EXPECT_TRUE(test::ReadText(target.c_str()).starts_with(kHeader));
    std::filesystem::remove_all(folder);
    if (!planted)
        GTEST_SKIP() << "only root can plant another user's link: the refusal was not tried";
}

// A file that another user made at the trace path beforehand, open to all, is not written:
// that user would read the trace. Nor is one that a link of the caller's own leads to. The
// caller's own file is started anew.
TEST_F(GoogleTraceTest, FilesOfOtherUsersAreRefused) {
    char folderPattern[] = "/tmp/veapi-planted-XXXXXX";
    ASSERT_NE(mkdtemp(folderPattern), nullptr);
    std::filesystem::path const folder = folderPattern;
    std::filesystem::path const planted = folder / "trace.json";
    std::ofstream(planted) << "kept";
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    std::filesystem::path const link = folder / "link.json";
    std::filesystem::create_symlink(planted, link);
    // Only root can give the file away.
    bool const given = geteuid() == 0 && chown(planted.c_str(), 65534, 65534) == 0;
    if (given) {
        for (std::filesystem::path const& path : {planted, link}) {
            SCOPED_TRACE(path);
            uint16_t const refused = instance->SetupGoogleTraceOutput(path.c_str());
            EXPECT_FALSE(instance->StartOutput(refused));
            EXPECT_EQ(test::ReadText(planted.c_str()), "kept");
            EXPECT_EQ(TestHook::Take(), (Lines{{2, "VeApi: Failed starting GoogleTrace output, '" + path.string() +
                                                       "' is a file of another user."}}));
        }
        ASSERT_EQ(chown(planted.c_str(), geteuid(), getegid()), 0);
    }
    uint16_t const own = instance->SetupGoogleTraceOutput(planted.c_str());
    EXPECT_TRUE(instance->StartOutput(own));
    instance->StopOutput(own);
    std::string const text = test::ReadText(planted.c_str());
    EXPECT_TRUE(text.starts_with(kHeader)) << text;
    EXPECT_EQ(text.find("kept"), std::string::npos);
    std::filesystem::remove_all(folder);
    if (!given)
        GTEST_SKIP() << "only root can give a file to another user: the refusal was not tried";
}

// The disk fills while activities are written, and space comes back: the file ends with the
// last whole record before the failed write, valid, with nothing written after the gap, and a
// line says how many records were lost. On a small file system of its own, mounted in a child
// with a mount namespace of its own (only root may); the child leaves a copy of the trace and
// the log lines where the test reads them.
TEST(GoogleTraceDiskTest, FullDiskEndsTheFileAtTheLastWholeRecord) {
    test::TemporaryTracePath copyPath;
    test::TemporaryTracePath logPath;
    constexpr int kNotRoot = 77;
    constexpr int kMaxActivities = 200'000;
    constexpr int kActivitiesAfterSpace = 1000;
    pid_t const child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            _exit(kNotRoot);
        char folder[] = "/tmp/veapi-full-XXXXXX";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || mkdtemp(folder) == nullptr ||
            mount("tmpfs", folder, "tmpfs", 0, "size=1m") != 0)
            _exit(2);
        std::string const filler = std::string(folder) + "/filler";
        std::ofstream(filler) << std::string(512 * 1024, 'f');
        std::string const tracePath = std::string(folder) + "/trace.json";
        LogHook::SetHook(&TestHook::Receive);
        int total = 0;
        {
            Instance instance;
            uint16_t const channel = instance.AddActivityChannel("Filling", 0);
            uint16_t const output = instance.SetupGoogleTraceOutput(tracePath.c_str());
            if (!instance.StartOutput(output))
                _exit(3);
            Time const base = EventClock::Get().Now();
            auto const record = [&] {
                Time const start = base + Time::FromMicros(10 * ++total);
                instance.StopActivity(instance.StartActivity(channel, "Activity", 0, start), start + Time::FromMicros(2));
            };
            auto const failed = [] {
                for (TestHook::Line const& line : TestHook::Take()) {
                    if (line.text.starts_with("VeApi: Failed writing GoogleTrace output"))
                        return true;
                }
                return false;
            };
            while (total < kMaxActivities && !failed()) {
                for (int i = 0; i < 100; ++i)
                    record();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::remove(filler.c_str());
            for (int i = 0; i < kActivitiesAfterSpace; ++i)
                record();
            instance.StopOutput(output);
        }
        std::ofstream(copyPath.Get()) << test::ReadText(tracePath.c_str());
        {
            std::ofstream log(logPath.Get());
            log << total << '\n';
            for (TestHook::Line const& line : TestHook::Take())
                log << line.text << '\n';
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNotRoot)
        GTEST_SKIP() << "only root can mount the small file system: nothing was tried";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::string const text = test::ReadText(copyPath.Get());
    EXPECT_TRUE(text.ends_with("}\n\t]\n}")) << text.substr(text.size() - std::min<size_t>(text.size(), 300));
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    ASSERT_FALSE(document.HasParseError()) << rapidjson::GetParseError_En(document.GetParseError()) << " at "
                                           << document.GetErrorOffset() << " of " << text.size();
    // The activities written are the first ones, one after another: none from after the gap.
    int64_t numWritten = 0;
    int64_t firstStart = 0;
    for (auto const& event : document["traceEvents"].GetArray()) {
        ASSERT_STREQ(event["ph"].GetString(), "X");
        if (numWritten == 0)
            firstStart = event["ts"].GetInt64();
        ASSERT_EQ(event["ts"].GetInt64(), firstStart + 10 * numWritten++);
    }
    std::istringstream log(test::ReadText(logPath.Get()));
    int64_t total = 0;
    log >> total;
    EXPECT_GT(total, numWritten);
    // Those not written, and the channel's two records, are counted.
    std::string const lostLine = "VeApi: GoogleTrace output '" + std::string("/tmp/veapi-full-");
    std::string line;
    int64_t numLost = -1;
    while (std::getline(log, line)) {
        auto const at = line.find("' lost ");
        if (line.starts_with(lostLine) && at != std::string::npos)
            numLost = std::stoll(line.substr(at + 7));
    }
    EXPECT_EQ(numWritten + numLost, total + 2) << test::ReadText(logPath.Get());
}

// A named pipe for a trace that is read only later: the writer blocks on it until then.
class UnreadPipe {
public:
    UnreadPipe() {
        std::remove(path.Get());
        if (mkfifo(path.Get(), 0600) == 0)
            reader = open(path.Get(), O_RDONLY | O_NONBLOCK);
        if (reader >= 0)
            fcntl(reader, F_SETPIPE_SZ, 4096);
    }
    ~UnreadPipe() {
        if (reader >= 0)
            close(reader);
    }
    UnreadPipe(UnreadPipe const&) = delete;
    UnreadPipe& operator=(UnreadPipe const&) = delete;
    bool IsOpen() const { return reader >= 0; }
    char const* GetPath() const { return path.Get(); }
    // Reads on another thread while `closeWriter` runs, until the writer has closed the pipe;
    // the reading begins after `pause`.
    template <typename CloseWriter>
    std::string ReadWhile(CloseWriter&& closeWriter, std::chrono::milliseconds pause = {}) {
        std::string text;
        std::thread drain([&] {
            std::this_thread::sleep_for(pause);
            char buffer[65536];
            pollfd readable{reader, POLLIN, 0};
            while (poll(&readable, 1, 30'000) > 0) {
                ssize_t const size = read(reader, buffer, sizeof(buffer));
                if (size <= 0)
                    break;  // the writer closed the pipe
                text.append(buffer, static_cast<size_t>(size));
            }
        });
        closeWriter();
        drain.join();
        return text;
    }

private:
    test::TemporaryTracePath path;
    int reader = -1;
};

TEST_F(GoogleTraceTest, ProducersWaitWhileTheWriterIsBehind) {
    UnreadPipe pipe;
    ASSERT_TRUE(pipe.IsOpen());
    uint16_t const piped = instance->SetupGoogleTraceOutput(pipe.GetPath());
    ASSERT_TRUE(instance->StartOutput(piped));

    // 1. A producer stalls once 4096 records are pending behind the blocked writer.
    constexpr int kMarkers = 20000;
    std::atomic<int> produced{0};
    std::thread producer([&] {
        for (int i = 0; i < kMarkers; ++i) {
            instance->AddMarker("m");
            produced.fetch_add(1, std::memory_order_relaxed);
        }
    });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int before = -1;
    int now = produced.load();
    while ((now != before || now == 0) && std::chrono::steady_clock::now() < deadline) {
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        now = produced.load();
    }
    EXPECT_EQ(now, before) << "the producer never waited";
    EXPECT_GE(now, 4096);
    EXPECT_LT(now, kMarkers);

    // 2. Once the pipe is read, the producer goes on and every record arrives.
    std::string const text = pipe.ReadWhile([&] {
        producer.join();
        instance->StopOutput(piped);
    });
    test::ParseTrace(text);
    EXPECT_EQ(test::RecordLines(text).size(), static_cast<size_t>(kMarkers));
}

// At the program's end the file is complete in bounded time however far behind the writer is:
// once its time has come, a producer that finds no room waits no longer and the writer
// writes no more records, and a log line counts every record that was not written.
TEST_F(GoogleTraceTest, AtTheEndRecordsThatComeTooLateAreCountedAndTheFileStaysWhole) {
    UnreadPipe pipe;
    ASSERT_TRUE(pipe.IsOpen());
    ProfilerOutputGoogleTrace piped(*instance, 100, pipe.GetPath());
    ASSERT_TRUE(piped.Start());
    TestHook::Take();

    // 1. A producer stalls behind the blocked writer, until the end's time has come.
    constexpr int kMarkers = 20000;
    std::atomic<int> produced{0};
    std::thread producer([&] {
        for (int i = 0; i < kMarkers; ++i) {
            piped.MarkerAdded("m", Time::FromMicros(i));
            produced.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (produced.load() < 4096)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    piped.CompleteBy(std::chrono::steady_clock::now());
    producer.join();

    // 2. Once the pipe is read, the file ends with what was written before.
    std::string const text = pipe.ReadWhile([&] { piped.Stop(); });
    test::ParseTrace(text);
    size_t const written = test::RecordLines(text).size();
    size_t late = 0;
    for (TestHook::Line const& line : TestHook::Take()) {
        std::string const phrase = "at the program's end without ";
        if (size_t const at = line.text.find(phrase); at != std::string::npos)
            late += std::stoull(line.text.substr(at + phrase.size()));
    }
    EXPECT_GT(late, 0u);
    EXPECT_EQ(written + late, static_cast<size_t>(kMarkers));
}

// At the program's end a writer that still gets on is waited for past the end's time: held in
// a write of its last piece whose reader comes a moment late, it completes the file, which a
// give-up at the end's time would leave cut.
TEST_F(GoogleTraceTest, AtTheEndAWriterThatStillGetsOnCompletesTheFile) {
    UnreadPipe pipe;
    ASSERT_TRUE(pipe.IsOpen());
    ProfilerOutputGoogleTrace piped(*instance, 100, pipe.GetPath());
    ASSERT_TRUE(piped.Start());
    TestHook::Take();
    // Fewer records than make a producer wait, many times what the pipe holds: the writer is
    // held in a write until the reader comes, after the end's time.
    std::string const name(100, 'm');
    for (int i = 0; i < 1000; ++i)
        piped.MarkerAdded(name.c_str(), Time::FromMicros(i));

    bool completed = false;
    std::string const text = pipe.ReadWhile(
        [&] { completed = piped.CompleteAtExit(std::chrono::steady_clock::now()); }, std::chrono::milliseconds(50));
    EXPECT_TRUE(completed);
    test::ParseTrace(text);
    for (TestHook::Line const& line : TestHook::Take())
        EXPECT_EQ(line.text.find("could not be completed"), std::string::npos) << line.text;
}

TEST_F(GoogleTraceTest, AnEndedThreadsQueueIsGivenBack) {
    test::TemporaryTracePath ownPath;
    ProfilerOutputGoogleTrace own(*instance, 100, ownPath.Get());
    ASSERT_TRUE(own.Start());
    // The writer gives a queue back in one of its passes, every few milliseconds: wait for
    // the count, however long that takes.
    auto const waitForQueues = [&](size_t expected) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (own.CountThreadQueues() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return own.CountThreadQueues();
    };

    // 1. Threads one after another, more than ever get a queue of their own at once: each
    // queue goes back once its thread has ended and its records are written.
    constexpr int kThreads = 300;
    for (int i = 0; i < kThreads; ++i)
        std::thread([&] { own.MarkerAdded("gone", Time::FromMicros(i)); }).join();
    EXPECT_EQ(waitForQueues(0), 0u);

    // 2. A living thread keeps its queue; it goes back when the thread ends.
    std::atomic<bool> recorded{false};
    std::atomic<bool> end{false};
    std::thread living([&] {
        own.MarkerAdded("living", Time::FromMicros(kThreads));
        recorded = true;
        recorded.notify_one();
        end.wait(false);
    });
    recorded.wait(false);
    EXPECT_EQ(own.CountThreadQueues(), 1u);
    end = true;
    end.notify_one();
    living.join();
    EXPECT_EQ(waitForQueues(0), 0u);

    // 3. Every record was written.
    own.Stop();
    std::string const text = test::ReadText(ownPath.Get());
    test::ParseTrace(text);
    EXPECT_EQ(test::RecordLines(text).size(), static_cast<size_t>(kThreads + 1));
}

// The trace file's text of a name: the few escapes these tests' names need.
std::string Quoted(std::string_view name) {
    std::string quoted;
    for (char const c : name) {
        if (c == '\t')
            quoted += "\\t";
        else if (c == '"')
            quoted += "\\\"";
        else
            quoted += c;
    }
    return quoted;
}

// The part of a record line from its opening brace, without the separator before it.
std::string FromBrace(std::string const& line) {
    return line.substr(line.find('{'));
}

TEST_F(GoogleTraceTest, QueueSlotsReusedByEveryKindKeepEachRecordWhole) {
    ASSERT_TRUE(instance->StartOutput(output));
    uint16_t const counter = instance->AddCounter("Count", 0);
    uint16_t const channel = instance->AddActivityChannel("Main", 0);
    uint16_t const target = instance->AddActivityChannel("Target", 0);
    uint32_t const recurring = RecurringActivityTable::Instance().AddEntry("Recurring physics", 0x0000FFFF);
    // Texts on both sides of what a queue slot holds inline, short ones after long ones in
    // the same slot, and escapes.
    std::string const names[] = {"",
                                 "a",
                                 std::string(24, 'n'),
                                 std::string(25, 'o'),
                                 "tab\t quote\" " + std::string(200, 'p'),
                                 std::string(23, 'q')};
    std::string const markers[] = {"m", std::string(24, 'r'), std::string(63, 's'), std::string(100, 't')};
    Time const base = Time::Now() + Time::FromSeconds(1);

    // Each thread's queue holds 4096 records: every slot is used by every kind, several
    // times over, as the kinds take turns.
    constexpr int kRecords = 5 * 4096 * 2 + 3;
    std::vector<std::string> activities, samples, flows, markerLines;
    for (int i = 0; i < kRecords; ++i) {
        int const round = i / 5;
        Time const start = base + Time::FromMicros(i);
        Time const stop = start + Time::FromMicros(2 + i % 3);
        std::string const times =
            "\"ts\":" + Micros(start) + ", \"dur\":" + std::to_string(2 + i % 3) + ", \"name\":\"";
        std::string const activityBegin =
            "{\"cat\":\"Info\", \"ph\":\"X\", \"pid\":1, \"tid\":" + std::to_string(channel) + ", ";
        switch (i % 5) {
        case 0: {
            std::string const& name = names[round % std::size(names)];
            instance->StopActivity(instance->StartActivity(channel, name, 0, start), stop);
            activities.push_back(activityBegin + times + Quoted(name) + "\"}");
            break;
        }
        case 1:
            instance->StopActivity(instance->StartActivity(channel, recurring, start), stop);
            activities.push_back(activityBegin + times + "Recurring physics\", \"cname\":\"yellow\"}");
            break;
        case 2:
            instance->SetCounterValue(counter, static_cast<float>(i), start);
            samples.push_back("{\"ph\":\"C\", \"pid\":1, \"name\":\"Count\", \"id\":" + std::to_string(counter) +
                              ", \"ts\":" + Micros(start) + ", \"args\":{\"value\":" + std::to_string(i) + "}}");
            break;
        case 3: {
            std::string const& marker = markers[round % std::size(markers)];
            instance->AddMarker(marker.c_str());
            markerLines.push_back("{\"ph\":\"i\", \"pid\":1, \"s\":\"p\", \"name\":\"" + marker.substr(0, 63) +
                                  "\", \"ts\":");
            break;
        }
        case 4: {
            uint64_t const flow = instance->StartFlow(channel);
            instance->StopFlow(flow, target);
            std::string const id = std::to_string(flow);
            flows.push_back("{\"ph\":\"s\", \"pid\":1, \"cat\":\"Flows\", \"name\":\"Flow\", \"id\":" + id +
                            ", \"tid\":" + std::to_string(channel) + ", \"ts\":");
            flows.push_back("{\"ph\":\"f\", \"bp\":\"e\", \"pid\":1, \"cat\":\"Flows\", \"name\":\"Flow\", \"id\":" + id +
                            ", \"tid\":" + std::to_string(target) + ", \"ts\":");
            break;
        }
        }
    }

    // Each kind keeps its order in the file.
    std::vector<std::string> writtenActivities, writtenSamples, writtenFlows, writtenMarkers;
    for (std::string const& line : test::RecordLines(Finish())) {
        std::string const record = FromBrace(line);
        if (record.find("\"ph\":\"X\"") != std::string::npos)
            writtenActivities.push_back(record);
        else if (record.find("\"ph\":\"C\"") != std::string::npos)
            writtenSamples.push_back(record);
        else if (record.find("\"ph\":\"s\"") != std::string::npos || record.find("\"ph\":\"f\"") != std::string::npos)
            writtenFlows.push_back(record.substr(0, record.find("\"ts\":") + 5));
        else if (record.find("\"ph\":\"i\"") != std::string::npos)
            writtenMarkers.push_back(record.substr(0, record.find("\"ts\":") + 5));
    }
    EXPECT_EQ(writtenActivities, activities);
    EXPECT_EQ(writtenSamples, samples);
    EXPECT_EQ(writtenFlows, flows);
    EXPECT_EQ(writtenMarkers, markerLines);
}

TEST_F(GoogleTraceTest, WriteErrorsAreReported) {
    uint16_t const full = instance->SetupGoogleTraceOutput("/dev/full");
    ASSERT_TRUE(instance->StartOutput(full));
    instance->AddMarker("lost");
    instance->StopOutput(full);
    // Why, and then what was lost: the header and the marker.
    Lines const lines = TestHook::Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, 2);
    EXPECT_EQ(lines[0].text.rfind("VeApi: Failed writing GoogleTrace output '/dev/full': ", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[1], (TestHook::Line{2, "VeApi: GoogleTrace output '/dev/full' lost 4 records after the failed write."}));
}

}  // namespace
}  // namespace kesh
