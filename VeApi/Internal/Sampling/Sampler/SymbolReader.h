#pragma once

#include <cstdint>

#include "VeApi/Internal/Sampling/Sampler/Symbol.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolCache.h"

namespace kesh {

// Turns code addresses of one sampled process into symbols: from the cache of ranges
// already resolved, otherwise through the platform lookup. Used by the thread that owns the
// sampler, one at a time.
class SymbolReader {
public:
    virtual ~SymbolReader() = default;

    // Never fails: an address nothing is known about gets the unresolved form (see Symbol).
    Symbol GetSymbol(uint64_t address);
    // The platform lookup, without the cache.
    virtual Symbol LookupSymbol(uint64_t address) = 0;

    // The name of an address that could not be resolved: "[" sixteen upper-case hexadecimal
    // digits "]".
    static String FormatUnresolvedName(uint64_t address);

private:
    SymbolCache cache;
};

}  // namespace kesh
