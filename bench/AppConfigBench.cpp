// Saving and loading the user's settings, as the viewer does after each change and at
// start-up: a configuration with two ignored adapters and eight recent imports.
#include "viewer/ui/AppConfig.h"

#include "BenchScratchFolder.h"

#include <benchmark/benchmark.h>

#include <string>

namespace kesh {
namespace {

AppConfig MakeConfig(File const& folder) {
    AppConfig config(folder.GetChildFile("AppConfig.xml"));
    config.ignoredAdapters = {"eth0", "wlan0"};
    for (int i = 0; i < 8; ++i) {
        File const trace = folder.GetChildFile(String("trace" + std::to_string(i) + ".json"));
        trace.ReplaceContents("[]", 2);
        config.recentTraceFiles.push_back(trace);
    }
    return config;
}

void BM_SaveAppConfig(benchmark::State& state) {
    bench::ScratchFolder folder;
    AppConfig const config = MakeConfig(File(String(folder.path)));
    for (auto _ : state)
        benchmark::DoNotOptimize(config.Save());
}
BENCHMARK(BM_SaveAppConfig)->Unit(benchmark::kMicrosecond);

void BM_LoadAppConfig(benchmark::State& state) {
    bench::ScratchFolder folder;
    AppConfig const config = MakeConfig(File(String(folder.path)));
    config.Save();
    AppConfig read = config;
    for (auto _ : state)
        benchmark::DoNotOptimize(DeserializeFromFile(read, config.file, config));
}
BENCHMARK(BM_LoadAppConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh
