// The instrumentation library's memory under thread churn, as a program that starts a thread
// per job sees it: through the exported C functions of libVeApi.so, with and without a trace
// output running. Each benchmark reports the process's resident memory (RSS) before and after
// its threads, in MB; the soak reports it at its start, at its end and at its highest; the
// churn of 10,000 threads before, during, after and after the library's release.
//
// The soak lasts VEAPI_SOAK_SECONDS seconds (120 unless set).
#include "VeApi/VeApi.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Trace output to a file that takes everything and keeps nothing: the writer thread runs,
// the disk plays no part.
constexpr char kTracePath[] = "/dev/null";
constexpr int kActivitiesPerJob = 100;
constexpr int kThreadsPerRound = 8;

double ReadResidentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Keeps the calling thread busy for at least 1.1 µs: an activity held this long is written
// to the trace file (shorter ones round to 0 µs and are left out).
void Hold() {
    auto const until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(1100);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// One job: a few activities on a channel that outlives the job's thread.
void RecordJob(uint16_t channel) {
    for (int i = 0; i < kActivitiesPerJob; ++i) {
        uint64_t const activity = veStartActivity(channel, "Job", 0xFF);
        Hold();
        veStopActivity(activity);
    }
}

// The writer gives queues back in its passes, every few milliseconds.
void LetTheWriterPass() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// One thread after another, as many as the iterations; the argument says whether a trace
// output runs.
void BM_ShortLivedThreads(benchmark::State& state) {
    bool const traced = state.range(0) != 0;
    uint16_t const output = traced ? veSetupGoogleTraceOutput(kTracePath, true) : 0xFFFF;
    uint16_t const channel = veAddActivityChannel("Jobs", 0);
    state.counters["RSS_before_MB"] = ReadResidentMB();
    for (auto _ : state)
        std::thread(RecordJob, channel).join();
    LetTheWriterPass();
    state.counters["RSS_after_MB"] = ReadResidentMB();
    if (traced)
        veRemoveOutput(output);
}
// Without an output first: the resident memory only grows between benchmarks.
BENCHMARK(BM_ShortLivedThreads)->Arg(0)->Arg(1)->Iterations(400)->Unit(benchmark::kMillisecond);

// Rounds of new threads, all the soak long, with a trace output running.
void BM_ThreadChurnSoak(benchmark::State& state) {
    char const* const setting = std::getenv("VEAPI_SOAK_SECONDS");
    auto const length = std::chrono::seconds(setting != nullptr ? std::atol(setting) : 120);
    uint16_t const output = veSetupGoogleTraceOutput(kTracePath, true);
    std::vector<uint16_t> channels;
    for (int i = 0; i < kThreadsPerRound; ++i)
        channels.push_back(veAddActivityChannel(("Worker " + std::to_string(i)).c_str(), 0));
    double startMB = 0.0;
    double highestMB = 0.0;
    long rounds = 0;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < length) {
            std::vector<std::thread> threads;
            for (uint16_t channel : channels)
                threads.emplace_back(RecordJob, channel);
            for (std::thread& thread : threads)
                thread.join();
            if (++rounds == 10) {
                LetTheWriterPass();
                startMB = ReadResidentMB();
            }
            highestMB = std::max(highestMB, ReadResidentMB());
        }
    }
    LetTheWriterPass();
    state.counters["RSS_after_10_rounds_MB"] = startMB;
    state.counters["RSS_end_MB"] = ReadResidentMB();
    state.counters["RSS_highest_MB"] = highestMB;
    state.counters["rounds"] = static_cast<double>(rounds);
    state.counters["soak_s"] = static_cast<double>(length.count());
    veRemoveOutput(output);
}
BENCHMARK(BM_ThreadChurnSoak)->Iterations(1)->Unit(benchmark::kSecond);

// 10,000 threads over the run, 2,000 alive at once, each on a channel of its own as a thread
// pool's workers bind them, without outputs, with the trace output, with the TCP output (without
// a viewer) and with both: the resident memory before, with the most threads alive, once they
// have all ended, after the library's last release, and after the heap has handed back its free
// pages. The release ends main's reference too; a new one is taken after.
void BM_TenThousandThreads(benchmark::State& state) {
    constexpr int kThreads = 10'000;
    constexpr int kAlive = 2'000;
    bool const withTrace = (state.range(0) & 1) != 0;
    bool const withTCP = (state.range(0) & 2) != 0;
    for (auto _ : state) {
        if (withTrace)
            veSetupGoogleTraceOutput(kTracePath, true);
        if (withTCP)
            veSetupTCPOutput("Churn", true);
        LetTheWriterPass();
        double const beforeMB = ReadResidentMB();
        double duringMB = 0.0;
        for (int started = 0; started < kThreads; started += kAlive) {
            std::atomic<int> numRecorded{0};
            std::atomic<bool> end{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < kAlive; ++i) {
                threads.emplace_back([&] {
                    RecordJob(veAddActivityChannelForCurrentThread("Worker", 0));
                    ++numRecorded;
                    end.wait(false);
                });
            }
            while (numRecorded.load() < kAlive)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            duringMB = std::max(duringMB, ReadResidentMB());
            end = true;
            end.notify_all();
            for (std::thread& thread : threads)
                thread.join();
        }
        LetTheWriterPass();
        double const endedMB = ReadResidentMB();
        veRelease();
        double const releasedMB = ReadResidentMB();
        malloc_trim(0);
        double const trimmedMB = ReadResidentMB();
        // What the heap still hands out: the library's own memory left after its release.
        state.counters["heap_in_use_released_MB"] = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
        veInitialize(VEAPI_INTERFACE_VERSION, nullptr);
        state.counters["RSS_before_MB"] = beforeMB;
        state.counters["RSS_2000_alive_MB"] = duringMB;
        state.counters["RSS_all_ended_MB"] = endedMB;
        state.counters["RSS_released_MB"] = releasedMB;
        state.counters["RSS_released_trimmed_MB"] = trimmedMB;
    }
}
// Without outputs, the trace output, the TCP output, both. Run each in a process of its own:
// a case changes what the C library's heap keeps for the cases after it.
BENCHMARK(BM_TenThousandThreads)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

// The same churn without a call to the library: each thread takes from the heap what its
// channel takes, and the "release" frees it all from the main thread. What stays resident
// after is the C library's own: the thread arenas' free tops and what they keep.
void BM_TenThousandThreadsWithoutTheLibrary(benchmark::State& state) {
    constexpr int kThreads = 10'000;
    constexpr int kAlive = 2'000;
    constexpr size_t kChannelBytes = 11 * 1024;
    for (auto _ : state) {
        double const beforeMB = ReadResidentMB();
        double duringMB = 0.0;
        std::vector<std::unique_ptr<char[]>> blocks(kThreads);
        for (int started = 0; started < kThreads; started += kAlive) {
            std::atomic<int> numRecorded{0};
            std::atomic<bool> end{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < kAlive; ++i) {
                threads.emplace_back([&, index = started + i] {
                    blocks[index].reset(new char[kChannelBytes]);
                    std::memset(blocks[index].get(), 1, kChannelBytes);
                    for (int j = 0; j < kActivitiesPerJob; ++j)
                        Hold();
                    ++numRecorded;
                    end.wait(false);
                });
            }
            while (numRecorded.load() < kAlive)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            duringMB = std::max(duringMB, ReadResidentMB());
            end = true;
            end.notify_all();
            for (std::thread& thread : threads)
                thread.join();
        }
        double const endedMB = ReadResidentMB();
        blocks.clear();
        double const releasedMB = ReadResidentMB();
        malloc_trim(0);
        state.counters["RSS_released_trimmed_MB"] = ReadResidentMB();
        state.counters["RSS_before_MB"] = beforeMB;
        state.counters["RSS_2000_alive_MB"] = duringMB;
        state.counters["RSS_all_ended_MB"] = endedMB;
        state.counters["RSS_released_MB"] = releasedMB;
    }
}
BENCHMARK(BM_TenThousandThreadsWithoutTheLibrary)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (veInitialize(VEAPI_INTERFACE_VERSION, nullptr) == nullptr)
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    veRelease();
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("Load average: %s\n", load.c_str());
    return 0;
}
