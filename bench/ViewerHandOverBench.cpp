// How long a viewer that connects to a busy program waits for its stream. The live output opens
// the discovery port and broadcasts: run it only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/veapi-handover-bench); pin it with taskset
// and run busy loops beside it to see a loaded machine.
#include "VeApi/Instance.h"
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using Clock = std::chrono::steady_clock;

// Connects to the port and waits for the first byte of the stream (the replay); the time from
// the connection to that byte, empty when none came within 30 s. The connection is closed.
std::optional<double> MillisUntilFirstByte(uint16_t port) {
    int const handle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    Clock::time_point const start = Clock::now();
    std::optional<double> served;
    if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        pollfd entry{handle, POLLIN, 0};
        char byte = 0;
        if (poll(&entry, 1, 30'000) == 1 && recv(handle, &byte, 1, 0) == 1)
            served = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    close(handle);
    return served;
}

// range(0) threads record activities flat out, each on its own channel, while a viewer
// connects to the program: the first viewer, for which the output prepares its memory, and a
// later one, which finds it prepared. The counters give the mean and the longest wait of each.
void BM_ViewerServedWhileThreadsRecord(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    int const threads = static_cast<int>(state.range(0));
    double firstSum = 0, firstLongest = 0, laterSum = 0, laterLongest = 0;
    for (auto _ : state) {
        Instance instance;
        std::vector<uint16_t> channels;
        for (int t = 0; t < threads; ++t)
            channels.push_back(instance.AddActivityChannel("thread " + std::to_string(t), 1));
        uint16_t const output = instance.SetupTCPOutput("Hand-over bench");
        if (!instance.StartOutput(output)) {
            state.SkipWithError("the output did not start");
            return;
        }
        uint16_t const port = instance.GetTCPServerPort().value_or(0);
        std::atomic<bool> recording{true};
        std::vector<std::thread> producers;
        for (uint16_t const channel : channels) {
            producers.emplace_back([&, channel] {
                while (recording.load(std::memory_order_relaxed))
                    instance.StopActivity(instance.StartActivity(channel, "work", 2, Time::Now()), Time::Now());
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::optional<double> const first = MillisUntilFirstByte(port);
        // The host finds the first viewer gone at its next write.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::optional<double> const later = MillisUntilFirstByte(port);
        recording = false;
        for (std::thread& producer : producers)
            producer.join();
        instance.StopOutput(output);
        if (!first || !later) {
            state.SkipWithError("a viewer got no stream within 30 s");
            return;
        }
        firstSum += *first;
        firstLongest = std::max(firstLongest, *first);
        laterSum += *later;
        laterLongest = std::max(laterLongest, *later);
    }
    double const runs = static_cast<double>(state.iterations());
    state.counters["first_ms"] = firstSum / runs;
    state.counters["first_max_ms"] = firstLongest;
    state.counters["later_ms"] = laterSum / runs;
    state.counters["later_max_ms"] = laterLongest;
}
BENCHMARK(BM_ViewerServedWhileThreadsRecord)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace kesh
