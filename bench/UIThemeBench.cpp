// The theme's lookups as panels and views make them every frame, with their heap
// allocations (none expected), and a stack of 200 rows re-stacked when its first row grows.
#include "kesh-gui/ComponentStack.h"
#include "kesh-gui/UITheme.h"

#include "HeapAllocations.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace kesh {
namespace {

using bench::AllocationCounter;

UITheme& ShippedTheme() {
    static UITheme theme(File(KESH_GUI_RESOURCES "UITheme.xml"));
    return theme;
}

void BM_PointSizeOrHit(benchmark::State& state) {
    UITheme const& theme = ShippedTheme();
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(theme.PointSizeOr("timebarHeight", 24));
}
BENCHMARK(BM_PointSizeOrHit);

void BM_FontSizeOrHit(benchmark::State& state) {
    UITheme const& theme = ShippedTheme();
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(theme.FontSizeOr("activity", 12));
}
BENCHMARK(BM_FontSizeOrHit);

void BM_FindDrawableColorizedHit(benchmark::State& state) {
    UITheme& theme = ShippedTheme();
    juce::Colour const tint(0xFF2F6FB0);
    benchmark::DoNotOptimize(theme.FindDrawableColorized("destroy", tint));
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(theme.FindDrawableColorized("destroy", tint));
}
BENCHMARK(BM_FindDrawableColorizedHit);

// 200 rows of 24 pixels; each iteration the first grows or shrinks by one pixel, which
// moves the 199 behind it and resizes the stack.
void BM_ApplyStackLayout200Rows(benchmark::State& state) {
    ComponentStack stack(ComponentStack::Direction::Vertical);
    stack.setSize(400, 0);
    juce::Component* first = nullptr;
    for (int i = 0; i < 200; ++i) {
        auto row = std::make_unique<juce::Component>();
        row->setSize(400, 24);
        if (first == nullptr)
            first = row.get();
        stack.AddComponent(std::move(row));
    }
    int height = 24;
    for (auto _ : state) {
        height = height == 24 ? 25 : 24;
        first->setSize(400, height);
        benchmark::DoNotOptimize(stack.getHeight());
    }
}
BENCHMARK(BM_ApplyStackLayout200Rows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh
