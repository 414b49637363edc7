/*
 * Compares the share of time that sampled stacks show a thread in one of two functions with the
 * share the target reports for itself. Sampling passes are due on a grid of ticks, and each stack
 * stands for the time until the next pass's tick, up to 20 ms. One measurement asks the target for
 * its counters before and after sampling; the other samples first and then asks for the times of
 * each one-second phase. The latter needs the start time and thread identifiers that
 * StartPrimitives returns.
 */
#include "VeApi/tests/SharesSeen.h"

#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/tests/SamplingTargetProcess.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

namespace kesh::test {

namespace {

// The tick after `last` on the grid of `interval`s it lies on that is yet to come: a pass
// behind time skips the ticks it missed, and is due at a tick all the same, wherever a busy
// machine let it run.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point last,
                                               std::chrono::microseconds interval) {
    auto const now = std::chrono::steady_clock::now();
    auto next = last + interval;
    // With a last tick at 0, an interval of 1000 µs and now at 3500 µs, next starts at 1000 and
    // gains (2500 / 1000 + 1) * 1000 = 3000, giving 4000. The added 1 keeps the result later than
    // now even when now lies right on a tick.
    if (next <= now)
        next += ((now - next) / interval + 1) * interval;
    return next;
}

}  // namespace

std::vector<PassSeen> SeeThreadInTwoFunctions(Sampler& sampler, uint64_t tid, char const* first, char const* second,
                                              std::chrono::microseconds interval) {
    std::vector<PassSeen> passes;
    auto const start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
        PassSeen pass;
        pass.due = next;
        pass.start = std::chrono::steady_clock::now();
        std::unique_ptr<Sample> sample = sampler.SampleProcess(next);
        pass.end = std::chrono::steady_clock::now();
        for (size_t index = 0; index < sample->GetNumStacks(); ++index) {
            if (sample->GetStackThreadID(index) != ThreadID(tid))
                continue;
            // The names have to be resolved before the symbol stack is read, and only a sample
            // that holds the thread needs it.
            sample->Symbolicate(sampler.GetSymbolReader());
            auto const& stack = sample->GetSymbolStack(index);
            auto const holds = [&](char const* name) {
                return std::any_of(stack.begin(), stack.end(), [&](Symbol const* symbol) { return symbol->name == name; });
            };
            // A stack that holds both functions counts for the first. A pass whose sample lacks
            // the thread keeps the default of -1.
            pass.seen = holds(first) ? 0 : holds(second) ? 1 : -1;
        }
        passes.push_back(pass);
        next = NextTick(next, interval);
        std::this_thread::sleep_until(next);
    }
    return passes;
}

double ShareSeenInFirst(std::vector<PassSeen> const& passes) {
    constexpr std::chrono::milliseconds kMaxWeight(20);
    std::chrono::steady_clock::duration seen[2] = {};
    // The last pass has no successor to end its stack, so it adds no time. For ticks at 0, 10 and
    // 60 ms that saw 0, 1 and 0, the sums are 10 ms and 20 ms (50 capped), a share of one third.
    for (size_t i = 0; i + 1 < passes.size(); ++i) {
        if (passes[i].seen >= 0)
            seen[passes[i].seen] +=
                std::min<std::chrono::steady_clock::duration>(passes[i + 1].due - passes[i].due, kMaxWeight);
    }
    // At least one pass before the last must have seen either function; otherwise both sums are
    // zero and the division gives NaN.
    return std::chrono::duration<double>(seen[0]) / std::chrono::duration<double>(seen[0] + seen[1]);
}

std::pair<uint64_t, uint64_t> NanosSpent(SamplingTargetProcess& target, std::string const& question) {
    std::istringstream answer(target.Ask(question));
    // Zeros remain when no answer comes.
    uint64_t first = 0;
    uint64_t second = 0;
    answer >> first >> second;
    return {first, second};
}

Shares MeasureShares(SamplingTargetProcess& target, Sampler& sampler, uint64_t tid, char const* first,
                     char const* second, std::string const& question, std::chrono::microseconds interval) {
    // The counters run on from earlier work, so only their growth over the window counts: from 100
    // and 300 to 400 and 400 is 300 against 100, a share of 0.75.
    auto const [firstBefore, secondBefore] = NanosSpent(target, question);
    std::vector<PassSeen> passes = SeeThreadInTwoFunctions(sampler, tid, first, second, interval);
    auto const [firstAfter, secondAfter] = NanosSpent(target, question);
    double const spent = static_cast<double>(firstAfter - firstBefore) /
                         static_cast<double>(firstAfter - firstBefore + secondAfter - secondBefore);
    double const seen = ShareSeenInFirst(passes);
    return {seen, spent, std::move(passes)};
}

Primitives StartPrimitives(SamplingTargetProcess& target) {
    std::istringstream answer(target.Ask("primitives"));
    std::string word;
    Primitives primitives;
    answer >> word >> primitives.start;
    for (uint64_t tid = 0; answer >> tid;)
        primitives.threads.push_back(tid);
    // An answer that begins with another word, or none at all, may not be taken for a list of
    // threads.
    if (word != "primitives")
        primitives.threads.clear();
    return primitives;
}

std::vector<PhaseShare> MeasurePrimitiveShares(SamplingTargetProcess& target, Sampler& sampler,
                                               Primitives const& primitives, std::chrono::milliseconds duration,
                                               std::chrono::microseconds interval) {
    size_t const numThreads = primitives.threads.size();
    struct Pass {
        uint64_t start = 0;  // monotonic nanoseconds, as the target's clock
        // One entry for each Primitive thread, in the order of primitives.threads; -1 where the
        // pass saw neither function.
        std::vector<int> seen;
    };
    // Looking for the prefix at position 0 only makes this a "starts with" test, so whatever
    // follows the function's name in the symbol doesn't matter.
    auto const holds = [](auto const& stack, std::string const& prefix) {
        return std::any_of(stack.begin(), stack.end(),
                           [&](Symbol const* symbol) { return symbol->name.GetStdString().rfind(prefix, 0) == 0; });
    };
    std::vector<Pass> passes;
    auto const start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < duration) {
        Pass pass{static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count()),
                  std::vector<int>(numThreads, -1)};
        std::unique_ptr<Sample> sample = sampler.SampleProcess(next);
        sample->Symbolicate(sampler.GetSymbolReader());
        for (size_t index = 0; index < sample->GetNumStacks(); ++index) {
            // The position in the list becomes the thread's index in the pass; stacks of other
            // threads are passed over.
            auto const found = std::find(primitives.threads.begin(), primitives.threads.end(),
                                         sample->GetStackThreadID(index).GetNumber());
            if (found == primitives.threads.end())
                continue;
            auto const& stack = sample->GetSymbolStack(index);
            pass.seen[static_cast<size_t>(found - primitives.threads.begin())] =
                holds(stack, "samplingtarget::PrimitiveWork") ? 0 : holds(stack, "samplingtarget::PrimitiveSleep") ? 1 : -1;
        }
        passes.push_back(std::move(pass));
        next = NextTick(next, interval);
        std::this_thread::sleep_until(next);
    }

    // Asked once sampling is over. The answer holds the number of phases, then for each phase a
    // pair of work and sleep times per thread.
    std::istringstream told(target.Ask("primitived"));
    size_t numPhases = 0;
    told >> numPhases;
    std::vector<PhaseShare> shares;
    constexpr uint64_t kSecond = 1'000'000'000;
    constexpr uint64_t kMaxWeight = 20'000'000;
    for (size_t phase = 0; phase < numPhases; ++phase) {
        // With a start at 5 s, phase 2 runs from 7 s up to, but not including, 8 s.
        uint64_t const phaseStart = primitives.start + phase * kSecond;
        for (size_t thread = 0; thread < numThreads; ++thread) {
            double work = 0;
            double sleep = 0;
            // Read before any phase is skipped, as the next pair in the stream belongs to the next
            // thread.
            told >> work >> sleep;
            // Only the phases the passes saw whole.
            if (passes.size() < 2 || phaseStart < passes.front().start || phaseStart + kSecond > passes.back().start)
                continue;
            double seen[2] = {0, 0};
            // A pass counts for the phase its tick falls in, with its whole weight, even if the
            // next tick lies in the following phase.
            for (size_t i = 0; i + 1 < passes.size(); ++i) {
                if (passes[i].start < phaseStart || passes[i].start >= phaseStart + kSecond || passes[i].seen[thread] < 0)
                    continue;
                seen[passes[i].seen[thread]] +=
                    static_cast<double>(std::min(passes[i + 1].start - passes[i].start, kMaxWeight));
            }
            // Guards the division below when no pass saw the thread in either function.
            bool const looked = seen[0] + seen[1] > 0;
            shares.push_back({thread, phase, looked ? seen[0] / (seen[0] + seen[1]) : 0, work / (work + sleep), looked});
        }
    }
    return shares;
}

}  // namespace kesh::test
