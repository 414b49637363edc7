// What the live output costs an instrumented program while the viewer's own client reads the
// stream: the real library through its C interface, a live client decoding into a session
// store over loopback. It broadcasts: run it only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/live-stream-cost-bench).
//
// Each iteration is one activity, a start and a stop, on the thread's own channel, with no
// output running and with the TCP output streaming to the client. At the end it prints what
// the stream adds to an activity, from the medians of the repetitions, per thread: by the
// clock, by the recording threads' processor time (the CPU column), and by the program's
// processor time ("program ns": the recording threads and the output's own thread, until the
// client has decoded the last record; the process's time less that of the viewer's threads,
// so that the output thread's time counts after it ended too), with the machine's load.
// Each streaming run checks that the store got every activity: "lost" counts those it did
// not, "dropped by library" those the library itself dropped, and "waits/M" the times per
// million activities a recording thread gave up its processor (a wait for a free chunk,
// mostly).
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/ProfilerOutputTCPClient.h"
#include "viewer/data/TableRows.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"

#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"
#include "kesh-network/HostAddress.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include "BenchCacheFolder.h"
#include "BenchLibraryProgram.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

constexpr int kTimeoutMillis = 10'000;
constexpr int kMaxThreads = 4;

// The library, loaded and initialised once for the process, with its TCP output and a
// channel for each recording thread.
struct Program {
    Program() {
        if (!library.handle || !library.complete ||
            library.initialize(VEAPI_INTERFACE_VERSION, &bench::CountDropsInLog) == nullptr)
            return;
        output = library.setupTCPOutput("Live stream cost bench", false);
        for (int i = 0; i < kMaxThreads; ++i)
            channels.push_back(library.addChannel("Worker", 0));
        ready = output != 0xFFFF;
    }

    test::VeApiLibrary library;
    test::DiscoverySocket discovery{true};
    uint16_t output = 0xFFFF;
    std::vector<uint16_t> channels;
    uint16_t lastPort = 0;
    bool ready = false;
};

Program& GetProgram() {
    static Program program;
    return program;
}

// The rows of the store's tables of that file name, in every bucket: the header's count.
uint64_t CountRows(File const& folder, std::string const& fileName) {
    uint64_t rows = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder.GetPath().GetStdString())) {
        if (entry.path().filename() != fileName)
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        uint64_t count = 0;
        file.seekg(offsetof(TableHeader, rowCount));
        if (file.read(reinterpret_cast<char*>(&count), sizeof(count)))
            rows += count;
    }
    return rows;
}

// The processor time of every thread of the process, those that ended included.
uint64_t GetProcessCPUNanos() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(time.tv_nsec);
}

// The process's living threads with their processor time so far.
std::map<pid_t, uint64_t> ReadThreadTimes() {
    std::map<pid_t, uint64_t> times;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        uint64_t nanos = 0;
        std::ifstream(entry.path() / "schedstat") >> nanos;
        times[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = nanos;
    }
    return times;
}

// The recording threads of the current run.
std::mutex recordingThreadsLock;
std::set<pid_t> recordingThreads;

// Empties the recording threads when the run's times have been taken.
struct RecordingThreadsOfRun {
    ~RecordingThreadsOfRun() {
        std::lock_guard guard(recordingThreadsLock);
        recordingThreads.clear();
    }
};

// The processor time that the threads of the viewer (all but the recording threads and the
// output's) spent between the two readings.
uint64_t GetViewerCPUNanos(std::map<pid_t, uint64_t> const& before, std::map<pid_t, uint64_t> const& after,
                           std::set<pid_t> const& outputThreads) {
    std::lock_guard guard(recordingThreadsLock);
    uint64_t nanos = 0;
    for (auto const& [thread, time] : after) {
        if (recordingThreads.contains(thread) || outputThreads.contains(thread))
            continue;
        auto const found = before.find(thread);
        nanos += time - (found != before.end() ? std::min(found->second, time) : 0);
    }
    return nanos;
}

// The TCP output running and the viewer's client connected to it, with a fresh store.
struct Streaming {
    bench::CacheFolder cache;
    std::unique_ptr<ProfilerData> store;
    TransferManagerMemory transfers;
    std::unique_ptr<ProfilerOutputTCPClient> client;
    // The threads that starting the output made.
    std::set<pid_t> outputThreads;
    // The process's processor time when the client had decoded everything, and its threads'
    // as last seen: the client's read thread ends with the connection, before the decoding.
    uint64_t processCPUAtEnd = 0;
    std::map<pid_t, uint64_t> threadTimesAtEnd;

    // Empty when the output did not start or the client could not connect.
    static std::unique_ptr<Streaming> Start(Program& program) {
        std::map<pid_t, uint64_t> const threadsBefore = ReadThreadTimes();
        if (!program.library.startOutput(program.output))
            return nullptr;
        auto streaming = std::make_unique<Streaming>();
        for (auto const& [thread, time] : ReadThreadTimes()) {
            if (!threadsBefore.contains(thread))
                streaming->outputThreads.insert(thread);
        }
        // Each start says hello twice (to loopback and by broadcast): skip those of earlier starts.
        std::optional<test::Hello> hello;
        do {
            hello = program.discovery.ReceiveHello(0, kTimeoutMillis, static_cast<uint64_t>(getpid()));
        } while (hello && hello->port == program.lastPort);
        if (hello)
            program.lastPort = hello->port;
        streaming->store = ProfilerData::Create(streaming->cache.Store());
        if (hello && streaming->store)
            streaming->client = ProfilerOutputTCPClient::Create(streaming->transfers, *streaming->store,
                                                                HostAddress(IPv4Number("127.0.0.1"), hello->port));
        // The host takes the viewer a moment after it connected, and queues nothing for it
        // before: the run waits for the replay of the channels, which follows the taking.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
        while (streaming->client &&
               streaming->client->GetDataReader().liveActivityChannels.size() < program.channels.size()) {
            if (std::chrono::steady_clock::now() > deadline)
                streaming->client.reset();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!streaming->client) {
            program.library.stopOutput(program.output);
            return nullptr;
        }
        return streaming;
    }

    // Stops the output, which sends what is still queued, and waits until the client has
    // decoded all of it (on a loaded machine, many seconds after a run of four threads); the
    // activities the store holds on the channels.
    uint64_t StopAndCountActivities(Program& program, int threads) {
        // A watcher notes the threads' times every 2 ms, on a thread of its own that counts as
        // the viewer's.
        std::atomic<bool> decoded{false};
        std::thread watcher([&] {
            while (!decoded.load()) {
                NoteThreadTimes();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        program.library.stopOutput(program.output);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while ((client->GetState() == ProfilerDataServer::State::Connected ||
                !client->GetDetailedServerState().IsEmpty()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        decoded = true;
        watcher.join();
        processCPUAtEnd = GetProcessCPUNanos();
        NoteThreadTimes();
        client.reset();
        uint64_t activities = 0;
        for (int i = 0; i < threads; ++i)
            activities += CountRows(store->folder, "ActivityChannel-" + std::to_string(program.channels[i]) + ".osbin");
        return activities;
    }

    void NoteThreadTimes() {
        std::lock_guard guard(threadTimesLock);
        for (auto const& [thread, time] : ReadThreadTimes())
            threadTimesAtEnd[thread] = std::max(threadTimesAtEnd[thread], time);
    }

    std::mutex threadTimesLock;
};

// Times the calling thread gave up its processor.
uint64_t CountVoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_nvcsw);
}

// One activity per iteration on the thread's own channel; range(0) says whether the TCP
// output streams to a connected client meanwhile.
void BM_ActivityPair(benchmark::State& state) {
    Program* const opened = bench::OpenProgram(state, GetProgram);
    if (opened == nullptr)
        return;
    Program& program = *opened;
    static std::unique_ptr<Streaming> streaming;
    static std::atomic<uint64_t> switches{0};
    static uint64_t processCPUBefore = 0;
    static std::map<pid_t, uint64_t> threadTimesBefore;
    bool const streams = state.range(0) != 0;
    {
        // Emptied by thread 0 once the run's times are taken.
        std::lock_guard guard(recordingThreadsLock);
        recordingThreads.insert(static_cast<pid_t>(gettid()));
    }
    if (state.thread_index() == 0) {
        switches = 0;
        bench::droppedByLibrary = 0;
        if (streams)
            streaming = Streaming::Start(program);
        threadTimesBefore = ReadThreadTimes();
        processCPUBefore = GetProcessCPUNanos();
    }
    test::VeApiLibrary const& library = program.library;
    uint16_t const channel = program.channels[static_cast<size_t>(state.thread_index())];
    uint64_t const switchesBefore = CountVoluntarySwitches();
    for (auto _ : state)
        library.stopActivity(library.startActivity(channel, "Work", 0));
    switches += CountVoluntarySwitches() - switchesBefore;
    if (state.thread_index() != 0)
        return;
    RecordingThreadsOfRun const endOfRun;
    // All threads are past their loops here: the last stop has been queued.
    uint64_t const produced = static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(state.threads());
    if (!streams) {
        uint64_t const programCPU = (GetProcessCPUNanos() - processCPUBefore) -
                                    GetViewerCPUNanos(threadTimesBefore, ReadThreadTimes(), {});
        state.counters["program ns"] = static_cast<double>(programCPU) / static_cast<double>(produced);
        return;
    }
    if (!streaming) {
        state.SkipWithError("the client could not connect");
        return;
    }
    uint64_t const stored = streaming->StopAndCountActivities(program, state.threads());
    uint64_t const programCPU =
        (streaming->processCPUAtEnd - processCPUBefore) -
        GetViewerCPUNanos(threadTimesBefore, streaming->threadTimesAtEnd, streaming->outputThreads);
    state.counters["program ns"] = static_cast<double>(programCPU) / static_cast<double>(produced);
    streaming.reset();
    state.counters["lost"] = static_cast<double>(produced - std::min(produced, stored));
    state.counters["dropped by library"] = static_cast<double>(bench::droppedByLibrary.load());
    state.counters["waits/M"] = 1e6 * static_cast<double>(switches.load()) / static_cast<double>(produced);
}
BENCHMARK(BM_ActivityPair)
    ->ArgName("streaming")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(kMaxThreads)
    ->UseRealTime();

// The yardstick the pair is told in: one bare read of the time-stamp counter, without a fence.
void BM_BareCounterRead(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(__rdtsc());
}
BENCHMARK(BM_BareCounterRead)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

// Shows the runs as the console does and keeps each run's times per iteration by name.
class CostReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs) {
            bool const median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!run.error_occurred && (run.run_type == Run::RT_Iteration || median)) {
                // Per thread: the clock's time per iteration is over all threads together.
                times[run.run_name.str()].push_back(run.GetAdjustedRealTime() * static_cast<double>(run.threads));
                cpuTimes[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
                if (auto const found = run.counters.find("program ns"); found != run.counters.end())
                    programTimes[run.run_name.str()].push_back(found->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    enum class Measure { Clock, RecordingThreads, Program };

    // The median of the named benchmark's runs; 0 when it didn't run.
    double Median(std::string const& name, Measure measure) const {
        auto const& kept = measure == Measure::Clock              ? times
                           : measure == Measure::RecordingThreads ? cpuTimes
                                                                  : programTimes;
        auto const found = kept.find(name);
        if (found == kept.end() || found->second.empty())
            return 0.0;
        std::vector<double> sorted = found->second;
        std::sort(sorted.begin(), sorted.end());
        size_t const middle = sorted.size() / 2;
        return sorted.size() % 2 != 0 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
    }

    void PrintExtra(int threads) const {
        std::string const prefix = "BM_ActivityPair/streaming:";
        std::string const suffix = "/real_time/threads:" + std::to_string(threads);
        struct Named {
            Measure measure;
            char const* name;
        };
        for (Named const& named : {Named{Measure::Clock, "clock"},
                                   Named{Measure::RecordingThreads, "recording threads' processor time"},
                                   Named{Measure::Program, "program's processor time"}}) {
            double const none = Median(prefix + "0" + suffix, named.measure);
            double const streamed = Median(prefix + "1" + suffix, named.measure);
            if (none > 0.0 && streamed > 0.0)
                std::printf("TCP output with a connected client, %d thread(s): %.1f ns extra per activity and "
                            "thread (%.1f ns against %.1f ns, %s)\n",
                            threads, streamed - none, streamed, none, named.name);
        }
        // The pair in bare counter reads of as many threads, by the clock and by the recording
        // threads' processor time.
        for (Measure measure : {Measure::Clock, Measure::RecordingThreads}) {
            double const bare = Median("BM_BareCounterRead" + suffix, measure);
            for (char const* streams : {"0", "1"}) {
                double const pair = Median(prefix + streams + suffix, measure);
                if (bare > 0.0 && pair > 0.0)
                    std::printf("Activity pair %s, %d thread(s): %.2f bare counter reads (%.1f ns / %.1f ns%s)\n",
                                *streams == '1' ? "streamed to the client" : "with no output", threads, pair / bare,
                                pair, bare, measure == Measure::Clock ? "" : ", processor time");
            }
        }
    }

private:
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::vector<double>> cpuTimes;
    std::map<std::string, std::vector<double>> programTimes;
};

}  // namespace
}  // namespace kesh

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kesh::CostReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintExtra(1);
    reporter.PrintExtra(kesh::kMaxThreads);
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("Load average: %s\n", load.c_str());
    return 0;
}
