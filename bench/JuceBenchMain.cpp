// The main of the benchmarks that use JUCE components or the desktop: Google Benchmark's,
// with JUCE's GUI classes set up around the run.
#include <juce_gui_basics/juce_gui_basics.h>

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juceSession;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
