#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace kesh {
class Sampler;
}

namespace kesh::test {

class SamplingTargetProcess;

// The share of time a session's trace would show a thread in the first of two functions
// against the second, sampling it every `interval` for 2.5 s: each stack lasts until the
// next pass; but a pass that comes more than 20 ms late (this thread waited that long for a
// CPU) tells nothing of the time between, which counts no more than those 20 ms.
double ShareSeenInFirst(Sampler& sampler, uint64_t tid, char const* first, char const* second,
                        std::chrono::microseconds interval);

// The nanoseconds the target says its thread spent in each of two parts so far, as it
// answers `question`.
std::pair<uint64_t, uint64_t> NanosSpent(SamplingTargetProcess& target, std::string const& question);

// The share of time the passes see a thread in the first of two functions against the second
// (ShareSeenInFirst), beside the share the thread measured itself over the same window, as
// the target answers `question`.
struct Shares {
    double seen = 0;
    double spent = 0;
};

Shares MeasureShares(SamplingTargetProcess& target, Sampler& sampler, uint64_t tid, char const* first,
                     char const* second, std::string const& question, std::chrono::microseconds interval);

}  // namespace kesh::test
