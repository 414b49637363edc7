// From the start of the example program to its hello in the viewer's discovery list. The
// example broadcasts: run it only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/example-start-bench).
#include "viewer/app/ExampleProcess.h"
#include "viewer/data/Discovery/ObserverDiscoveredServers.h"
#include "viewer/data/Discovery/TCPServerDiscoveryService.h"

#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace kesh {
namespace {

class QuietObserver : public ObserverDiscoveredServers {
public:
    void DiscoveredServersChanged() override {}
};

void ExampleStartToHello(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    QuietObserver observer;
    TCPServerDiscoveryService service(observer, [] { return std::vector{NetworkAdapter::MakeLoopbackAdapter()}; });
    if (!service.Start()) {
        state.SkipWithError("discovery cannot start");
        return;
    }
    for (auto _ : state) {
        ExampleProcess example{File(VEAPI_EXAMPLE_PATH)};
        auto const start = std::chrono::steady_clock::now();
        if (!example.Start()) {
            state.SkipWithError("example cannot start");
            return;
        }
        while (service.GetServers().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        example.Stop();
        // Until its bye has emptied the list again.
        while (!service.GetServers().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
BENCHMARK(ExampleStartToHello)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh
