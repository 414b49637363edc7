// What the live output costs a program that records now and then, as a frame loop does, while
// a viewer reads: the real library through its C interface, one activity every period on one
// thread, a reader on loopback. It broadcasts: run it only inside the private network
// namespace (scripts/in-private-network.sh build/release/bench/veapi-periodic-recording-bench).
//
// Per period: the processor time, the wake-ups and the preemptions a second of the threads that
// starting the output made, and how long an activity's stop takes from the recording call to
// the reader ("median ms", "p90 ms"), over 5 s after 1 s to settle.
#include "viewer/data/TCP/tests/VeApiLibrary.h"

#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include "BenchLibraryProgram.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMillis = 10'000;
constexpr uint8_t kChannelAdded = 5;
constexpr uint8_t kActivityStopped = 9;
constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kMeasured = std::chrono::seconds(5);

// The library, loaded and initialised once for the process, with its TCP output and a channel.
struct Program {
    Program() {
        if (!library.handle || !library.complete || library.initialize(VEAPI_INTERFACE_VERSION, nullptr) == nullptr)
            return;
        output = library.setupTCPOutput("Periodic recording bench", false);
        channel = library.addChannel("Frames", 0);
        ready = output != 0xFFFF && channel != 0xFFFF;
    }

    test::VeApiLibrary library;
    test::DiscoverySocket discovery{true};
    uint16_t output = 0xFFFF;
    uint16_t channel = 0xFFFF;
    uint16_t lastPort = 0;
    bool ready = false;
};

Program& GetProgram() {
    static Program program;
    return program;
}

std::set<int> ListThreads() {
    std::set<int> threads;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(std::stoi(entry.path().filename().string()));
    return threads;
}

// What the threads have cost so far.
struct ThreadsCost {
    uint64_t runNanos = 0;
    // Times they went to sleep and were woken, and times the system took the processor from
    // them (on a busy machine).
    uint64_t wakeUps = 0;
    uint64_t preemptions = 0;
};

ThreadsCost ReadThreadsCost(std::vector<int> const& threads) {
    ThreadsCost sum;
    for (int thread : threads) {
        std::string const folder = "/proc/self/task/" + std::to_string(thread) + "/";
        uint64_t runNanos = 0;
        std::ifstream(folder + "schedstat") >> runNanos;
        sum.runNanos += runNanos;
        std::ifstream status(folder + "status");
        for (std::string line; std::getline(status, line);) {
            uint64_t* const field = line.rfind("voluntary_ctxt_switches:", 0) == 0      ? &sum.wakeUps
                                    : line.rfind("nonvoluntary_ctxt_switches:", 0) == 0 ? &sum.preemptions
                                                                                         : nullptr;
            if (field != nullptr)
                *field += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return sum;
}

// A viewer on its own thread that notes when each activity's stop arrives.
class ArrivalReader {
public:
    ArrivalReader(uint16_t port, size_t capacity) : stream(port) {
        arrivals.reserve(capacity);
        thread = std::thread([this] { Run(); });
    }
    ~ArrivalReader() { WaitForEnd(); }
    bool WaitForReplay() const {
        auto const deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMillis);
        while (!replayed.load(std::memory_order_acquire)) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // When each stop arrived, once the stream has ended.
    std::vector<Clock::time_point> const& WaitForEnd() {
        if (thread.joinable())
            thread.join();
        return arrivals;
    }

private:
    void Run() {
        while (std::optional<test::Bytes> record = stream.NextRecord(kTimeoutMillis)) {
            Clock::time_point const now = Clock::now();
            if ((*record)[2] == kChannelAdded)
                replayed.store(true, std::memory_order_release);
            else if ((*record)[2] == kActivityStopped)
                arrivals.push_back(now);
        }
    }

    test::StreamClient stream;
    std::atomic<bool> replayed{false};
    std::vector<Clock::time_point> arrivals;
    std::thread thread;
};

// Between the two nearest values where the share falls between them: the median of an even
// count is the mean of the middle two.
double Percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    double const position = share * static_cast<double>(values.size() - 1);
    size_t const below = static_cast<size_t>(position);
    size_t const above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

// range(0): the period in microseconds.
void BM_RecordingEveryPeriodWithViewer(benchmark::State& state) {
    Program* const opened = bench::OpenProgram(state, GetProgram);
    if (opened == nullptr)
        return;
    Program& program = *opened;
    auto const period = std::chrono::microseconds(state.range(0));
    for (auto _ : state) {
        std::set<int> const before = ListThreads();
        if (!program.library.startOutput(program.output)) {
            state.SkipWithError("the output did not start");
            break;
        }
        std::vector<int> started;
        for (int thread : ListThreads())
            if (!before.contains(thread))
                started.push_back(thread);
        // Each start says hello twice (to loopback and by broadcast): skip those of earlier starts.
        std::optional<test::Hello> hello;
        do {
            hello = program.discovery.ReceiveHello(0, kTimeoutMillis, static_cast<uint64_t>(getpid()));
        } while (hello && hello->port == program.lastPort);
        if (!hello) {
            program.library.stopOutput(program.output);
            state.SkipWithError("no hello");
            break;
        }
        program.lastPort = hello->port;
        size_t const capacity = static_cast<size_t>((kSettle + kMeasured) / period) + 16;
        auto reader = std::make_unique<ArrivalReader>(hello->port, capacity);
        if (!reader->WaitForReplay()) {
            program.library.stopOutput(program.output);
            state.SkipWithError("the viewer got no replay");
            break;
        }

        // When each activity's stop was queued. The activities keep to the period's grid: a
        // late one doesn't shift the later ones.
        std::vector<Clock::time_point> recorded;
        recorded.reserve(capacity);
        bool measuring = false;
        size_t firstMeasured = 0;
        ThreadsCost costBefore;
        Clock::time_point const start = Clock::now();
        Clock::time_point next = start;
        Clock::time_point measureStart;
        for (Clock::time_point const end = start + kSettle + kMeasured; next < end; next += period) {
            std::this_thread::sleep_until(next);
            if (!measuring && next >= start + kSettle) {
                measuring = true;
                firstMeasured = recorded.size();
                measureStart = Clock::now();
                costBefore = ReadThreadsCost(started);
            }
            program.library.stopActivity(program.library.startActivity(program.channel, "Frame", 0));
            recorded.push_back(Clock::now());
        }
        ThreadsCost const costAfter = ReadThreadsCost(started);
        double const seconds = std::chrono::duration<double>(Clock::now() - measureStart).count();
        // The stop sends what is still queued and ends the stream.
        program.library.stopOutput(program.output);
        std::vector<Clock::time_point> const& arrivals = reader->WaitForEnd();
        if (arrivals.size() != recorded.size()) {
            state.SkipWithError("the viewer did not get every activity");
            break;
        }
        std::vector<double> latencies;
        for (size_t i = firstMeasured; i < recorded.size(); ++i)
            latencies.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - recorded[i]).count());
        state.counters["cpu ms/s"] = static_cast<double>(costAfter.runNanos - costBefore.runNanos) / 1e6 / seconds;
        state.counters["wake-ups/s"] = static_cast<double>(costAfter.wakeUps - costBefore.wakeUps) / seconds;
        state.counters["preempted/s"] = static_cast<double>(costAfter.preemptions - costBefore.preemptions) / seconds;
        state.counters["median ms"] = Percentile(latencies, 0.5);
        state.counters["p90 ms"] = Percentile(latencies, 0.9);
        state.counters["threads"] = static_cast<double>(started.size());
    }
}
// Every 1, 2, 5, 7 and 10 ms, a 60 Hz frame loop (16.7 ms), every 50 and 100 ms.
BENCHMARK(BM_RecordingEveryPeriodWithViewer)
    ->ArgName("period us")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(7000)
    ->Arg(10000)
    ->Arg(16667)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace kesh

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("Load average: %s\n", load.c_str());
    return 0;
}
