// The profiler view's share of every new state: the application hands it to the five panels
// (connection status, active metrics, timeline host with toolbar and zoom presets, and the
// two selection panels) after each batch of events and every 500 ms. With no sub-state
// changed each panel compares pointers and returns; with new metrics the active metrics list
// rebuilds its rows.
#include "BenchEventSink.h"
#include "BenchVulkanDevice.h"

#include "viewer/ui/ProfilerView.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"
#include "viewer/views/Input/InputEvent.h"

#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace kesh {
namespace {

class NoLock : public VulkanView::PriorityLock {
public:
    void LockGraphics() override {}
    void UnlockGraphics() override {}
};

// A profiler view at 1600 x 1000 off screen (its GPU view makes no output), with the
// session's 50 channels listed.
struct Fixture {
    explicit Fixture(VulkanLogicalDevice& device) : outputs(device), view(outputs, lock, inputs, sink) {
        view.setSize(1600, 1000);
        for (uint16_t id = 0; id < 50; ++id)
            view.channels.Insert({id, "Thread " + juce::String(id), juce::Colour(0xFF3366CCu)});
    }

    // The application's calls for one state, in its order.
    void StateChanged(AppState const& state) {
        view.connectionStatus.StateChanged(state);
        view.activeMetrics.StateChanged(state);
        view.timeline.StateChanged(state);
        view.hotPathSelection.StateChanged(state);
        view.timelineSelection.StateChanged(state);
    }

    // A state whose stored size is the drawing area's, so the host asks for nothing.
    AppState MakeState(int rows) {
        AppState state;
        SessionState& session = CopyOnWrite(state.session);
        session.timelineSizePt = SizePt{view.timeline.GetView().getWidth(), view.timeline.GetView().getHeight()};
        MetricsState& metrics = CopyOnWrite(session.metrics);
        for (int i = 0; i < rows; ++i) {
            MetricState& row = metrics.metrics.emplace_back(MetricID(state.nextMetricID++), MetricState::Type::ActivityChannel);
            row.channel = static_cast<uint16_t>(i);
            row.heightPt = 144;
        }
        return state;
    }

    NoLock lock;
    InputEventQueue inputs;
    bench::DroppingSink sink;
    GfxOutputManager outputs;
    ProfilerView view;
};

void BM_StateChangedNothingNew(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    Fixture fixture(*device);
    AppState const first = fixture.MakeState(50);
    fixture.StateChanged(first);
    // A newly published state that shares every sub-state with the last one.
    AppState const next = first;
    for (auto _ : state)
        fixture.StateChanged(next);
}
BENCHMARK(BM_StateChangedNothingNew)->Unit(benchmark::kMicrosecond);

void BM_StateChangedNewMetrics(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    Fixture fixture(*device);
    auto const rows = static_cast<int>(state.range(0));
    // Two states with metrics objects of their own, in turn: every call rebuilds the rows.
    AppState const states[2] = {fixture.MakeState(rows), fixture.MakeState(rows)};
    size_t turn = 0;
    for (auto _ : state)
        fixture.StateChanged(states[turn++ & 1]);
}
BENCHMARK(BM_StateChangedNewMetrics)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh
