#include "VeApi/Internal/Sampling/Sampler/SymbolCache.h"

namespace kesh {

Symbol const* SymbolCache::Find(uint64_t address) const {
    auto above = symbols.upper_bound(address);
    if (above == symbols.begin())
        return nullptr;
    Symbol const& candidate = std::prev(above)->second;
    return address < candidate.end ? &candidate : nullptr;
}

Symbol const& SymbolCache::Store(Symbol symbol) {
    uint64_t const start = symbol.start;
    return symbols.insert_or_assign(start, std::move(symbol)).first->second;
}

}  // namespace kesh
