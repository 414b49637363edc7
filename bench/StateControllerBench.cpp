// The state controller's loop against real sources.
//
// BM_IdleOnFinishedSession: an imported trace of 8 channels of 20,000 activities each, loaded,
// its channels on the timeline (and, with the argument 1, the hot-path view shown); nothing
// happens. Each iteration is one second of wall time; "cpu%" is the processor time the whole
// process used meanwhile (the controller's passes, and the idle file source) over that second.
//
// BM_RecordToPublishedState: the real library's live output, through loopback, into a live
// client and a controller with a counters row. Each iteration sets the counter to a new
// value and waits until the main thread's mailbox holds a state whose snapshot shows it: the
// time from the record leaving the program to a published state showing it. It broadcasts:
// run it only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/state-controller-bench).
#include "viewer/data/CTrace/ProfilerOutputCTraceClient.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TCP/ProfilerOutputTCPClient.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"
#include "viewer/state/MetricActions.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/state/StateController.h"

#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"
#include "kesh-network/HostAddress.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include "BenchCacheFolder.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kesh {
namespace {

using Clock = std::chrono::steady_clock;
using State = ProfilerDataServer::State;

class NoUpdater : public ObserverAppState {
public:
    void AppStatePublished() override {}
};

double ProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void BM_IdleOnFinishedSession(benchmark::State& state) {
    constexpr int kChannels = 8;
    constexpr int kPerChannel = 20'000;
    bench::CacheFolder cache;
    std::string text = "{\"traceEvents\":[";
    for (int tid = 0; tid < kChannels; ++tid)
        for (int i = 0; i < kPerChannel; ++i) {
            text += (tid || i ? "," : "");
            text += R"({"ph":"X","pid":1,"tid":)" + std::to_string(tid) + R"(,"ts":)" + std::to_string(i * 100) +
                    R"(,"dur":90,"name":"Work"})";
        }
    text += "]}";
    File const trace(String(cache.path + "trace.json"));
    trace.ReplaceContents(text.data(), text.size());

    std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache.Store());
    TransferManagerMemory transfers;
    ProfilerOutputCTraceClient source(transfers, *store, trace);
    while (source.GetState() == State::FileReading)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (source.GetState() != State::FileLoaded) {
        state.SkipWithError("the trace did not load");
        return;
    }
    NoUpdater updater;
    StateController controller(*store, source, updater, String("Bench"));
    controller.Start();
    for (uint16_t channel = 0; channel < kChannels + 1; ++channel)
        controller.QueueAction(std::make_unique<AddActivityChannelMetric>(channel));
    if (state.range(0) != 0)
        controller.QueueAction(std::make_unique<ActionChangeView>(ActiveView::HotPath));
    // Settle: the snapshot of the new filter, and the hot path of all channels.
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        AppState const& shown = *controller.GetUIMailbox().Take();
        if (state.range(0) == 0 || (shown.hotPath->hotPath && shown.hotPath->hotPath->roots.size() == kChannels + 1))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    double used = 0;
    double wall = 0;
    for (auto _ : state) {
        double const before = ProcessorSeconds();
        auto const start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        used += ProcessorSeconds() - before;
    }
    controller.Stop(Thread::kWaitForever);
    state.counters["cpu%"] = 100.0 * used / wall;
}
BENCHMARK(BM_IdleOnFinishedSession)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The newest value of the counter in the state's snapshot; -1 when it shows none.
float NewestValue(AppState const& state, uint16_t counter) {
    float newest = -1;
    int64_t newestTime = std::numeric_limits<int64_t>::min();
    for (DataBucketReader const& bucket : state.reader.buckets) {
        auto const found = bucket.counterValues.find(counter);
        if (found == bucket.counterValues.end())
            continue;
        for (CounterValue const& value : found->second)
            if (bucket.timespan.start.GetNanos() + value.time >= newestTime) {
                newestTime = bucket.timespan.start.GetNanos() + value.time;
                newest = value.value;
            }
    }
    return newest;
}

void BM_RecordToPublishedState(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    test::DiscoverySocket discovery(true);
    test::VeApiLibrary library;
    if (!library.handle || !library.complete || library.initialize(VEAPI_INTERFACE_VERSION, nullptr) == nullptr) {
        state.SkipWithError("the library could not be loaded");
        return;
    }
    uint16_t const output = library.setupTCPOutput("State controller bench", true);
    std::optional<test::Hello> const hello = discovery.ReceiveHello(0, 10'000, uint64_t(getpid()));
    uint16_t const counter = library.addCounter("Load", 0);
    bench::CacheFolder cache;
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache.Store());
    TransferManagerMemory transfers;
    std::unique_ptr<ProfilerOutputTCPClient> client =
        hello && store ? ProfilerOutputTCPClient::Create(transfers, *store, HostAddress(IPv4Number("127.0.0.1"), hello->port))
                       : nullptr;
    if (!client) {
        library.release();
        state.SkipWithError("the client could not connect");
        return;
    }
    NoUpdater updater;
    {
        StateController controller(*store, *client, updater, String("Bench"));
        controller.Start();
        controller.QueueAction(std::make_unique<AddCountersMetric>(counter, 0, MetricID()));
        library.setCounterValue(counter, 0.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        float value = 0;
        bool lost = false;
        for (auto _ : state) {
            value += 1;
            library.setCounterValue(counter, value);
            for (auto until = Clock::now() + std::chrono::seconds(5);;) {
                if (NewestValue(*controller.GetUIMailbox().Take(), counter) == value)
                    break;
                if (Clock::now() > until) {
                    lost = true;
                    break;
                }
                std::this_thread::yield();
            }
            if (lost)
                break;
        }
        controller.Stop(Thread::kWaitForever);
        if (lost)
            state.SkipWithError("a value never showed");
    }
    library.stopOutput(output);
    client.reset();
    library.release();
}
BENCHMARK(BM_RecordToPublishedState)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
