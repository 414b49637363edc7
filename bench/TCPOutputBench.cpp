// The live TCP output under load. These benchmarks open a TCP output, which announces itself
// by broadcast: run them only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/veapi-tcp-bench).
#include "VeApi/Instance.h"
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"
#include "VeApi/Internal/Output/Internal/TCPHostThread.h"
#include "tests/support/NetworkSandbox.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// A viewer that reads everything and counts whole records, on its own thread.
class CountingReader {
public:
    explicit CountingReader(uint16_t port) : thread([this, port] { Run(port); }) {}
    ~CountingReader() {
        running = false;
        thread.join();
    }
    uint64_t GetRecords() const { return records.load(std::memory_order_acquire); }
    // The count once nothing more has arrived for 50 ms.
    uint64_t WaitUntilQuiet() const {
        uint64_t count = GetRecords();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            uint64_t const now = GetRecords();
            if (now == count)
                return count;
            count = now;
        }
    }
    bool WaitForRecords(uint64_t count) const {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (GetRecords() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    void Run(uint16_t port) {
        int const handle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(handle);
            return;
        }
        std::vector<uint8_t> buffer(1 << 20);
        size_t filled = 0;
        while (running) {
            pollfd entry{handle, POLLIN, 0};
            if (poll(&entry, 1, 10) != 1)
                continue;
            ssize_t const received = recv(handle, buffer.data() + filled, buffer.size() - filled, 0);
            if (received <= 0)
                break;
            filled += static_cast<size_t>(received);
            size_t position = 0;
            uint64_t whole = 0;
            while (filled - position >= 2) {
                size_t const length = buffer[position] | (buffer[position + 1] << 8);
                if (filled - position < length)
                    break;
                position += length;
                ++whole;
            }
            std::memmove(buffer.data(), buffer.data() + position, filled - position);
            filled -= position;
            records.fetch_add(whole, std::memory_order_release);
        }
        close(handle);
    }

    std::atomic<bool> running{true};
    std::atomic<uint64_t> records{0};
    std::thread thread;
};

// Records a second that one host thread sends to a reader on loopback: the program queues a
// burst, the time runs until the reader has all of it.
void BM_HostThroughputToReader(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    Instance instance;
    std::unique_ptr<TCPHostThread> host = TCPHostThread::Create(instance, "Bench");
    CountingReader reader(host->GetServerPort());
    NetworkMessages::TCPActivityStopped const record{1, (uint64_t{1} << 48) | 1, Time(1)};
    while (!host->QueueForWrite(record, {}, true))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reader.WaitForRecords(1);

    constexpr int kBurst = 100'000;
    uint64_t sent = 0;
    for (auto _ : state) {
        uint64_t const start = reader.GetRecords();
        uint64_t queued = 0;
        for (int i = 0; i < kBurst; ++i)
            queued += host->QueueForWrite(record, {}, true) ? 1 : 0;
        if (!reader.WaitForRecords(start + queued)) {
            state.SkipWithError("the reader did not get every record");
            break;
        }
        sent += queued;
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["dropped"] = static_cast<double>(state.iterations() * kBurst - sent);
}
BENCHMARK(BM_HostThroughputToReader)->Unit(benchmark::kMillisecond)->UseRealTime();

// One instance with a running TCP output and a connected reader, shared by the threads of a
// benchmark run.
struct StreamingInstance {
    StreamingInstance() {
        uint16_t const output = instance.SetupTCPOutput("Bench");
        instance.StartOutput(output);
        port = instance.GetTCPServerPort().value_or(0);
        reader = std::make_unique<CountingReader>(port);
        // Connected once a record is on its way.
        uint16_t const counter = instance.AddCounter("probe", 1);
        while (reader->GetRecords() == 0) {
            instance.SetCounterValue(counter, 1.0f, Time::Now());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Instance instance;
    uint16_t port = 0;
    std::unique_ptr<CountingReader> reader;
};

StreamingInstance& GetStreamingInstance() {
    static StreamingInstance streaming;
    return streaming;
}

// What an instrumented program pays for one activity start and stop while a viewer is
// connected, with 1 and 4 threads each on its own channel. "delivered" is the share of the
// records that reached the reader: when the program produces faster than the host sends,
// the pool runs dry and records are dropped.
void BM_StartStopPairWithReader(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    StreamingInstance& streaming = GetStreamingInstance();
    Instance& instance = streaming.instance;
    uint16_t const channel = instance.AddActivityChannelForCurrentThread("bench", 1);
    uint64_t const before = state.thread_index() == 0 ? streaming.reader->WaitUntilQuiet() : 0;
    for (auto _ : state)
        instance.StopActivity(instance.StartActivity(channel, "pair", 2, Time::Now()), Time::Now());
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        double const produced = 2.0 * static_cast<double>(state.iterations()) * state.threads();
        double const delivered = static_cast<double>(streaming.reader->WaitUntilQuiet() - before);
        state.counters["delivered"] = delivered / produced;
    }
}
BENCHMARK(BM_StartStopPairWithReader)->Threads(1)->Threads(4)->UseRealTime();

// How long a lone activity, recorded while the program records nothing else, takes to reach
// the reader, 3 ms after the last had reached it: it waits for the end of the host's batch
// window (TCPHostThread::kBatchWindow) and the timer's slack after it, 20 ms at most. "max"
// is the longest of the iterations, in milliseconds.
void BM_LoneActivityReachesReader(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    StreamingInstance& streaming = GetStreamingInstance();
    Instance& instance = streaming.instance;
    uint16_t const channel = instance.AddActivityChannel("lone", 1);
    streaming.reader->WaitUntilQuiet();
    std::chrono::steady_clock::duration longest{};
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        uint64_t const before = streaming.reader->GetRecords();
        state.ResumeTiming();
        auto const start = std::chrono::steady_clock::now();
        instance.StopActivity(instance.StartActivity(channel, "lone", 2, Time::Now()), Time::Now());
        if (!streaming.reader->WaitForRecords(before + 2)) {
            state.SkipWithError("the reader did not get the activity");
            break;
        }
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    state.counters["max"] = std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_LoneActivityReachesReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

// A viewer in a child process, which the benchmark can stop (SIGSTOP) as the system or a
// debugger stops a real one: it reads the stream to its end and writes to the pipe one byte
// once connected, then the records it got and the records the program reported dropped.
pid_t StartViewerProcess(uint16_t port, int pipeOut) {
    pid_t const child = fork();
    if (child != 0)
        return child;
    int const handle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        _exit(1);
    static uint8_t buffer[1 << 20];
    size_t filled = 0;
    uint64_t counts[2] = {};  // records, reported dropped
    bool told = false;
    for (;;) {
        ssize_t const received = recv(handle, buffer + filled, sizeof(buffer) - filled, 0);
        if (received <= 0)
            break;
        filled += static_cast<size_t>(received);
        size_t position = 0;
        while (filled - position >= 2) {
            size_t const length = buffer[position] | (buffer[position + 1] << 8);
            if (filled - position < length)
                break;
            NetworkMessages::DropReport report;
            if (buffer[position + 2] == static_cast<uint8_t>(NetworkMessageType::TCPMarkerAdded) &&
                NetworkMessages::ReadDropReport(buffer + position + 2, length - 2, report))
                counts[1] += report.count;
            else
                ++counts[0];
            position += length;
        }
        std::memmove(buffer, buffer + position, filled - position);
        filled -= position;
        if (!told) {
            told = true;
            char const connected = 1;
            if (write(pipeOut, &connected, 1) != 1)
                _exit(1);
        }
    }
    if (write(pipeOut, counts, sizeof(counts)) != sizeof(counts))
        _exit(1);
    _exit(0);
}

// Four threads record flat out (a start, a stop and a marker per round, on each thread's own
// channel) while a viewer in another process reads; for 3 s of it the viewer is stopped
// (SIGSTOP). "longest call ms" is the longest single recording call after each thread's first
// rounds (which bind the library's functions and make the thread's heap), "dropped" the
// records the viewer was told it lost, "unaccounted" those it neither got nor heard of.
void BM_ViewerStoppedForThreeSeconds(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    constexpr int kThreads = 4;
    for (auto _ : state) {
        Instance instance;
        std::vector<uint16_t> channels;
        for (int t = 0; t < kThreads; ++t)
            channels.push_back(instance.AddActivityChannel("thread", 1));
        uint16_t const output = instance.SetupTCPOutput("Bench");
        instance.StartOutput(output);
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        pid_t const viewer = StartViewerProcess(instance.GetTCPServerPort().value_or(0), pipeEnds[1]);
        close(pipeEnds[1]);
        char connected = 0;
        if (read(pipeEnds[0], &connected, 1) != 1) {
            state.SkipWithError("the viewer did not connect");
            return;
        }
        std::atomic<bool> recording{true};
        std::atomic<uint64_t> produced{0};
        std::atomic<int64_t> longest{0};
        std::vector<std::thread> threads;
        for (uint16_t const channel : channels) {
            threads.emplace_back([&, channel] {
                int64_t threadLongest = 0;
                uint64_t rounds = 0;
                auto const timed = [&](auto&& call) {
                    auto const start = std::chrono::steady_clock::now();
                    call();
                    threadLongest = std::max<int64_t>(threadLongest, (std::chrono::steady_clock::now() - start).count());
                };
                constexpr uint64_t kFirstRounds = 1000;
                for (; rounds < kFirstRounds; ++rounds) {
                    instance.StopActivity(instance.StartActivity(channel, "work", 2, Time::Now()), Time::Now());
                    instance.AddMarker("mark");
                }
                for (; recording.load(std::memory_order_relaxed); ++rounds) {
                    uint64_t activity = 0;
                    timed([&] { activity = instance.StartActivity(channel, "work", 2, Time::Now()); });
                    timed([&] { instance.StopActivity(activity, Time::Now()); });
                    timed([&] { instance.AddMarker("mark"); });
                }
                produced += 3 * rounds;
                int64_t seen = longest.load();
                while (threadLongest > seen && !longest.compare_exchange_weak(seen, threadLongest)) {
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kill(viewer, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        kill(viewer, SIGCONT);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        recording = false;
        for (std::thread& thread : threads)
            thread.join();
        instance.StopOutput(output);
        uint64_t counts[2] = {};
        bool const got = read(pipeEnds[0], counts, sizeof(counts)) == sizeof(counts);
        close(pipeEnds[0]);
        waitpid(viewer, nullptr, 0);
        if (!got) {
            state.SkipWithError("the viewer did not report");
            return;
        }
        // The replay's channels are no recording.
        uint64_t const received = counts[0] - kThreads;
        state.counters["longest call ms"] = static_cast<double>(longest.load()) / 1e6;
        state.counters["produced"] = static_cast<double>(produced.load());
        state.counters["dropped"] = static_cast<double>(counts[1]);
        state.counters["unaccounted"] =
            static_cast<double>(produced.load()) - static_cast<double>(received) - static_cast<double>(counts[1]);
    }
}
BENCHMARK(BM_ViewerStoppedForThreeSeconds)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The threads of this process.
std::set<int> ListThreads() {
    std::set<int> threads;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(std::stoi(entry.path().filename().string()));
    return threads;
}

// A thread's processor time (ns) and its wake-ups (context switches, voluntary or not).
std::pair<uint64_t, uint64_t> ReadThreadCost(int thread) {
    std::string const folder = "/proc/self/task/" + std::to_string(thread) + "/";
    uint64_t runNanos = 0;
    std::ifstream(folder + "schedstat") >> runNanos;
    uint64_t switches = 0;
    std::ifstream status(folder + "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            switches += std::stoull(line.substr(line.find(':') + 1));
    }
    return {runNanos, switches};
}

// What an output costs the program while nothing is recorded: the processor time and the
// wake-ups a second of the threads it started, over 5 s after a second to settle. Argument 0:
// the TCP output with no viewer connected (its discovery announcements included); 1: the
// trace output; 2: the TCP output with a viewer connected that reads on (its own thread not
// counted).
void BM_IdleOutputCost(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    bool const trace = state.range(0) == 1;
    bool const withViewer = state.range(0) == 2;
    std::string const path = std::filesystem::temp_directory_path() / ("idle-output-bench-" + std::to_string(getpid()));
    for (auto _ : state) {
        Instance instance;
        // A replay of one counter tells the viewer that it is connected.
        instance.AddCounter("idle", 1);
        std::set<int> const before = ListThreads();
        uint16_t const output = trace ? instance.SetupGoogleTraceOutput(path.c_str()) : instance.SetupTCPOutput("Idle");
        instance.StartOutput(output);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<int> started;
        for (int thread : ListThreads())
            if (!before.contains(thread))
                started.push_back(thread);
        std::unique_ptr<CountingReader> viewer;
        if (withViewer) {
            viewer = std::make_unique<CountingReader>(instance.GetTCPServerPort().value_or(0));
            if (!viewer->WaitForRecords(1)) {
                state.SkipWithError("the viewer got nothing");
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        auto const total = [&] {
            std::pair<uint64_t, uint64_t> sum{};
            for (int thread : started) {
                auto const [nanos, wakeUps] = ReadThreadCost(thread);
                sum.first += nanos;
                sum.second += wakeUps;
            }
            return sum;
        };
        constexpr int kSeconds = 5;
        auto const start = total();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        auto const end = total();
        instance.StopOutput(output);
        state.counters["cpu ms/s"] = static_cast<double>(end.first - start.first) / 1e6 / kSeconds;
        state.counters["wake-ups/s"] = static_cast<double>(end.second - start.second) / kSeconds;
        state.counters["threads"] = static_cast<double>(started.size());
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_IdleOutputCost)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kesh
