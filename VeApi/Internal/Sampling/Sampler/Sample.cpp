/*
 * Fills a sample in steps: addresses per thread first, then Symbolicate, then FoldRecursions,
 * which passes over stacks that have no symbols. Addresses and symbols of a stack match by index,
 * so folding shortens both alike. A symbol pointer leads either to the reader's own symbol or to a
 * copy in uncachedSymbols.
 */
#include "VeApi/Internal/Sampling/Sampler/Sample.h"

#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include <algorithm>

namespace kesh {

namespace {

void FillAddresses(Sample::PerThreadStack& stack, ArrayProxy<uint64_t const> addresses) {
    stack.addresses.Clear();
    // The front of the list is kept, so a stack that is too deep loses its innermost frames.
    size_t const count = std::min(addresses.size(), stack.addresses.Capacity());
    stack.addresses.Append(addresses.begin(), addresses.begin() + count);
}

}  // namespace

void Sample::SetThreadAddresses(ThreadID id, ArrayProxy<uint64_t const> addresses) {
    auto found = std::find(stacks.begin(), stacks.end(), id);
    PerThreadStack& stack = found != stacks.end() ? *found : stacks.emplace_back(id);
    FillAddresses(stack, addresses);
    // An earlier mark no longer holds for the new addresses; listPlace stays as it was.
    stack.carried = false;
}

void Sample::AddThreadAddresses(ThreadID id, ArrayProxy<uint64_t const> addresses, uint32_t listPlace,
                                bool carried) {
    PerThreadStack& stack = stacks.emplace_back(id);
    FillAddresses(stack, addresses);
    stack.listPlace = listPlace;
    stack.carried = carried;
}

void Sample::Symbolicate(SymbolReader& reader) {
    symbolsKept = reader.Refresh();
    for (PerThreadStack& stack : stacks) {
        stack.symbolsLast = true;
        for (uint64_t address : stack.addresses) {
            if (stack.symbols.IsFull())
                break;
            Symbol const& symbol = reader.GetSymbol(address);
            bool const cached = reader.IsCached(symbol);
            stack.symbolsLast &= cached;
            // A deque's emplace_back doesn't move the elements it already has, so pointers given
            // to earlier frames stay valid.
            stack.symbols.PushBack(cached ? &symbol : &uncachedSymbols.emplace_back(symbol));
        }
    }
}

void Sample::FoldRecursions() {
    for (PerThreadStack& stack : stacks) {
        if (stack.symbols.empty())
            continue;  // nothing to compare before symbolication
        // Keeps frame i when its function differs from that of frame i - 1, in one pass.
        size_t kept = 0;
        uint64_t previousStart = 0;
        for (size_t i = 0; i < stack.symbols.size(); ++i) {
            uint64_t const start = stack.symbols[i]->start;
            // Frame 0 is kept by its index, as its start may be 0 like the initial previousStart.
            // Starts 10, 10, 20, 10 keep frames 0, 2 and 3, moved to 0, 1 and 2. Since kept never
            // exceeds i, no unread frame is overwritten.
            if (i == 0 || start != previousStart) {
                if (kept != i) {
                    stack.symbols[kept] = stack.symbols[i];
                    stack.addresses[kept] = stack.addresses[i];
                }
                ++kept;
            }
            previousStart = start;
        }
        while (stack.symbols.size() > kept)
            stack.symbols.PopBack();
        while (stack.addresses.size() > kept)
            stack.addresses.PopBack();
    }
}

bool Sample::ContainsStackFor(ThreadID id) const {
    return std::find(stacks.begin(), stacks.end(), id) != stacks.end();
}

}  // namespace kesh
