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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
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
// the reader: the host sends what it holds within about a millisecond, however little. "max"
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

}  // namespace
}  // namespace kesh
