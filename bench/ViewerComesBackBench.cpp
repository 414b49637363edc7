// What a viewer that leaves and comes back loses: 16 threads record at a steady pace while a
// viewer reads for 2 s, closes its connection and comes back after a while; the records the
// program reports dropped. The live output opens the discovery port and broadcasts: run it only
// inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/veapi-comeback-bench); pin it with taskset
// and run busy loops beside it to see a loaded machine.
#include "VeApi/Instance.h"
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;

constexpr int kTimeoutMillis = 30'000;
constexpr uint8_t kActivityStarted = 8;
constexpr uint8_t kMarkerAdded = 10;

constexpr int kThreads = 16;
constexpr int kActivitiesPerMillisecond = 10;
constexpr int kCycles = 5;
constexpr auto kReading = 2s;

// The machine's load average over the last minute.
double LoadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// What one viewer's connection lost: the records the program reported dropped while it read.
struct Visit {
    bool served = false;
    uint64_t dropped = 0;
};

// A viewer that reads for kReading from the first start after its replay, then closes.
Visit ReadForAWhile(uint16_t port) {
    test::StreamClient viewer(port);
    Visit visit;
    if (!viewer.NextRecordOfType(kActivityStarted, kTimeoutMillis))
        return visit;
    visit.served = true;
    for (auto const until = std::chrono::steady_clock::now() + kReading; std::chrono::steady_clock::now() < until;) {
        std::optional<test::Bytes> record = viewer.NextRecord(kTimeoutMillis);
        if (!record)
            break;
        NetworkMessages::DropReport report;
        if ((*record)[2] == kMarkerAdded && NetworkMessages::ReadDropReport(record->data() + 2, record->size() - 2, report))
            visit.dropped += report.count;
    }
    return visit;
}

// 16 threads each record 10 activities every millisecond on a channel of their own while a
// viewer reads for 2 s and comes back range(0) ms after it left, kCycles times. The library
// gives its memory back 2 s after the last viewer left, so the longer absences find it gone.
void BM_ViewerComesBack(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    auto const away = std::chrono::milliseconds(state.range(0));
    double const loadBefore = LoadAverage();
    uint64_t connections = 0, connectionsWithDrops = 0, dropped = 0, droppedLargest = 0;
    for (auto _ : state) {
        Instance instance;
        std::vector<uint16_t> channels;
        for (int t = 0; t < kThreads; ++t)
            channels.push_back(instance.AddActivityChannel("steady " + std::to_string(t), 1));
        uint16_t const output = instance.SetupTCPOutput("Comes-back bench");
        if (!instance.StartOutput(output)) {
            state.SkipWithError("the output did not start");
            return;
        }
        uint16_t const port = instance.GetTCPServerPort().value_or(0);
        std::atomic<bool> recording{true};
        std::vector<std::thread> producers;
        for (uint16_t const channel : channels) {
            producers.emplace_back([&, channel] {
                for (auto next = std::chrono::steady_clock::now(); recording.load(); next += 1ms) {
                    for (int i = 0; i < kActivitiesPerMillisecond; ++i)
                        instance.StopActivity(instance.StartActivity(channel, "steady", 2, Time::Now()), Time::Now());
                    std::this_thread::sleep_until(next);
                }
            });
        }
        bool allServed = true;
        for (int cycle = 0; cycle < kCycles && allServed; ++cycle) {
            if (cycle > 0)
                std::this_thread::sleep_for(away);
            Visit const visit = ReadForAWhile(port);
            allServed = visit.served;
            connections += visit.served;
            connectionsWithDrops += visit.dropped > 0;
            dropped += visit.dropped;
            droppedLargest = std::max(droppedLargest, visit.dropped);
        }
        recording = false;
        for (std::thread& producer : producers)
            producer.join();
        instance.StopOutput(output);
        if (!allServed) {
            state.SkipWithError("a viewer got no stream within 30 s");
            return;
        }
    }
    state.counters["connections"] = static_cast<double>(connections);
    state.counters["connections_with_drops"] = static_cast<double>(connectionsWithDrops);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["dropped_max"] = static_cast<double>(droppedLargest);
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_ViewerComesBack)
    ->Arg(1000)
    ->Arg(1500)
    ->Arg(2000)
    ->Arg(2500)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace kesh
