#pragma once

#include <cstdint>
#include <map>

#include "VeApi/Internal/Sampling/Sampler/Symbol.h"

namespace kesh {

// The symbols a reader has resolved, by start address. It only grows; it lives as long as
// its reader. One thread at a time.
class SymbolCache {
public:
    // The cached symbol whose range contains the address, or null. A symbol with an empty
    // range (end not above start) never serves an address.
    Symbol const* Find(uint64_t address) const;
    // Replaces what was stored under the same start address; the stored symbol stays where
    // it is as long as the cache.
    Symbol const& Store(Symbol symbol);

private:
    std::map<uint64_t, Symbol> symbols;
};

}  // namespace kesh
