#include "VeApi/tests/SharesSeen.h"

#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/tests/SamplingTargetProcess.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

namespace kesh::test {

std::vector<PassSeen> SeeThreadInTwoFunctions(Sampler& sampler, uint64_t tid, char const* first, char const* second,
                                              std::chrono::microseconds interval) {
    std::vector<PassSeen> passes;
    auto const start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
        PassSeen pass;
        pass.start = std::chrono::steady_clock::now();
        std::unique_ptr<Sample> sample = sampler.SampleProcess();
        pass.end = std::chrono::steady_clock::now();
        for (size_t index = 0; index < sample->GetNumStacks(); ++index) {
            if (sample->GetStackThreadID(index) != ThreadID(tid))
                continue;
            sample->Symbolicate(sampler.GetSymbolReader());
            auto const& stack = sample->GetSymbolStack(index);
            auto const holds = [&](char const* name) {
                return std::any_of(stack.begin(), stack.end(), [&](Symbol const* symbol) { return symbol->name == name; });
            };
            pass.seen = holds(first) ? 0 : holds(second) ? 1 : -1;
        }
        passes.push_back(pass);
        // Behind time, the next pass comes at once; passes are never made up for.
        next = std::max(next + interval, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
    }
    return passes;
}

double ShareSeenInFirst(std::vector<PassSeen> const& passes) {
    constexpr std::chrono::milliseconds kMaxWeight(20);
    std::chrono::steady_clock::duration seen[2] = {};
    for (size_t i = 0; i + 1 < passes.size(); ++i) {
        if (passes[i].seen >= 0)
            seen[passes[i].seen] +=
                std::min<std::chrono::steady_clock::duration>(passes[i + 1].start - passes[i].start, kMaxWeight);
    }
    return std::chrono::duration<double>(seen[0]) / std::chrono::duration<double>(seen[0] + seen[1]);
}

std::pair<uint64_t, uint64_t> NanosSpent(SamplingTargetProcess& target, std::string const& question) {
    std::istringstream answer(target.Ask(question));
    uint64_t first = 0;
    uint64_t second = 0;
    answer >> first >> second;
    return {first, second};
}

Shares MeasureShares(SamplingTargetProcess& target, Sampler& sampler, uint64_t tid, char const* first,
                     char const* second, std::string const& question, std::chrono::microseconds interval) {
    auto const [firstBefore, secondBefore] = NanosSpent(target, question);
    std::vector<PassSeen> passes = SeeThreadInTwoFunctions(sampler, tid, first, second, interval);
    auto const [firstAfter, secondAfter] = NanosSpent(target, question);
    double const spent = static_cast<double>(firstAfter - firstBefore) /
                         static_cast<double>(firstAfter - firstBefore + secondAfter - secondBefore);
    double const seen = ShareSeenInFirst(passes);
    return {seen, spent, std::move(passes)};
}

}  // namespace kesh::test
