#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "VeApi/Internal/Sampling/Sampler/Symbol.h"

namespace kesh {

// The symbols a reader has resolved, by start address. A symbol stays where it is as long as
// the cache, also once retired (samples point at it); it lives as long as its reader. One
// thread at a time.
class SymbolCache {
public:
    // The cached symbol whose range contains the address, or null. A symbol with an empty
    // range (end not above start) never serves an address.
    Symbol const* Find(uint64_t address) const;
    // Replaces what was stored under the same start address; the stored symbol stays where
    // it is as long as the cache.
    Symbol const& Store(Symbol symbol);
    // Takes the symbols whose range meets [start, end) out of the search: the code there was
    // unmapped or replaced. Returns how many.
    size_t Retire(uint64_t start, uint64_t end);

private:
    std::map<uint64_t, Symbol> symbols;
    std::vector<std::map<uint64_t, Symbol>::node_type> retired;
};

}  // namespace kesh
