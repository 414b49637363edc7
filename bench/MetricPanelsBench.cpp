// The profiler view's metric lists and selection tables at session sizes: building a list
// of 10,000 counters, the refresh with an unchanged list that runs every 500 ms, the timeline
// selection model of 10,000 rows built and sorted, and a paint of a 10,000-row table, which
// must cost what a short table's does.
#include "BenchEventSink.h"

#include "viewer/ui/AvailableMetricsList.h"
#include "viewer/ui/ComponentSelectionTimeline.h"
#include "viewer/ui/MetricLists.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Counter names as programs register them, in no order: "Thread 17 CPU", "heap 3", ...
std::vector<CounterList::Entry> MakeEntries(int count) {
    char const* const words[] = {"Thread", "heap", "GPU queue", "Frame time", "io", "Allocations"};
    std::mt19937 random(11);
    std::vector<CounterList::Entry> entries;
    for (int i = 0; i < count; ++i) {
        std::string const name = std::string(words[random() % 6]) + " " + std::to_string(random() % 2000) + " CPU";
        entries.push_back({static_cast<uint16_t>(i), juce::String(name), juce::Colour(0xFF000000u | random())});
    }
    return entries;
}

void BM_CounterListInsertAll(benchmark::State& state) {
    std::vector<CounterList::Entry> const entries = MakeEntries(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CounterList list;
        list.InsertAll(entries);
        benchmark::DoNotOptimize(list.entries.data());
    }
}
BENCHMARK(BM_CounterListInsertAll)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same list built one Insert at a time, for comparison: the comparisons are few, but
// every insertion moves the list's tail.
void BM_CounterListInsertOneByOne(benchmark::State& state) {
    std::vector<CounterList::Entry> const entries = MakeEntries(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CounterList list;
        for (CounterList::Entry const& entry : entries)
            list.Insert(entry);
        benchmark::DoNotOptimize(list.entries.data());
    }
}
BENCHMARK(BM_CounterListInsertOneByOne)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The application's refresh: a list rebuilt from the session, equal to the one shown.
void BM_SetCountersUnchanged(benchmark::State& state) {
    bench::DroppingSink sink;
    AvailableMetricsList view(sink);
    view.setSize(300, 800);
    CounterList shown;
    shown.InsertAll(MakeEntries(static_cast<int>(state.range(0))));
    view.SetCounters(shown);
    CounterList rebuilt;
    for (CounterList::Entry const& entry : shown.entries)
        rebuilt.entries.push_back({entry.id, juce::String(entry.name.toStdString()), entry.colour});
    for (auto _ : state)
        view.SetCounters(rebuilt);
}
BENCHMARK(BM_SetCountersUnchanged)->Arg(10'000)->Unit(benchmark::kMicrosecond);

std::shared_ptr<TimelineSelectionState> MakeSelection(int rows) {
    auto selection = std::make_shared<TimelineSelectionState>();
    std::mt19937 random(5);
    for (int i = 0; i < rows; ++i) {
        TimelineSelectionState::Activity& activity = selection->activities.emplace_back();
        activity.name = "Activity " + std::to_string(random() % 100'000) + " step " + std::to_string(i);
        activity.occurrences = 1 + random() % 1000;
        activity.totalWallTime = static_cast<int64_t>(random() % 1'000'000'000);
        activity.totalSelfTime = activity.totalWallTime / 2;
    }
    return selection;
}

AppState TimelineState(std::shared_ptr<TimelineSelectionState> selection) {
    AppState state;
    CopyOnWrite(state.session).activeView = ActiveView::Timeline;
    state.timelineSelection = std::move(selection);
    return state;
}

// Each state holds another selection object, so each one builds a model.
void BM_TimelineModelBuild(benchmark::State& state) {
    ComponentSelectionTimeline panel;
    panel.setSize(1200, 300);
    AppState const states[] = {TimelineState(MakeSelection(static_cast<int>(state.range(0)))),
                               TimelineState(MakeSelection(static_cast<int>(state.range(0))))};
    size_t next = 0;
    for (auto _ : state) {
        panel.StateChanged(states[next]);
        next ^= 1;
    }
}
BENCHMARK(BM_TimelineModelBuild)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A click on a column header: the name column and a time column, the direction flipping.
void BM_TimelineSortByColumn(benchmark::State& state) {
    ComponentSelectionTimeline panel;
    panel.setSize(1200, 300);
    panel.StateChanged(TimelineState(MakeSelection(10'000)));
    juce::TableListBoxModel* const model = panel.GetTable().getModel();
    bool forwards = true;
    for (auto _ : state) {
        model->sortOrderChanged(static_cast<int>(state.range(0)), forwards);
        forwards = !forwards;
    }
}
BENCHMARK(BM_TimelineSortByColumn)->Arg(1)->Arg(4)->ArgName("column")->Unit(benchmark::kMillisecond);

// Drawing the panel off screen with 100 and with 10,000 rows: only the visible rows paint.
void BM_TimelineTablePaint(benchmark::State& state) {
    ComponentSelectionTimeline panel;
    panel.setSize(1200, 300);
    panel.StateChanged(TimelineState(MakeSelection(static_cast<int>(state.range(0)))));
    for (auto _ : state) {
        juce::Image const image = panel.createComponentSnapshot(panel.getLocalBounds(), false, 1.0f);
        benchmark::DoNotOptimize(image.getWidth());
    }
}
BENCHMARK(BM_TimelineTablePaint)->Arg(100)->Arg(10'000)->ArgName("rows")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh
