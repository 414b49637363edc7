#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kesh {
class Sampler;
}

namespace kesh::test {

class SamplingTargetProcess;

// One pass over a thread: the tick it was due at, when it began and ended, and in which of
// two functions it saw the thread (0 the first, 1 the second, -1 neither or no stack).
struct PassSeen {
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    int seen = -1;
};

// Samples a thread every `interval` for 2.5 s, noting in which of two functions each pass
// sees it.
std::vector<PassSeen> SeeThreadInTwoFunctions(Sampler& sampler, uint64_t tid, char const* first, char const* second,
                                              std::chrono::microseconds interval);

// The share of time a session's trace would show the thread in the first of the two functions
// against the second, by those passes: each stack lasts from its pass's tick to the next
// pass's; but a pass due more than 20 ms after the one before (this thread waited that long
// for a CPU) tells nothing of the time between, which counts no more than those 20 ms.
double ShareSeenInFirst(std::vector<PassSeen> const& passes);

// The nanoseconds the target says its thread spent in each of two parts so far, as it
// answers `question`.
std::pair<uint64_t, uint64_t> NanosSpent(SamplingTargetProcess& target, std::string const& question);

// The share of time the passes see a thread in the first of two functions against the second
// (ShareSeenInFirst), beside the share the thread measured itself over the same window, as
// the target answers `question`, and the passes.
struct Shares {
    double seen = 0;
    double spent = 0;
    std::vector<PassSeen> passes;
};

Shares MeasureShares(SamplingTargetProcess& target, Sampler& sampler, uint64_t tid, char const* first,
                     char const* second, std::string const& question, std::chrono::microseconds interval);

// The target's four Primitive threads, started ("primitives"): their identifiers, and when
// their first phase began (monotonic nanoseconds). Empty identifiers when they didn't start.
struct Primitives {
    uint64_t start = 0;
    std::vector<uint64_t> threads;
};
Primitives StartPrimitives(SamplingTargetProcess& target);

// Of one Primitive thread in one phase of a second: the share of time the passes saw it in
// PrimitiveWork against PrimitiveSleep (weighed as ShareSeenInFirst weighs them), beside the
// share it measured itself.
struct PhaseShare {
    size_t thread = 0;
    size_t phase = 0;
    double seen = 0;
    double spent = 0;
    // Whether any pass saw it in either function in the phase; seen is 0 otherwise.
    bool looked = false;
};

// Samples the Primitive threads every `interval` for `duration` and returns the shares of
// each whole phase the passes saw; the sampler samples those threads.
std::vector<PhaseShare> MeasurePrimitiveShares(SamplingTargetProcess& target, Sampler& sampler,
                                               Primitives const& primitives, std::chrono::milliseconds duration,
                                               std::chrono::microseconds interval);

}  // namespace kesh::test
