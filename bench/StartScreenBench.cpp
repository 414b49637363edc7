// The start screen's refresh, which the application makes every 500 ms and after every
// batch of events: most of the time the list is what it was, and nothing may change.
#include "viewer/ui/SourceSelectionView.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

// 200 sources: saved traces, local and remote programs, and a few imports.
std::vector<AvailableDataSource> MakeSources() {
    using Kind = AvailableDataSource::Kind;
    std::vector<AvailableDataSource> sources;
    for (int i = 0; i < 200; ++i) {
        std::string const number = std::to_string((i * 7919) % 1000);
        switch (i % 4) {
        case 0:
            sources.push_back({Kind::SavedTrace, File(String("/home/user/Documents/Vespane/Traces/session" + number +
                                                             ".vtr"))});
            break;
        case 1:
            sources.push_back({Kind::LocalApplication, File(), String("program" + number), String(), uint64_t(i)});
            break;
        case 2:
            sources.push_back({Kind::RemoteApplication, File(), String("service" + number), String("host" + number),
                               uint64_t(i)});
            break;
        default:
            sources.push_back({Kind::ImportedTrace, File(String("/home/user/imports/trace" + number + ".json"))});
            break;
        }
    }
    return sources;
}

void BM_SetDataSourcesUnchanged200(benchmark::State& state) {
    SourceSelectionView view;
    view.setSize(800, 600);
    std::vector<AvailableDataSource> const sources = MakeSources();
    view.SetDataSources(sources);
    int const rows = view.GetTree().getRootItem()->getNumSubItems();
    for (auto _ : state)
        view.SetDataSources(sources);
    if (view.GetTree().getRootItem()->getNumSubItems() != rows)
        state.SkipWithError("the rows changed");
    state.counters["rows"] = rows;
}
BENCHMARK(BM_SetDataSourcesUnchanged200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh
