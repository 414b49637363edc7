#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "VeApi/Internal/Sampling/Sampler/FixedVector.h"
#include "VeApi/Internal/Sampling/Sampler/StackWalker.h"
#include "VeApi/Internal/Sampling/Sampler/Symbol.h"
#include "kesh-core/ArrayProxy.h"
#include "kesh-core/ThreadID.h"

namespace kesh {

class SymbolReader;

// The stacks of one sampling pass, one per thread that could be looked at. Stacks run from
// the outermost frame to the interrupted instruction. Its symbols are the symbol reader's
// own where it caches them: they last while both the sample and the reader do. Used by one
// thread at a time.
class Sample {
public:
    struct PerThreadStack {
        // Provided, so that a new stack is not zero-filled (some 4 KB) before use.
        explicit PerThreadStack(ThreadID id) : threadID(id) {}

        ThreadID threadID;
        FixedVector<uint64_t, kMaxStackDepth> addresses;
        // Empty until symbolicated, then one per address at the same index.
        FixedVector<Symbol const*, kMaxStackDepth> symbols;
        // Whether every symbol is one the reader keeps (see SymbolsLast).
        bool symbolsLast = false;
        // Whether the sampler gave the thread these very addresses in its pass before (see
        // IsCarried), and the thread's place on the sampler's list.
        bool carried = false;
        uint32_t listPlace = kNoListPlace;

        bool operator==(ThreadID const& id) const { return threadID == id; }
    };

    // The list place of a stack that didn't come from a sampler's pass.
    static constexpr uint32_t kNoListPlace = UINT32_MAX;

    Sample() = default;
    Sample(Sample const&) = delete;
    Sample& operator=(Sample const&) = delete;

    // Makes room for this many stacks at once, so that filling them allocates no more.
    void Reserve(size_t numStacks) { stacks.reserve(numStacks); }

    // Replaces the addresses of the thread's stack (its symbols stay), or appends a stack.
    // Addresses beyond the stack's capacity are dropped.
    void SetThreadAddresses(ThreadID id, ArrayProxy<uint64_t const> addresses);
    // Appends a stack for a thread that has none in this sample yet, as SetThreadAddresses
    // does without looking for one: a pass over many threads would otherwise look through
    // every stack added before each. A sampler's pass gives the thread's place on its list,
    // and whether these are the addresses it gave the thread in its pass before.
    void AddThreadAddresses(ThreadID id, ArrayProxy<uint64_t const> addresses, uint32_t listPlace = kNoListPlace,
                            bool carried = false);
    // Appends the symbol of each address to each stack; call once, on a fresh sample.
    void Symbolicate(SymbolReader& reader);
    // Whether the reader that named this sample forgot none of its symbols first: the same
    // addresses were then given the same symbols as in the sample before. False before
    // Symbolicate.
    bool KeptSymbolsOfSampleBefore() const { return symbolsKept; }
    // Reduces each run of adjacent frames in the same function (the same symbol start) to
    // its outermost frame, as direct recursion leaves them. Adjacent unresolved frames all
    // start at 0 and fold into one as well.
    void FoldRecursions();
    void Clear() {
        stacks.clear();
        uncachedSymbols.clear();
        symbolsKept = false;
    }

    size_t GetNumStacks() const { return stacks.size(); }
    // Indexes from 0 below GetNumStacks().
    ThreadID GetStackThreadID(size_t index) const { return stacks[index].threadID; }
    FixedVector<uint64_t, kMaxStackDepth> const& GetAddressStack(size_t index) const { return stacks[index].addresses; }
    FixedVector<Symbol const*, kMaxStackDepth> const& GetSymbolStack(size_t index) const {
        return stacks[index].symbols;
    }
    bool ContainsStackFor(ThreadID id) const;
    // Whether every symbol of the stack, once symbolicated, is one the reader keeps for as
    // long as it lives, each at its place: the same symbols of a later sample then name
    // the same functions. An address the reader couldn't name is named anew at each sample
    // (code may be mapped there later), so a stack that holds one never is.
    bool SymbolsLast(size_t index) const { return stacks[index].symbolsLast; }
    // Whether the thread hasn't changed since the sampler's pass before, which held the very
    // same addresses of it: it hasn't run, or has gone back to sleep where it slept. Its
    // place on the sampler's list, or kNoListPlace, stays the same from pass to pass while
    // no thread is removed from the list.
    bool IsCarried(size_t index) const { return stacks[index].carried; }
    uint32_t GetListPlace(size_t index) const { return stacks[index].listPlace; }

private:
    std::vector<PerThreadStack> stacks;
    // The symbols the reader doesn't keep.
    std::deque<Symbol> uncachedSymbols;
    bool symbolsKept = false;
};

}  // namespace kesh
