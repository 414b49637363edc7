/*
 * Keeps address ranges in a map ordered by start, so one search finds an address's only candidate;
 * retiring moves map nodes aside without moving their symbols.
 */
#include "VeApi/Internal/Sampling/Sampler/SymbolCache.h"

namespace kesh {

Symbol const* SymbolCache::Find(uint64_t address) const {
    auto above = symbols.upper_bound(address);
    if (above == symbols.begin())
        return nullptr;
    // With starts 10 and 20, address 15 gives the symbol at 10.
    Symbol const& candidate = std::prev(above)->second;
    return address < candidate.end ? &candidate : nullptr;
}

Symbol const& SymbolCache::Store(Symbol symbol) {
    uint64_t const start = symbol.start;
    return symbols.insert_or_assign(start, std::move(symbol)).first->second;
}

size_t SymbolCache::Retire(uint64_t start, uint64_t end) {
    // The symbol that starts before the range may reach into it.
    auto first = symbols.lower_bound(start);
    // Retiring [20, 25) also takes a symbol [10, 30).
    if (first != symbols.begin() && std::prev(first)->second.end > start)
        --first;
    size_t count = 0;
    while (first != symbols.end() && first->first < end) {
        // Taken first, since extracting unlinks the node from the map.
        auto const next = std::next(first);
        retired.push_back(symbols.extract(first));
        first = next;
        ++count;
    }
    return count;
}

}  // namespace kesh
