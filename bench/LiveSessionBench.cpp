// End to end: the real library's live output, through loopback, into a live client's session
// store. It broadcasts: run it only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/live-session-bench).
//
// Each iteration, program threads record start/stop pairs with a counter value each as fast
// as the library takes them, on a channel of their own; the iteration ends once the client's
// snapshot shows every counter value, or none more arrived for a while. The client's
// snapshots show the counter only, or the activities of the whole session too, which the
// client then uploads after every pass, as while the user watches the live edge.
//
// "sent/s" is the rate at which the program recorded, items/s the rate at which the records
// reached the store (until the last one was in), "lost" the records that never did, counted
// in the store's files at the end, and "dropped by library" those of them that the library
// itself dropped for want of a free message buffer: the viewer fell behind by more than the
// buffers between them hold. "decoder ns/record" is the processor time the client's decoding
// thread spent per record stored, which holds on a busy machine where the rates don't.
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"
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

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPairsPerIteration = 300'000;
constexpr int kMarkersPerIteration = 4'000'000;
constexpr uint64_t kRecordsPerPair = 3;  // start, counter value, stop
constexpr auto kQuietLimit = std::chrono::seconds(2);
constexpr int kTimeoutMillis = 10'000;
// A paced thread records what its rate asks for, then waits until the next of these steps.
constexpr auto kPaceStep = std::chrono::microseconds(100);

// The library, loaded and initialised once for the process, with its TCP output and the
// program's counter and channels.
struct Program {
    static constexpr int kMaxThreads = 8;

    Program() {
        if (!library.handle || !library.complete || library.initialize(VEAPI_INTERFACE_VERSION, &bench::CountDropsInLog) == nullptr)
            return;
        output = library.setupTCPOutput("Live session bench", false);
        counter = library.addCounter("Load", 0);
        for (int i = 0; i < kMaxThreads; ++i)
            channels.push_back(library.addChannel("Worker", 0));
        ready = output != 0xFFFF;
    }

    test::VeApiLibrary library;
    test::DiscoverySocket discovery{true};
    uint16_t output = 0xFFFF;
    uint16_t counter = 0xFFFF;
    std::vector<uint16_t> channels;
    uint16_t lastPort = 0;
    bool ready = false;
};

Program& GetProgram() {
    static Program program;
    return program;
}

// Counter values the client's current snapshot shows.
uint64_t CountShownValues(ProfilerDataReader const& snapshot, uint16_t counter) {
    uint64_t values = 0;
    for (DataBucketReader const& bucket : snapshot.buckets) {
        auto const found = bucket.counterValues.find(counter);
        if (found != bucket.counterValues.end())
            values += found->second.size();
    }
    return values;
}

// Waits until the snapshot shows `expected` counter values, or until it showed no more for a
// while.
void WaitForValues(ProfilerOutputTCPClient const& client, uint16_t counter, uint64_t expected) {
    uint64_t shown = 0;
    auto lastChange = Clock::now();
    for (;;) {
        uint64_t const now = CountShownValues(client.GetDataReader(), counter);
        if (now >= expected)
            return;
        if (now != shown) {
            shown = now;
            lastChange = Clock::now();
        } else if (Clock::now() - lastChange > kQuietLimit) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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

// Nanoseconds on a processor of the client's decoding thread ("TCP Data Processor", its
// name cut to 15 bytes by the system) so far; 0 when there is none.
uint64_t DecodingThreadNanos() {
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "TCP Data Proces")
            continue;
        std::ifstream schedstat(task.path() / "schedstat");
        uint64_t nanos = 0;
        if (schedstat >> nanos)
            return nanos;
    }
    return 0;
}

// Records in the store of the program's counter and of its first channels; a named activity
// row is a start and a stop.
uint64_t CountStoredRecords(ProfilerData const& store, Program const& program, int threads) {
    uint64_t records = CountRows(store.folder, "Counter-" + std::to_string(program.counter) + ".bin");
    for (int i = 0; i < threads; ++i)
        records += 2 * CountRows(store.folder, "ActivityChannel-" + std::to_string(program.channels[i]) + ".osbin");
    return records;
}

// Starts the program's output and connects a client to it that stores into store. Empty,
// with the benchmark skipped and the output stopped again, when either fails.
std::unique_ptr<ProfilerOutputTCPClient> StartAndConnect(benchmark::State& state, Program& program, ProfilerData* store,
                                                         TransferManagerMemory& transfers) {
    if (!program.library.startOutput(program.output)) {
        state.SkipWithError("the TCP output did not start");
        return nullptr;
    }
    // Each start says hello twice (to loopback and by broadcast): skip those of earlier starts.
    std::optional<test::Hello> hello;
    do {
        hello = program.discovery.ReceiveHello(0, kTimeoutMillis, static_cast<uint64_t>(getpid()));
    } while (hello && hello->port == program.lastPort);
    if (hello)
        program.lastPort = hello->port;
    std::unique_ptr<ProfilerOutputTCPClient> client =
        hello && store ? ProfilerOutputTCPClient::Create(transfers, *store, HostAddress(IPv4Number("127.0.0.1"), hello->port))
                       : nullptr;
    if (!client) {
        program.library.stopOutput(program.output);
        state.SkipWithError("the client could not connect");
    }
    return client;
}

void BM_LibraryToStoreOverLoopback(benchmark::State& state) {
    Program* const opened = bench::OpenProgram(state, GetProgram);
    if (opened == nullptr)
        return;
    Program& program = *opened;
    int const threads = static_cast<int>(state.range(0));
    bool const showActivities = state.range(1) != 0;
    test::VeApiLibrary const& library = program.library;

    // 1. A fresh output, a fresh store and a client that shows everything of the session.
    bench::CacheFolder cache;
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache.Store());
    TransferManagerMemory transfers;
    std::unique_ptr<ProfilerOutputTCPClient> client = StartAndConnect(state, program, store.get(), transfers);
    if (!client)
        return;
    DataVisibilityFilter filter;
    filter.timespan = {Time(0), Time::Max()};
    filter.counters.push_back(program.counter);
    for (int i = 0; showActivities && i < threads; ++i)
        filter.activityChannels.push_back(program.channels[i]);
    client->SetVisibilityFilter(filter);
    // The replay brings the counter's value at the connection.
    WaitForValues(*client, program.counter, 1);
    bench::droppedByLibrary = 0;

    // 2. Bursts of pairs, each waited for until the store has it. The time runs from the
    //    first record to the last one stored.
    uint64_t produced = 0;
    Clock::duration recording{};
    uint64_t const decodingBefore = DecodingThreadNanos();
    for (auto _ : state) {
        auto const start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&library, &program, t, threads] {
                uint16_t const channel = program.channels[t];
                for (int i = 0; i < kPairsPerIteration / threads; ++i) {
                    uint64_t const activity = library.startActivity(channel, "Frame", 0);
                    library.setCounterValue(program.counter, static_cast<float>(i));
                    library.stopActivity(activity);
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        recording += Clock::now() - start;
        produced += kRecordsPerPair * static_cast<uint64_t>(kPairsPerIteration / threads) * threads;
        WaitForValues(*client, program.counter, 1 + produced / kRecordsPerPair);
    }

    uint64_t const decoding = DecodingThreadNanos() - decodingBefore;

    // 3. The output stops, which reports what the library dropped; the store is counted
    //    once the client has gone.
    library.stopOutput(program.output);
    client.reset();
    uint64_t const stored = CountStoredRecords(*store, program, threads) - 1;  // less the replayed value
    double const seconds = std::chrono::duration<double>(recording).count();
    state.SetItemsProcessed(static_cast<int64_t>(stored));
    state.counters["sent/s"] = seconds > 0 ? static_cast<double>(produced) / seconds : 0;
    state.counters["lost"] = static_cast<double>(produced - stored);
    state.counters["dropped by library"] = static_cast<double>(bench::droppedByLibrary.load());
    state.counters["decoder ns/record"] = stored > 0 ? static_cast<double>(decoding) / static_cast<double>(stored) : 0;
}
BENCHMARK(BM_LibraryToStoreOverLoopback)
    ->ArgNames({"threads", "activities shown"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Markers the client's current snapshot shows.
uint64_t CountShownMarkers(ProfilerDataReader const& snapshot) {
    uint64_t markers = 0;
    for (DataBucketReader const& bucket : snapshot.buckets)
        markers += bucket.markers.size();
    return markers;
}

// Markers from program threads, each with a name of its own ("fresh") or all with one name,
// into a client that shows the markers, as while the user watches the live edge. The threads
// record flat out (ratePerSecond 0) or together at a set rate, each paced in steps of 100 µs
// so that the rate holds within every few milliseconds. Each iteration ends once the snapshot
// shows every marker, or none more arrived for a while; "stored/s" is the rate at which the
// markers reached the store, "lost" counts those that never did, "dropped by library" those
// the library dropped for want of a free message buffer and "dropped by viewer" those that the
// client's read thread dropped because its decoding fell that far behind.
void RunMarkersLibraryToStore(benchmark::State& state, int threads, bool freshNames, uint64_t ratePerSecond) {
    Program* const opened = bench::OpenProgram(state, GetProgram);
    if (opened == nullptr)
        return;
    Program& program = *opened;
    test::VeApiLibrary const& library = program.library;

    bench::CacheFolder cache;
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(cache.Store());
    TransferManagerMemory transfers;
    std::unique_ptr<ProfilerOutputTCPClient> client = StartAndConnect(state, program, store.get(), transfers);
    if (!client)
        return;
    DataVisibilityFilter filter;
    filter.timespan = {Time(0), Time::Max()};
    filter.counters.push_back(program.counter);
    filter.showMarkers = true;
    client->SetVisibilityFilter(filter);
    WaitForValues(*client, program.counter, 1);
    bench::droppedByLibrary = 0;

    int const perThread = kMarkersPerIteration / threads;
    // Markers each thread records in one step of its pace.
    double const perStep = static_cast<double>(ratePerSecond) / threads *
                           std::chrono::duration<double>(kPaceStep).count();
    uint64_t produced = 0;
    uint64_t shown = 0;
    Clock::duration recording{};
    Clock::duration storing{};
    uint64_t const decodingBefore = DecodingThreadNanos();
    for (auto _ : state) {
        auto const start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&library, t, freshNames, perThread, perStep, start] {
                // A decimal count at the name's end, counted on in place.
                char name[] = "Marker of thread 0 number 0000000000";
                name[17] = static_cast<char>('0' + t % 10);
                size_t const last = sizeof(name) - 2;
                auto const record = [&] {
                    for (size_t at = last; freshNames; --at) {
                        if (name[at] != '9') {
                            ++name[at];
                            break;
                        }
                        name[at] = '0';
                    }
                    library.addMarker(name);
                };
                if (perStep == 0) {
                    for (int i = 0; i < perThread; ++i)
                        record();
                    return;
                }
                // Behind the pace (the system didn't run the thread), it catches up at once.
                int done = 0;
                for (uint64_t step = 1; done < perThread; ++step) {
                    int const due = std::min(perThread, static_cast<int>(perStep * static_cast<double>(step)));
                    for (; done < due; ++done)
                        record();
                    std::this_thread::sleep_until(start + kPaceStep * step);
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        recording += Clock::now() - start;
        produced += static_cast<uint64_t>(perThread) * threads;
        auto lastChange = Clock::now();
        for (;;) {
            uint64_t const now = CountShownMarkers(client->GetDataReader());
            if (now != shown) {
                shown = now;
                lastChange = Clock::now();
            }
            if (shown >= produced || Clock::now() - lastChange > kQuietLimit)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        storing += lastChange - start;
    }
    uint64_t const decoding = DecodingThreadNanos() - decodingBefore;
    uint64_t const droppedByViewer = client->GetDroppedRecords();

    library.stopOutput(program.output);
    client.reset();
    uint64_t const stored = CountRows(store->folder, "Markers.bin");
    double const seconds = std::chrono::duration<double>(recording).count();
    double const storingSeconds = std::chrono::duration<double>(storing).count();
    state.counters["sent/s"] = seconds > 0 ? static_cast<double>(produced) / seconds : 0;
    state.counters["stored/s"] = storingSeconds > 0 ? static_cast<double>(stored) / storingSeconds : 0;
    state.counters["lost"] = static_cast<double>(produced - std::min(stored, produced));
    state.counters["dropped by library"] = static_cast<double>(bench::droppedByLibrary.load());
    state.counters["dropped by viewer"] = static_cast<double>(droppedByViewer);
    state.counters["decoder ns/record"] = stored > 0 ? static_cast<double>(decoding) / static_cast<double>(stored) : 0;
}

// Flat out: more than the viewer stores, so the library drops what its buffers can't hold.
void BM_MarkersLibraryToStoreOverLoopback(benchmark::State& state) {
    RunMarkersLibraryToStore(state, static_cast<int>(state.range(0)), state.range(1) != 0, 0);
}
BENCHMARK(BM_MarkersLibraryToStoreOverLoopback)
    ->ArgNames({"threads", "fresh names"})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// At a set total rate (markers a second, all threads together): what the viewer stores with
// nothing dropped.
void BM_PacedMarkersLibraryToStoreOverLoopback(benchmark::State& state) {
    RunMarkersLibraryToStore(state, static_cast<int>(state.range(0)), state.range(1) != 0,
                             static_cast<uint64_t>(state.range(2)));
}
BENCHMARK(BM_PacedMarkersLibraryToStoreOverLoopback)
    ->ArgNames({"threads", "fresh names", "rate"})
    ->Args({4, 1, 2'000'000})
    ->Args({4, 0, 4'000'000})
    ->Args({4, 1, 4'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
