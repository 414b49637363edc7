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

        bool operator==(ThreadID const& id) const { return threadID == id; }
    };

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
    // every stack added before each.
    void AddThreadAddresses(ThreadID id, ArrayProxy<uint64_t const> addresses);
    // Appends the symbol of each address to each stack; call once, on a fresh sample.
    void Symbolicate(SymbolReader& reader);
    // Reduces each run of adjacent frames in the same function (the same symbol start) to
    // its outermost frame, as direct recursion leaves them. Adjacent unresolved frames all
    // start at 0 and fold into one as well.
    void FoldRecursions();
    void Clear() {
        stacks.clear();
        uncachedSymbols.clear();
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

private:
    std::vector<PerThreadStack> stacks;
    // The symbols the reader doesn't keep.
    std::deque<Symbol> uncachedSymbols;
};

}  // namespace kesh
